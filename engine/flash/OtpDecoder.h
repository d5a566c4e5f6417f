// Decodes a flash's OTP page of read-retry values (as the AB command reads
// it) by its record type: types 1, 4 and 5 keep eight copies and are voted
// bit by bit, a 4-4 tie going to the copies' second halves; types 2 and 3
// keep up to eight records of 64 values and their complements, and the first
// whole record wins. A value object, made for one decode.
#pragma once
#include <cstdint>
#include <vector>

class COtpDecoder {
 public:
  static constexpr int kPageBytes = 4096;

  void Init(int type) {
    m_type = type;
    m_result.clear();
  }
  void Clear() { m_result.clear(); }
  // 1 when a value was decoded, 0 when not (also for a type outside 1..5).
  // The page must hold kPageBytes bytes.
  int Decode(const uint8_t* page, int length);
  // The value and its length; null when nothing was decoded.
  const uint8_t* GetResult(int* length) const;

 private:
  int m_type = 0;
  std::vector<uint8_t> m_result;
};
