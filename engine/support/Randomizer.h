// The controller's data randomizer. The key stream depends only on the seed,
// so scrambling a scrambled buffer again with the same seed restores it; the
// simulated station uses the same routine to read what the engine wrote.
#pragma once
#include <cstdint>

// Copies `length` bytes of `data` to `out` and XORs `out` with the key stream
// of `seed`. `data` is overwritten with the successive generator states (low
// bytes); callers that still need the input pass a copy. A length of 0 or
// below changes nothing.
void RandomizeBuffer(std::uint8_t* data, int length, std::uint16_t seed, std::uint8_t* out);
