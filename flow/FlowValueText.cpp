#include "flow/FlowValueText.h"

#include <limits>

namespace flow::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint32_t ParseHex(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) break;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::int32_t ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Magnitude limit: 2^31 - 1 upwards, 2^31 downwards.
  const std::uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  std::uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > limit) {
      v = limit;
      break;
    }
  }
  if (negative) return v == 0x80000000u ? std::numeric_limits<std::int32_t>::min() : -static_cast<std::int32_t>(v);
  return static_cast<std::int32_t>(v);
}

std::uint32_t ParseValue(std::string_view text) {
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseHex(text.substr(2));
  return static_cast<std::uint32_t>(ParseDecimal(text));
}

void AppendListItems(std::string_view text, std::vector<std::uint32_t>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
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
