/*
 * Compares text with ASCII-only case folding and reads decimal and hexadecimal numbers without
 * consulting the C locale. The prefix test cuts its text to the prefix's length and hands it to
 * the equality test. Both number readers move one index past white space, sign and digits and stop
 * at the first character that does not fit. They report no errors: out-of-range numbers saturate.
 */
#include "platform/text/Ascii.h"

namespace text {
namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view textValue, std::string_view prefix) {
  return textValue.size() >= prefix.size() && EqualsNoCase(textValue.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::int32_t ParseDecimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Magnitude limit: 2^31 - 1 upwards, 2^31 downwards.
  const std::uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  std::uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // v is at most the limit before this step, so 64 bits cannot overflow; the check below ends
    // longer digit runs.
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > limit) {
      v = limit;
      break;
    }
  }
  if (!negative) return static_cast<std::int32_t>(v);
  // Negating as unsigned avoids signed overflow at the lower limit: 0 - 0x80000000 stays
  // 0x80000000, which becomes -2147483648.
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v));
}

std::uint32_t ParseHex(std::string_view s, HexSign sign) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (sign == HexSign::TwosComplement && i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
  std::uint64_t v = 0;
  for (int d; i < s.size() && (d = HexDigit(s[i])) >= 0; ++i) {
    v = (v << 4) | static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  const auto value = static_cast<std::uint32_t>(v);
  // With TwosComplement, "-0x10" gives 0 - 0x10 = 0xFFFFFFF0.
  return negative ? 0u - value : value;
}

}  // namespace text
