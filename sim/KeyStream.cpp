#include "sim/KeyStream.h"

namespace sim {

std::uint8_t KeyStream::Next() {
  // 14 feedback bits: each register bit XORed with its upper neighbour. The
  // key byte is their low byte; they enter the register at bit 7 as it moves
  // down by one byte.
  const std::uint32_t feedback = (m_register ^ (m_register >> 1)) & 0x3FFFu;
  m_register = (m_register >> 8) | (feedback << 7);
  return static_cast<std::uint8_t>(feedback & 0xFFu);
}

void ApplyKeyStream(std::uint8_t* bytes, std::size_t count, std::uint16_t seed) {
  KeyStream key(seed);
  for (std::size_t i = 0; i < count; ++i) bytes[i] ^= key.Next();
}

}  // namespace sim
