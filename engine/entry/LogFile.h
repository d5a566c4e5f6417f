// Text logs and debug dumps of the engine.
//
// A log line is a prefix, the text and "\r\n". With a time stamp the prefix
// is "HH:MM:SS.mmm" of the local time followed by two blanks and a tab;
// without, 14 blanks and a tab, so continuation lines align with stamped
// ones. Every line is one append to the file, so a log survives a crash up
// to its last line and can be read while a run goes on; the file stays open
// between lines (opening it for each line cost more than the run's device
// work) until Reopen or the log's end.
// Text is UTF-8 (the station's ANSI code page).
#pragma once
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CEntry;

struct LogTime {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The local time of day; tests give a fixed one.
using LogClock = std::function<LogTime()>;
LogTime LocalLogTime();

class CLogFile {
 public:
  explicit CLogFile(std::string path, LogClock clock = {});
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  const std::string& GetPath() const { return m_path; }

  // Appends one line. A file that cannot be opened loses the line without a
  // report: logging never fails a run.
  void WriteLine(const std::string& text, int withTime);
  // A switched-off log drops its lines (trial steps that must not log).
  void SetEnabled(bool enabled) { m_enabled = enabled; }
  bool IsEnabled() const { return m_enabled; }
  // Closes the file; the next line opens it again (a run's start: the file
  // or its folder may have been removed since).
  void Reopen();

  // The prefix of a line at `time` (stamped) or of a continuation line.
  static std::string Prefix(int withTime, const LogTime& time);

 private:
  std::string m_path;
  LogClock m_clock;
  bool m_enabled = true;
  std::mutex m_lock;  // the file descriptor
  int m_fd = -1;
};

// printf-style formatting into a string (any length).
std::string FormatText(const char* format, va_list args);

// Formats the text (an empty one too) and writes it as one line.
void LogFormat(CLogFile* log, int withTime, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Format a line for the entry's MP log or code log. An empty text, or a log
// that no run has opened yet, writes nothing.
void LogMp(CEntry* entry, int withTime, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogCode(CEntry* entry, int withTime, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes `length` bytes as the file at `path` (created or truncated, binary).
// 1 when every byte was written and the file closed cleanly; 0 when the file
// cannot be created, a write fails, or the arguments are unusable.
int WriteBinaryFile(const void* data, int length, const std::string& path);
