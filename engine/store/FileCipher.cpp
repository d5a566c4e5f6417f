/*
 * Implements DES on bit tables and applies it to buffers and whole files. MakeSchedule turns a key
 * into sixteen 6-byte subkeys, CryptBlock runs the rounds through Feistel, and PermuteBits does
 * the table-driven bit moves. EncipherBuffer and DecipherBuffer share CryptBuffer and differ just
 * in the flags they pass. The file functions add reading or writing around them, and nothing is
 * kept between calls.
 */
#include "engine/store/FileCipher.h"

#include <array>
#include <cstring>
#include <vector>

#include "BuildSettings.h"
#include "engine/support/FileHelpers.h"

namespace {

// The FIPS 46-3 tables are written 1-based, as published.
template <size_t N>
constexpr std::array<uint8_t, N> ZeroBased(const uint8_t (&table)[N]) {
  // Entries must be 1 or more, or the subtraction wraps to 255. PermuteBits splits a 0-based entry
  // into byte (entry >> 3) and bit (entry & 7): 58 becomes 57, which is byte 7, bit 1.
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(table[i] - 1);
  return out;
}

constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Inverse of kIp: that table puts input bit 1 at position 40, and the first entry here fetches
// position 40 back.
constexpr uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// 32 bits grow to 48 because the bits at the edges of each 4-bit group are taken twice, so
// neighbouring S-boxes share input bits.
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Bits 8, 16 and so on up to 64 do not appear, which is how the key's parity bits drop out and 56
// bits remain.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn, so both halves end round 16 where they started.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is four rows of 16 laid end to end, which Feistel indexes as row * 16 + col.
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2, 13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0, 14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8, 13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3, 0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0, 6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9, 0,  3,  5,  6,  11}};

constexpr auto kIp0 = ZeroBased(kIp);
constexpr auto kFp0 = ZeroBased(kFp);
constexpr auto kE0 = ZeroBased(kE);
constexpr auto kP0 = ZeroBased(kP);
constexpr auto kPc10 = ZeroBased(kPc1);
constexpr auto kPc20 = ZeroBased(kPc2);

struct KeySchedule {
  uint8_t subkeys[16][6];
};

uint64_t BigEndianBits(const uint8_t* bytes, int count) {
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | bytes[i];
  return v;
}

