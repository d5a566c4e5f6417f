// Plain settings files read and written key by key.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/support/ProfileFile.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(ProfileFile, KeysAreFoundWithoutCaseAndWritesKeepTheRest) {
  tandreltest::TempFolder folder;
  const std::string file = folder.File("bin.ini");
  EXPECT_EQ(GetProfileText(file, "LockPort", "Port0", "none"), "none");  // no file yet
  folder.Write("bin.ini",
               "; kept comment\r\n[LockPort]\r\nPort0 =  hub A  \r\nPort1=\r\n\r\n[SN]\r\nNext=0041x\r\nOther=1\r\n");
  EXPECT_EQ(GetProfileText(file, "lockport", "PORT0", ""), "hub A");
  EXPECT_EQ(GetProfileText(file, "LockPort", "Port1", "x"), "");  // present but empty
  EXPECT_EQ(GetProfileText(file, "LockPort", "Port2", "x"), "x");
  EXPECT_EQ(GetProfileInt(file, "sn", "next", -1), 41);
  EXPECT_EQ(GetProfileInt(file, "SN", "Missing", -1), -1);

  ASSERT_TRUE(WriteProfileText(file, "LOCKPORT", "port1", "hub B"));
  ASSERT_TRUE(WriteProfileText(file, "LockPort", "Port2", "hub C"));
  ASSERT_TRUE(WriteProfileText(file, "HubPort", "HubPort0", "3"));
  EXPECT_EQ(folder.Read("bin.ini"),
            "; kept comment\r\n[LockPort]\r\nPort0 =  hub A  \r\nport1=hub B\r\nPort2=hub C\r\n\r\n[SN]\r\n"
            "Next=0041x\r\nOther=1\r\n\r\n[HubPort]\r\nHubPort0=3\r\n");
  // A value or name that would make another line is refused.
  EXPECT_FALSE(WriteProfileText(file, "SN", "Next", "1\r\n[Evil]"));
  EXPECT_FALSE(WriteProfileText(file, "SN", "a=b", "1"));
  EXPECT_EQ(GetProfileText(file, "SN", "Next", ""), "0041x");
}

// The port binding and the serial-number state write one file from
// different threads under different engine locks: no write may lose another.
TEST(ProfileFileConcurrency, TwoWritersOfOneFileKeepEachOthersKeys) {
  tandreltest::TempFolder folder;
  const std::string file = folder.File("bin.ini");
  auto writer = [&](const char* section) {
    for (int i = 0; i < 40; ++i) WriteProfileText(file, section, "Key" + std::to_string(i), std::to_string(i));
  };
  std::thread a(writer, "LockPort");
  std::thread b(writer, "SerialNumber");
  a.join();
  b.join();
  for (const char* section : {"LockPort", "SerialNumber"})
    for (int i = 0; i < 40; ++i) EXPECT_EQ(GetProfileInt(file, section, "Key" + std::to_string(i), -1), i) << section;
}

}  // namespace
