// Bits, base-2 numbers, ECC sizes and the table checksum. Bitmaps keep bit i
// in byte i / 8 at bit position i % 8 (least significant bit first).
#pragma once
#include <cstdint>

// Set bits of `length` bytes when value is not 0, else clear bits.
int CountBits(const uint8_t* data, int length, uint8_t value);
// Sets bits 0 .. n-1 ((n + 7) / 8 bytes are written).
void FillBitmap(uint8_t* bitmap, int n);
// Index of the first (first != 0) or last bit equal to value among
// count x 8 bits; -1 when there is none.
int FindBitValue(const uint8_t* data, int count, uint8_t value, int first);

// Halvings until n is at most 1 (0 for n <= 1).
int FloorLog2(int n);
// The smallest power of two that is at least n; 0 for n <= 0 and for
// n above 2^30, where no int power of two reaches n.
int NextPowerOfTwo(int n);
// Base-2 logarithm of NextPowerOfTwo(n); 31 for n above 2^30.
int CeilLog2(int n);
// (1 << n) - 1 in 64 bits; 0 for n <= 0, all ones for n >= 64.
uint64_t LowBitMask64(int n);

// A counting predicate: a value in [low, high) passes (unsigned); inverted,
// a value outside it passes.
struct RangeFilter {
  RangeFilter(unsigned low, unsigned high, int invert) : low(low), high(high), invert(invert != 0) {}
  bool operator()(unsigned value) const { return (value >= low && value < high) != invert; }
  unsigned low;
  unsigned high;
  bool invert;
};

// ECC levels: 14 parity bits per level, 7 fewer from level 64 on; at most 72.
int EccLevelToParityBits(int level);
int EccLevelToParityBytes(int level);
int ParityBytesToEccLevel(int bytes);

// The integer part of a x f x b in extended precision, f the single-precision
// 0.06, or 0.02 when cells > 2 and flag is not 0.
int CalcErrorBitLimit(int a, int b, int flag, int cells);

// The checksum of a system table over its big-endian 32-bit words, the last
// word (where the checksum is stored, little-endian) left out, so that
// folding every word of a table that ends in its checksum gives 0. Tables
// shorter than 4 bytes give 0.
uint32_t CalcTableChecksum(const void* table, int byteLength);
