// Runs the file-system tools (mkfs.fat, mkfs.exfat, mkntfs, mtools) as child
// processes: an argument vector, no shell, the program looked up in a fixed
// list of system folders (not PATH) and a fixed small environment, so no
// text of the operator can change what runs. Also the temporary work folder.
#pragma once
#include <string>
#include <vector>

namespace format {

struct ToolResult {
  int exitCode = -1;   // -1 when the program could not be started or was killed
  bool timedOut = false;
  std::string output;  // standard output and error, cut at 1 MiB
};

// Longer than any tool takes on the largest drive; a tool still running then
// hangs, and it is killed with everything it started.
inline constexpr int kToolTimeLimitMs = 10 * 60 * 1000;

// argv[0] is the program's name (e.g. "mkfs.fat").
ToolResult RunTool(const std::vector<std::string>& argv, int timeLimitMs = kToolTimeLimitMs);

// A fresh private folder below the system's temporary folder, removed with
// everything in it when the object goes.
class WorkFolder {
 public:
  WorkFolder();
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  bool Ok() const { return !m_path.empty(); }
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace format
