/*
 * Builds the bytes of an OTP page from one value, storing it eight times and spoiling the first
 * few copies on request. OtpValueBytes fixes the length a type needs, and BuildOtpImage checks
 * against it before choosing between the complement records and the doubled copies.
 */
#include "sim/nand/OtpLayout.h"

namespace sim {

int OtpValueBytes(int type) {
  switch (type) {
    case 1: return 32;
    case 2:
    case 3: return 64;
    case 4: return 27;
    case 5: return 216;
    default: return 0;
  }
}

std::vector<std::uint8_t> BuildOtpImage(int type, const std::vector<std::uint8_t>& value, int damaged,
                                        std::string* why) {
  const int n = OtpValueBytes(type);
  if (n == 0 || static_cast<int>(value.size()) != n || damaged < 0 || damaged > 8) {
    if (why != nullptr) *why = "type 1 to 5 with its value length (32, 64, 64, 27, 216) and 0 to 8 damaged copies";
    return {};
  }
  std::vector<std::uint8_t> page;
  if (type == 2 || type == 3) {
    // 1,026 bytes; the records overwrite all but the first two, which stay 0xFF.
    page.assign(2 + 128 * 8, 0xFF);
    for (int m = 0; m < 8; ++m)
      for (int i = 0; i < 64; ++i) {
        page[static_cast<std::size_t>(2 + 128 * m + i)] = value[static_cast<std::size_t>(i)];
        std::uint8_t complement = static_cast<std::uint8_t>(~value[static_cast<std::size_t>(i)]);
        // Each damaged record is wrong at a different index, so even with all eight damaged, every
        // position still has seven good complements.
        if (m < damaged && i == m) complement ^= 0x01;
        page[static_cast<std::size_t>(2 + 128 * m + 64 + i)] = complement;
      }
    return page;
  }
  const std::uint8_t headA = type == 1 ? 8 : 27;
  // The two header values multiply to the value length: 8*4=32, 27*1=27, 27*8=216.
  const std::uint8_t headB = type == 1 ? 4 : type == 4 ? 1 : 8;
  page.assign(static_cast<std::size_t>(16 + 8 * 2 * n), 0);
  for (int i = 0; i < 8; ++i) {
    page[static_cast<std::size_t>(i)] = headA;
    page[static_cast<std::size_t>(8 + i)] = headB;
  }
  for (int m = 0; m < 8; ++m) {
    // Both halves are inverted alike, so they still agree with each other in a damaged copy.
    const std::uint8_t flip = m < damaged ? 0xFF : 0x00;
    for (int i = 0; i < n; ++i) {
      const std::uint8_t v = value[static_cast<std::size_t>(i)] ^ flip;
      page[static_cast<std::size_t>(16 + m * 2 * n + i)] = v;
      page[static_cast<std::size_t>(16 + m * 2 * n + n + i)] = v;
    }
  }
  return page;
}

}  // namespace sim
