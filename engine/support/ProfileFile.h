// Plain settings files ("bin.ini", "config/UIConfig.ini"): INI text read and
// written key by key, as the station's profile functions did. Section and key
// names compare without case; a write creates the file, the section or the
// key as needed and keeps every other line of the file as it was. Values are
// UTF-8, trimmed of blanks at both ends when read.
//
// Every call takes the file's lock (one per path, process-wide), so writers
// of different parts of one file never lose each other's changes. A caller
// whose read-modify-write spans several calls holds a ProfileFileLock for
// the whole of it; the lock may be taken again by the same thread. The file
// lock is always the innermost lock: nothing else is taken while it is held.
#pragma once
#include <memory>
#include <string>
#include <string_view>

class ProfileFileLock {
 public:
  explicit ProfileFileLock(const std::string& path);
  ~ProfileFileLock();
  ProfileFileLock(const ProfileFileLock&) = delete;
  ProfileFileLock& operator=(const ProfileFileLock&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> m_held;
};

// The key's value; `fallback` when the file, the section or the key is missing.
std::string GetProfileText(const std::string& path, std::string_view section, std::string_view key,
                           std::string_view fallback);
// The value read as a decimal integer (leading blanks and sign allowed,
// reading stops at the first non-digit); `fallback` when the key is missing
// or its value starts with no number.
int GetProfileInt(const std::string& path, std::string_view section, std::string_view key, int fallback);
// Sets the key (a value with a line break is refused). True when the file
// was written whole; a failed write leaves the old file as it was.
bool WriteProfileText(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value);
