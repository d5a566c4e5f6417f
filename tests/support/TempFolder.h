// Throw-away folders for tests: a fresh temporary folder, and a station home
// (TANDREL_HOME points at such a folder while the object lives).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tandreltest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder with a trailing '/'.
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& relative) const { return m_path + relative; }
  // Writes bytes to a file below the folder (sub-folders made as needed) and
  // returns its full path.
  std::string Write(const std::string& relative, std::string_view bytes) const;
  // The bytes of a file below the folder; empty when missing.
  std::string Read(const std::string& relative) const;

 private:
  std::string m_path;
};

// A temporary folder that is the station home while it lives; the previous
// TANDREL_HOME comes back afterwards.
class StationHome : public TempFolder {
 public:
  StationHome();
  ~StationHome();

 private:
  std::optional<std::string> m_previous;
};

// The bytes of a file; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace tandreltest
