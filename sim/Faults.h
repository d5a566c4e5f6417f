// Fault injection of the simulated station: rules that make matching commands
// fail, time out, answer a status, answer garbage, or make the drive vanish,
// and rules that the table commands apply to their own replies (a flipped
// data byte, an ECC status, a wrong link, a link back to the page read, a
// valid length that lies).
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
  // Reply faults: the command runs, then its handler changes the reply.
  Flip,     // bit 0 of the first data byte inverted
  Ecc,      // the reply's ECC status byte is `status`
  Link,     // the reply's link is `link`
  Cycle,    // the reply's link names the page just read
  Length,   // the reply's valid length is `link` (AA)
  Poke,     // READ(10) of sector `page`: its byte `link` reads as `status`
};

// Reply faults are applied by the handlers that read table pages (A6 in
// table mode, AA, A3) and, for Poke, by the station after a READ(10); the
// station applies the others before dispatch.
bool IsReplyFault(FaultKind kind);

struct FaultRule {
  // Which commands match: every command, one standard opcode (byte 0), or one
  // vendor sub-opcode (byte 0 = 0xF1, byte 15 = subOpcode).
  enum class Match { Any, Scsi, Vendor } match = Match::Any;
  std::uint8_t code = 0;
  FaultKind kind = FaultKind::Fail;
  int skip = 0;      // matching commands that pass untouched first
  int count = -1;    // matching commands hit after that; -1 = all of them
  std::uint8_t status = 2;
  std::uint32_t link = 0;  // Link: the link; Length: the valid length
  std::int64_t page = -1;  // reply faults: only reads of this page (-1 any)

  bool Matches(const std::uint8_t* cdb, int cdbLength) const;
};

// Parses "<match>[@<page>]:<kind>[:<count>[:<skip>]]", where <match> is
// "any", "scsi:<hex opcode>" or "vendor:<hex sub-opcode>", <page> a program
// page within its chip (decimal, or hex with 0x) and <kind> is "fail",
// "timeout", "status=<hex>", "garbage", "vanish", or one of the reply faults
// "flip", "ecc=<hex>", "link=<hex>", "cycle", "length=<hex>", or
// "poke=<hex offset>/<hex byte>" (with "scsi:28@<sector>", the sector of
// the unit read: a field of a file system that reads crafted). Examples:
// "vendor:A0:timeout:2", "scsi:00:status=02:1", "any:vanish:1:5",
// "vendor:A6@0x280:flip:1", "vendor:AA:cycle", "scsi:28@2048:poke=5f/7f".
// Returns false with a reason in `error` for text of any other form.
bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* error);

}  // namespace sim
