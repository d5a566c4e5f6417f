#include "engine/support/Randomizer.h"

#include <cstring>

void RandomizeBuffer(std::uint8_t* data, int length, std::uint16_t seed, std::uint8_t* out) {
  if (data == nullptr || out == nullptr || length <= 0) return;
  std::memmove(out, data, static_cast<std::size_t>(length));
  // The state is kept in 32 bits on purpose: it is never cut back to 16.
  std::uint32_t s = seed;
  for (int i = 0; i < length; ++i) {
    const std::uint32_t t = (s ^ (s >> 1)) & 0x3FFFu;
    s = (s >> 8) | (t << 7);
    data[i] = static_cast<std::uint8_t>(s);
    out[i] = static_cast<std::uint8_t>(out[i] ^ static_cast<std::uint8_t>(t));
  }
}
