/*
 * Tests the loaders that turn a section of config/ReadRetry.bin into a fixed-size byte record, in
 * a full form and a shorter SLC form. ValueList and Section build the text, Write stores it, and a
 * loader called with the section's type number fills a record that the tests check by raw byte
 * offset. Write has to come before the load, because the loaders are given a type and no text.
 * Guard bytes behind the records and some overflow buffers show whether a long list ran past its
 * room.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/settings/ReadRetryDef.h"
#include "engine/tests/support/StationHome.h"

namespace {

constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardBytes = 64;

// "00,01,...": `count` bytes counting up from `first` (mod 256).
std::string ValueList(int count, int first = 0) {
  // Values wrap after 256 entries, so a test expecting entry n compares with n & 0xFF; entry 399
  // reads 143.
  std::string text;
  char hex[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", (first + i) & 0xFF);
    if (i) text += ',';
    text += hex;
  }
  return text;
}

// One step takes regNum * dataByteNum bytes of the value list, so 15 registers of 7 bytes make
// 105-byte steps. Lines in `extra` must end in \r\n themselves, since another section may be
// appended directly behind.
std::string Section(int type, int regNum, int dataByteNum, const std::string& values,
                    const std::string& extra = "") {
  return "[ReadRetry_" + std::to_string(type) + "]\r\nRegNum=" + std::to_string(regNum) +
         "\r\nDataByteNum=" + std::to_string(dataByteNum) + "\r\nRegValue=" + values + "\r\n" + extra;
}

class ReadRetryDefTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) { home.WriteProtectedFile("config/ReadRetry.bin", text); }
  // A record with a guard area behind it.
  static std::vector<uint8_t> Record(size_t size) {
    // The record part starts as zeros, so a later check for 0 can tell that a byte was not
    // written.
    std::vector<uint8_t> r(size + kGuardBytes, 0);
    std::fill(r.begin() + static_cast<long>(size), r.end(), kGuard);
    return r;
  }
  static bool GuardIntact(const std::vector<uint8_t>& r, size_t size) {
    for (size_t i = size; i < r.size(); ++i)
      if (r[i] != kGuard) return false;
    return true;
  }
  // Copies the first `count` steps as stored; count * stepBytes must stay inside the record, as
  // nothing is checked here.
  static std::vector<uint8_t> Steps(const std::vector<uint8_t>& r, int count, int stepBytes) {
    return std::vector<uint8_t>(r.begin() + kReadRetryStepsOffset,
                                r.begin() + kReadRetryStepsOffset + count * stepBytes);
  }
  StationHome home;
};

}  // namespace

TEST_F(ReadRetryDefTest, FieldsAndStepsOfASection) {
  Write(Section(3, 2, 1, "00,00,05,FA,0A,F5",
                "SetCmdReg=EF\r\nGetCmdReg=0xEE\r\nAddrCycle=1\r\nAddrType=2\r\nCmdEach=1\r\nCEAlone=1\r\n"
                "SubDef=1\r\nRegAddr=89,8A\r\nCellARetryRegs=1\r\nCellBRetryRegs=2\r\nCellCRetryRegs=3F\r\n"));
  std::vector<uint8_t> r = Record(kReadRetryDefSize);
  r[3] = 0x10;  // the caller's bit survives
  ASSERT_EQ(LoadReadRetryDef(3, r.data(), 0, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(r[0], 0xEF);
  EXPECT_EQ(r[1], 0xEE);
  EXPECT_EQ(r[2], 0x01 | 2 << 2 | 1 << 4 | 0x80);
  // The low four bits hold RegNum, here 2, and the flags sit above them, giving 0x72. A RegNum of
  // 16 would not fit and is refused in the last test.
  EXPECT_EQ(r[3], 2 | 0x10 | 0x20 | 0x40);
  EXPECT_EQ(r[4], 3);
  EXPECT_EQ(r[5], 0x89);
  EXPECT_EQ(r[6], 0x8A);
  EXPECT_EQ(Steps(r, 3, 2), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0xFA, 0x0A, 0xF5}));
  // The steps start at byte 21 and have 320 bytes, so the three cell values follow at 341.
  EXPECT_EQ(r[341], 1);
  EXPECT_EQ(r[342], 2);
  EXPECT_EQ(r[343], 0x3F);
  EXPECT_TRUE(GuardIntact(r, kReadRetryDefSize));

  std::vector<uint8_t> slc = Record(kReadRetryDefSlcSize);
  ASSERT_EQ(LoadReadRetryDefSlc(3, slc.data(), 0, 0, 1), 0);
  EXPECT_EQ(slc[3], 2 | 0x10 | 0x20 | 0x40);
  EXPECT_EQ(slc[4], 3);
  EXPECT_EQ(Steps(slc, 3, 2), Steps(r, 3, 2));
  EXPECT_TRUE(GuardIntact(slc, kReadRetryDefSlcSize));
  // The record still has 0x10 set from the call before, so this shows that a last argument of 0
  // clears the bit.
  ASSERT_EQ(LoadReadRetryDefSlc(3, slc.data(), 0, 0, 0), 0);
  EXPECT_EQ(slc[3] & 0x10, 0);
}

// 400 one-byte values for 4 registers make 100 steps. The 320-byte step area holds 80 of them,
// leaving 20 steps or 80 bytes of overflow; the reserve takes 8 steps away, leaving 28 steps or
// 112 bytes.
TEST_F(ReadRetryDefTest, CapacityReserveAndOverflow) {
  Write(Section(1, 4, 1, ValueList(400)));
  struct Case {
    int reserve, capacity;
  } cases[] = {{0, 80}, {1, 72}};
  for (const Case& c : cases) {
    std::vector<uint8_t> r = Record(kReadRetryDefSize);
    std::vector<uint8_t> overflow(kReadRetryValueBytes + kGuardBytes, kGuard);
    int overflowLength = -1;
    ASSERT_EQ(LoadReadRetryDef(1, r.data(), 0, 0, overflow.data(), &overflowLength, c.reserve), 0);
    EXPECT_EQ(r[4], 100);
    EXPECT_EQ(overflowLength, (100 - c.capacity) * 4);
    // The record holds the first steps, the overflow the rest in order.
    EXPECT_EQ(r[kReadRetryStepsOffset + c.capacity * 4 - 1], (c.capacity * 4 - 1) & 0xFF);
    // Without the reserve the record ends with value 319 (63 mod 256) and the overflow starts with
    // 320 (64), so no value is lost or repeated at the split.
    EXPECT_EQ(overflow[0], (c.capacity * 4) & 0xFF);
    EXPECT_EQ(overflow[static_cast<size_t>(overflowLength) - 1], 399 & 0xFF);
    EXPECT_EQ(overflow[static_cast<size_t>(overflowLength)], kGuard);
    EXPECT_TRUE(GuardIntact(r, kReadRetryDefSize));
  }
}

TEST_F(ReadRetryDefTest, LimitedStepsKeepStepZeroAndTheChosenOnes) {
  Write(Section(2, 1, 1, ValueList(10)));
  std::vector<uint8_t> r = Record(kReadRetryDefSize);
  int overflowLength = -1;
  std::vector<uint8_t> overflow(kReadRetryValueBytes);
  // Ten steps limited to 4: step 0 stays first and the last three of the list follow it.
  ASSERT_EQ(LoadReadRetryDef(2, r.data(), 1, 4, overflow.data(), &overflowLength, 0), 0);
  EXPECT_EQ(r[4], 4);
  EXPECT_EQ(Steps(r, 4, 1), (std::vector<uint8_t>{0, 7, 8, 9}));
  EXPECT_EQ(overflowLength, 0);
  // With the last argument set, the steps after step 0 are 3, 2, 1 instead of the end of the list.
  // The SLC loader below gives this order too.
  ASSERT_EQ(LoadReadRetryDef(2, r.data(), 1, 4, nullptr, nullptr, 1), 0);
  EXPECT_EQ(r[4], 4);
  EXPECT_EQ(Steps(r, 4, 1), (std::vector<uint8_t>{0, 3, 2, 1}));
  ASSERT_EQ(LoadReadRetryDef(2, r.data(), 1, 20, nullptr, nullptr, 0), 0);
  EXPECT_EQ(r[4], 10);  // within the limit: unchanged

  std::vector<uint8_t> slc = Record(kReadRetryDefSlcSize);
  ASSERT_EQ(LoadReadRetryDefSlc(2, slc.data(), 1, 4, 0), 0);
  EXPECT_EQ(slc[4], 4);
  EXPECT_EQ(Steps(slc, 4, 1), (std::vector<uint8_t>{0, 3, 2, 1}));
}

TEST_F(ReadRetryDefTest, ValuesFromTheFileNeverWritePastTheRecord) {
  const std::string longAddr = ValueList(40, 0x80);
  Write(Section(1, 15, 7, ValueList(2000), "RegAddr=" + longAddr + "\r\n") +  // 105-byte steps
        Section(2, 2, 1, ValueList(60)) +                                     // 30 steps, 23 fit the SLC form
        Section(3, 1, 1, ValueList(2000)));                                   // more steps than a byte counts

  std::vector<uint8_t> r = Record(kReadRetryDefSize);
  std::vector<uint8_t> overflow(kReadRetryValueBytes + kGuardBytes, kGuard);
  int overflowLength = 0;
  // Nine 105-byte steps are listed and three fit the 320 bytes, so six go to the overflow.
  ASSERT_EQ(LoadReadRetryDef(1, r.data(), 0, 0, overflow.data(), &overflowLength, 0), 0);
  EXPECT_EQ(r[5], 0x80);
  EXPECT_EQ(r[20], 0x8F);  // 16 address bytes only
  EXPECT_EQ(r[21], 0x00);  // the first step, not the 17th address byte
  EXPECT_EQ(r[4], 9);      // 1,024 listed bytes / 105
  EXPECT_EQ(overflowLength, 6 * 105);
  EXPECT_TRUE(GuardIntact(r, kReadRetryDefSize));
  EXPECT_EQ(overflow[6 * 105], kGuard);
  // With the reserve no step fits the record at all; the limit's chosen
  // steps past its room are not written.
  ASSERT_EQ(LoadReadRetryDef(1, r.data(), 0, 0, overflow.data(), &overflowLength, 1), 0);
  EXPECT_EQ(overflowLength, 9 * 105);
  ASSERT_EQ(LoadReadRetryDef(1, r.data(), 1, 8, nullptr, nullptr, 0), 0);
  EXPECT_EQ(r[4], 8);
  // The fourth place starts at byte 336. Step 0 followed by the last seven of nine would put step
  // 4 there, whose first value is 420 mod 256 = 164, so a 0 shows it was left out.
  EXPECT_EQ(r[21 + 3 * 105], 0);  // past the three steps that fit
  EXPECT_TRUE(GuardIntact(r, kReadRetryDefSize));

  std::vector<uint8_t> slc = Record(kReadRetryDefSlcSize);
  ASSERT_EQ(LoadReadRetryDefSlc(2, slc.data(), 0, 0, 0), 0);
  EXPECT_EQ(slc[4], 23);
  // 23 two-byte steps fill bytes 21 to 66, so the last one written is value 45.
  EXPECT_EQ(slc[66], 45);
  EXPECT_EQ(slc[67], 0);
  EXPECT_TRUE(GuardIntact(slc, kReadRetryDefSlcSize));
  // A limit of 30 does not shorten a list of 30 steps, yet the count must still stop at the 23
  // that fit.
  ASSERT_EQ(LoadReadRetryDefSlc(2, slc.data(), 1, 30, 0), 0);
  EXPECT_EQ(slc[4], 23);
  EXPECT_TRUE(GuardIntact(slc, kReadRetryDefSlcSize));
  // A valid section whose steps are too large still returns 0, with a count of 0; -1 is kept for
  // sections that cannot be used.
  ASSERT_EQ(LoadReadRetryDefSlc(1, slc.data(), 0, 0, 0), 0);
  EXPECT_EQ(slc[4], 0);  // not one 105-byte step fits
  EXPECT_TRUE(GuardIntact(slc, kReadRetryDefSlcSize));

  ASSERT_EQ(LoadReadRetryDef(3, r.data(), 0, 0, nullptr, nullptr, 0), 0);
  // The count stops at 255 and does not wrap: 1,024 mod 256 would give 0 steps.
  EXPECT_EQ(r[4], 255);
  EXPECT_TRUE(GuardIntact(r, kReadRetryDefSize));
  // Only the count is cut to its byte: a limit still takes the last steps
  // of the whole list (1,024 one-byte steps).
  ASSERT_EQ(LoadReadRetryDef(3, r.data(), 1, 4, nullptr, nullptr, 0), 0);
  EXPECT_EQ(r[4], 4);
  // Steps 1021 to 1023 read FD, FE, FF; counting back from the cut 255 would give FC, FD, FE.
  EXPECT_EQ(Steps(r, 4, 1), (std::vector<uint8_t>{0x00, 1021 & 0xFF, 1022 & 0xFF, 1023 & 0xFF}));
}

TEST_F(ReadRetryDefTest, UnusableSectionsAndFilesGiveMinusOne) {
  Write(Section(1, 0, 1, "01,02") + Section(2, 2, 0, "01,02") + Section(3, 16, 1, "01,02"));
  std::vector<uint8_t> r = Record(kReadRetryDefSize);
  for (int type : {1, 2, 3, 9}) {  // RegNum 0, DataByteNum 0, RegNum past its 4 bits, no section
    EXPECT_EQ(LoadReadRetryDef(type, r.data(), 0, 0, nullptr, nullptr, 0), -1) << type;
    EXPECT_EQ(LoadReadRetryDefSlc(type, r.data(), 0, 0, 0), -1) << type;
  }
  EXPECT_EQ(LoadReadRetryDef(1, nullptr, 0, 0, nullptr, nullptr, 0), -1);
  home.Write("config/ReadRetry.bin", "");
  std::remove((home.Path() + "config/ReadRetry.bin").c_str());
  EXPECT_EQ(LoadReadRetryDef(1, r.data(), 0, 0, nullptr, nullptr, 0), -1);
}
