/*
 * Packs bytes into a zlib stream behind an eight-byte prefix, and unpacks such a stream after
 * checking the prefix. Both directions clear the stored result first, build the new one in a local
 * vector and move it in only on success, so a return of 0 leaves the result empty. The caller
 * sizes its buffer from the returned length and then calls GetResult on the same object.
 */
#include "platform/compress/Compress.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr uint8_t kMagic[4] = {'T', 'C', 'Z', '1'};

// Low byte first whatever the machine's byte order: 5000 (0x1388) is stored as 88 13 00 00.
void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

int CCompress::Compress(const uint8_t* data, int length) {
  m_result.clear();
  if (length < 0 || (length > 0 && data == nullptr) || static_cast<uint32_t>(length) > kMaxExpandedBytes) return 0;
  // The bound is the worst case; compress2 replaces `packed` with the length really used, and the
  // resize below cuts the rest off.
  uLongf packed = compressBound(static_cast<uLong>(length));
  std::vector<uint8_t> out(kPrefixBytes + packed);
  // Empty input may come with a null pointer, so zlib gets the address of a real byte instead.
  static const uint8_t kNothing = 0;
  if (compress2(out.data() + kPrefixBytes, &packed, length > 0 ? data : &kNothing, static_cast<uLong>(length),
                Z_BEST_COMPRESSION) != Z_OK)
    return 0;
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  PutLe32(out.data() + 4, static_cast<uint32_t>(length));
  out.resize(kPrefixBytes + packed);
  m_result = std::move(out);
  return static_cast<int>(m_result.size());
}

int CCompress::Expend(const uint8_t* data, int length) {
  m_result.clear();
  if (data == nullptr || length < kPrefixBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) return 0;
  const uint32_t expanded = GetLe32(data + 4);
  // Checked before the allocation, because the length comes from the input. Refusing 0 also keeps
  // a return of 0 unambiguous.
  if (expanded == 0 || expanded > kMaxExpandedBytes) return 0;
  std::vector<uint8_t> out(expanded);
  uLongf produced = expanded;
  uLong consumed = static_cast<uLong>(length - kPrefixBytes);
  // uncompress2 reports a stream that ends early or needs more room than
  // declared; the declared length must be met exactly and nothing may follow.
  if (uncompress2(out.data(), &produced, data + kPrefixBytes, &consumed) != Z_OK || produced != expanded ||
      consumed != static_cast<uLong>(length - kPrefixBytes))
    return 0;
  m_result = std::move(out);
  return static_cast<int>(m_result.size());
}

void CCompress::GetResult(uint8_t* out) const {
  if (out != nullptr && !m_result.empty()) std::memcpy(out, m_result.data(), m_result.size());
}
