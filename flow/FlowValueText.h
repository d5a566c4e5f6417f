// The number rules of flow-file values and the comma-terminated list form.
// Library-private.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flow::detail {

// One value: hexadecimal after "0x"/"0X" when the text has at least three
// characters (stops at the first non-hex digit, saturates at 0xFFFFFFFF),
// else the decimal (text::ParseDecimal, platform/text/Ascii.h) as its two's
// complement.
std::uint32_t ParseValue(std::string_view text);

// Appends the items of a comma-terminated list: an item counts only when a
// comma follows it, and the first empty item ends the list.
void AppendListItems(std::string_view text, std::vector<std::uint32_t>& out);

// "%d," for every value, the last one included.
std::string FormatValueList(const std::uint32_t* values, int count);

// "%d" of the value's 32 bits read as signed.
std::string FormatValue(std::uint32_t value);

}  // namespace flow::detail
