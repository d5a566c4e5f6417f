/*
 * Creates the station's bin/ folder and collects debug output in one string under a lock, since
 * hosts on several threads may write to it.
 */
#include "pagescript/tests/support/ScriptStation.h"

#include <filesystem>

#include "pagescript/DebugOutput.h"

namespace pagescript::testing {

ScriptStation::ScriptStation() {
  std::filesystem::create_directories(File("bin"));
  SetDebugSink([this](std::string_view text) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_debug.append(text);
  });
}

// The sink holds this object's address, so it is removed before the string and the lock are
// destroyed.
ScriptStation::~ScriptStation() { SetDebugSink({}); }

std::string ScriptStation::WriteScript(const std::string& name, std::string_view text) const {
  Write("bin/" + name, text);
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
  // An empty vector therefore gives a single NUL.
  list += '\0';
  return list;
}

}  // namespace pagescript::testing
