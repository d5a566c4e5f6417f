#include "platform/files/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>

namespace files {
namespace {

std::atomic<unsigned> g_counter{0};

// Temporary names this process is writing now. A name is reserved before its
// file is created, so a sweep never takes a file a save is about to write.
std::mutex g_inFlightLock;
std::set<std::string> g_inFlight;

void Reserve(const std::string& temp) {
  std::lock_guard<std::mutex> lock(g_inFlightLock);
  g_inFlight.insert(temp);
}

void Release(const std::string& temp) {
  std::lock_guard<std::mutex> lock(g_inFlightLock);
  g_inFlight.erase(temp);
}

std::string TempName(const std::string& path, unsigned counter) {
  return path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter);
}

// The process id of a name "<target>.tmp<pid>_<counter>", or -1 when the
// name is not of that pattern.
long TempOwner(std::string_view name, std::string_view target) {
  const std::string_view prefix = ".tmp";
  if (name.size() <= target.size() + prefix.size() || name.substr(0, target.size()) != target ||
      name.substr(target.size(), prefix.size()) != prefix)
    return -1;
  name.remove_prefix(target.size() + prefix.size());
  const std::size_t underscore = name.find('_');
  if (underscore == 0 || underscore == std::string_view::npos || underscore > 9 || underscore + 1 == name.size())
    return -1;
  long pid = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == underscore) continue;
    if (c < '0' || c > '9') return -1;
    if (i < underscore) pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? pid : -1;
}

// A save killed between creating its temporary file and the rename leaves
// the file behind. The next save of the same target removes those of its
// own pattern whose process is gone, or that this process does not write.
void RemoveStaleTemporaries(const std::string& folder, const std::string& path) {
  // Temporary names are the target's path and a suffix; so are their keys
  // in the in-flight set.
  const std::size_t slash = path.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string target = path.substr(prefix.size());
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const long self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const long owner = TempOwner(name, target);
    if (owner < 0) continue;
    const std::string full = prefix + std::string(name);
    bool stale;
    if (owner == self) {
      std::lock_guard<std::mutex> lock(g_inFlightLock);
      stale = g_inFlight.count(full) == 0;
    } else {
      stale = owner > std::numeric_limits<pid_t>::max() ||
              (::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH);
    }
    if (stale) ::unlink(full.c_str());
  }
  ::closedir(dir);
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A failure here does not undo the save; the rename has happened.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool Fail(std::string* error, const std::string& what, int code) {
  if (error != nullptr) *error = what + ": " + std::strerror(code);
  return false;
}

}  // namespace

bool ReplaceFile(const std::string& path, const void* data, std::size_t size, std::string* error) {
  if (path.empty()) {
    if (error != nullptr) *error = "empty file name";
    return false;
  }
  if (data == nullptr && size > 0) return Fail(error, "no data for " + path, EINVAL);
  // Created with 0666 so that the kernel applies the umask itself: reading the
  // umask would mean setting it, which races with every other thread's files.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TempName(path, g_counter++);
    Reserve(temp);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    const int code = errno;
    Release(temp);
    if (code != EEXIST) return Fail(error, "cannot create " + temp, code);
  }
  if (fd < 0) return Fail(error, "cannot create a temporary file beside " + path, EEXIST);

  struct stat old {};
  bool ok = true;
  int code = 0;
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    ok = false;
    code = errno;
  }
  if (ok && !WriteAll(fd, static_cast<const unsigned char*>(data), size)) {
    ok = false;
    code = errno != 0 ? errno : EIO;
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    code = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    Release(temp);
    return Fail(error, "cannot write " + path, code);
  }
  Release(temp);
  SyncFolder(FolderOf(path));
  RemoveStaleTemporaries(FolderOf(path), path);
  return true;
}

}  // namespace files
