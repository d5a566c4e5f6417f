/*
 * Keeps a settings file in memory as an ordered list of lines, so that saving preserves their
 * order. LoadFile deciphers the file and ParseText splits it; the getters search the lines, the
 * setters edit them, and SaveFile turns them back into an enciphered image. Lines point at their
 * section's name in m_sectionNames, so a name must keep its address while lines use it. m_lock is
 * taken shared for reading and exclusively for changes; helpers such as FindLine, ParseText and
 * the Locked methods expect the caller to hold it.
 */
#include "engine/store/IniStore.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "engine/store/FileCipher.h"
#include "engine/support/FileHelpers.h"
#include "engine/store/MemStdioFile.h"
#include "platform/text/Ascii.h"
#include "platform/text/Utf.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Lines above the first heading have no section and so match nothing, not even an empty section
// name.
bool IniLineMatch(const IniLine& line, std::string_view section, std::string_view key) {
  return line.Kind == INI_LINE_VALUE && line.Section != nullptr && line.Key.has_value() &&
         text::EqualsNoCase(*line.Section, section) && text::EqualsNoCase(*line.Key, key);
}

// ---- loading

int CIniStore::ParseLine(std::string_view line, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  // Key and value: the key runs from the leading blanks to the first '='
  // that has at least one character before it (so a value may hold '=');
  // when only blanks stand before that '=', the last of them is the key.
  const size_t eq = line.size() > 1 ? line.find('=', 1) : std::string_view::npos;
  // Tested before the section form, so "[a=b]" becomes key "[a" with value "b]" and not a heading.
  // "=x" has nothing before its '=' and falls through to the other kinds.
  if (eq != std::string_view::npos) {
    size_t lead = 0;
    while (lead < line.size() && IsBlank(line[lead])) ++lead;
    // For "  =x" lead stops at the '=' (index 2), so the key is the blank at index 1. Blanks after
    // a key are kept: "  a =1" gives the key "a ".
    const size_t keyStart = lead < eq ? lead : eq - 1;
    size_t valueStart = eq + 1;
    while (valueStart < line.size() && IsBlank(line[valueStart])) ++valueStart;
    key.assign(line.substr(keyStart, eq - keyStart));
    value.assign(line.substr(valueStart));
    return INI_LINE_VALUE;
  }
  // Section: from just after the first '[' to the last ']', at least one
  // character between them.
  const size_t open = line.find('[');
  const size_t close = line.rfind(']');
  // "[]" fails this test and is kept as an other line. Text outside the brackets is dropped:
  // "x[abc]y" gives abc.
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open + 2) {
    value.assign(line.substr(open + 1, close - open - 1));
    return INI_LINE_SECTION;
  }
  value.assign(line);
  return INI_LINE_OTHER;
}

void CIniStore::Touch() {
  // The counter is shared by all stores, so two changes never get the same revision, even in
  // different stores.
  static std::atomic<uint64_t> next{1};
  m_revision = next.fetch_add(1);
}

void CIniStore::ParseText(const std::u16string& text) {
  // Lines are appended to those already held; nothing is cleared here.
  Touch();
  // The reader works on bytes, so each unit is laid out low byte first: 0x0041 becomes 41 00.
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  CMemStdioFile file(bytes.data(), bytes.size(), 0);
  // Stays null until the first heading. Lines above it cannot be looked up by section but are
  // still written back on saving.
  const std::string* current = nullptr;
  std::u16string units;
  std::string key, value;
  while (file.GetPosition() < file.GetLength()) {
    if (!file.ReadString(units)) continue;  // empty lines are skipped
    // Lines may hold unpaired surrogates; they must be written back as read.
    const std::string line = text::ToUtf8KeepingSurrogates(units);
    switch (ParseLine(line, key, value)) {
      case INI_LINE_SECTION: {
        m_sectionNames.push_back(value);
        current = &m_sectionNames.back();
        m_lines.push_back(IniLine{current, std::nullopt, std::nullopt, INI_LINE_SECTION});
        break;
      }
      case INI_LINE_VALUE:
        m_lines.push_back(IniLine{current, key, value, INI_LINE_VALUE});
        break;
      default:
        // The whole line is kept as the value, so saving can write it back unchanged.
        m_lines.push_back(IniLine{current, std::nullopt, line, INI_LINE_OTHER});
        break;
    }
  }
}

