/*
 * Turns the number texts of a flow file into 32-bit values and back, both ways using a list form
 * in which a comma ends each item.
 */
#include "flow/FlowValueText.h"

#include "platform/text/Ascii.h"

namespace flow::detail {
std::uint32_t ParseValue(std::string_view text) {
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return text::ParseHex(text);
  return static_cast<std::uint32_t>(text::ParseDecimal(text));
}

void AppendListItems(std::string_view text, std::vector<std::uint32_t>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // For "1,,2," the second search finds a comma at start itself, so only 1 is taken.
    if (comma == std::string_view::npos || comma == start) return;
    out.push_back(ParseValue(text.substr(start, comma - start)));
    start = comma + 1;
  }
}

std::string FormatValue(std::uint32_t value) { return std::to_string(static_cast<std::int32_t>(value)); }

std::string FormatValueList(const std::uint32_t* values, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += FormatValue(values[i]) + ',';
  return s;
}

}  // namespace flow::detail
