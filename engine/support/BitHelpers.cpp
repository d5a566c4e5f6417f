/*
 * Counts, fills and searches bitmaps, computes small logarithms and masks, converts
 * error-correction levels to parity sizes and back, and hashes a table. The functions keep no
 * state between calls. Bitmaps are numbered from the low bit of each byte, while the checksum
 * reads its words high byte first.
 */
#include "engine/support/BitHelpers.h"

#include <array>
#include <bit>

namespace {

constexpr std::array<uint8_t, 256> MakeBitCounts() {
  std::array<uint8_t, 256> counts{};
  for (int v = 0; v < 256; ++v) counts[v] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(v)));
  return counts;
}

constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

// The single-precision constants, bit for bit.
constexpr float kErrorShare = std::bit_cast<float>(0x3D75C28Fu);       // 0.06
// One step above the float nearest 0.02: a product of 100 gives 2, where 0.02f would give 1 after
// truncation.
constexpr float kErrorShareCells = std::bit_cast<float>(0x3CA3D70Bu);  // 0.02
static_assert(kErrorShare == 0.06f);

uint32_t BigEndianWord(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

int CountBits(const uint8_t* data, int length, uint8_t value) {
  if (data == nullptr || length <= 0) return 0;
  int set = 0;
  for (int i = 0; i < length; ++i) set += kBitCounts[data[i]];
  return value != 0 ? set : length * 8 - set;
}

void FillBitmap(uint8_t* bitmap, int n) {
  if (bitmap == nullptr || n <= 0) return;
  const int bytes = (n + 7) / 8;
  for (int i = 0; i < bytes; ++i) bitmap[i] = 0xFF;
  // For n = 11 the second byte becomes 0x07, so the bits past n stay clear.
  if (n % 8 != 0) bitmap[bytes - 1] = static_cast<uint8_t>((1u << (n % 8)) - 1);
}

int FindBitValue(const uint8_t* data, int count, uint8_t value, int first) {
  if (data == nullptr || count <= 0) return -1;
  const int bits = count * 8;
  const unsigned want = value != 0 ? 1u : 0u;
  int found = -1;
  for (int i = 0; i < bits; ++i) {
    if (((data[i / 8] >> (i % 8)) & 1u) != want) continue;
    if (first != 0) return i;
    found = i;
  }
  return found;
}

int FloorLog2(int n) {
  int steps = 0;
  while (n > 1) {
    n /= 2;
    ++steps;
  }
  return steps;
}

int NextPowerOfTwo(int n) {
  if (n <= 0 || n > (1 << 30)) return 0;
  int p = 1;
  while (p < n) p *= 2;
  return p;
}

// 5 rounds up to 8 and gives 3; 0 and negative numbers give 0.
int CeilLog2(int n) {
  if (n > (1 << 30)) return 31;
  return FloorLog2(NextPowerOfTwo(n));
}

uint64_t LowBitMask64(int n) {
  if (n <= 0) return 0;
  // Shifting a 64-bit value by 64 is undefined, so the full mask is a case of its own.
  if (n >= 64) return ~uint64_t{0};
  return (uint64_t{1} << n) - 1;
}

int EccLevelToParityBits(int level) { return level < 64 ? level * 14 : level * 14 - 7; }

int EccLevelToParityBytes(int level) { return level < 64 ? (level * 14 + 7) / 8 : level * 14 / 8; }

int ParityBytesToEccLevel(int bytes) {
  const int level = bytes * 8 / 14;
  if (level < 64) return level;
  // Level 65 takes 113 bytes, which are 904 bits; plain division gives 64, and the added 7 brings
  // back 65.
  const int wide = (bytes * 8 + 7) / 14;
  return wide > 72 ? 72 : wide;
}

int CalcErrorBitLimit(int a, int b, int flag, int cells) {
  const float share = (cells > 2 && flag != 0) ? kErrorShareCells : kErrorShare;
  const long double limit = static_cast<long double>(a) * static_cast<long double>(share) * static_cast<long double>(b);
  // The range is tested first because converting an out-of-range value to int is undefined. The
  // cast drops the fraction: 100 * 1 at the 0.06 share lies just under 6 and gives 5.
  if (limit >= 2147483647.0L) return 2147483647;
  if (limit <= -2147483648.0L) return -2147483647 - 1;
  return static_cast<int>(limit);
}

uint32_t CalcTableChecksum(const void* table, int byteLength) {
  if (table == nullptr || byteLength < 4) return 0;
  const auto* bytes = static_cast<const uint8_t*>(table);
  // The last whole word stays out of the hash when there are two or more; 8 bytes hash just the
  // first word.
  const int count = byteLength / 4 - 1;
  uint32_t h = BigEndianWord(bytes);
  for (int i = 1; i < count; ++i) h = std::rotr(h, 8) ^ BigEndianWord(bytes + 4 * i);
  h = std::rotr(h, 8);
  return __builtin_bswap32(h);
}