bool CIniStore::LoadFile(const std::string& path) {
  std::unique_lock<std::shared_mutex> hold(m_lock);
  // Set before the read, so after a failed load SaveFile with an empty path still has its target.
  m_strPath = path;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  const int length = static_cast<int>(bytes.size());
  DecipherBuffer(bytes.data(), length, GetFileKey(), bytes.data(), length);
  // The first two bytes are the byte-order mark; they are not tested.
  const std::u16string text = bytes.size() > 2 ? text::FromUtf16Le(bytes.data() + 2, bytes.size() - 2)
                                               : std::u16string();
  ParseText(text);
  return true;
}

// ---- getters

const IniLine* CIniStore::FindLine(std::string_view section, std::string_view key) const {
  // The first match in line order wins, so a later duplicate of a key stays hidden. The pointer
  // leads into m_lines and may be used just while the lock is held.
  for (const IniLine& line : m_lines)
    if (IniLineMatch(line, section, key)) return &line;
  return nullptr;
}

const std::string* CIniStore::FindSectionName(std::string_view section) const {
  for (const std::string& name : m_sectionNames)
    if (text::EqualsNoCase(name, section)) return &name;
  return nullptr;
}

int CIniStore::CopyString(std::string_view section, std::string_view key, std::string_view defaultText,
                          char16_t* buffer, int size) const {
  if (buffer == nullptr || size < 1) return 0;
  std::shared_lock<std::shared_mutex> hold(m_lock);
  const IniLine* line = FindLine(section, key);
  // The default replaces a missing key, not an empty value. Value lines are created with a Value
  // in both ParseText and SetString, so it is dereferenced without a test.
  const std::string_view source = line != nullptr ? std::string_view(*line->Value) : defaultText;
  text::ToField(source, buffer, static_cast<size_t>(size));
  return static_cast<int>(text::FieldLength(buffer, static_cast<size_t>(size)));
}

int CIniStore::CopyString(std::string_view section, std::string_view key, std::string_view defaultText,
                          char* buffer, int size) const {
  if (buffer == nullptr || size < 1) return 0;
  std::shared_lock<std::shared_mutex> hold(m_lock);
  const IniLine* line = FindLine(section, key);
  const std::string_view source = line != nullptr ? std::string_view(*line->Value) : defaultText;
  text::CopyToBuffer(source, buffer, static_cast<size_t>(size));
  return static_cast<int>(std::strlen(buffer));
}

std::string CIniStore::GetString(std::string_view section, std::string_view key,
                                 std::string_view defaultText) const {
  // The buffer size bounds the length of the result. CopyString takes the lock itself, so it must
  // not be held here.
  std::u16string buffer(kStringBufferUnits, u'\0');
  const int n = CopyString(section, key, defaultText, buffer.data(), kStringBufferUnits);
  buffer.resize(static_cast<size_t>(n));
  return text::ToUtf8(buffer);
}

int CIniStore::GetInt(std::string_view section, std::string_view key, int defaultValue) const {
  // The default and the value live in separate buffers: CopyString copies
  // one into the other.
  char fallback[16], text[260];
  // The longest case, -2147483648, needs 12 bytes with its terminator. A key that is present but
  // empty reaches ParseDecimal as empty text, not as the default.
  std::snprintf(fallback, sizeof fallback, "%d", defaultValue);
  CopyString(section, key, fallback, text, static_cast<int>(sizeof text));
  return text::ParseDecimal(text);
}

uint32_t CIniStore::GetHex(std::string_view section, std::string_view key, uint32_t defaultValue) const {
  char fallback[16], text[260];
  // Hex without a prefix, the same form SetHex stores; at most 8 digits and a terminator.
  std::snprintf(fallback, sizeof fallback, "%x", static_cast<unsigned>(defaultValue));
  CopyString(section, key, fallback, text, static_cast<int>(sizeof text));
  return text::ParseHex(text);
}

