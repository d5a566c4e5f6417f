#include "engine/support/FileHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/paths/StationPaths.h"

namespace fs = std::filesystem;

std::string GetAppDirectory() { return station::AppDirectory(); }

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
    ::close(fd);
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) {
    bytes.clear();
    return false;
  }
  return true;
}

int ReadFileToBuffer(uint8_t** out, const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) return -1;
  const int size = static_cast<int>(bytes.size());
  if (out == nullptr) return size;
  *out = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (*out == nullptr) return -1;
  if (!bytes.empty()) std::memcpy(*out, bytes.data(), bytes.size());
  return size;
}

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void SetError(std::string* error, const std::string& what, int code) {
  if (error != nullptr) *error = what + ": " + std::strerror(code);
}

}  // namespace

bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
  if (path.empty()) {
    if (error != nullptr) *error = "empty file name";
    return false;
  }
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    SetError(error, "cannot create " + temp, errno);
    return false;
  }
  // Keep the permission bits of the file being replaced; a new file gets the
  // usual ones under the process umask.
  struct stat st {};
  mode_t mode;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  bool ok = WriteAll(fd, data, size);
  int code = errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    code = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    SetError(error, "cannot write " + path, code);
  }
  return ok;
}

uint64_t GetFolderSize(const std::string& folder, int* entries) {
  int local = 0;
  int& count = entries != nullptr ? *entries : local;
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? std::string(".") : folder, ec);
  if (!ec) {
    count += 2;  // "." and ".." of the enumeration
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      ++count;
      const fs::file_status own = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(own)) {
        total += GetFolderSize(it->path().string(), &count);
      } else {
        const uintmax_t bytes = fs::file_size(it->path(), ec);  // follows a link to a file
        if (!ec) total += bytes;
      }
    }
  }
  ++count;  // the folder itself
  return total;
}

uint32_t EstimateFolderSectors(const std::string& folder) {
  int entries = 0;
  const uint64_t bytes = GetFolderSize(folder, &entries);
  uint64_t sectors = bytes / 512 + 4096 + static_cast<uint64_t>(entries) * 64;
  if (sectors < 4096) sectors = 4096;
  return static_cast<uint32_t>(sectors + 16384 + 8192);
}
