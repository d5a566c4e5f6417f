/*
 * Converts text between UTF-8, UTF-16 and UTF-32 and moves it in and out of fixed-size buffers.
 * UTF-8 input is decoded one code point at a time and appended in the target form, with U+FFFD
 * standing in for what cannot be decoded. The plain and surrogate-keeping conversions share the
 * same loops and differ only in a flag. Storing into a field converts the whole text first and
 * cuts it afterwards, so the cut can respect surrogate pairs.
 */
#include "Utf.h"

namespace text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
    // give 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Decodes one code point at s[i], advancing i; invalid input yields U+FFFD.
// keepSurrogates: the three-byte form of a surrogate stands for that unit.
char32_t DecodeUtf8(std::string_view s, std::size_t& i, bool keepSurrogates = false) {
  // The caller must ensure i < s.size(). At least this byte is consumed on every path, which is
  // what lets the calling loops end.
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; min = 0x10000; }
  else return kReplacement;
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not consumed, so it is decoded afresh by the next call: E2 41 gives
    // U+FFFD and then "A", not one U+FFFD that swallows the letter.
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
  // Both bytes are consumed by then and give one U+FFFD.
  if (cp < min || cp > 0x10FFFF || (!keepSurrogates && cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

std::u16string ToUtf16Units(std::string_view utf8, bool keepSurrogates) {
  std::u16string out;
  // Enough for any input: a unit takes at least one byte, and a surrogate pair comes from four.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) AppendUtf16(out, DecodeUtf8(utf8, i, keepSurrogates));
  return out;
}

std::string ToUtf8Text(std::u16string_view utf16, bool keepSurrogates) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips the low
      // half, which would otherwise be converted again as an unpaired surrogate.
      u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF && !keepSurrogates) {
      u = kReplacement;
    }
    AppendUtf8(out, u);
  }
  return out;
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8) { return ToUtf16Units(utf8, false); }

std::string ToUtf8(std::u16string_view utf16) { return ToUtf8Text(utf16, false); }

std::u16string ToUtf16KeepingSurrogates(std::string_view utf8) { return ToUtf16Units(utf8, true); }

std::string ToUtf8KeepingSurrogates(std::u16string_view utf16) { return ToUtf8Text(utf16, true); }

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  // Code points from 0x10000 up need a surrogate pair, hence two units; an invalid sequence counts
  // as the one unit of its U+FFFD.
  for (std::size_t i = 0; i < utf8.size();) n += DecodeUtf8(utf8, i, true) >= 0x10000 ? 2 : 1;
  return n;
}

std::size_t FieldLength(const char16_t* field, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return n;
}

std::string FromField(const char16_t* field, std::size_t capacity) {
  return ToUtf8(std::u16string_view(field, FieldLength(field, capacity)));
}

namespace {

// Needs capacity of at least 1, which both callers check first; with 0, capacity - 1 would wrap
// round and the cut would never happen.
bool UnitsToField(const std::u16string& units, char16_t* field, std::size_t capacity) {
  std::size_t n = units.size();
  bool cut = false;
  if (n > capacity - 1) {
    n = capacity - 1;
    cut = true;
    // units[n] is the first unit left out. With capacity 4, "ab" plus a pair has 4 units, so n
    // starts at 3 and would keep only the high half; it drops to 2.
    const bool pairCut = n > 0 && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF && units[n] >= 0xDC00 &&
                         units[n] <= 0xDFFF;
    if (pairCut) --n;
  }
  for (std::size_t i = 0; i < n; ++i) field[i] = units[i];
  // Clears the whole rest of the field, not just one terminator, so no units of an earlier, longer
  // text remain.
  for (std::size_t i = n; i < capacity; ++i) field[i] = 0;
  return !cut;
}

}  // namespace

bool ToField(std::string_view utf8, char16_t* field, std::size_t capacity) {
  if (capacity == 0) return false;
  return UnitsToField(ToUtf16(utf8), field, capacity);
}

std::string FromFieldKeepingSurrogates(const char16_t* field, std::size_t capacity) {
  return ToUtf8KeepingSurrogates(std::u16string_view(field, FieldLength(field, capacity)));
}

bool ToFieldKeepingSurrogates(std::string_view utf8, char16_t* field, std::size_t capacity) {
  if (capacity == 0) return false;
  return UnitsToField(ToUtf16KeepingSurrogates(utf8), field, capacity);
}

bool FromUtf32(std::string_view bytes, bool littleEndian, std::string& utf8) {
  if (bytes.size() % 4 != 0) return false;
  utf8.clear();
  utf8.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // higher bits.
    auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k])); };
    const char32_t c = littleEndian ? at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24
                                    : at(3) | at(2) << 8 | at(1) << 16 | at(0) << 24;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    // Only the first unit counts as a byte-order mark; a later U+FEFF is kept as text.
    if (i == 0 && c == 0xFEFF) continue;
    AppendUtf8(utf8, c);
  }
  return true;
}

std::u16string FromUtf16Le(const unsigned char* bytes, std::size_t size) {
  // Rounds down, so an odd last byte is ignored.
  std::u16string out(size / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

std::string ToUtf16Le(std::u16string_view units) {
  std::string out(units.size() * 2, '\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    out[2 * i] = static_cast<char>(units[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  return out;
}

bool CopyToBuffer(std::string_view utf8, char* out, std::size_t capacity) {
  if (capacity == 0 || out == nullptr) return false;
  std::size_t n = utf8.size();
  bool cut = false;
  if (n > capacity - 1) {
    // One byte is kept for the terminator. With capacity 3, the bytes 61 C3 A9 start at n = 2,
    // where A9 is a continuation byte, so n becomes 1 and only "a" is copied.
    n = capacity - 1;
    cut = true;
    // Step back to the start of a character.
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  }
  utf8.copy(out, n);
  out[n] = '\0';
  return !cut;
}

}  // namespace text