int CIniStore::GetSection(std::string_view section, char* buffer, int size, std::size_t bufferBytes) const {
  if (buffer == nullptr || size < 1 || bufferBytes == 0) return 0;
  std::shared_lock<std::shared_mutex> hold(m_lock);
  const size_t room = static_cast<size_t>(size);
  // Two limits run side by side: characters counts UTF-16 units against size, written counts UTF-8
  // bytes against bufferBytes.
  size_t characters = 0, written = 0;
  for (const IniLine& line : m_lines) {
    if (line.Section == nullptr || !text::EqualsNoCase(*line.Section, section)) continue;
    if (line.Kind != INI_LINE_VALUE && line.Kind != INI_LINE_OTHER) continue;
    const std::string_view value = line.Value ? std::string_view(*line.Value) : std::string_view();
    const bool item = line.Kind == INI_LINE_VALUE;
    // The 2 stands for '=' and the terminator: key "ab" with value "1" needs 5.
    const size_t need = item ? text::Utf16Length(*line.Key) + text::Utf16Length(value) + 2 : text::Utf16Length(value) + 1;
    const size_t bytes = item ? line.Key->size() + value.size() + 2 : 0;
    // written stays below bufferBytes, so the closing terminator has room. Lines of the other kind
    // store nothing but can still end the list here. When everything fits, no closing terminator
    // is added, so callers must go by the returned length.
    if (characters + need >= room || written + bytes >= bufferBytes) {
      buffer[written++] = '\0';
      break;
    }
    if (!item) continue;
    std::memcpy(buffer + written, line.Key->data(), line.Key->size());
    written += line.Key->size();
    buffer[written++] = '=';
    if (!value.empty()) std::memcpy(buffer + written, value.data(), value.size());
    written += value.size();
    buffer[written++] = '\0';
    characters += need;
  }
  return static_cast<int>(written);
}

// ---- program side

bool CIniStore::SetString(std::string_view section, const char* key, const char* value) {
  std::unique_lock<std::shared_mutex> hold(m_lock);
  // Done before the search, so even a call that finds nothing to delete marks the store modified
  // and gives it a new revision.
  m_bModified = 1;
  Touch();
  if (key == nullptr) {
    DeleteSectionLocked(section);
    return true;
  }
  for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
    if (!IniLineMatch(*it, section, key)) continue;
    if (value != nullptr) {
      it->Value = std::string(value);
    } else {
      // Erasing invalidates the iterator, which is why the loop is left at once. A later duplicate
      // of the key, if there is one, becomes the line that lookups find.
      m_lines.erase(it);
    }
    return true;
  }
  if (value == nullptr) return true;
  // A known section keeps its existing spelling; an unknown one gets its heading at the end of the
  // list.
  const std::string* name = FindSectionName(section);
  if (name == nullptr) {
    m_sectionNames.emplace_back(section);
    name = &m_sectionNames.back();
    m_lines.push_back(IniLine{name, std::nullopt, std::nullopt, INI_LINE_SECTION});
  }
  // Right after the last line of the first run of lines of that section.
  size_t at = 0;
  // For the lines [A], x=1, [B], y=2 and a new key in A, the first loop stops at 0 and the second
  // at 2, so the line goes in just before [B]. After a new heading, at ends up at the end of the
  // list.
  while (at < m_lines.size() && (m_lines[at].Section == nullptr || !text::EqualsNoCase(*m_lines[at].Section, section)))
    ++at;
  while (at < m_lines.size() && m_lines[at].Section != nullptr && text::EqualsNoCase(*m_lines[at].Section, section))
    ++at;
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at),
                 IniLine{name, std::string(key), std::string(value), INI_LINE_VALUE});
  return true;
}

bool CIniStore::SetString(std::string_view section, std::string_view key, std::string_view value) {
  // The copies supply the terminators the pointer overload needs; a zero character inside a view
  // ends the text there.
  const std::string k(key), v(value);
  return SetString(section, k.c_str(), v.c_str());
}

bool CIniStore::SetInt(std::string_view section, std::string_view key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return SetString(section, key, std::string_view(text));
}

bool CIniStore::SetHex(std::string_view section, std::string_view key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return SetString(section, key, std::string_view(text));
}

void CIniStore::CopyFrom(const CIniStore& other) {
  // Copying a store to itself would ask for the same mutex shared and then exclusively, and would
  // never get it.
  if (&other == this) return;
  // The other store's lock first: it is only read, and never waits for ours.
  std::shared_lock<std::shared_mutex> source(other.m_lock);
  std::unique_lock<std::shared_mutex> hold(m_lock);
  ClearLocked();
  m_bModified = 0;
  m_strPath = other.m_strPath;
  for (const std::string& name : other.m_sectionNames) m_sectionNames.push_back(name);
  for (const IniLine& line : other.m_lines) {
    IniLine copy = line;
    // The copied pointer still leads into the other store's names, so it is replaced by this
    // store's own entry. The names must therefore be copied before the lines.
    copy.Section = line.Section != nullptr ? FindSectionName(*line.Section) : nullptr;
    m_lines.push_back(std::move(copy));
  }
  Touch();
}

