/*
 * Packs a bin's capacity and colour into one text and reads them back by position: the last seven
 * characters are '#' and six colour digits, the rest is the capacity. Sorting and labels work from
 * that text alone.
 */
#include "gui/controls/BinItems.h"

#include <cstdio>
#include <string>

std::string FormatBinItem(std::uint32_t capacityMb, std::uint32_t color) {
  if (capacityMb == 0) return std::string(kEmptyBin);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u#%06x", capacityMb, color & 0xFFFFFFu);
  return buf;
}

std::string BinCapacityPart(std::string_view item) {
  // "1024#0000ff" has 11 characters and gives "1024"; "[Empty]" has exactly 7 and gives nothing.
  return item.size() > 7 ? std::string(item.substr(0, item.size() - 7)) : std::string();
}

std::uint32_t BinCapacityOf(std::string_view item) {
  std::uint64_t v = 0;
  for (char c : BinCapacityPart(item)) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked at every digit, so a long number stops at the 32-bit maximum before `v` can
    // overflow.
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t BinColorOf(std::string_view item) {
  // Without this test "[Empty]" would give 14, since its last six characters begin with the hex
  // digit E.
  if (item.size() < 6 || item == kEmptyBin) return 0;
  std::uint32_t v = 0;
  for (char c : item.substr(item.size() - 6)) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

int CompareBinItems(std::string_view a, std::string_view b) {
  const std::uint32_t ca = BinCapacityOf(a), cb = BinCapacityOf(b);
  return ca == cb ? 0 : (cb > ca ? 1 : -1);
}

std::string BinLabel(int index, std::string_view item) {
  char buf[96];
  if (item == kEmptyBin)
    std::snprintf(buf, sizeof buf, "bin %-2.0d", index + 1);
  else
    std::snprintf(buf, sizeof buf, "bin %-2.0d%15.15sMB%-10.10s", index + 1, BinCapacityPart(item).c_str(), "");
  return buf;
}
