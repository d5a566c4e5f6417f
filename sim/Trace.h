// The station's record of the commands it was sent. Every record keeps the
// command block and what the controller made of it; the bytes of a data
// phase are kept only while data tracing is on (Station::SetTraceData), and
// then only up to a bound per record and per drive.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Outcome { Completed, TimedOut, Failed };

struct TraceRecord {
  std::uint64_t sequence = 0;    // station-wide order of the commands
  int drive = -1;
  int lun = 0;
  std::vector<std::uint8_t> cdb;
  bool dataIn = false;
  std::uint32_t length = 0;      // length of the data phase the host offered
  bool buffered = false;         // the host used its buffered (copying) request
  int timeoutSeconds = 0;        // the time-out the host asked for
  Outcome outcome = Outcome::Completed;
  std::uint8_t status = 0;
  std::string note;              // the handler's decoded fields and findings (A8: its parameters)
  std::uint64_t deviceNs = 0;    // device time the command took
  std::vector<std::uint8_t> dataOut;  // bytes sent to the device (out direction), data tracing only
  std::vector<std::uint8_t> dataReturned;  // bytes answered (in direction), data tracing only
};

}  // namespace sim
