#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/settings/FlashSetting.h"
#include "engine/settings/ReadRetryDef.h"
#include "engine/table/ReadRetryTable.h"
#include "engine/tests/support/StationHome.h"
#include "engine/tests/support/TableSiteFake.h"

namespace {

using tabletest::FakeTableSite;

std::string Values(int count, int first) {
  std::string text;
  char hex[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", (first + i) & 0xFF);
    if (i) text += ',';
    text += hex;
  }
  return text;
}

// Type 3: 2 registers x 1 byte, 4 steps; type 7 (SLC): 1 x 1, 3 steps.
std::string Sections() {
  return "[ReadRetry_3]\r\nRegNum=2\r\nDataByteNum=1\r\nRegValue=" + Values(8, 0x10) +
         "\r\nCellARetryRegs=1\r\n[ReadRetry_7]\r\nRegNum=1\r\nDataByteNum=1\r\nRegValue=" + Values(3, 0x70) +
         "\r\n[ReadRetry_8]\r\nRegNum=1\r\nDataByteNum=1\r\nRegValue=" + Values(4, 0x80) +
         "\r\n[ReadRetry_4]\r\nRegNum=2\r\nDataByteNum=1\r\nRegValue=" + Values(10, 0x40) + "\r\n";
}

struct RetryFixture {
  StationHome home;
  FakeTableSite site;
  FlashSetting setting{};
  RetryFixture() {
    home.WriteProtectedFile("config/ReadRetry.bin", Sections());
    site.slots = {{0, 560}};
    for (uint32_t p = 0; p < 8; ++p) site.freePages.push_back(p);
    setting.ReadRetryNum = 3;
  }
};

TEST(ReadRetryTable, LayoutOfBothVariants) {
  RetryFixture fx;
  fx.setting.SLCReadRetryNum = 7;
  CReadRetryTable table(nullptr, &fx.site, &fx.setting, 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(table.BuildRetryData(data, 0), 416);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4), (std::vector<uint8_t>{0x00, 0x44, 0x00, 0x44}));
  EXPECT_EQ(data[4 + 4], 3);            // SLC steps
  EXPECT_EQ(data[4 + 3] & 0x10, 0x10);  // SLC bit set without ExtFlag 0x08
  EXPECT_EQ(data[4 + 21], 0x70);
  EXPECT_EQ(data[72 + 4], 4);  // steps of the definition
  EXPECT_EQ(data[72 + 21], 0x10);
  EXPECT_EQ(data[72 + 341], 1);  // CellARetryRegs

  CReadRetryTable fresh(nullptr, &fx.site, &fx.setting, 1);
  ASSERT_EQ(fresh.GetTableKind(), READRETRY_NEW_TABLE);
  ASSERT_EQ(fresh.BuildRetryData(data, 0), 416);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4), (std::vector<uint8_t>{0x00, 0x44, 0x01, 0x58}));
  fx.setting.SLCReadRetryNum = 0;
  ASSERT_EQ(fresh.BuildRetryData(data, 0), 348);  // no SLC definition: it starts at 4
  EXPECT_EQ(data[0] | data[1], 0);
  EXPECT_EQ(data[4 + 21], 0x10);
}

TEST(ReadRetryTable, OtpValuesAreBoundedByTheirArea) {
  RetryFixture fx;
  fx.setting.ReadOTP = 1;
  CReadRetryTable table(nullptr, &fx.site, &fx.setting, 0);
  RetryOtpInput otp;
  otp.chipNormal = {std::vector<uint8_t>(6, 0xA0), std::vector<uint8_t>(4, 0xB0)};
  table.SetOtpInput(otp);
  std::vector<uint8_t> data;
  ASSERT_EQ(table.BuildRetryData(data, 0), 416);
  EXPECT_EQ(data[72 + 21], 0xA0);
  EXPECT_EQ(data[72 + 27], 0xB0);  // right behind chip 0's values
  EXPECT_EQ(data[72 + 4], 2);      // the last chip's bytes / step size
  // Eight chips of 48 bytes would run past the 320-byte value area.
  otp.chipNormal.assign(8, std::vector<uint8_t>(48, 0xC0));
  table.SetOtpInput(otp);
  EXPECT_EQ(table.BuildRetryData(data, 0), -1);
}

