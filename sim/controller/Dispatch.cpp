/*
 * Gives handlers their tools for reading a command block, answering it and reporting failure, and
 * routes each block to a handler. DispatchCommand refuses bad blocks before any handler runs, and
 * a refusal leaves its reason in the drive's sense, which outlives the call.
 */
#include <algorithm>
#include <cstring>

#include "sim/controller/Command.h"

namespace sim {

// Bytes past cdbLength read as zero, so a short block is never overrun.
std::uint32_t CommandCall::Be(int offset, int width) const {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i)
    v = (v << 8) | (offset + i < cdbLength ? cdb[offset + i] : 0);
  return v;
}

std::uint32_t CommandCall::Le(int offset, int width) const {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | (offset + i < cdbLength ? cdb[offset + i] : 0);
  return v;
}

void CommandCall::Reply(const std::uint8_t* bytes, std::size_t size) {
  if (!dataIn || data == nullptr || length == 0) return;
  const std::size_t n = std::min<std::size_t>(size, length);
  if (n > 0) std::memcpy(data, bytes, n);
  if (n < length) std::memset(data + n, 0, length - n);
  // Counts the reply's own bytes, not the zero fill.
  transferred = static_cast<std::uint32_t>(n);
}

void CommandCall::CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  status = kStatusCheckCondition;
  drive.sense = Sense{key, asc, ascq};
}

void DispatchCommand(CommandCall& call) {
  const HandlerEntry* entry = nullptr;
  if (call.cdb[0] == kVendorOpcode) {
    if (call.cdbLength < 16) {
      call.InvalidField();
      return;
    }
    // Byte 15 exists only because of the length check above.
    entry = FindVendorHandler(call.cdb[15]);
  } else {
    entry = FindScsiHandler(call.cdb[0]);
  }
  if (entry == nullptr) {
    call.InvalidOpcode();
    return;
  }
  // Without a data phase the direction flag is ignored.
  if (call.length > 0 && ((entry->phase == DataPhase::In && !call.dataIn) ||
                          (entry->phase == DataPhase::Out && call.dataIn))) {
    call.InvalidField();
    return;
  }
  // Sense describes the last failed command; REQUEST SENSE reads it.
  if (call.cdb[0] != 0x03) call.drive.sense = Sense{};
  entry->handler(call);
}

}  // namespace sim
