// Our stand-in for the outside compression library. One object per call:
// Compress or Expend fills the object's result, GetResult copies it out.
//
// The stream carries its own magic and its expanded length before a zlib
// stream, because the production record keeps only the compressed length.
// Expend refuses anything that is not such a stream, that declares more than
// kMaxExpandedBytes, or whose data does not expand to exactly the declared
// length; it then returns 0 and the result is empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class CCompress {
 public:
  // Largest expanded length a stream may declare.
  static constexpr uint32_t kMaxExpandedBytes = 256u << 20;
  // Magic and expanded length in front of the zlib stream.
  static constexpr int kPrefixBytes = 8;

  CCompress() = default;
  CCompress(const CCompress&) = delete;
  CCompress& operator=(const CCompress&) = delete;

  // Compressed length of `length` bytes; 0 when they cannot be compressed.
  int Compress(const uint8_t* data, int length);
  // Expanded length of the stream; 0 when it is refused.
  int Expend(const uint8_t* data, int length);
  // Copies exactly the length the last call returned into `out`.
  void GetResult(uint8_t* out) const;

 private:
  std::vector<uint8_t> m_result;
};
