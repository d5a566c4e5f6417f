/*
 * Runs a system program with an argument vector, gathers what it prints through one pipe and holds
 * it to a deadline; a scratch folder is created and deleted here too. RunTool finds the program,
 * spawns it in its own process group, reads until end of file or the deadline, then reaps it. One
 * deadline covers both reading and reaping, because a child can close its output and still run on.
 */
#include "platform/format/Tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>

namespace format {
namespace {

constexpr std::size_t kOutputLimit = 1 << 20;

std::string FindProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  static const char* const kFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  for (const char* folder : kFolders) {
    std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& argv, int timeLimitMs) {
  ToolResult result;
  if (argv.empty()) return result;
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    result.output = argv[0] + ": program not found";
    return result;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // mtools: no configuration file of the user or the system, no geometry checks.
  static const char* const kEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", "HOME=/",
                                     "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a tool that asks a question reads end of file instead of waiting for
  // an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // A group of its own, so that a hung tool goes with all it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(),
                                    const_cast<char* const*>(kEnv));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    result.output = argv[0] + ": cannot start";
    return result;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
  auto leftMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0, because a negative timeout would make poll wait without limit.
    return static_cast<int>(std::max<long long>(left, 0));
  };
  char buffer[4096];
  for (;;) {
    pollfd fd{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, leftMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timedOut = ready == 0;
      break;
    }
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once the last holder of the write end has closed it, which is why the
    // parent closed its own copy first.
    if (n <= 0) break;
    // Past the limit the data is still read but dropped; otherwise the tool would block on a full
    // pipe until the deadline.
    if (result.output.size() < kOutputLimit) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  // The group is killed before its leader is reaped, while its id cannot
  // have been given to another process.
  if (result.timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  for (;;) {
    // After a kill the wait may block; before one it must not, or a tool that closed its output
    // could outlast the deadline.
    const pid_t waited = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (waited == pid) break;
    if (waited < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (leftMs() == 0) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (result.timedOut) {
    result.output += "\n" + argv[0] + ": no answer in " + std::to_string(timeLimitMs / 1000) + " s, stopped";
    result.exitCode = -1;
    return result;
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

WorkFolder::WorkFolder() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "tandrel-format-XXXXXX").string();
  // On failure temp_directory_path returns an empty path, which would put the folder in the
  // current directory.
  if (ec) pattern = "/tmp/tandrel-format-XXXXXX";
  // mkdtemp fills in the X's in place; if it fails, m_path stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
}

WorkFolder::~WorkFolder() {
  if (m_path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace format
