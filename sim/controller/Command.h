// One command as a handler of the simulated controller sees it, and the
// tables that route command blocks to handlers. A handler decodes its own
// command block, reads or changes the drive's state, fills the data phase
// and sets the SCSI status; it never reads or writes past `length`.
//
// To add controller behaviour: write the handler in a file of this folder,
// declare it in Handlers.h and add its row to the table in VendorTable.cpp
// (vendor sub-opcodes) or ScsiTable.cpp (standard opcodes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/Drive.h"

namespace sim {

struct CommandCall {
  SimDrive& drive;
  int lun = 0;
  const std::uint8_t* cdb = nullptr;  // at least 6 bytes; vendor commands 16
  int cdbLength = 0;
  std::uint8_t* data = nullptr;       // the data phase (in or out), `length` bytes
  std::uint32_t length = 0;
  bool dataIn = false;

  std::uint8_t status = 0;            // SCSI status the handler answers
  std::uint32_t transferred = 0;
  std::string note{};                 // decoded fields and findings for the trace
  std::uint64_t arrayNs = 0;          // NAND array and flash-bus time the command took
  // The same work done one operation after another (no plane, chip or bus
  // overlap); equal to arrayNs unless a handler overlapped operations.
  std::uint64_t serialNs = 0;
  bool overlapped = false;            // serialNs was set

  // Big- and little-endian fields of the command block.
  std::uint32_t Be(int offset, int width) const;
  std::uint32_t Le(int offset, int width) const;

  // Data in: copies min(size, length) bytes of the reply and zero-fills the
  // rest of the data phase.
  void Reply(const std::uint8_t* bytes, std::size_t size);
  // CHECK CONDITION with the given sense.
  void CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
  void InvalidField() { CheckCondition(0x05, 0x24, 0x00); }
  void InvalidOpcode() { CheckCondition(0x05, 0x20, 0x00); }
};

enum class DataPhase { In, Out, Any };

using CommandHandler = void (*)(CommandCall&);

struct HandlerEntry {
  std::uint8_t code;    // vendor sub-opcode (byte 15) or standard opcode (byte 0)
  DataPhase phase;      // a data phase in the other direction is refused
  CommandHandler handler;
  const char* name;
};

// Null when the controller does not know the code.
const HandlerEntry* FindVendorHandler(std::uint8_t subOpcode);
const HandlerEntry* FindScsiHandler(std::uint8_t opcode);

// Routes one command: 0xF1 blocks by their sub-opcode, others by opcode.
// Unknown commands and refused data phases end in CHECK CONDITION.
void DispatchCommand(CommandCall& call);

inline constexpr std::uint8_t kVendorOpcode = 0xF1;
inline constexpr std::uint8_t kStatusCheckCondition = 0x02;

}  // namespace sim
