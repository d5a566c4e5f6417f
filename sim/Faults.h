// Fault injection of the simulated station: rules that make matching commands
// fail, time out, answer a status, answer garbage, or make the drive vanish.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

enum class FaultKind {
  Fail,     // the pass-through request fails (transport error)
  Timeout,  // the request times out in the device
  Status,   // the command completes with `status`
  Garbage,  // the command completes with status 0 and random data in
  Vanish,   // the drive disappears; this and every later command fails
};

struct FaultRule {
  // Which commands match: every command, one standard opcode (byte 0), or one
  // vendor sub-opcode (byte 0 = 0xF1, byte 15 = subOpcode).
  enum class Match { Any, Scsi, Vendor } match = Match::Any;
  std::uint8_t code = 0;
  FaultKind kind = FaultKind::Fail;
  int skip = 0;      // matching commands that pass untouched first
  int count = -1;    // matching commands hit after that; -1 = all of them
  std::uint8_t status = 2;

  bool Matches(const std::uint8_t* cdb, int cdbLength) const;
};

// Parses "<match>:<kind>[:<count>[:<skip>]]", where <match> is "any",
// "scsi:<hex opcode>" or "vendor:<hex sub-opcode>" and <kind> is "fail",
// "timeout", "status=<hex>", "garbage" or "vanish". Examples:
// "vendor:A0:timeout:2", "scsi:00:status=02:1", "any:vanish:1:5".
// Returns false with a reason in `error` for text of any other form.
bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* error);

}  // namespace sim
