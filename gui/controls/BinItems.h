// The items of the capacity-bin list, toolkit-free. An item is the text
// "<capacity MB>#<colour as six hexadecimal digits of 0x00BBGGRR>", or
// "[Empty]" for a bin without capacity.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kEmptyBin = "[Empty]";

// "[Empty]" for capacity 0; the colour keeps its low 24 bits, so the text
// always ends in six digits.
std::string FormatBinItem(std::uint32_t capacityMb, std::uint32_t color);
// The text without its last 7 characters (empty for "[Empty]").
std::string BinCapacityPart(std::string_view item);
// The capacity's decimal value (0 for an empty bin); the colour from the
// last six characters (0 for "[Empty]", whose last six are no colour).
std::uint32_t BinCapacityOf(std::string_view item);
std::uint32_t BinColorOf(std::string_view item);
// Sort order of the list: larger capacities first, empty bins last.
// Negative when a goes first.
int CompareBinItems(std::string_view a, std::string_view b);
// The row's label: "bin %-2.0d%15.15sMB%-10.10s" with the row number
// (index + 1) and the capacity part, or "bin %-2.0d" for an empty bin.
std::string BinLabel(int index, std::string_view item);
