/*
 * Converts between what the settings pages show and what the record stores, and derives which
 * controls are enabled. The functions are pure: they keep no state and touch no control, so a page
 * may call them in any order. Unusable input is reported through an empty optional, -1 or a
 * fallback value, which leaves the reaction to the caller. The INI reader at the end builds on the
 * two small text helpers above it.
 */
#include "gui/settings/SettingsRules.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

namespace settings {

std::uint8_t CycleCodeOf(int ns) {
  switch (ns) {
    case 25: return 0x91;
    case 33: return 0x51;
    case 40: return 0x11;
    case 50: return 0x92;
    case 66: return 0x52;
    case 75: return 0x92;
    default: return 0;
  }
}

int CycleItemOfCode(int code) {
  // The scan stops at the first match, so 0x92, shared by 50 and 75 ns, gives index 3 and never 5.
  // Code 0 gives -1, since the listed cycles all have non-zero codes.
  for (int i = 0; i < static_cast<int>(std::size(kCycleNs)); ++i)
    if (CycleCodeOf(kCycleNs[i]) == code) return i;
  return -1;
}

std::string FlashItemText(std::string_view flashId, std::string_view name) {
  // Longer IDs are cut and shorter ones padded, so the name starts at column 26 in every item.
  std::string id(flashId.substr(0, 26));
  id.resize(26, ' ');
  return id + std::string(name);
}

std::optional<std::uint16_t> ParseHex16(std::string_view text) {
  // Four digits at most keep the value within 0xFFFF, so the final cast loses nothing. Signs,
  // blanks and a "0x" prefix are refused; "1aF" runs through 1, 26 and 431.
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                           ? c - '0'
                                           : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<int> ParseWholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Testing after each digit stops a long text before the long long can overflow: 2147483647
    // passes, 2147483648 is refused.
    if (v > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(v);
}

int DiskCount(int capKind1, int capKind2, int type1) {
  // The comparisons count as 0 or 1. A specified size for disk 1, "Auto alloc" for disk 2 and an
  // encrypted disk 1 give 1 + 1 + 0 + 1 = 3.
  return 1 + (capKind1 != kCapAuto) + (capKind2 != kCapAuto) + (capKind1 != kCapCopySize && type1 == kEncrypt);
}

std::optional<DiskGroupsEnabled> DiskGroupsFor(int count) {
  switch (count) {
    case 1: return DiskGroupsEnabled{false, false};
    case 2: return DiskGroupsEnabled{true, false};
    case 3: return DiskGroupsEnabled{true, true};
    default: return std::nullopt;
  }
}

// A CD-ROM keeps only its copy path; an encrypted disk loses read-only and copy path but gains the
// password.
Disk1Enabling Disk1EnablingFor(int t) {
  Disk1Enabling e;
  e.readOnly = t != kCdRom && t != kEncrypt;
  e.copyPath = t != kEncrypt;
  e.volume = e.fileSystem = t != kCdRom;
  e.password = t == kEncrypt;
  e.bootType = e.os = t == kBoot;
  return e;
}

// If list 0 is set to 2 while the units were 0, 1, 2, the input is {2, 1, 2}. Unit 0 is then free,
// list 2 is the clash, and the result is {2, 1, 0}.
std::array<int, 3> ResolveLuns(std::array<int, 3> luns, int changed) {
  if (changed < 0 || changed > 2) return luns;
  int free = 0;
  for (int candidate = 0; candidate < 3; ++candidate)
    if (std::find(luns.begin(), luns.end(), candidate) == luns.end()) {
      free = candidate;
      break;
    }
  // The other two lists in the order they are looked at.
  static constexpr int kOthers[3][2] = {{1, 2}, {0, 2}, {0, 1}};
  for (int other : kOthers[changed])
    if (luns[other] == luns[changed]) {
      luns[other] = free;
      break;
    }
  return luns;
}

std::string FolderWithSeparator(std::string path) {
  // An empty path stays empty; adding a separator would turn it into the root folder.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

static bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

static std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int ProfileInt(std::string_view text, std::string_view section, std::string_view key, int fallback) {
  bool inSection = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = Trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A header without a closing bracket also ends the current section, so the keys after it are
      // skipped.
      inSection = close != std::string_view::npos && SameName(Trimmed(line.substr(1, close - 1)), section);
      continue;
    }
    const auto eq = line.find('=');
    if (!inSection || eq == std::string_view::npos || !SameName(Trimmed(line.substr(0, eq)), key)) continue;
    std::string_view value = Trimmed(line.substr(eq + 1));
    // A key that is present but has no digits yields 0, not the fallback, which is kept for a
    // missing key. The first matching key decides.
    bool negative = !value.empty() && value.front() == '-';
    if (negative) value.remove_prefix(1);
    long long v = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      // Clamping at each digit makes overlong numbers stop at INT_MAX instead of overflowing;
      // "-12abc" gives -12.
      v = std::min<long long>(v * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(negative ? -v : v);
  }
  return fallback;
}

}  // namespace settings
