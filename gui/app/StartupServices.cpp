/*
 * Finds the station folder, holds a file lock for it, records crashes and maps locale names to
 * language indexes. The lock and the crash mark carry state between processes through files, while
 * the other results are computed from their arguments or the environment. InstallCrashHandler
 * prepares every path and buffer in static storage beforehand, and OnCrash later works from those
 * alone. The mark it leaves is picked up by TakeCrashMark in the next run.
 */
#include "gui/app/StartupServices.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace app {
namespace {

// An empty string becomes "/", and a string already ending in a slash is unchanged.
std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string ChooseStationFolder(std::string_view tandrelHome, std::string_view programFolder,
                                std::string_view xdgDataHome, std::string_view home) {
  if (!tandrelHome.empty()) return WithSlash(std::string(tandrelHome));
  std::error_code ec;
  // The error_code overload keeps an unreadable folder from throwing; it then counts as having no
  // config folder and the data folder is used.
  if (!programFolder.empty() &&
      std::filesystem::is_directory(std::filesystem::path(std::string(programFolder)) / "config", ec))
    return WithSlash(std::string(programFolder));
  // With only home set to "/home/user", data is "/home/user/.local/share" and the result is
  // "/home/user/.local/share/tandrel/".
  std::string data = xdgDataHome.empty() ? WithSlash(std::string(home)) + ".local/share" : std::string(xdgDataHome);
  return WithSlash(WithSlash(data) + "tandrel");
}

std::string StationFolderFromEnvironment() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the empty program folder makes ChooseStationFolder skip that
  // candidate.
  return ChooseStationFolder(Env("TANDREL_HOME"), ec ? std::string() : exe.parent_path().string(),
                             Env("XDG_DATA_HOME"), Env("HOME"));
}

// ---- instance lock

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& stationFolder,
                                                    const std::string& runtimeFolder) {
  std::string folder = runtimeFolder.empty() ? Env("XDG_RUNTIME_DIR") : runtimeFolder;
  if (folder.empty()) folder = "/tmp";
  // The slash is added before hashing so that "/a" and "/a/" lead to the same lock file.
  const std::size_t key = std::hash<std::string>{}(WithSlash(stationFolder));
  char name[64];
  std::snprintf(name, sizeof name, "Tandrel_Vorn-%016zx.lock", key);
  std::string path = WithSlash(folder) + name;
  // An flock lock belongs to the open file description, so a child program that inherited the
  // descriptor could keep the lock after this process ends. O_CLOEXEC prevents that.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The result is not null here, so callers go on as if they held the lock; the destructor skips
  // the close for -1.
  if (fd < 0) return std::unique_ptr<InstanceLock>(new InstanceLock(-1, path));  // no guard possible: run
  // LOCK_NB makes a second program fail at once instead of waiting for the first to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, path));
}

// ---- crash handler

namespace {

// Filled before any signal can arrive, because the handler must not allocate memory or build
// strings.
char g_dumpPath[4096];
char g_markPath[4096];
char g_debugFolder[4096];
// After a stack overflow the normal stack has no room left for the handler, so it runs on this
// one.
char g_altStack[64 * 1024];

// write may take only part of the text, so the loop continues from where it stopped and gives up
// on an error or zero.
void WriteText(int fd, const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Digits are placed from the end of the buffer backwards: -42 puts '2' at index 22, '4' at 21 and
// '-' at 20, then prints from there. The do loop makes zero print as "0".
void WriteNumber(int fd, long value) {
  char buffer[24];
  int i = sizeof buffer;
  buffer[--i] = '\0';
  const bool negative = value < 0;
  unsigned long v = negative ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
  do {
    buffer[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && i > 1);
  if (negative) buffer[--i] = '-';
  WriteText(fd, buffer + i);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "signal";
  }
}

void OnCrash(int sig, siginfo_t* info, void*) {
  ::mkdir(g_debugFolder, 0755);
  const int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    WriteText(fd, "Tandrel crash report\nsignal: ");
    WriteNumber(fd, sig);
    WriteText(fd, " ");
    WriteText(fd, SignalName(sig));
    WriteText(fd, "\npid: ");
    WriteNumber(fd, static_cast<long>(::getpid()));
    WriteText(fd, "\nfault address: ");
    // The address is written in decimal, so 0x1000 appears as 4096.
    WriteNumber(fd, info != nullptr ? static_cast<long>(reinterpret_cast<std::uintptr_t>(info->si_addr)) : 0);
    WriteText(fd, "\n\nbacktrace:\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    WriteText(fd, "\nmemory map:\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(maps, buffer, sizeof buffer)) > 0) {
        if (::write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(maps);
    }
    ::close(fd);
  }
  // The mark is made even when the report could not be opened, so the next start still learns of
  // the crash.
  const int mark = ::open(g_markPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (mark >= 0) ::close(mark);
  // The default action ends the process (and its drives' jobs) when the
  // handler returns and the fault repeats, or at once for a raised signal.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The size includes the terminator: a 4096-byte buffer takes at most 4095 characters. A longer
// path is refused, not cut.
bool Copy(char* to, std::size_t size, const std::string& from) {
  if (from.size() + 1 > size) return false;
  std::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

}  // namespace

void InstallCrashHandler(const std::string& debugFolder) {
  std::string folder = debugFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // If any path does not fit, no handler is installed and the signals keep their previous action.
  if (!Copy(g_debugFolder, sizeof g_debugFolder, folder) ||
      !Copy(g_dumpPath, sizeof g_dumpPath, folder + "/" + kDumpFileName) ||
      !Copy(g_markPath, sizeof g_markPath, folder + "/" + kCrashMarkName))
    return;
  // The first backtrace loads its unwinder; the handler must not do that.
  void* warm[2];
  ::backtrace(warm, 2);
  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = sizeof g_altStack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnCrash;
  // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
  // the handler ends the process instead of recursing.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

bool TakeCrashMark(const std::string& debugFolder) {
  std::error_code ec;
  const auto mark = std::filesystem::path(debugFolder) / kCrashMarkName;
  if (!std::filesystem::exists(mark, ec)) return false;
  std::filesystem::remove(mark, ec);
  return true;
}

// ---- language

int LanguageIndexOfLocale(std::string_view name) {
  // Without a '.' or '@' the cut is npos and the whole name is kept. For example, "zh-HK.UTF-8"
  // becomes "zh-HK", then "zh_HK", which gives 2.
  const std::size_t cut = name.find_first_of(".@");
  std::string base(name.substr(0, cut));
  for (char& c : base)
    if (c == '-') c = '_';
  auto starts = [&](std::string_view prefix) { return base.rfind(prefix, 0) == 0; };
  if (starts("zh")) {
    if (base.find("Hant") != std::string::npos || starts("zh_HK") || starts("zh_MO")) return 2;
    return 1;
  }
  // The underscore is part of the prefix so that other names beginning with "en" are not taken for
  // English.
  if (base == "en" || starts("en_")) return 0;
  return 1;
}

int LanguageIdOfIndex(int index) { return index == 0 ? 1033 : index == 2 ? 1028 : 2052; }

}  // namespace app
