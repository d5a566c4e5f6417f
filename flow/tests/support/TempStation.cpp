/*
 * Makes a uniquely named temporary folder, publishes it through TANDREL_HOME and deletes it with
 * its content at the end. The variable belongs to the whole process, so keep one object alive at a
 * time.
 */
#include "flow/tests/support/TempStation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace flowtest {

namespace fs = std::filesystem;

TempStation::TempStation() {
  std::string pattern = (fs::temp_directory_path() / "sequon-XXXXXX").string();
  // mkdtemp replaces the X letters in place, so m_home has to be built from pattern after this
  // call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_home = pattern + "/";
  setenv("TANDREL_HOME", m_home.c_str(), 1);
}

TempStation::~TempStation() {
  unsetenv("TANDREL_HOME");
  std::error_code ec;
  fs::remove_all(m_home, ec);
}

std::string TempStation::Write(const std::string& relative, std::string_view bytes) const {
  const fs::path path = fs::path(m_home) / relative;
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of the statement, so the bytes are written out before the
  // path is returned.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string ListFolder(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

}  // namespace flowtest
