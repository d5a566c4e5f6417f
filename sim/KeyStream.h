// The controller's data key stream. Every buffer the host writes into
// controller RAM arrives XORed with the stream of a 16-bit seed; XORing with
// the same stream again gives the plain bytes back. The simulated controller
// has its own generator so that it checks the host's scrambling instead of
// sharing it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

class KeyStream {
 public:
  explicit KeyStream(std::uint16_t seed) : m_register(seed) {}
  // The next key byte; the generator steps once per byte.
  std::uint8_t Next();

 private:
  // The register is wider than the seed: bits shifted in above bit 15 stay.
  std::uint32_t m_register;
};

// XORs `count` bytes in place with the stream of `seed`.
void ApplyKeyStream(std::uint8_t* bytes, std::size_t count, std::uint16_t seed);

}  // namespace sim
