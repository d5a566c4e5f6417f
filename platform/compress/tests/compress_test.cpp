/*
 * Checks CCompress by a round trip and by a set of damaged streams. Two helpers wrap the call
 * sequence of length first, buffer second, GetResult last, each on an object of its own. Apart
 * from the empty input, each refused case is a copy of one good stream with a single kind of
 * damage.
 */
#include "platform/compress/Compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Packed(const std::vector<uint8_t>& raw) {
  CCompress c;
  const int n = c.Compress(raw.data(), static_cast<int>(raw.size()));
  std::vector<uint8_t> out(static_cast<size_t>(n));
  c.GetResult(out.data());
  return out;
}

// A refused stream gives n = 0, so `out` is emptied even if it held data before; the refusal test
// relies on that.
int Expanded(const std::vector<uint8_t>& packed, std::vector<uint8_t>* out = nullptr) {
  CCompress c;
  const int n = c.Expend(packed.data(), static_cast<int>(packed.size()));
  if (out != nullptr) {
    out->assign(static_cast<size_t>(n), 0);
    c.GetResult(out->data());
  }
  return n;
}

TEST(Compress, RoundTripsByteForByteAndShrinksABitmap) {
  std::vector<uint8_t> raw(64 * 1024, 0xFF);
  // Every 97th byte breaks the run of 0xFF, yet the result must stay below 65536 / 8 = 8192 bytes.
  for (size_t i = 0; i < raw.size(); i += 97) raw[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> packed = Packed(raw);
  ASSERT_GT(packed.size(), 0u);
  EXPECT_LT(packed.size(), raw.size() / 8);
  std::vector<uint8_t> back;
  ASSERT_EQ(Expanded(packed, &back), static_cast<int>(raw.size()));
  EXPECT_EQ(back, raw);
}

TEST(Compress, RefusesWhatIsNotAWholeStream) {
  const std::vector<uint8_t> raw(5000, 0x5A);
  const std::vector<uint8_t> good = Packed(raw);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  auto wrongMagic = good;
  wrongMagic[0] ^= 1;
  cases.push_back({"wrong magic", wrongMagic});
  // A zlib stream ends with a four-byte checksum, so this cut leaves the compressed data whole and
  // only the checksum incomplete.
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 3)});
  auto longer = good;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer});
  auto lyingUp = good;
  // 5000 is 0x1388, so the low byte 0x88 becomes 0x89 (5001) here and 0x87 (4999) below, with no
  // carry into the next byte.
  lyingUp[4] = static_cast<uint8_t>(lyingUp[4] + 1);
  cases.push_back({"declares one byte more", lyingUp});
  auto lyingDown = good;
  lyingDown[4] = static_cast<uint8_t>(lyingDown[4] - 1);
  cases.push_back({"declares one byte less", lyingDown});
  auto absurd = good;
  // Declares 4294967295 bytes, far above kMaxExpandedBytes, so it is refused before a buffer is
  // allocated.
  absurd[4] = absurd[5] = absurd[6] = absurd[7] = 0xFF;
  cases.push_back({"absurd size", absurd});
  auto corrupt = good;
  corrupt[good.size() / 2] ^= 0x40;
  cases.push_back({"corrupt stream", corrupt});
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(Expanded(c.bytes, &out), 0) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

}  // namespace
