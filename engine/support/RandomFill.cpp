/*
 * Fills buffers from one generator shared by the whole process, whose sequence starts the same in
 * each run until a call reseeds it.
 */
#include "engine/support/RandomFill.h"

#include <chrono>
#include <mutex>
#include <random>

namespace {

std::mutex g_randomLock;
std::minstd_rand g_random;  // fixed default seed until the first reseed

}  // namespace

void FillRandom(uint8_t* buffer, unsigned length, int reseed) {
  std::lock_guard<std::mutex> hold(g_randomLock);
  if (reseed != 0) {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    g_random.seed(static_cast<std::minstd_rand::result_type>(ticks));
  }
  // Tested after seeding, so a null buffer with reseed set still seeds the generator.
  if (buffer == nullptr) return;
  // Written as i + 1 < length because length - 1 would wrap for length 0. Length 5 fills bytes 0
  // to 3 here and byte 4 below.
  for (unsigned i = 0; i + 1 < length; i += 2) {
    const unsigned word = static_cast<unsigned>(g_random() % 0xFFFFu);
    buffer[i] = static_cast<uint8_t>(word);
    buffer[i + 1] = static_cast<uint8_t>(word >> 8);
  }
  if (length % 2 != 0) buffer[length - 1] = static_cast<uint8_t>(g_random() % 255u);
}
