// Identification and the drive texts of a drive whose flash holds the
// production record in its system tables (read through the controller's
// table walk), and of a blank drive.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/device/IcControl.h"
#include "engine/record/RecordLayer.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "engine/tests/support/TablesOnFlash.h"

namespace {

constexpr char kDrive[] = "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.1\nflashid=98DE98927672\n";

// Each test starts from a blank simulated drive. After ProduceDrive a test opens a second entry,
// so the values it checks come from the flash and not from what the first entry held in memory.
class RecordOnFlashTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    InstallRecordLayer(GetEntryLayerBuilders());
    UseDrives(kDrive);
  }
  // A record of schema 12 with a capacity, multi-bind and MP-mode byte.
  static std::vector<uint8_t> Record() {
    std::vector<uint8_t> r(1200, 0);
    r[8] = 1;   // "Stand scan"
    r[9] = 24;  // ECC level
    r[31] = 12;
    // The capacity is stored in 512-byte sectors, 2048 to the megabyte: 3800 << 11 is 7782400,
    // which the entry reports as 3800 again.
    const uint32_t sectors = 3800u << 11;
    // Offset 33 is not aligned for a 32-bit value, hence the byte copy.
    std::memcpy(r.data() + 33, &sectors, 4);
    r[236] = 1;
    r[241] = 2;
    return r;
  }
  // Identifies the drive once and programs the tables through its controller.
  void ProduceDrive() {
    // The entry is local, so it is gone before the test opens the drive again.
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    ASSERT_EQ(entry->Identify(), 1);
    tabletest::TablesOnFlash tables;
    ASSERT_TRUE(tables.Build(Record()));
    ASSERT_TRUE(tables.Program(*entry->GetIcControl()));
  }
};

}  // namespace

TEST_F(RecordOnFlashTest, ABlankDriveIsIdentifiedWithoutARecord) {
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  // Set before Identify, so that errors raised during identification land in an object the test
  // can still read.
  auto run = std::make_shared<CErrorEx>();
  entry->SetErrorEx(run);
  ASSERT_EQ(entry->Identify(), 1);
  EXPECT_EQ(entry->IsRecordPresent(), 0);
  EXPECT_EQ(entry->GetCapacity(), 0u);
  EXPECT_EQ(entry->GetMultiBind(), 0);
  // Without a record the mode reads 255, while capacity and multi-bind read 0.
  EXPECT_EQ(entry->GetMpMode(0), 255);
  // A missing record is a normal state, not an error.
  EXPECT_EQ(run->GetLastError(), 0);
  EXPECT_EQ(entry->GetMpInfoStr(), "Read mptable fail!\r\n");
}

TEST_F(RecordOnFlashTest, ADriveWithTablesIsIdentifiedWithTheRecordsValues) {
  ProduceDrive();
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  auto run = std::make_shared<CErrorEx>();
  entry->SetErrorEx(run);
  ASSERT_EQ(entry->Identify(), 1);
  EXPECT_EQ(entry->IsRecordPresent(), 1);
  EXPECT_EQ(run->GetLastError(), 0) << run->GetErrorList();
  EXPECT_EQ(entry->GetCapacity(), 3800u);
  EXPECT_EQ(entry->GetMultiBind(), 1);
  EXPECT_EQ(entry->GetMpMode(0), 2);

  const std::optional<std::string> text = entry->GetMpInfoStr();
  ASSERT_TRUE(text.has_value());
  // rfind from position 0 matches only at the start, so the text must begin with these lines; 24
  // is byte 9 of the record.
  EXPECT_EQ(text->rfind("==============Low level information=============\r\nScan level: Stand scan\r\nEcc level: 24\r\n", 0),
            0u)
      << *text;
  // Hex 000c is 12, the value Record() puts at byte 31.
  EXPECT_NE(text->find("(H000c)"), std::string::npos);
}

TEST_F(RecordOnFlashTest, AnUnreadableRecordIsReportedAndNotUsed) {
  ProduceDrive();
  sim::FaultRule ecc;
  ASSERT_TRUE(sim::ParseFaultRule("vendor:AA:ecc=01", &ecc, nullptr));
  // Added after ProduceDrive, so the tables are programmed without the fault and only the second
  // entry meets it.
  station->AddFault(0, ecc);
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  auto run = std::make_shared<CErrorEx>();
  entry->SetErrorEx(run);
  ASSERT_EQ(entry->Identify(), 1);
  // The record still counts as present although its content is rejected; error 4 and the zero
  // capacity tell the two cases apart.
  EXPECT_EQ(entry->IsRecordPresent(), 1);
  EXPECT_EQ(run->GetLastError(), 4);
  EXPECT_NE(run->GetErrorList().find("Read mpinfo ecc error"), std::string::npos);
  EXPECT_EQ(entry->GetCapacity(), 0u);
  EXPECT_EQ(entry->GetMpInfoStr(), "Read mptable fail!\r\n");
}
