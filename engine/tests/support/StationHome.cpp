#include "engine/tests/support/StationHome.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

StationHome::StationHome() {
  if (const char* old = std::getenv("TANDREL_HOME")) m_previous = old;
  ::setenv("TANDREL_HOME", m_folder.Path().c_str(), 1);
}

StationHome::~StationHome() {
  if (m_previous)
    ::setenv("TANDREL_HOME", m_previous->c_str(), 1);
  else
    ::unsetenv("TANDREL_HOME");
}

void StationHome::WriteFile(const std::string& relative, const std::string& bytes) const {
  const std::filesystem::path path = Path() + relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void StationHome::WriteProtectedFile(const std::string& relative, const std::string& utf8) const {
  const std::filesystem::path path = Path() + relative;
  std::filesystem::create_directories(path.parent_path());
  storetest::WriteProtected(path.string(), utf8);
}

std::string StationHome::ReadFile(const std::string& relative) const {
  std::ifstream in(Path() + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
