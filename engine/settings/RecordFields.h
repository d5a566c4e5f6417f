// Reading and writing a record's plain keyed fields from a key table: one
// loader for the settings record and the flash setting. A table row says how
// the key's value is read and written and where the field lies; the records'
// own tables add their sections, keys and the keys that need more than one
// field (lists, numbered groups).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

class CIniStore;

namespace record {

enum class FieldKind {
  Decimal,  // GetInt / SetInt; 4-byte fields signed, narrower ones unsigned
  Hex,      // GetHex / SetHex ("%x")
  Text,     // GetString / SetString into a char16_t field
};

struct FieldPlace {
  FieldKind kind;
  std::size_t offset;  // in the record
  std::size_t width;   // integers: 1, 2 or 4 bytes; texts: UTF-16 units
  long long fallback;  // the default of an integer key
};

// Reads the key into the field of the record at `base`; integers are cut to
// the field's width, texts to its units (zero-terminated). `fallback`
// replaces the row's default (numbered keys whose default is their number).
void LoadField(const CIniStore& store, std::string_view section, std::string_view key, const FieldPlace& place,
               std::uint8_t* base);
void LoadField(const CIniStore& store, std::string_view section, std::string_view key, const FieldPlace& place,
               long long fallback, std::uint8_t* base);
// Writes the field of the record at `base` as the key's value.
void SaveField(CIniStore& store, std::string_view section, std::string_view key, const FieldPlace& place,
               const std::uint8_t* base);

// The low `width` bytes of value, in host order, at `at` (any alignment).
void PutInteger(std::uint8_t* at, std::size_t width, unsigned long long value);
// The text as a zero-terminated UTF-16 field of `units` at `at` (any
// alignment); false when it had to be cut.
bool PutText(std::uint8_t* at, std::size_t units, std::string_view text);

}  // namespace record
