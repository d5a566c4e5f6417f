// The process services around the program's start: where the station
// folder is, the one-program-per-station guard, the crash report and the
// choice of the user-interface language. No toolkit in here.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace app {

// The station folder (ends with '/'): `tandrelHome` when not empty; else the
// program's folder when it holds config/; else `xdgDataHome`/tandrel/ (the
// data folder defaults to `home`/.local/share when empty).
std::string ChooseStationFolder(std::string_view tandrelHome, std::string_view programFolder,
                                std::string_view xdgDataHome, std::string_view home);
// The same from the environment and the running program.
std::string StationFolderFromEnvironment();

// One running program per station folder: an exclusive lock on a file in
// the user's runtime folder ($XDG_RUNTIME_DIR, else /tmp) named after the
// folder. The lock goes with the process, so a crashed run leaves nothing
// that blocks the next one.
class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Null when another process holds the station's lock.
  static std::unique_ptr<InstanceLock> Acquire(const std::string& stationFolder,
                                               const std::string& runtimeFolder = {});
  const std::string& Path() const { return m_path; }

 private:
  InstanceLock(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  int m_fd;
  std::string m_path;
};

// The crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT (and so
// std::terminate) it writes `debugFolder`/dumpfile.dmp anew with the signal,
// the backtrace and the memory map, leaves a mark for the next start, then
// lets the signal end the process (the drives' jobs end with it). Only
// async-signal-safe calls run in the handler; no settings text and no
// memory image go into the report.
void InstallCrashHandler(const std::string& debugFolder);
// True once when the last run left the crash mark (the mark is removed).
bool TakeCrashMark(const std::string& debugFolder);

inline constexpr const char* kDumpFileName = "dumpfile.dmp";
inline constexpr const char* kCrashMarkName = "crashed.mark";

// The language index of a locale name: Chinese of Hong Kong, Macau or in
// traditional script 2; any other Chinese 1; English 0; every other name
// (the "C" locale and an empty one included) 1.
int LanguageIndexOfLocale(std::string_view localeName);
// The Windows language id of an index: 0 1033, 2 1028, any other 2052.
int LanguageIdOfIndex(int index);

}  // namespace app
