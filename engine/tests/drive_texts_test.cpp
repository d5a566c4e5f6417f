// The drive texts in their exact forms, and their small utilities.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/drive/DriveTexts.h"
#include "engine/drive/EntryInterface.h"
#include "engine/tests/support/DriveStationFixture.h"

namespace {

using DriveTextTest = DriveStationTest;

// Before Identify there is no flash to describe, so the same call gives one error line. Afterwards
// it lists eight chip enables, answering or not.
TEST_F(DriveTextTest, DetailInfoOfAnIdentifiedDriveAndOfNone) {
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  EXPECT_EQ(entry->GetDetailInfo(), "Detect Flash Error!\r\n");
  ASSERT_EQ(entry->Identify(), 1);
  // CEMap:3 is binary 11, so chip enables 0 and 1 answer. That gives ValidCE:2, two OK rows and
  // six rows of FF marked X.
  std::string expected = "IDs: 2/8, CEMap:3, ValidCE:2\r\n";
  for (int ce = 0; ce < 2; ++ce) expected += "98 DE 98 92 76 72 00 00 00 00 00 00 00 00 00 00, OK\r\n";
  for (int ce = 2; ce < 8; ++ce) expected += "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF, X\r\n";
  expected += "Name:   TLC 2CE x2\r\nState:  Ready\r\n";
  EXPECT_EQ(entry->GetDetailInfo(), expected);
}

TEST_F(DriveTextTest, SuccessTextBySwitches) {
  struct Case {
    const char* name;
    void (*on)(UserSetting&);
    const char* text;
  } cases[] = {
      {"all off", [](UserSetting&) {}, ""},
      {"id and name", [](UserSetting& s) { s.ShowFlashID = s.ShowFlashName = 1; }, "98DE98927672, TLC 2CE x2"},
      {"capacities", [](UserSetting& s) { s.ShowMPCap = s.ShowCapacity = 1; }, "500MB=>1000MB"},
      {"support and mode", [](UserSetting& s) { s.ShowSupportIC = s.ShowMpMode = 1; },
       "[6203E,6203S,6203AB], [Block]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the whole record keeps the switches of the previous case out of this one, so the
    // text comes from this case's switches alone.
    std::memset(static_cast<void*>(&setting), 0, sizeof setting);
    c.on(setting);
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    ASSERT_EQ(entry->Identify(), 1);
    // 2048 units make one MB here, as with 512-byte sectors, so 1000u << 11 prints as 1000MB. The
    // real capacity of 500MB comes first in the text.
    entry->SetCapacity(1000u << 11);
    entry->SetRealCapacity(500u << 11);
    entry->SetMpMode(2);
    EXPECT_EQ(entry->GetSucceedText(), c.text);
  }
  // A warning of the run is always part of it.
  std::memset(static_cast<void*>(&setting), 0, sizeof setting);
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  auto run = std::make_shared<CErrorEx>();
  // All switches are off again, so the warning text is the whole result.
  run->SetWarningCode(3);
  entry->SetErrorEx(run);
  EXPECT_EQ(entry->GetSucceedText(), CErrorEx::WarningText(3));
}

TEST_F(DriveTextTest, ControllerVersionWords) {
  // Drive 2 is a controller of type 2; its flash becomes a toggle flash.
  std::string file = kStationFlashFile;
  // The flag line goes in just before the Name line and so lands in the same section. The file has
  // to be rewritten before the entry identifies its flash.
  file.insert(file.find("Name=TLC 4CE"), "NandFlashFlag=0x02\r\n");
  WriteFlashFile(file);
  std::unique_ptr<CEntry> entry = OpenEntry(2);
  EXPECT_EQ(entry->GetIcVersionStr(), "6203AB");
  ASSERT_EQ(entry->Identify(), 1);
  // Identification turns the single word into a list of four versions, one a line.
  EXPECT_EQ(entry->GetIcVersionStr(), "->6203E\n-6203S\n>6203AB\n6203BC");
  EXPECT_EQ(OpenEntry(1)->GetIcVersionStr(), "6203BC");
  CEntry none;
  EXPECT_EQ(none.GetIcVersionStr(), std::nullopt);
  // Through the handle nothing is written then.
  CEntryInterface handle(new CEntry);
  // The buffer starts with a known word, so a write by the handle would show even though it
  // returns 0.
  char buffer[8] = "keep";
  EXPECT_EQ(handle.GetIcVersionStr(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "keep");
}

TEST_F(DriveTextTest, ProductionRecordText) {
  UseDrives("[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.1\nflashid=98DE98927672\nchips=2\nboottable=1\n");
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  ASSERT_EQ(entry->Identify(), 1);
  EXPECT_EQ(entry->GetMpInfoStr(), "Read mptable fail!\r\n");  // no reader of the record yet

  // The reader is a hook in a table that outlives this test. It fills the record and returns its
  // length.
  GetEntryLayerBuilders().readMpInfo = [](CEntry&, std::vector<uint8_t>& r) {
    r.assign(700, 0);
    // Stores a 16-bit value low byte first: 2025 is 0x07E9, so E9 goes to r[at] and 07 to the byte
    // after it.
    auto le16 = [&](size_t at, unsigned v) {
      r[at] = static_cast<uint8_t>(v);
      r[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    r[8] = 1;   // "Stand scan"
    r[9] = 40;  // ECC level
    r[10] = 2;  // "Speed"
    // Year, month, day, hour and minute. Offset 15 lies between month and day, stays 0 and does
    // not show in the text.
    le16(11, 2025); le16(13, 3); le16(17, 7); le16(19, 9); le16(21, 5);
    // The version is stored last part first, so the bytes 4, 3, 2, 1 read as 1.2.3.4.
    r[27] = 4; r[28] = 3; r[29] = 2; r[30] = 1;  // version 1.2.3.4
    // Printed as four hex digits: 12 becomes H000c.
    le16(31, 12);
    r[37] = 7;  // re-produced seven times: five entries are kept
    for (int k = 0; k < 5; ++k) {
      // Entries are 24 bytes each from offset 38. The fifth starts at 134 and ends before 158,
      // well inside the 700 bytes.
      const size_t e = 38 + 24 * static_cast<size_t>(k);
      le16(e, 2024); le16(e + 2, 1); le16(e + 6, 10 + k); le16(e + 8, 8); le16(e + 10, 30);
      // Bytes 16 to 19 of an entry hold its version, again last part first, which makes 1.0.0.k.
      r[e + 16] = static_cast<uint8_t>(k);
      r[e + 19] = 1;
    }
    return 700;
  };
  const std::optional<std::string> text = entry->GetMpInfoStr();
  // The hook is taken out before the comparison, so later tests start without a reader.
  GetEntryLayerBuilders().readMpInfo = nullptr;
  std::string expected =
      "==============Low level information=============\r\nScan level: Stand scan\r\nEcc level: 40\r\n"
      "Optimize mode: Speed\r\nMP datetime: 2025-03-07 09:05\r\nVersion: 1.2.3.4(H000c), stand version\r\n"
      "High mp times: 7\r\n---------High level information---------\r\n";
  // The text runs backwards through the entries: k = 4 is printed as number 1 and k = 0 as number
  // 5.
  for (int k = 4; k >= 0; --k)
    expected += " " + std::to_string(5 - k) + ". MP datetime: 2024-01-" + std::to_string(10 + k) +
                " 08:30, Version: 1.0.0." + std::to_string(k) + "\r\n";
  EXPECT_EQ(text, expected);
}

TEST_F(DriveTextTest, FullErrorReport) {
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  // Without an error record there is no report at all, not an empty one.
  EXPECT_EQ(entry->GetFullErrorMsg(), std::nullopt);
  auto run = std::make_shared<CErrorEx>();
  entry->SetErrorEx(run);
  // The index counts from 0 and the report from 1, so 3 is printed as Device_4.
  entry->SetIndex(3);
  entry->SetFlashId("98DE98927672");
  entry->SetError(FailureCode::FlashNotListed);
  AddEntryError(entry.get(), ".\\Entry:9", "id %s", "unknown");
  EXPECT_EQ(entry->GetFullErrorMsg(), "Device_4, FlashId: 98DE98927672\r\nErroCode(13), Descript: " +
                                          CErrorEx::ErrorText(13) + "\r\n.\\Entry:9: id unknown\r\n");
}

TEST(DriveTextUtilities, FileSystemNamesAndWordChecksum) {
  EXPECT_EQ(GetFileSystemName(1), "FAT32");
  EXPECT_EQ(GetFileSystemName(2), "ExFat");
  EXPECT_EQ(GetFileSystemName(3), "NTFS");
  EXPECT_EQ(GetFileSystemName(5), "FAT12");
  EXPECT_EQ(GetFileSystemName(4), "");
  // 11223344 rotated right by 8 is 44112233: the pair folds to 0.
  const uint8_t folds[] = {0x11, 0x22, 0x33, 0x44, 0x44, 0x11, 0x22, 0x33};
  // Here the second word equals the first, while the rotated first word is 44112233, so the fold
  // leaves a remainder.
  const uint8_t not0[] = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44};
  const uint8_t zero[4] = {};
  EXPECT_EQ(VerifyDwordChecksum(folds, 8), 1);
  EXPECT_EQ(VerifyDwordChecksum(not0, 8), 0);
  EXPECT_EQ(VerifyDwordChecksum(zero, 4), 1);
  EXPECT_EQ(VerifyDwordChecksum(folds, 6), 0);  // not whole words
  EXPECT_EQ(VerifyDwordChecksum(folds, 0), 0);
  std::vector<uint8_t> big(131076, 0);
  // Both lengths are whole words of zeros, so only the size can decide: 131072 bytes pass and one
  // word more is refused.
  EXPECT_EQ(VerifyDwordChecksum(big.data(), 131072), 1);
  EXPECT_EQ(VerifyDwordChecksum(big.data(), 131076), 0);
  EXPECT_EQ(LoadMainString(30005), "Clear");
  // The lookup is shared by the whole program. An empty string from it means the text is not there
  // and the built-in one is used, so it is reset at the end.
  SetMainStringLookup([](unsigned id) { return id == 30005 ? std::string("清除") : std::string(); });
  EXPECT_EQ(LoadMainString(30005), "清除");
  EXPECT_EQ(LoadMainString(10006), "Succeed, Times=");  // the program lacks it: the built-in text
  SetMainStringLookup(nullptr);
}

}  // namespace