TEST(ReadRetryTable, NoTypeNoPagesAndAMissingDefinitionFails) {
  RetryFixture fx;
  fx.setting.ReadRetryNum = 0;
  CReadRetryTable none(nullptr, &fx.site, &fx.setting, 0);
  ASSERT_EQ(none.AllocTable(), 1);
  EXPECT_EQ(none.GetPageCount(), 0);
  EXPECT_EQ(none.UpdateTable(), 1);
  fx.setting.ReadRetryNum = 9;
  CReadRetryTable missing(nullptr, &fx.site, &fx.setting, 0);
  EXPECT_EQ(missing.AllocTable(), 0);
  fx.setting.ReadRetryNum = 3;
  CReadRetryTable table(nullptr, &fx.site, &fx.setting, 0);
  ASSERT_EQ(table.AllocTable(), 1);
  EXPECT_EQ(table.GetPageCount(), 4);  // 416 bytes, one slot
  EXPECT_EQ(table.UpdateTable(), 1);
}

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& data, int at, int n) {
  return std::vector<uint8_t>(data.begin() + at, data.begin() + at + n);
}

// Scan mode keeps step 0 and then the steps the scans try (type 3 has the
// steps 10 11 | 12 13 | 14 15 | 16 17, the SLC type 7 has 70 | 71 | 72).
TEST(ReadRetryTable, ScanModeOrdersAndCutsTheSteps) {
  RetryFixture fx;
  fx.setting.SLCReadRetryNum = 7;
  CReadRetryTable table(nullptr, &fx.site, &fx.setting, 0);
  std::vector<uint8_t> data;

  table.SetScanRetryCount(2);
  ASSERT_EQ(table.BuildRetryData(data, 1), 416);
  EXPECT_EQ(data[72 + 4], 2);
  EXPECT_EQ(Bytes(data, 72 + 21, 4), (std::vector<uint8_t>{0x10, 0x11, 0x16, 0x17}));  // step 0, the last step
  EXPECT_EQ(data[4 + 4], 2);
  EXPECT_EQ(Bytes(data, 4 + 21, 2), (std::vector<uint8_t>{0x70, 0x71}));  // step 0, steps c - 1 .. 1

  table.SetScanRetryCount(3);
  ASSERT_EQ(table.BuildRetryData(data, 1), 416);
  EXPECT_EQ(Bytes(data, 72 + 21, 6), (std::vector<uint8_t>{0x10, 0x11, 0x14, 0x15, 0x16, 0x17}));
  EXPECT_EQ(Bytes(data, 4 + 21, 3), (std::vector<uint8_t>{0x70, 0x71, 0x72}));  // c not below its steps: as listed
  fx.setting.SLCReadRetryNum = 8;  // 80 | 81 | 82 | 83
  ASSERT_EQ(table.BuildRetryData(data, 1), 416);
  EXPECT_EQ(data[4 + 4], 3);
  EXPECT_EQ(Bytes(data, 4 + 21, 3), (std::vector<uint8_t>{0x80, 0x82, 0x81}));

  // The second definition (40 41 .. 48 49) loads with c - 2 = 2 steps (step
  // 0 and its last); its step 1 goes to position 3, the count stays 4.
  fx.setting.ExtRetry = 4;
  table.SetScanRetryCount(4);
  ASSERT_EQ(table.BuildRetryData(data, 1), 416);
  EXPECT_EQ(data[72 + 4], 4);
  EXPECT_EQ(Bytes(data, 72 + 21, 8), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x48, 0x49}));
  // Table mode puts the second definition's step 1 at position 8.
  ASSERT_EQ(table.BuildRetryData(data, 0), 416);
  EXPECT_EQ(Bytes(data, 72 + 21 + 16, 2), (std::vector<uint8_t>{0x42, 0x43}));
}

TEST(ReadRetryTable, ScanModeCutsOtpValuesToTheSteps) {
  RetryFixture fx;
  fx.setting.ReadOTP = 1;
  CReadRetryTable table(nullptr, &fx.site, &fx.setting, 1);
  table.SetScanRetryCount(2);
  RetryOtpInput otp;
  otp.chipNormal = {std::vector<uint8_t>(6, 0xA0), std::vector<uint8_t>(6, 0xB0)};
  table.SetOtpInput(otp);
  std::vector<uint8_t> data;
  // Variant 1 without an SLC definition: the definition at 4, padded to 416.
  ASSERT_EQ(table.BuildRetryData(data, 1), 416);
  EXPECT_EQ(data[4 + 4], 2);
  EXPECT_EQ(Bytes(data, 4 + 21, 9),
            (std::vector<uint8_t>{0xA0, 0xA0, 0xA0, 0xA0, 0xB0, 0xB0, 0xB0, 0xB0, 0x00}));
  EXPECT_EQ(data[348], 0);
}

}  // namespace
