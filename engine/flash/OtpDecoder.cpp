/*
 * Fills m_result from one raw page, with the type set by Init choosing between two ways of
 * checking it. Decode empties m_result first and stores into it only once the whole value has
 * passed, so GetResult hands out either a complete value or null. That pointer lasts until the
 * next Init, Clear or Decode.
 */
#include "engine/flash/OtpDecoder.h"

#include <cstddef>

namespace {

struct VotedLayout {
  uint8_t headA, headB;  // at least two of bytes 0-7 and of bytes 8-15
  int copyBytes;         // eight copies from byte 16
  int valueBytes;        // the value; its second half lies valueBytes further on
};

// Type 5 reads furthest into the page, up to byte 16 + 8 x 432 = 3472, which is still inside
// kPageBytes.
const VotedLayout* LayoutOf(int type) {
  static const VotedLayout k1{8, 4, 64, 32}, k4{27, 1, 54, 27}, k5{27, 8, 432, 216};
  return type == 1 ? &k1 : type == 4 ? &k4 : type == 5 ? &k5 : nullptr;
}

int CountEqual(const uint8_t* bytes, uint8_t value) {
  int n = 0;
  for (int i = 0; i < 8; ++i) n += bytes[i] == value ? 1 : 0;
  return n;
}

// Copies with bit n of byte `at` of each copy set.
int CountSet(const uint8_t* page, int copyBytes, int at, int n) {
  int set = 0;
  for (int m = 0; m < 8; ++m) set += (page[16 + m * copyBytes + at] >> n) & 1;
  return set;
}

}  // namespace

int COtpDecoder::Decode(const uint8_t* page, int) {
  m_result.clear();
  if (page == nullptr) return 0;
  if (m_type == 2 || m_type == 3) {
    for (int m = 0; m < 8; ++m) {
      const uint8_t* record = page + 2 + 128 * m;
      bool whole = true;
      // XOR gives 0xFF only for a byte and its exact complement, such as 0x3A and 0xC5.
      for (int i = 0; i < 64 && whole; ++i) whole = (record[i] ^ record[64 + i]) == 0xFF;
      if (whole) {
        m_result.assign(record, record + 64);
        return 1;
      }
    }
    return 0;
  }
  const VotedLayout* l = LayoutOf(m_type);
  if (l == nullptr || CountEqual(page, l->headA) < 2 || CountEqual(page + 8, l->headB) < 2) return 0;
  std::vector<uint8_t> value(static_cast<std::size_t>(l->valueBytes), 0);
  for (int i = 0; i < l->valueBytes; ++i) {
    for (int n = 0; n < 8; ++n) {
      int set = CountSet(page, l->copyBytes, i, n);
      // For type 1, a tie on byte 3 is voted again on byte 35 of the eight copies; a second tie
      // rejects the page.
      if (set == 4) set = CountSet(page, l->copyBytes, i + l->valueBytes, n);
      if (set == 4) return 0;
      if (set > 4) value[static_cast<std::size_t>(i)] |= static_cast<uint8_t>(1u << n);
    }
  }
  m_result = std::move(value);
  return 1;
}

const uint8_t* COtpDecoder::GetResult(int* length) const {
  if (length != nullptr) *length = static_cast<int>(m_result.size());
  return m_result.empty() ? nullptr : m_result.data();
}
