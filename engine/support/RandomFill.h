// Pseudo-random fill for test data and spare table space. No reader depends
// on the values.
#pragma once
#include <cstdint>

// Fills length / 2 little-endian 16-bit words, each with the next value
// modulo 65,535, and an odd last byte with the next value modulo 255. With
// reseed, the generator is first seeded from the clock. Thread-safe: one
// process-wide generator under a lock.
void FillRandom(uint8_t* buffer, unsigned length, int reseed);
