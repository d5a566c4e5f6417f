/*
 * Keeps one volume name per letter in a fixed array, where an empty string means that the letter
 * is free. Each operation takes the one lock for itself, so a letter from FirstFree can be taken
 * by another thread before Bind is called; the result of Bind decides.
 */
#include "platform/device/DriveLetters.h"

#include <array>
#include <cctype>
#include <mutex>

namespace device {
namespace {

std::mutex g_lock;
std::array<std::string, DriveLetters::kLast - DriveLetters::kFirst + 1> g_volumes;

// Either case is accepted: 'd' gives 1, while 'A' gives -1. The cast is needed because toupper is
// undefined for negative char values.
int IndexOf(char letter) {
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (up < DriveLetters::kFirst || up > DriveLetters::kLast) return -1;
  return up - DriveLetters::kFirst;
}

}  // namespace

bool DriveLetters::Bind(char letter, const std::string& volume) {
  const int i = IndexOf(letter);
  if (i < 0 || volume.empty()) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  // The test and the store share one lock, so two threads cannot both win the same letter.
  if (!g_volumes[i].empty() && g_volumes[i] != volume) return false;
  g_volumes[i] = volume;
  return true;
}

bool DriveLetters::Unbind(char letter) {
  const int i = IndexOf(letter);
  if (i < 0) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  const bool was = !g_volumes[i].empty();
  g_volumes[i].clear();
  return was;
}

std::string DriveLetters::VolumeOf(char letter) {
  const int i = IndexOf(letter);
  if (i < 0) return {};
  std::lock_guard<std::mutex> lock(g_lock);
  return g_volumes[i];
}

char DriveLetters::FirstFree() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (int i = 0; i < static_cast<int>(g_volumes.size()); ++i)
    if (g_volumes[i].empty()) return static_cast<char>(kFirst + i);
  return 0;
}

void DriveLetters::Clear() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto& v : g_volumes) v.clear();
}

}  // namespace device
