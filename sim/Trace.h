// The station's record of every command it was sent.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

enum class Outcome { Completed, TimedOut, Failed };

struct TraceRecord {
  int drive = -1;
  int lun = 0;
  std::vector<std::uint8_t> cdb;
  bool dataIn = false;
  std::uint32_t length = 0;      // length of the data phase the host offered
  bool buffered = false;         // the host used its buffered (copying) request
  int timeoutSeconds = 0;        // the time-out the host asked for
  Outcome outcome = Outcome::Completed;
  std::uint8_t status = 0;
  std::vector<std::uint8_t> dataOut;  // bytes sent to the device (out direction)
};

}  // namespace sim
