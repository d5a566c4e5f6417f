// A throw-away station folder for script tests: TANDREL_HOME points at it,
// scripts are written into its bin/ folder, and the host's debug output is
// captured.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TempFolder.h"

namespace pagescript::testing {

class ScriptStation : public tandreltest::StationHome {
 public:
  ScriptStation();
  ~ScriptStation();

  // Writes bin/<name> and returns the name.
  std::string WriteScript(const std::string& name, std::string_view text) const;

  // Everything the host sent to its debug output so far, and a reset.
  std::string DebugText() const;
  void ClearDebug();

 private:
  mutable std::mutex m_lock;
  std::string m_debug;
};

// A key=value list as the exports take it: items joined by NULs, ended by an
// empty item.
std::string KeyValueList(const std::vector<std::string>& items);

}  // namespace pagescript::testing
