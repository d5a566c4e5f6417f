/*
 * Hashes a message in 64-byte blocks and derives a login key from two such digests. Update counts
 * the bits and gathers bytes in m_buffer; each full block goes through Transform, which folds it
 * into m_state. GetDigest pads the message temporarily, then puts state, count and buffer back. A
 * new message on the same object needs Reset first. The object has no lock, so threads must not
 * share one unguarded.
 */
#include "engine/support/Md5.h"

#include <algorithm>
#include <cstring>

#include "BuildSettings.h"
#include "engine/support/TextHelpers.h"

namespace {

constexpr uint32_t kInit[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

// Per-step shift amounts and the sine table of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must be 1 to 31, as a shift by 32 is undefined; the shift table holds 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void CMd5::Reset() {
  std::memcpy(m_state, kInit, sizeof m_state);
  m_count[0] = m_count[1] = 0;
  std::memset(m_buffer, 0, sizeof m_buffer);
  std::memset(m_digest, 0, sizeof m_digest);
  m_finalized = false;
}

// Works on copies of the four state words and adds the results to the state at the end. The four
// groups of 16 steps differ in the mixing function f and in the order g of the message words: step
// 17 reads word (5 x 17 + 1) % 16 = 6.
void CMd5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void CMd5::Update(const uint8_t* data, unsigned length) {
  // Cleared even for empty input, so the next GetDigest computes the digest again.
  m_finalized = false;
  if (data == nullptr || length == 0) return;
  unsigned used = (m_count[0] >> 3) & 63;
  // The shift drops the top 3 bits of length, which the >> 29 below adds to the high word. A
  // low-word sum smaller than the amount added has wrapped, hence the carry.
  const uint32_t bitsLow = static_cast<uint32_t>(length) << 3;
  m_count[0] += bitsLow;
  if (m_count[0] < bitsLow) ++m_count[1];
  m_count[1] += static_cast<uint32_t>(length) >> 29;

  unsigned i = 0;
  // With used = 60 and length = 70, 4 bytes complete the buffered block, bytes 4 to 67 are hashed
  // straight from data and the last 2 start a new block.
  if (used + length >= 64) {
    const unsigned fill = 64 - used;
    std::memcpy(m_buffer + used, data, fill);
    Transform(m_buffer);
    for (i = fill; i + 63 < length; i += 64) Transform(data + i);
    used = 0;
  }
  std::memcpy(m_buffer + used, data + i, length - i);
}

void CMd5::UpdateString(std::string_view text) {
  Update(reinterpret_cast<const uint8_t*>(text.data()), static_cast<unsigned>(text.size()));
}

const uint8_t* CMd5::GetDigest() {
  if (m_finalized) return m_digest;
  uint32_t savedState[4], savedCount[2];
  uint8_t savedBuffer[64];
  std::memcpy(savedState, m_state, sizeof m_state);
  std::memcpy(savedCount, m_count, sizeof m_count);
  std::memcpy(savedBuffer, m_buffer, sizeof m_buffer);

  // The message length must be taken before padding, since Update counts the padding too.
  uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<uint8_t>(m_count[0] >> (8 * i));
    length[i + 4] = static_cast<uint8_t>(m_count[1] >> (8 * i));
  }
  const unsigned used = (m_count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, so that the 8 length bytes complete the last block and Update
  // hashes it. used = 3 gives 53; used = 60 gives 60, running into a second block; used = 56 gives
  // 64, the most, which is the size of kPadding.
  const unsigned padLength = used < 56 ? 56 - used : 120 - used;
  static const uint8_t kPadding[64] = {0x80};
  Update(kPadding, padLength);
  Update(length, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m_digest[4 * i + j] = static_cast<uint8_t>(m_state[i] >> (8 * j));

  std::memcpy(m_state, savedState, sizeof m_state);
  std::memcpy(m_count, savedCount, sizeof m_count);
  std::memcpy(m_buffer, savedBuffer, sizeof m_buffer);
  // Set last, because the Update calls above cleared it.
  m_finalized = true;
  return m_digest;
}

std::string CMd5::HexDigest() {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* digest = GetDigest();
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return text;
}

// Discards a message in progress, as the object's own state is used for both digests.
std::string CMd5::DeriveLoginKey(std::string_view password) {
  Reset();
  UpdateString(build_settings::kLoginPassPhrase);
  std::string h1 = HexDigest();
  Reset();
  UpdateString(password);
  std::string h2 = HexDigest();
  Reset();  // the object keeps nothing of the password
  const size_t n = std::min(h1.size(), h2.size());
  // Combines the characters of the hex texts, not the digest bytes: 'a' (0x61) with '3' (0x33)
  // gives 0x52, written as "52", so 32 characters become 64.
  for (size_t i = 0; i < n; ++i) h1[i] = static_cast<char>(h1[i] ^ h2[i]);
  std::string key = FormatHexBytes(reinterpret_cast<const uint8_t*>(h1.data()),
                                   static_cast<int>(h1.size()), "");
  std::fill(h1.begin(), h1.end(), '\0');
  std::fill(h2.begin(), h2.end(), '\0');
  return key;
}
