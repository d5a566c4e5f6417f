/*
 * Checks that RandomizeBuffer scrambles bytes in a fixed way for a given seed and that a second
 * pass with that seed restores them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/support/Randomizer.h"

TEST(Randomizer, KnownVectorsAndRoundTrip) {
  std::vector<std::uint8_t> data(8, 0), out(8);
  RandomizeBuffer(data.data(), 8, 0x1234, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x2E, 0x9B, 0x5C, 0x6B, 0x79, 0xEF, 0x62, 0xCC}));
  // The input buffer is overwritten as well, so a caller that still needs the plain bytes must
  // pass a copy.
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0x12, 0x97, 0x4D, 0xAE, 0xB5, 0xBC, 0x77, 0x31}));

  std::vector<std::uint8_t> abc = {0x61, 0x62, 0x63}, scrambled(3), back(3);
  RandomizeBuffer(abc.data(), 3, 0x0001, scrambled.data());
  EXPECT_EQ(scrambled, (std::vector<std::uint8_t>{0x60, 0xA2, 0x63}));
  RandomizeBuffer(scrambled.data(), 3, 0x0001, back.data());
  EXPECT_EQ(back, (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));

  std::vector<std::uint8_t> untouched = {7, 7};
  RandomizeBuffer(untouched.data(), 0, 0x1234, untouched.data() + 1);
  EXPECT_EQ(untouched, (std::vector<std::uint8_t>{7, 7}));
}
