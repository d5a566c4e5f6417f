/*
 * Creates uniquely named folders for tests, handles files below them, and points TANDREL_HOME at
 * one for an object's lifetime.
 */
#include "tests/support/TempFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tandreltest {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "tandrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(m_path, ec);
}

std::string TempFolder::Write(const std::string& relative, std::string_view bytes) const {
  const fs::path path = File(relative);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

std::string TempFolder::Read(const std::string& relative) const { return ReadFile(File(relative)); }

StationHome::StationHome() {
  // An unset variable leaves m_previous empty, so the destructor unsets it again instead of
  // setting an empty string.
  if (const char* old = std::getenv("TANDREL_HOME")) m_previous = old;
  ::setenv("TANDREL_HOME", Path().c_str(), 1);
}

StationHome::~StationHome() {
  if (m_previous)
    ::setenv("TANDREL_HOME", m_previous->c_str(), 1);
  else
    ::unsetenv("TANDREL_HOME");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tandreltest
