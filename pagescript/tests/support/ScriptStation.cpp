#include "pagescript/tests/support/ScriptStation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pagescript/DebugOutput.h"

namespace pagescript::testing {

ScriptStation::ScriptStation() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pagescript-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_home = pattern + "/";
  std::filesystem::create_directories(m_home + "bin");
  setenv("TANDREL_HOME", m_home.c_str(), 1);
  SetDebugSink([this](std::string_view text) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_debug.append(text);
  });
}

ScriptStation::~ScriptStation() {
  SetDebugSink({});
  unsetenv("TANDREL_HOME");
  std::error_code ec;
  std::filesystem::remove_all(m_home, ec);
}

std::string ScriptStation::WriteScript(const std::string& name, std::string_view text) const {
  std::ofstream out(m_home + "bin/" + name, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return name;
}

std::string ScriptStation::DebugText() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_debug;
}

void ScriptStation::ClearDebug() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_debug.clear();
}

std::string KeyValueList(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) {
    list += item;
    list += '\0';
  }
  list += '\0';
  return list;
}

}  // namespace pagescript::testing
