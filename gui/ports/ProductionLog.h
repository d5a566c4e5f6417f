// The production log "Log.txt": one line per finished drive, UTF-16LE
// without a byte-order mark, CRLF, appended.
#pragma once
#include <string>

namespace ports {

struct LogTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LogTime LocalLogTime();

// The lines as UTF-8 text. `port` is the slot (0-15), `scanLevel` the
// setting's MpMode; both are written one higher.
std::string PassLogLine(const LogTime& t, int port, int scanLevel, int capacityMb, const std::string& runTime);
std::string FailLogLine(const LogTime& t, int port, int scanLevel, int errorCode);

// Appends the line to `file` (created when missing) under an exclusive
// advisory lock of the file, so two programs on one station folder never
// interleave their lines. False, with nothing written, when the file cannot
// be opened or locked within a second.
bool AppendLogLine(const std::string& file, const std::string& line);

}  // namespace ports
