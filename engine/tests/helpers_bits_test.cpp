// Bits, base-2 numbers, ECC sizes, the error-bit limit and the table checksum.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <random>
#include <vector>

#include "engine/support/BitHelpers.h"

namespace {

TEST(Bits, CountFillFind) {
  const uint8_t ff0f[] = {0xFF, 0x0F};
  // The length is in bytes and the last argument is the bit value to count: 8 ones in 0xFF plus 4
  // in 0x0F make 12.
  EXPECT_EQ(CountBits(ff0f, 2, 1), 12);
  EXPECT_EQ(CountBits(ff0f, 2, 0), 4);
  EXPECT_EQ(CountBits(ff0f, 0, 1), 0);

  struct FillCase { int n; std::vector<uint8_t> bytes; };
  // Bits are filled from the lowest upward. For 10 the second byte becomes 0x03, so the unused
  // bits of a partly filled byte are cleared, while bytes beyond it keep their 0xEE. A count of 0
  // writes nothing.
  const FillCase fills[] = {{10, {0xFF, 0x03, 0xEE}}, {16, {0xFF, 0xFF, 0xEE}}, {1, {0x01, 0xEE, 0xEE}},
                            {0, {0xEE, 0xEE, 0xEE}}};
  for (const FillCase& c : fills) {
    std::vector<uint8_t> b(3, 0xEE);
    FillBitmap(b.data(), c.n);
    EXPECT_EQ(b, c.bytes) << c.n;
  }

  // Bit 4 of byte 1 has index 8 + 4 = 12. The third argument is the value sought; the fourth is 1
  // to search from the front and 0 from the back, which is why the zeros are found at 0 and at 15.
  const uint8_t bit12[] = {0x00, 0x10};
  EXPECT_EQ(FindBitValue(bit12, 2, 1, 1), 12);
  EXPECT_EQ(FindBitValue(bit12, 2, 1, 0), 12);
  EXPECT_EQ(FindBitValue(bit12, 2, 0, 1), 0);
  EXPECT_EQ(FindBitValue(bit12, 2, 0, 0), 15);
  const uint8_t none[] = {0x00, 0x00};
  EXPECT_EQ(FindBitValue(none, 2, 1, 1), -1);
}

TEST(Bits, PowersOfTwo) {
  struct Case { int n; int floorLog; int next; int ceilLog; };
  // 300 lies between 256 and 512, hence 8, 512 and 9. Above 2^30 the next power does not fit an
  // int, so it is reported as 0 although the rounded-up logarithm is still 31. Zero and negative
  // input gives 0 throughout.
  const Case cases[] = {
      {-5, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 1, 0}, {2, 1, 2, 1}, {3, 1, 4, 2}, {300, 8, 512, 9},
      {1 << 30, 30, 1 << 30, 30}, {(1 << 30) + 1, 30, 0, 31}, {INT_MAX, 30, 0, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloorLog2(c.n), c.floorLog) << c.n;
    EXPECT_EQ(NextPowerOfTwo(c.n), c.next) << c.n;
    EXPECT_EQ(CeilLog2(c.n), c.ceilLog) << c.n;
  }
  EXPECT_EQ(LowBitMask64(0), 0u);
  EXPECT_EQ(LowBitMask64(12), 0xFFFu);
  EXPECT_EQ(LowBitMask64(63), 0x7FFFFFFFFFFFFFFFu);
  // A width of 64 needs its own handling, because shifting a 64-bit value by 64 is undefined in
  // C++.
  EXPECT_EQ(LowBitMask64(64), ~uint64_t{0});

  // The range includes its start and excludes its end. A third argument of 1 inverts the test, so
  // 20 counts as outside 10 to 20.
  RangeFilter in(10, 20, 0), out(10, 20, 1);
  EXPECT_TRUE(in(10));
  EXPECT_FALSE(in(20));
  EXPECT_FALSE(in(9));
  EXPECT_TRUE(out(20));
  EXPECT_FALSE(out(15));
  EXPECT_TRUE(RangeFilter(0, 5, 0)(0));
}

TEST(Ecc, LevelsAndParitySizes) {
  struct Case { int bytes; int level; };
  // The level is bytes x 8 / 14, rounded down: 111 x 8 = 888 gives 63. The result stops at 72, so
  // 140 bytes do not give 80.
  for (const Case& c : {Case{70, 40}, Case{112, 64}, Case{140, 72}, Case{0, 0}, Case{126, 72}, Case{111, 63}})
    EXPECT_EQ(ParityBytesToEccLevel(c.bytes), c.level) << c.bytes;
  EXPECT_EQ(EccLevelToParityBytes(40), 70);
  EXPECT_EQ(EccLevelToParityBytes(64), 112);
  EXPECT_EQ(EccLevelToParityBytes(63), 111);
  // Each level costs 14 bits up to 63 (63 x 14 = 882). From the two higher levels checked here, 7
  // bits are taken off: 64 x 14 - 7 = 889 and 72 x 14 - 7 = 1001.
  EXPECT_EQ(EccLevelToParityBits(63), 882);
  EXPECT_EQ(EccLevelToParityBits(64), 889);
  EXPECT_EQ(EccLevelToParityBits(72), 1001);
}

TEST(Ecc, ErrorBitLimitUsesTheExactSinglePrecisionConstants) {
  // 0.06f is a little below 0.06: 100 x 0.06f x 10 is just under 60.
  EXPECT_EQ(CalcErrorBitLimit(100, 10, 0, 0), 59);
  // The 0.02 constant is a little above 0.02 (not the nearest float).
  EXPECT_EQ(CalcErrorBitLimit(100, 10, 1, 3), 20);
  EXPECT_EQ(CalcErrorBitLimit(100, 10, 1, 2), 59);  // cells must exceed 2
  EXPECT_EQ(CalcErrorBitLimit(100, 10, 0, 3), 59);  // and the flag must be set
  // 1024 x 40 x 0.06 is about 2457.6, and the fraction is dropped toward zero, also for negative
  // input. A product too large for an int is held at INT_MAX.
  EXPECT_EQ(CalcErrorBitLimit(1024, 40, 0, 0), 2457);
  EXPECT_EQ(CalcErrorBitLimit(-100, 10, 0, 0), -59);
  EXPECT_EQ(CalcErrorBitLimit(INT_MAX, INT_MAX, 0, 0), INT_MAX);
}

// Folds every word of a table, its stored checksum included.
uint32_t Fold(const std::vector<uint8_t>& t) {
  // Words are read with the most significant byte first, whatever the host's byte order.
  auto word = [&](size_t i) {
    return (uint32_t{t[4 * i]} << 24) | (uint32_t{t[4 * i + 1]} << 16) | (uint32_t{t[4 * i + 2]} << 8) | t[4 * i + 3];
  };
  uint32_t h = word(0);
  for (size_t i = 1; i < t.size() / 4; ++i) h = std::rotr(h, 8) ^ word(i);
  return h;
}

TEST(Checksum, StoredChecksumFoldsToZero) {
  // The fixed seed makes every run use the same tables.
  std::mt19937 rng(11);
  for (int words : {2, 3, 4, 16, 129}) {
    std::vector<uint8_t> table(4 * static_cast<size_t>(words));
    for (auto& b : table) b = static_cast<uint8_t>(rng());
    const uint32_t sum = CalcTableChecksum(table.data(), static_cast<int>(table.size()));
    // The sum is stored lowest byte first in the last word. Fold reads that word highest byte
    // first, so it cancels the running value only if the function returns the sum already
    // byte-swapped.
    for (int i = 0; i < 4; ++i) table[table.size() - 4 + i] = static_cast<uint8_t>(sum >> (8 * i));
    EXPECT_EQ(Fold(table), 0u) << words;
  }
}

TEST(Checksum, SixteenByteTableCoversThreeWords) {
  std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xAA, 0xBB, 0xCC, 0xDD};
  std::vector<uint8_t> b = a;
  b[15] = 0x00;  // the checksum word itself does not count
  EXPECT_EQ(CalcTableChecksum(a.data(), 16), CalcTableChecksum(b.data(), 16));
  // Byte 11 belongs to the last covered word, so flipping a single bit there must change the sum.
  b[11] ^= 1;
  EXPECT_NE(CalcTableChecksum(a.data(), 16), CalcTableChecksum(b.data(), 16));
  // h = ror8(ror8(ror8(w0) ^ w1) ^ w2), stored so that the table holds it big-endian.
  const uint32_t w0 = 0x01020304, w1 = 0x05060708, w2 = 0x090A0B0C;
  const uint32_t h = std::rotr(std::rotr(std::rotr(w0, 8) ^ w1, 8) ^ w2, 8);
  EXPECT_EQ(CalcTableChecksum(a.data(), 16), __builtin_bswap32(h));
  // A table shorter than one word has nothing to fold and gives 0.
  EXPECT_EQ(CalcTableChecksum(a.data(), 3), 0u);
}

}  // namespace
