/*
 * Formats printf-style text, appends it to log files through a descriptor opened on first use, and
 * writes binary dumps. LogMp and LogCode pick one of the entry's logs and pass the text from
 * FormatText on to WriteLine. WriteLine builds the whole line before it takes the lock, then opens
 * the file if needed and writes. Reopen closes under the same lock, so the descriptor cannot
 * vanish in the middle of a write.
 */
#include "engine/entry/LogFile.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "engine/entry/Entry.h"
#include "engine/support/FileHelpers.h"

LogTime LocalLogTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // Fills the caller's own buffer; localtime would share one static buffer between the threads
  // that log.
  localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return LogTime{local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms)};
}

CLogFile::CLogFile(std::string path, LogClock clock) : m_path(std::move(path)), m_clock(std::move(clock)) {}

// Reopen only closes; opening is left to the next WriteLine, so it serves as cleanup here.
CLogFile::~CLogFile() { Reopen(); }

void CLogFile::Reopen() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// Both forms are 14 characters before the tab: "09:05:03.007" is 12, plus two blanks.
std::string CLogFile::Prefix(int withTime, const LogTime& time) {
  if (withTime == 0) return std::string(14, ' ') + '\t';
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d  \t", time.hour, time.minute, time.second,
                time.millisecond);
  return stamp;
}

void CLogFile::WriteLine(const std::string& text, int withTime) {
  if (!m_enabled) return;
  const LogTime time = withTime != 0 ? (m_clock ? m_clock() : LocalLogTime()) : LogTime{};
  const std::string line = Prefix(withTime, time) + text + "\r\n";
  std::lock_guard<std::mutex> hold(m_lock);
  // A failed open leaves m_fd negative, so the next line tries again.
  if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (m_fd < 0) return;
  // One append a line: lines of several threads never interleave.
  WriteAll(m_fd, line.data(), line.size());
}

// The first pass consumes a copy of the arguments, because a second pass may need them again. A
// result of 511 characters still fits the buffer with its terminator; one of 600 is formatted
// again into 601 bytes and then cut to 600 to drop the terminator. A null format or a formatting
// error gives an empty string.
std::string FormatText(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

void LogFormat(CLogFile* log, int withTime, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatText(format, args);
  va_end(args);
  log->WriteLine(text, withTime);
}

namespace {

void LogToEntry(CLogFile* log, int withTime, const char* format, va_list args) {
  if (log == nullptr) return;
  const std::string text = FormatText(format, args);
  if (!text.empty()) log->WriteLine(text, withTime);
}

}  // namespace

void LogMp(CEntry* entry, int withTime, const char* format, ...) {
  if (entry == nullptr) return;
  va_list args;
  va_start(args, format);
  LogToEntry(entry->GetMpLog(), withTime, format, args);
  va_end(args);
}

void LogCode(CEntry* entry, int withTime, const char* format, ...) {
  if (entry == nullptr) return;
  va_list args;
  va_start(args, format);
  LogToEntry(entry->GetCodeLog(), withTime, format, args);
  va_end(args);
}

int WriteBinaryFile(const void* data, int length, const std::string& path) {
  if (length < 0 || (data == nullptr && length > 0) || path.empty()) return 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const size_t written = length > 0 ? std::fwrite(data, 1, static_cast<size_t>(length), file) : 0;
  // Buffered data may fail to reach the file only here or at the close, so both results count. The
  // close is a statement of its own, so it also happens after a short write.
  const bool flushed = std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  return written == static_cast<size_t>(length) && flushed && closed ? 1 : 0;
}
