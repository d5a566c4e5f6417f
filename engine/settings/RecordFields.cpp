/*
 * Moves single values between an INI store and a raw packed record. LoadField asks the store for a
 * value in the form the row's kind names and writes it at base plus offset through PutInteger or
 * PutText; SaveField goes the other way through TakeUnsigned and TakeText. Multi-byte fields are
 * copied with memcpy, because packed fields may lie at odd addresses. The base must point to the
 * start of the structure from which the row's offset was taken.
 */
#include "engine/settings/RecordFields.h"

#include <cstring>
#include <string>

#include "engine/store/IniStore.h"
#include "platform/text/Utf.h"

namespace record {
namespace {

unsigned long long TakeUnsigned(const std::uint8_t* at, std::size_t width) {
  switch (width) {
    case 1: return at[0];
    case 2: { std::uint16_t v; std::memcpy(&v, at, 2); return v; }
    case 4: { std::uint32_t v; std::memcpy(&v, at, 4); return v; }
    default: return 0;
  }
}

// Text fields travel unit for unit between the record and its store: a
// lone surrogate in either comes back as it was.
std::string TakeText(const std::uint8_t* at, std::size_t units) {
  std::u16string field(units, u'\0');
  std::memcpy(field.data(), at, units * 2);
  return text::FromFieldKeepingSurrogates(field.data(), units);
}

// The stored value as its bytes, enough of it to fill `units` units.
std::string StoredText(const CIniStore& store, std::string_view section, std::string_view key, std::size_t units) {
  // A UTF-16 unit takes at most 3 bytes of UTF-8 (a surrogate pair takes 4 for two units), so a
  // 64-unit field gets 196 bytes, terminator included.
  std::string value(3 * units + 4, '\0');
  store.CopyString(section, key, "", value.data(), static_cast<int>(value.size()));
  value.resize(std::strlen(value.c_str()));
  return value;
}

}  // namespace

// The narrowing casts keep the low bits: 300 in one byte becomes 44, and -1, passed in as all
// ones, becomes 0xFFFF in two. Widths other than 1, 2 and 4 write nothing.
void PutInteger(std::uint8_t* at, std::size_t width, unsigned long long value) {
  switch (width) {
    case 1: { const auto v = static_cast<std::uint8_t>(value); std::memcpy(at, &v, 1); break; }
    case 2: { const auto v = static_cast<std::uint16_t>(value); std::memcpy(at, &v, 2); break; }
    case 4: { const auto v = static_cast<std::uint32_t>(value); std::memcpy(at, &v, 4); break; }
    default: break;
  }
}

bool PutText(std::uint8_t* at, std::size_t units, std::string_view value) {
  std::u16string field(units, u'\0');
  const bool whole = text::ToFieldKeepingSurrogates(value, field.data(), units);
  std::memcpy(at, field.data(), units * 2);
  return whole;
}

void LoadField(const CIniStore& store, std::string_view section, std::string_view key, const FieldPlace& place,
               std::uint8_t* base) {
  LoadField(store, section, key, place, place.fallback, base);
}

void LoadField(const CIniStore& store, std::string_view section, std::string_view key, const FieldPlace& place,
               long long fallback, std::uint8_t* base) {
  std::uint8_t* at = base + place.offset;
  switch (place.kind) {
    case FieldKind::Decimal:
      PutInteger(at, place.width,
                 static_cast<unsigned long long>(static_cast<long long>(store.GetInt(section, key, static_cast<int>(fallback)))));
      break;
    case FieldKind::Hex:
      PutInteger(at, place.width, store.GetHex(section, key, static_cast<std::uint32_t>(fallback)));
      break;
    case FieldKind::Text:
      PutText(at, place.width, StoredText(store, section, key, place.width));
      break;
  }
}

void SaveField(CIniStore& store, std::string_view section, std::string_view key, const FieldPlace& place,
               const std::uint8_t* base) {
  const std::uint8_t* at = base + place.offset;
  switch (place.kind) {
    case FieldKind::Decimal: {
      const unsigned long long v = TakeUnsigned(at, place.width);
      // Only 4-byte fields get their sign back: 0xFFFFFFFF is saved as -1, while a 2-byte 0xFFFF
      // is saved as 65535, which a load cuts to the same 0xFFFF.
      store.SetInt(section, key, place.width == 4 ? static_cast<int>(static_cast<std::int32_t>(v)) : static_cast<int>(v));
      break;
    }
    case FieldKind::Hex:
      store.SetHex(section, key, static_cast<std::uint32_t>(TakeUnsigned(at, place.width)));
      break;
    case FieldKind::Text:
      store.SetString(section, key, std::string_view(TakeText(at, place.width)));
      break;
  }
}

}  // namespace record