// Fills from the last byte backwards; bits of v above count * 8 are dropped.
void StoreBigEndian(uint64_t v, uint8_t* bytes, int count) {
  for (int i = count - 1; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint32_t Rotate28(uint32_t half, int by) {
  // The mask removes bits pushed above bit 27: 0x8000000 turned by 1 is 0x10000001 before it and 1
  // after it.
  return ((half << by) | (half >> (28 - by))) & 0x0FFFFFFFu;
}

KeySchedule MakeSchedule(const uint8_t key[8]) {
  KeySchedule schedule{};
  uint8_t cd[7];
  PermuteBits(7, key, cd, kPc10.data());
  const uint64_t bits = BigEndianBits(cd, 7);
  // The 56 selected bits split into two halves that rotate separately. The rotation accumulates
  // from round to round, so the subkeys have to be made in order.
  uint32_t c = static_cast<uint32_t>(bits >> 28) & 0x0FFFFFFFu;
  uint32_t d = static_cast<uint32_t>(bits) & 0x0FFFFFFFu;
  for (int round = 0; round < 16; ++round) {
    c = Rotate28(c, kShifts[round]);
    d = Rotate28(d, kShifts[round]);
    uint8_t joined[7];
    StoreBigEndian((static_cast<uint64_t>(c) << 28) | d, joined, 7);
    PermuteBits(6, joined, schedule.subkeys[round], kPc20.data());
  }
  return schedule;
}

// The cipher function f(R, K).
void Feistel(const uint8_t r[4], const uint8_t subkey[6], uint8_t out[4]) {
  uint8_t expanded[6];
  PermuteBits(6, r, expanded, kE0.data());
  for (int i = 0; i < 6; ++i) expanded[i] ^= subkey[i];
  const uint64_t bits = BigEndianBits(expanded, 6);
  uint32_t s = 0;
  for (int box = 0; box < 8; ++box) {
    // Box 0 takes the top six of the 48 bits (shift 42), box 7 the lowest six (shift 0). The outer
    // two bits choose the row, the inner four the column: 27 (binary 011011) gives row 1, column
    // 13, entry 29, which is 5 in the first box.
    const unsigned six = static_cast<unsigned>(bits >> (42 - 6 * box)) & 0x3F;
    const unsigned row = ((six >> 4) & 2) | (six & 1);
    const unsigned col = (six >> 1) & 0xF;
    s = (s << 4) | kSBoxes[box][row * 16 + col];
  }
  uint8_t sBytes[4];
  StoreBigEndian(s, sBytes, 4);
  PermuteBits(4, sBytes, out, kP0.data());
}

void CryptBlock(uint8_t block[8], const KeySchedule& schedule, unsigned flags) {
  uint8_t lr[8];
  if (flags & kDesInitialPermutation) {
    PermuteBits(8, block, lr, kIp0.data());
  } else {
    std::memcpy(lr, block, 8);
  }
  const bool encipher = (flags & kDesEncipher) != 0;
  uint8_t* left = lr;
  uint8_t* right = lr + 4;
  for (int round = 0; round < 16; ++round) {
    uint8_t f[4];
    // Deciphering is the same network with the subkeys taken from last to first.
    Feistel(right, schedule.subkeys[encipher ? round : 15 - round], f);
    for (int i = 0; i < 4; ++i) {
      // Computed before left[i] is overwritten, because the old left half is needed for the new
      // right half.
      const uint8_t next = static_cast<uint8_t>(left[i] ^ f[i]);
      left[i] = right[i];
      right[i] = next;
    }
  }
  // The last round's halves are not swapped: the pre-output is R16 L16.
  uint8_t pre[8];
  std::memcpy(pre, right, 4);
  std::memcpy(pre + 4, left, 4);
  if (flags & kDesFinalPermutation) {
    PermuteBits(8, pre, block, kFp0.data());
  } else {
    std::memcpy(block, pre, 8);
  }
}

void KeyBytes(std::string_view key, uint8_t out[8]) {
  std::memset(out, 0, 8);
  std::memcpy(out, key.data(), key.size() < 8 ? key.size() : 8);
}

int CryptBuffer(const uint8_t* data, int length, std::string_view key, uint8_t* out, int outSize,
                unsigned flags) {
  if (data == nullptr || length < 0) return 0;
  // A null out is treated as a size query too, even when outSize is large enough.
  if (outSize < length || out == nullptr) return length;
  // memmove allows out and data to overlap. The copy also brings the tail across, since the loop
  // below works in place on out.
  if (out != data) std::memmove(out, data, static_cast<size_t>(length));
  uint8_t keyBytes[8];
  KeyBytes(key, keyBytes);
  const KeySchedule schedule = MakeSchedule(keyBytes);
  // With length 20 the blocks at 0 and 8 are processed, and bytes 16 to 19 stay as copied.
  for (int at = 0; at + 8 <= length; at += 8) CryptBlock(out + at, schedule, flags);
  return length;
}

}  // namespace

void PermuteBits(int outBytes, const uint8_t* in, uint8_t* out, const uint8_t* table) {
  // in and out must not overlap: out is written byte by byte while later bits are still being read
  // from in. CryptBlock uses separate arrays for this reason.
  for (int byte = 0; byte < outBytes; ++byte) {
    uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) {
      const unsigned from = table[byte * 8 + bit];
      const unsigned set = (in[from >> 3] >> (7 - (from & 7))) & 1u;
      value = static_cast<uint8_t>(value | (set << (7 - bit)));
    }
    out[byte] = value;
  }
}

// Eight bytes are read at key whatever they hold, so a shorter key must be padded by the caller.
// The schedule is rebuilt on each call, while CryptBuffer makes one for all its blocks.
void DesCryptBlock(uint8_t block[8], const char* key, unsigned flags) {
  uint8_t keyBytes[8];
  std::memcpy(keyBytes, key, 8);
  CryptBlock(block, MakeSchedule(keyBytes), flags);
}

int EncipherBuffer(const uint8_t* data, int length, std::string_view key, uint8_t* out, int outSize) {
  return CryptBuffer(data, length, key, out, outSize, kDesEncipherBlock);
}

int DecipherBuffer(const uint8_t* data, int length, std::string_view key, uint8_t* out, int outSize) {
  return CryptBuffer(data, length, key, out, outSize, kDesDecipherBlock);
}

std::string GetFileKey() { return build_settings::kFileKey; }

int DecryptFileToBuffer(const std::string& path, uint8_t* out, int outSize, std::string_view key) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) return -1;
  const int length = static_cast<int>(bytes.size());
  // The file has been read in full even when just its size is wanted. An empty file gives 0, which
  // callers can tell from the -1 of a failed read.
  if (out == nullptr || outSize < length) return length;
  return DecipherBuffer(bytes.data(), length, key, out, outSize);
}

int EncryptBufferToFile(const std::string& path, const uint8_t* data, int length, std::string_view key,
                        std::string* error) {
  if (data == nullptr || length < 0) {
    if (error != nullptr) *error = "no data";
    return -1;
  }
  // Enciphering into a separate buffer leaves the caller's data unchanged.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  EncipherBuffer(data, length, key, bytes.data(), length);
  return WriteFileReplacing(path, bytes.data(), bytes.size(), error) ? 1 : -1;
}
