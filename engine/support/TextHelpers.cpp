/*
 * Turns numbers and bytes into text, and hex text back into bytes. The array and vector formatters
 * share ValuesToText, and HexStringToBytes reads its digit pairs through HexValue. No state is
 * kept between calls.
 */
#include "engine/support/TextHelpers.h"

#include <cstdio>

#include "platform/text/Ascii.h"

namespace {

constexpr const char* kLogContinuation = "\r\n              \t";

int HexValue(std::string_view digits) {
  int v = 0;
  for (char c : digits) {
    const int d = text::HexDigit(c);
    // Parsing ends at the first character that is not a hex digit: "1G" gives 1 and "G1" gives 0.
    if (d < 0) break;
    v = v * 16 + d;
  }
  return v;
}

template <typename Value>
std::string ValuesToText(const Value* values, int count, int perLine, const char* format) {
  // A format must take exactly one int. The default writes 7 as "00007 "; an item is cut at 63
  // characters.
  if (format == nullptr) format = "%.5d ";
  std::string out;
  char item[64];
  for (int i = 0; i < count; ++i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(item, sizeof item, format, static_cast<int>(values[i]));
#pragma GCC diagnostic pop
    out += item;
    // The break also follows the last value of a full line: 4 values with perLine 2 get two
    // breaks. A perLine of 0 or below gives none.
    if (perLine > 0 && (i + 1) % perLine == 0) out += kLogContinuation;
  }
  return out;
}

}  // namespace

std::string FormatHexBytes(const uint8_t* data, int count, std::string_view separator) {
  std::string out;
  char pair[3];
  for (int i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", data[i]);
    out += pair;
    out += separator;
  }
  if (!separator.empty() && out.size() >= separator.size()) out.erase(out.size() - separator.size(), 1);
  return out;
}

int HexStringToBytes(std::string_view text, uint8_t* out, size_t outSize, std::string_view separator) {
  std::string plain;
  // An empty separator would match at every position without moving i on, so the loop below must
  // not run with it.
  if (separator.empty()) {
    plain.assign(text);
  } else {
    for (size_t i = 0; i < text.size();) {
      if (text.compare(i, separator.size(), separator) == 0) {
        i += separator.size();
      } else {
        plain += text[i++];
      }
    }
  }
  size_t written = 0;
  for (size_t i = 0; i < plain.size() && written < outSize && out != nullptr; i += 2, ++written)
    out[written] = static_cast<uint8_t>(HexValue(std::string_view(plain).substr(i, 2)));
  // Counted from the text, not from what was written, so a null out still gives the number:
  // "0A-FF" with "-" gives 2, if outSize allows it.
  const size_t count = plain.size() / 2;
  return static_cast<int>(count < outSize ? count : outSize);
}

std::string IntArrayToText(const int* values, int count, int perLine, const char* format) {
  return ValuesToText(values, count, perLine, format);
}

std::string IntVectorToText(const std::vector<int>& values, int perLine, const char* format) {
  return ValuesToText(values.data(), static_cast<int>(values.size()), perLine, format);
}

std::string ByteArrayToText(const uint8_t* data, int length, int perLine, const char* format) {
  return ValuesToText(data, length, perLine, format);
}

std::string GetFileSystemTypeText(unsigned type) {
  switch (type) {
    case 1: return "FAT32";
    case 2: return "ExFat";
    case 3: return "NTFS";
    default: return "";
  }
}
