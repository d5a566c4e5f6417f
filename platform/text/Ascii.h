// The ASCII rules of the station's texts, one spelling each: comparing
// without regard to case, and reading decimal and hexadecimal numbers the way
// the settings files, flow files and scripts write them.
#pragma once
#include <cstdint>
#include <string_view>

namespace text {

// Equal when ASCII letters are folded to one case; other bytes as they are.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view textValue, std::string_view prefix);

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
int HexDigit(char c);

// Leading white space, an optional sign, then decimal digits up to the first
// other character; no digits give 0. Clamped to the 32-bit signed range.
std::int32_t ParseDecimal(std::string_view textValue);

// What a sign before a hexadecimal number does.
enum class HexSign {
  Ends,            // the sign is not a digit: the value is 0
  TwosComplement,  // "-" gives the 32-bit two's complement of the magnitude
};

// Leading white space, (with TwosComplement) one optional sign, an optional
// "0x"/"0X", then hexadecimal digits up to the first other character; no
// digits give 0. A magnitude beyond 32 bits gives 0xFFFFFFFF, whatever the
// sign.
std::uint32_t ParseHex(std::string_view textValue, HexSign sign = HexSign::Ends);

}  // namespace text
