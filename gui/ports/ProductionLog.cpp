/*
 * Builds pass and fail lines from a common stamp and appends them to a file under a lock. A caller
 * takes the time, formats one line as UTF-8 and hands it to AppendLogLine, which converts it just
 * before writing. Nothing is kept between calls; the file is opened and closed each time.
 */
#include "gui/ports/ProductionLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/text/Utf.h"

namespace ports {
namespace {

// Port 0 at level 0 gives "ChannelNo:1 " and "ScanLevel:1"; the channel is padded to two columns
// so ports 1 to 16 line up.
std::string Stamp(const LogTime& t, int port, int scanLevel) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d\tChannelNo:%-2d\tScanLevel:%d\t", t.year, t.month,
                t.day, t.hour, t.minute, t.second, port + 1, scanLevel + 1);
  return buf;
}

}  // namespace

LogTime LocalLogTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::string PassLogLine(const LogTime& t, int port, int scanLevel, int capacityMb, const std::string& runTime) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Capacity:%-7d\tTime:", capacityMb);
  return Stamp(t, port, scanLevel) + buf + runTime + "\r\n";
}

std::string FailLogLine(const LogTime& t, int port, int scanLevel, int errorCode) {
  return Stamp(t, port, scanLevel) + "Fail(" + std::to_string(errorCode) + ")!\r\n";
}

bool AppendLogLine(const std::string& file, const std::string& line) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool locked = false;
  // Up to 100 tries, 10 ms apart. Only EWOULDBLOCK, a lock held elsewhere, is waited out; another
  // error ends the loop at once.
  for (int attempt = 0; attempt < 100 && !locked; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
    } else if (errno == EWOULDBLOCK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      break;
    }
  }
  bool written = false;
  if (locked) {
    const std::string bytes = text::ToUtf16Le(text::ToUtf16(line));
    std::size_t done = 0;
    while (done < bytes.size()) {
      // One write may take fewer bytes than asked, so the rest is sent from `done` on.
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    written = done == bytes.size();
    flock(fd, LOCK_UN);
  }
  close(fd);
  return written;
}

}  // namespace ports
