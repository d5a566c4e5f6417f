// The exported object: snapshot life cycle, malformed input, bounded output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "platform/device/InterfacePath.h"
#include "portlatch/PortLatch.h"
#include "portlatch/tests/support/FixedBuilder.h"

using namespace portlatch;
using portlatch::testing::ActiveBuilder;
using portlatch::testing::FixedBuilder;
using portlatch::testing::Record;

namespace {

// Lookups take the text between the last two '#', here SER1&0, and match it to the serial SER1
// once the &0 is cut off.
const char kDrivePath[] = "\\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#SER1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// A four-port root hub, a four-port hub on its port 2 and the drive on port 3 of that one, hence
// the index 2 expected for it below. The default serial is the one in kDrivePath; another serial
// makes that path miss.
UsbSnapshot OneDrive(const std::string& serial = "SER1") {
  UsbSnapshot s;
  s.devices = {Record("usb1", true, 4, "480"), Record("1-2", true, 4, "480"),
               Record("1-2.3", false, -1, "480", serial, true)};
  return s;
}

}  // namespace

// The builder is active from the start, yet the queries report their miss values and leave the
// buffer alone until Init takes a snapshot.
TEST(PortLatch, FindsNothingWithoutASnapshot) {
  ActiveBuilder active(std::make_shared<FixedBuilder>(OneDrive()));
  CPortLatch latch;
  char hub[kPortNameSize] = "untouched";
  EXPECT_EQ(latch.GetStorageIndex(kDrivePath), -1);
  EXPECT_EQ(latch.GetSpeed(kDrivePath), 0);
  EXPECT_EQ(latch.GetFullHubName(kDrivePath, hub, false), 0);
  EXPECT_EQ(latch.GetFreeConnectInfo(kDrivePath, hub), -1);
  EXPECT_STREQ(hub, "untouched");
  latch.Init();
  EXPECT_EQ(latch.GetStorageIndex(kDrivePath), 2);
}

TEST(PortLatch, MalformedPathsAndNullTextsFindNothing) {
  ActiveBuilder active(std::make_shared<FixedBuilder>(OneDrive()));
  CPortLatch latch;
  latch.Init();
  char hub[kPortNameSize] = "";
  // None of these has a non-empty text between two '#': a mark is missing or, in x##y, nothing
  // stands between them.
  for (const char* bad : {"SER1&0", "#SER1&0", "SER1&0#", "x##y", "", static_cast<const char*>(nullptr)}) {
    const std::string label = bad ? bad : "(null)";
    EXPECT_EQ(latch.GetSpeed(bad), 0) << label;
    EXPECT_EQ(latch.GetStorageIndex(bad), -1) << label;
    EXPECT_EQ(latch.GetFullHubName(bad, hub, false), 0) << label;
    EXPECT_EQ(latch.GetDefaultIndex(bad), -1) << label;
    EXPECT_EQ(latch.GetOtherVerHubIndex(bad), -1) << label;
    EXPECT_EQ(latch.GetOtherVerHubName(bad, hub), 0) << label;
  }
  EXPECT_EQ(latch.IsArrival(nullptr), 0);
  EXPECT_EQ(latch.IsChildConnect(nullptr), 0);
  EXPECT_EQ(latch.GetFullHubName(kDrivePath, nullptr, false), 0);
}

TEST(PortLatch, NamesThatDoNotFitAreNotCopied) {
  ActiveBuilder active(std::make_shared<FixedBuilder>(OneDrive()));
  CPortLatch latch;
  latch.Init();
  char full[kPortNameSize];
  ASSERT_EQ(latch.GetFullHubName(kDrivePath, full, false), 1);
  const std::size_t length = std::strlen(full);
  std::string small(length, 'x');  // one short: no room for the terminator
  // The size counts the terminator, so a buffer of exactly the name's length is refused, and it
  // must come back as an empty text rather than a cut name.
  EXPECT_EQ(latch.GetFullHubName(kDrivePath, small.data(), false, small.size()), 0);
  EXPECT_EQ(small[0], '\0');
  std::string exact(length + 1, 'x');
  EXPECT_EQ(latch.GetFullHubName(kDrivePath, exact.data(), false, exact.size()), 1);
  EXPECT_STREQ(exact.c_str(), full);
  EXPECT_EQ(latch.GetFullHubName(kDrivePath, full, false, 0), 0);
}

TEST(PortLatch, EachInitReplacesTheSnapshotAndCopiesStandAlone) {
  auto builder = std::make_shared<FixedBuilder>(OneDrive());
  auto other = std::make_shared<FixedBuilder>(OneDrive("SER2"));
  CPortLatch latch;
  {
    ActiveBuilder active(builder);
    latch.Init();
  }
  // Both copies are taken while SER1 is in the snapshot, so they must still find it after latch
  // has moved on to SER2.
  CPortLatch copy(latch);
  CPortLatch assigned;
  assigned = latch;
  {
    ActiveBuilder active(other);
    latch.Init();
  }
  EXPECT_EQ(latch.GetStorageIndex(kDrivePath), -1);
  EXPECT_EQ(copy.GetStorageIndex(kDrivePath), 2);
  EXPECT_EQ(assigned.GetStorageIndex(kDrivePath), 2);
  {
    ActiveBuilder active(std::make_shared<FixedBuilder>(OneDrive(), false));  // the builder failed
    latch.Init();
  }
  // A failed Collect must not leave the previous drive behind: SER2 is gone, while the Computer
  // root still exists.
  EXPECT_EQ(latch.IsArrival("SER2"), 0);
  EXPECT_EQ(latch.IsArrival("Computer"), 1);
}

TEST(PortLatch, PrintTreeWritesTheTextAndItsTerminator) {
  ActiveBuilder active(std::make_shared<FixedBuilder>(OneDrive()));
  CPortLatch latch;
  latch.Init();
  const std::string file = ::testing::TempDir() + "portlatch_tree_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream old(file);
    old << std::string(40000, 'z');  // a longer old file is replaced, not overwritten in place
  }
  latch.PrintTree(file.c_str());
  std::ifstream in(file, std::ios::binary);
  // Iterating over the raw stream buffer skips no whitespace, so the line breaks and the closing
  // '\0' reach the checks.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(text.rfind("=>Computer[LowSpeed].\r\nHCD0[LowSpeed].\r\nUSB#ROOT_HUB20#", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nSER1[HighSpeed].\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('z'), std::string::npos);
  // Neither call has a result to check; the test only needs both to return.
  latch.PrintTree(nullptr);
  latch.PrintTree("");
  std::remove(file.c_str());
}
