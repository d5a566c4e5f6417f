#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace files {
namespace {

std::atomic<unsigned> g_counter{0};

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
    temp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(g_counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Fail(error, "cannot create " + temp, errno);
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
    return Fail(error, "cannot write " + path, code);
  }
  SyncFolder(FolderOf(path));
  return true;
}

}  // namespace files
