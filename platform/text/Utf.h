// The one place where text changes form: UTF-8 inside the code, UTF-16 at the
// edges (fixed char16_t record fields, UTF-16LE files, the GUI toolkit).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view utf16);

// The same conversions for text that must come back unit for unit (lines of
// a file kept for writing back): an unpaired surrogate travels in the
// three-byte form UTF-8 would give it if it were a character, and that form
// turns back into the unit. Other invalid UTF-8 still becomes U+FFFD.
std::u16string ToUtf16KeepingSurrogates(std::string_view utf8);
std::string ToUtf8KeepingSurrogates(std::u16string_view utf16);
// UTF-16 units of the text as ToUtf16KeepingSurrogates converts it.
std::size_t Utf16Length(std::string_view utf8);

// Length of a terminated char16_t field, never reading past `capacity` units.
std::size_t FieldLength(const char16_t* field, std::size_t capacity);
// UTF-8 text of a fixed char16_t field (up to its terminator or its end).
std::string FromField(const char16_t* field, std::size_t capacity);
// Stores `utf8` in a fixed char16_t field: cut to capacity - 1 units (never in
// the middle of a surrogate pair) and always terminated. Returns false when cut.
bool ToField(std::string_view utf8, char16_t* field, std::size_t capacity);

// The same for fields whose text must come back unit for unit (a settings
// record written back into its file): unpaired surrogates travel as in
// ToUtf8KeepingSurrogates.
std::string FromFieldKeepingSurrogates(const char16_t* field, std::size_t capacity);
bool ToFieldKeepingSurrogates(std::string_view utf8, char16_t* field, std::size_t capacity);

template <std::size_t N>
std::string FromField(const char16_t (&field)[N]) { return FromField(field, N); }
template <std::size_t N>
bool ToField(std::string_view utf8, char16_t (&field)[N]) { return ToField(utf8, field, N); }

// UTF-32 bytes (little- or big-endian; a leading byte-order mark dropped) as
// UTF-8. False, with utf8 unspecified, for a size that is not a multiple of
// four or a unit that is no character.
bool FromUtf32(std::string_view bytes, bool littleEndian, std::string& utf8);

// UTF-16LE bytes (no byte-order mark handling) <-> UTF-16 units.
std::u16string FromUtf16Le(const unsigned char* bytes, std::size_t size);
std::string ToUtf16Le(std::u16string_view units);

// Copies UTF-8 text into a caller's char buffer of `capacity` bytes, cut at a
// character boundary and terminated. Returns false when cut or capacity is 0.
bool CopyToBuffer(std::string_view utf8, char* out, std::size_t capacity);

}  // namespace text
