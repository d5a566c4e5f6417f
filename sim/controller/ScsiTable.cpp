/*
 * Looks up a SCSI opcode in a constant table that pairs it with an expected data phase, a handler
 * and a readable name.
 */
#include "sim/controller/Handlers.h"

namespace sim {
namespace {

const HandlerEntry kScsiHandlers[] = {
    {0x00, DataPhase::Any, HandleDiskTestUnitReady, "TEST UNIT READY"},
    {0x03, DataPhase::In, HandleRequestSense, "REQUEST SENSE"},
    {0x12, DataPhase::In, HandleInquiry, "INQUIRY"},
    {0x1B, DataPhase::Any, HandleStartStopUnit, "START STOP UNIT"},
    {0x25, DataPhase::In, HandleDiskReadCapacity, "READ CAPACITY(10)"},
    {0x28, DataPhase::In, HandleDiskRead10, "READ(10)"},
    {0x2A, DataPhase::Out, HandleDiskWrite10, "WRITE(10)"},
    {0x35, DataPhase::Any, HandleSynchronizeCache, "SYNCHRONIZE CACHE(10)"},
};

}  // namespace

// The pointer refers to static storage, so callers need not free it; an opcode without a row gives
// null.
const HandlerEntry* FindScsiHandler(std::uint8_t opcode) {
  for (const HandlerEntry& e : kScsiHandlers)
    if (e.code == opcode) return &e;
  return nullptr;
}

}  // namespace sim
