// A station folder of its own for one test: TANDREL_HOME points at a fresh
// temporary folder while the object lives.
#pragma once
#include <string>
#include <string_view>

namespace flowtest {

class TempStation {
 public:
  TempStation();
  ~TempStation();
  TempStation(const TempStation&) = delete;
  TempStation& operator=(const TempStation&) = delete;

  const std::string& Home() const { return m_home; }
  // Writes bytes to a path below the station folder (folders made as
  // needed) and returns the full path.
  std::string Write(const std::string& relative, std::string_view bytes) const;

 private:
  std::string m_home;  // ends with '/'
};

std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Names of the entries of a folder, sorted.
std::string ListFolder(const std::string& folder);

}  // namespace flowtest
