/*
 * Turns a selection expression into item indexes, in the order written and with duplicates kept.
 * The text is trimmed and lowered, then tried as a range; only if that fails is it consumed value
 * by value as a list.
 */
#include "gui/controls/ValueList.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <regex>
#include <string>

namespace {

std::string Trim(std::string_view s, const char* blanks) {
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// Decimal (its leading digits) or "0x..." hexadecimal; saturates far above
// any item count.
std::int64_t ValueOf(const std::string& text) {
  // Only a small x is tested, so the text must already be in lower case.
  const bool hex = text.size() >= 3 && text[0] == '0' && text[1] == 'x';
  std::int64_t v = 0;
  for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      break;
    // The cap is applied after each digit, so even a very long number cannot overflow 64 bits.
    v = std::min<std::int64_t>(v * (hex ? 16 : 10) + digit, INT64_C(1) << 40);
  }
  return v;
}

}  // namespace

std::vector<int> ParseValueList(std::string_view expression, int itemCount) {
  std::vector<int> out;
  std::string text = Trim(expression, " \t\r\n\v\f");
  if (text.empty()) return out;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  auto take = [&](std::int64_t v) {
    // The bounds are checked before the cast, so a capped value is dropped and not cut down to a
    // wrong index.
    if (v >= 0 && v < itemCount) out.push_back(static_cast<int>(v));
  };

  static const std::regex range("(0x[0-9a-f]+|[0-9]+)-(0x[0-9a-f]+|[0-9]+):(0x[0-9a-f]|[0-9])");
  std::smatch m;
  if (std::regex_search(text, m, range)) {
    const std::int64_t start = ValueOf(m[1].str()), end = ValueOf(m[2].str()), step = ValueOf(m[3].str());
    // The end is exclusive: "0-10:2" with 20 items gives 0, 2, 4, 6, 8.
    const std::int64_t limit = std::min<std::int64_t>(end, itemCount);
    // Handled apart because the loop below would never advance.
    if (step == 0) {
      if (start < limit) take(start);
      return out;
    }
    for (std::int64_t v = start; v < limit; v += step) take(v);
    return out;
  }

  static const std::regex commaList("(0x[0-9a-f]+|[0-9]+),[ \t]?(.*)");
  static const std::regex blankList("(0x[0-9a-f]+|[0-9]+),?[ \t]+(.*)");
  // Each pass takes one value and keeps the rest: "1,3, 5" becomes "3, 5", then "5", which has no
  // separator and is taken after the loop.
  while (std::regex_search(text, m, commaList) || std::regex_search(text, m, blankList)) {
    take(ValueOf(Trim(m[1].str(), " \t")));
    // The rest becomes the text; a list ended by its separator is done.
    text = m[2].str();
    if (text.empty()) break;
  }
  if (!text.empty()) take(ValueOf(text));
  return out;
}
