// The protected configuration store: one enciphered INI file held in memory
// as an ordered list of lines. The engine loads and reads stores; the program
// also changes them and writes them back (SetString and the members below it).
//
// Text inside the store is UTF-8; the file itself is UTF-16LE with a
// byte-order mark, enciphered with the file cipher (engine/store/FileCipher.h).
// Section and key names compare without regard to (ASCII) case everywhere.
//
// One store is read by engine threads while the program changes it (saving
// the settings record writes every field into it): every member below takes
// the store's lock, shared for reading, alone for changing. GetLines and
// GetSectionNameList hand out the containers themselves; they are for a
// caller that knows nobody changes the store meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/SettingsApi.h"

enum IniLineKind : int {
  INI_LINE_SECTION = 0,  // "[name]": no key or value; Section names the section
  INI_LINE_VALUE = 1,    // "key=value"
  INI_LINE_OTHER = 2,    // any other text, kept whole in Value
};

struct IniLine {
  // One of the owning store's section names (never owned by the line); null
  // for lines that stand before the first section line of a file.
  const std::string* Section = nullptr;
  std::optional<std::string> Key;
  std::optional<std::string> Value;
  IniLineKind Kind = INI_LINE_OTHER;
};

// True when the line is a key=value line of that section and key (no case).
bool IniLineMatch(const IniLine& line, std::string_view section, std::string_view key);

class SETTINGS_API CIniStore {
 public:
  // Characters (UTF-16 units, as the file counts them) that the list of
  // GetSectionNames may reach, and the bytes of the UTF-8 buffer it fills
  // (no character takes more than four bytes).
  static constexpr int kSectionNamesSize = 65536;
  static constexpr int kSectionNamesBytes = 4 * kSectionNamesSize;
  // GetString cuts values to this many UTF-16 units minus one.
  static constexpr int kStringBufferUnits = 8192;

  CIniStore() = default;
  ~CIniStore() = default;
  CIniStore(const CIniStore&) = delete;
  CIniStore& operator=(const CIniStore&) = delete;

  // Loads a protected file and appends its lines to the store. False when the
  // file is missing or cannot be read; the store then holds only the path.
  // A file enciphered with another key loads as lines that match nothing.
  bool LoadFile(const std::string& path);

  // Classifies one line (without its line end), in this order:
  // INI_LINE_VALUE when an '=' stands after the first character: the key runs
  // from the leading blanks to the first such '=' (blanks before it stay in
  // the key), the value follows it without its leading blanks and tabs;
  // INI_LINE_SECTION when a ']' stands at least two characters after the first
  // '[': the name runs from after that '[' to the last ']' (in `value`);
  // INI_LINE_OTHER with the whole line in `value`.
  static int ParseLine(std::string_view line, std::string& key, std::string& value);

  // ---- getters (the first matching line wins; a missing key gives the default)

  // Copies the value into a UTF-16 buffer of `size` units: at most size - 1
  // units (never half a surrogate pair), always terminated. Returns the units
  // copied; 0 and nothing written when size < 1.
  int CopyString(std::string_view section, std::string_view key, std::string_view defaultText,
                 char16_t* buffer, int size) const;
  // The same into a UTF-8 buffer of `size` bytes (cut at a character boundary).
  int CopyString(std::string_view section, std::string_view key, std::string_view defaultText,
                 char* buffer, int size) const;
  // The value, cut to 8,191 UTF-16 units.
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view defaultText) const;
  // Decimal: leading blanks, an optional sign, digits up to the first other
  // character (0 when none; saturates at the int range).
  int GetInt(std::string_view section, std::string_view key, int defaultValue) const;
  // Hexadecimal: leading blanks, an optional "0x", hex digits (0 when none).
  uint32_t GetHex(std::string_view section, std::string_view key, uint32_t defaultValue) const;
  // Every key=value line of the section as "key=value\0" items in a UTF-8
  // buffer of `bufferBytes` bytes. Room and needs count characters (UTF-16
  // units, as the file holds them), not bytes: before each item its need
  // (key + value + 2; an other-text line of the section counts value + 1 but
  // is not written) is tested: when written + need reaches size, one '\0' is
  // written and counted and the list ends. An item that would not leave a
  // byte free in the buffer ends the list the same way. Returns the bytes
  // written; no extra final '\0'. 0 when size < 1 or bufferBytes is 0.
  int GetSection(std::string_view section, char* buffer, int size, std::size_t bufferBytes) const;

  // ---- program side

  // Sets, adds or removes one key; always true. A null key deletes the whole
  // section; a null value removes the key. A new key goes to the end of its
  // section, a new section to the end of the store.
  bool SetString(std::string_view section, const char* key, const char* value);
  bool SetString(std::string_view section, std::string_view key, std::string_view value);
  bool SetInt(std::string_view section, std::string_view key, int value);
  bool SetHex(std::string_view section, std::string_view key, uint32_t value);  // "%x"

  // Makes this store a deep copy of `other` (meant for a fresh store); the copy
  // starts unmodified.
  void CopyFrom(const CIniStore& other);
  // Removes every line of the section and its (first) name.
  void DeleteSection(std::string_view section);
  // Frees every line and section name; the path stays.
  void Clear();

  // Writes the store as a protected file; an empty path means the loaded
  // file's path. The text goes to a temporary file in the same folder that is
  // then renamed over the target, so a failed save leaves the old file whole.
  // False when the file cannot be written. Path and modified flag stay.
  bool SaveFile(const std::string& path) const;

  // Every section name followed by '\0', then one more '\0', into a buffer of
  // kSectionNamesBytes bytes; a name that would make the list, counted in
  // characters with every terminator, reach kSectionNamesSize ends the list
  // before it. Returns the bytes written, terminators included.
  int GetSectionNames(char* buffer) const;

  // The plain (deciphered) file image: byte-order mark FF FE, then every line
  // in UTF-16LE ended by "\r\n".
  std::vector<uint8_t> BuildPlainImage() const;

  // ---- members
  // Changes with every change of the lines (load, set, delete, clear, copy);
  // unique across stores, so a reader may cache what it parsed from a store
  // as long as the store and its revision are the same.
  uint64_t GetRevision() const { return m_revision.load(); }
  bool IsModified() const { return m_bModified.load() != 0; }
  void SetModified(bool modified) { m_bModified.store(modified ? 1 : 0); }
  std::string GetPath() const;
  const std::vector<IniLine>& GetLines() const { return m_lines; }
  const std::list<std::string>& GetSectionNameList() const { return m_sectionNames; }

 private:
  const std::string* FindSectionName(std::string_view section) const;
  const IniLine* FindLine(std::string_view section, std::string_view key) const;
  void ParseText(const std::u16string& text);
  // The same as their public members, under a lock the caller holds.
  void DeleteSectionLocked(std::string_view section);
  void ClearLocked();
  std::vector<uint8_t> BuildPlainImageLocked() const;

  void Touch();  // under the lock held alone

  mutable std::shared_mutex m_lock;
  std::atomic<int> m_bModified{0};
  std::atomic<uint64_t> m_revision{0};
  std::string m_strPath;
  std::vector<IniLine> m_lines;
  // A list, so that the lines' section pointers stay valid as names are added.
  std::list<std::string> m_sectionNames;
};
