/*
 * Reads and writes whole files and sizes folder trees. ReadFileToBuffer builds on ReadWholeFile
 * and copies its bytes into a malloc buffer, while EstimateFolderSectors turns the byte total and
 * entry count of GetFolderSize into sectors. No state is kept between calls.
 */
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

#include "platform/files/AtomicFile.h"
#include "platform/paths/StationPaths.h"

namespace fs = std::filesystem;

std::string GetAppDirectory() { return station::AppDirectory(); }

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    // A signal can interrupt the call before anything is written, so it is tried again. A result
    // of 0 counts as a failure, since repeating it could loop forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Opening a folder read-only can succeed, so the type is checked on the descriptor; the size
  // limit lets ReadFileToBuffer return the size as an int.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
    ::close(fd);
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file before st_size bytes means that it shrank meanwhile; the length test
    // below turns that into a failure.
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
  // An empty file asks for 1 byte, because malloc(0) may return null and would look like a failure
  // here.
  if (*out == nullptr) return -1;
  if (!bytes.empty()) std::memcpy(*out, bytes.data(), bytes.size());
  return size;
}

bool WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
  return files::ReplaceFile(path, data, size, error);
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
      // This describes a link itself, not its target, so a link back to a parent folder cannot
      // make the recursion endless.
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
  // An empty folder counts 3 entries: 0 + 4,096 + 192 = 4,288, and 28,864 with the fixed additions
  // below.
  uint64_t sectors = bytes / 512 + 4096 + static_cast<uint64_t>(entries) * 64;
  if (sectors < 4096) sectors = 4096;
  return static_cast<uint32_t>(sectors + 16384 + 8192);
}
