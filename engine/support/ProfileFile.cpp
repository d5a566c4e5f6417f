/*
 * Reads and writes single keys of INI files, loading the whole file into lines at each call. Find
 * locates the section and key in those lines; a read then parses the line found, while a write
 * changes or inserts a line and replaces the whole file. Nothing is cached, so a write holds the
 * file's lock from its read to its replacement. The lock is recursive because these functions take
 * it again under a caller's own ProfileFileLock.
 */
#include "engine/support/ProfileFile.h"

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "engine/support/FileHelpers.h"

namespace {

// One lock per file, by its absolute, normalised path; kept for the life of
// the process (a handful of files).
std::recursive_mutex& LockOf(const std::string& path) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::error_code ec;
  // Spellings such as "x/../bin.ini" and "bin.ini" reach the same lock; links are not resolved.
  std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) key = path;
  // Guards only the lookup and is released before the caller waits for the file's lock. Entries
  // are not removed, so the returned reference stays valid.
  std::lock_guard<std::mutex> hold(tableLock);
  std::unique_ptr<std::recursive_mutex>& lock = table[key];
  if (!lock) lock = std::make_unique<std::recursive_mutex>();
  return *lock;
}

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  // Views need not end in a null character, so equal lengths are required first and then bound the
  // comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::vector<std::string> lines;
  if (!ReadWholeFile(path, bytes)) return lines;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A byte-order mark left in place would hide a section header on the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Text after the last line break is still a line, but a closing line break adds none:
    // "a\r\nb\r\n" gives two lines.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The section name of a "[name]" line; false for other lines.
bool SectionOf(std::string_view line, std::string_view* name) {
  const std::string_view t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  // Text after the first ']' is ignored: "[ Port ] x" gives "Port".
  const size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// Key and value of a "key=value" line; false for other lines.
bool KeyOf(std::string_view line, std::string_view* key, std::string_view* value) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return false;
  // The first '=' splits the line, so a value may contain others: "a = b=c" gives "a" and "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(t.substr(0, eq));
  *value = Trim(t.substr(eq + 1));
  return true;
}

// Where a key lives: the line of its section header (-1 none), of the key
// (-1 none) and the line after the section's last key-or-text line.
struct Place {
  int section = -1;
  int key = -1;
  int sectionEnd = -1;
};

// For the lines "[A]", "x=1", "" and "[B]", looking for x in A gives section 0, key 1 and
// sectionEnd 2, so a new key would go in before the blank line.
Place Find(const std::vector<std::string>& lines, std::string_view section, std::string_view key) {
  Place place;
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (SectionOf(lines[i], &name)) {
      if (inSection) break;  // only the first section of that name counts
      inSection = SameName(name, section);
      if (inSection) {
        place.section = static_cast<int>(i);
        place.sectionEnd = static_cast<int>(i) + 1;
      }
      continue;
    }
    if (!inSection) continue;
    std::string_view k, v;
    // The first of duplicate keys wins. The scan still goes on, because sectionEnd depends on the
    // rest of the section.
    if (KeyOf(lines[i], &k, &v) && place.key < 0 && SameName(k, key)) place.key = static_cast<int>(i);
    if (!Trim(lines[i]).empty()) place.sectionEnd = static_cast<int>(i) + 1;
  }
  return place;
}

}  // namespace

struct ProfileFileLock::Held {
  explicit Held(std::recursive_mutex& m) : hold(m) {}
  std::lock_guard<std::recursive_mutex> hold;
};

ProfileFileLock::ProfileFileLock(const std::string& path) : m_held(std::make_unique<Held>(LockOf(path))) {}
// Defaulted here, where Held is complete, because unique_ptr cannot delete an incomplete type.
ProfileFileLock::~ProfileFileLock() = default;

std::string GetProfileText(const std::string& path, std::string_view section, std::string_view key,
                           std::string_view fallback) {
  ProfileFileLock hold(path);
  const std::vector<std::string> lines = ReadLines(path);
  const Place place = Find(lines, section, key);
  if (place.key < 0) return std::string(fallback);
  std::string_view k, v;
  KeyOf(lines[static_cast<size_t>(place.key)], &k, &v);
  // v points into lines, so the value is copied out before they are destroyed.
  return std::string(v);
}

int GetProfileInt(const std::string& path, std::string_view section, std::string_view key, int fallback) {
  const std::string text = GetProfileText(path, section, key, "");
  const char* begin = text.c_str();
  char* end = nullptr;
  const long value = std::strtol(begin, &end, 10);
  // This also covers a missing key, whose text holds no number; "12abc" gives 12.
  if (end == begin) return fallback;
  return static_cast<int>(value);
}

bool WriteProfileText(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value) {
  // These characters would split the line or end the name early, so the entry would not be read
  // back as given.
  if (section.empty() || key.empty() || value.find_first_of("\r\n") != std::string_view::npos ||
      key.find_first_of("=\r\n") != std::string_view::npos || section.find_first_of("]\r\n") != std::string_view::npos)
    return false;
  ProfileFileLock hold(path);
  std::vector<std::string> lines = ReadLines(path);
  const Place place = Find(lines, section, key);
  const std::string line = std::string(key) + "=" + std::string(value);
  if (place.key >= 0) {
    // The whole line is replaced, so the key takes the caller's spelling and the old spacing goes.
    lines[static_cast<size_t>(place.key)] = line;
  } else if (place.section >= 0) {
    lines.insert(lines.begin() + place.sectionEnd, line);
  } else {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(line);
  }
  std::string text;
  // Every line gets CR LF, whatever ending it had before.
  for (const std::string& l : lines) text += l + "\r\n";
  return WriteFileReplacing(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
