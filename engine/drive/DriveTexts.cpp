/*
 * Supplies the engine's texts, from a lookup the program installs or else from a small built-in
 * table, plus a file-system name and a checksum test. The lookup is one atomic pointer, which each
 * text load reads afresh.
 */
#include "engine/drive/DriveTexts.h"

#include <atomic>
#include <bit>

#include "engine/support/TextHelpers.h"

namespace {

std::atomic<MainStringLookup> g_lookup{nullptr};

struct BuiltIn {
  unsigned id;
  const char* text;
};
constexpr BuiltIn kBuiltIn[] = {
    {20004, "Detect Flash Error!"}, {30001, "Factory scan"}, {30002, "Stand scan"},
    {30003, "High scan"},           {30004, "Clear + Factory scan"}, {30005, "Clear"},
    {10009, "Capacity"},            {10010, "Quality"},      {10011, "Speed"},
    {10006, "Succeed, Times="},
};

}  // namespace

void SetMainStringLookup(MainStringLookup lookup) { g_lookup.store(lookup); }

std::string LoadMainString(unsigned id) {
  // One load into a local: the pointer tested is the one called, even if another thread installs
  // null in between.
  if (const MainStringLookup lookup = g_lookup.load()) {
    std::string text = lookup(id);
    if (!text.empty()) return text;
  }
  for (const BuiltIn& b : kBuiltIn)
    if (b.id == id) return b.text;
  return {};
}

std::string GetFileSystemName(unsigned code) { return code == 5 ? "FAT12" : GetFileSystemTypeText(code); }

int VerifyDwordChecksum(const void* data, int length) {
  if (data == nullptr || length < 4 || length > 131072 || length % 4 != 0) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  auto word = [&](int i) {
    return static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
           static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
  };
  // Words 0x11223344 and 0x44112233 pass: the first rotated right by 8 equals the second, so the
  // XOR gives 0.
  uint32_t h = word(0);
  for (int i = 1; i < length / 4; ++i) h = std::rotr(h, 8) ^ word(i);
  return h == 0 ? 1 : 0;
}