void CIniStore::DeleteSection(std::string_view section) {
  std::unique_lock<std::shared_mutex> hold(m_lock);
  DeleteSectionLocked(section);
}

void CIniStore::DeleteSectionLocked(std::string_view section) {
  Touch();
  // Lines go before the name, because the comparison reads the name through line.Section. The
  // heading line has a Section too and goes with them.
  std::erase_if(m_lines, [&](const IniLine& line) {
    return line.Section != nullptr && text::EqualsNoCase(*line.Section, section);
  });
  for (auto it = m_sectionNames.begin(); it != m_sectionNames.end(); ++it) {
    if (text::EqualsNoCase(*it, section)) {
      m_sectionNames.erase(it);
      break;
    }
  }
}

void CIniStore::Clear() {
  std::unique_lock<std::shared_mutex> hold(m_lock);
  ClearLocked();
}

void CIniStore::ClearLocked() {
  Touch();
  // Path and m_bModified are left alone; CopyFrom sets both itself after calling this.
  m_lines.clear();
  m_sectionNames.clear();
}

std::vector<uint8_t> CIniStore::BuildPlainImage() const {
  std::shared_lock<std::shared_mutex> hold(m_lock);
  return BuildPlainImageLocked();
}

// Kept apart from BuildPlainImage because SaveFile already holds the lock, and one thread must not
// lock a shared_mutex twice.
std::vector<uint8_t> CIniStore::BuildPlainImageLocked() const {
  CMemStdioFile file(1024);
  // LoadFile skips two bytes without looking at them, so leaving the mark out would cost the first
  // character of the file.
  file.WriteString(u"\xFEFF");
  for (const IniLine& line : m_lines) {
    std::string text;
    switch (line.Kind) {
      case INI_LINE_SECTION: text = "[" + (line.Section ? *line.Section : std::string()) + "]"; break;
      case INI_LINE_VALUE: text = line.Key.value_or("") + "=" + line.Value.value_or(""); break;
      default: text = line.Value.value_or(""); break;
    }
    file.WriteString(text::ToUtf16KeepingSurrogates(text));
    file.WriteString(u"\r\n");
  }
  return std::vector<uint8_t>(file.GetData(), file.GetData() + file.GetLength());
}

std::string CIniStore::GetPath() const {
  std::shared_lock<std::shared_mutex> hold(m_lock);
  return m_strPath;
}

bool CIniStore::SaveFile(const std::string& path) const {
  std::string target;
  std::vector<uint8_t> image;
  {
    // Path and image are taken under one lock so that they belong together. It is released before
    // the enciphering and the disk write, so setters need not wait for those.
    std::shared_lock<std::shared_mutex> hold(m_lock);
    target = path.empty() ? m_strPath : path;
    image = BuildPlainImageLocked();
  }
  // EncipherBuffer takes its length as an int, so a larger image is refused before the cast.
  if (image.size() > static_cast<size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(image.size());
  EncipherBuffer(image.data(), length, GetFileKey(), image.data(), length);
  return WriteFileReplacing(target, image.data(), image.size());
}

int CIniStore::GetSectionNames(char* buffer) const {
  // No size is passed: the buffer must hold kSectionNamesBytes bytes.
  if (buffer == nullptr) return 0;
  std::shared_lock<std::shared_mutex> hold(m_lock);
  size_t characters = 0, written = 0;
  for (const std::string& name : m_sectionNames) {
    // The name, its terminator and the final terminator must stay below the
    // room in characters, and fit the buffer in bytes.
    if (characters + text::Utf16Length(name) + 2 >= static_cast<size_t>(kSectionNamesSize) ||
        written + name.size() + 2 > static_cast<size_t>(kSectionNamesBytes))
      break;
    std::memcpy(buffer + written, name.data(), name.size());
    written += name.size();
    buffer[written++] = '\0';
    characters += text::Utf16Length(name) + 1;
  }
  // The check in the loop kept this byte free. Names "A" and "BC" give A, 0, B, C, 0, 0 and the
  // result 6; without names the result is 1.
  buffer[written++] = '\0';
  return static_cast<int>(written);
}
