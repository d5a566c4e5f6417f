/*
 * Turns the sub-opcode of a vendor command into the entry that says how to serve it: the direction
 * of the data phase, the handler and a short text. The table is constant, so lookups share no
 * changing state.
 */
#include <iterator>

#include "sim/controller/Handlers.h"

namespace sim {
namespace {

const HandlerEntry kVendorHandlers[] = {
    {0xA0, DataPhase::In, HandleStatusRead, "status / identity"},
    {0xA1, DataPhase::In, HandleChipInfoOrRetryTable, "chip information / retry table"},
    {0xA2, DataPhase::Out, HandleRamWrite, "write controller memory"},
    {0xA3, DataPhase::In, HandlePartitionRead, "read partition page"},
    {0xA4, DataPhase::Out, HandlePartitionWrite, "write partition page"},
    {0xA5, DataPhase::Out, HandleEraseList, "erase blocks by list"},
    {0xA6, DataPhase::In, HandleRawPageRead, "page read (raw, or one table record)"},
    {0xA7, DataPhase::Out, HandleProgramPage, "program a table page"},
    {0xA8, DataPhase::In, HandleScan, "block scan / scan-style erase"},
    {0xA9, DataPhase::In, HandleApplyParams, "apply downloaded parameters"},
    {0xAA, DataPhase::In, HandleTableRead, "read a system table page"},
    {0xAB, DataPhase::In, HandleOtpOrDeviceInfo, "OTP page / device information"},
    {0xAC, DataPhase::Any, HandleSectorTransfer, "sector transfer (login area, LUN 0 disk)"},
    {0xB0, DataPhase::Out, HandleEfuseWrite, "burn e-fuse bits"},
    {0xB1, DataPhase::In, HandleRamRead, "read controller memory"},
    {0xB2, DataPhase::In, HandleControllerStatus, "controller status"},
    {0xB7, DataPhase::In, HandleControllerColumns, "controller bad-column list"},
};

}  // namespace

// The pointer leads into the static table, so it stays valid for the whole run. The first match
// wins, so a code needs to stay unique. One without a row, such as 0xAD, gives null.
const HandlerEntry* FindVendorHandler(std::uint8_t subOpcode) {
  for (const HandlerEntry& e : kVendorHandlers)
    if (e.code == subOpcode) return &e;
  return nullptr;
}

}  // namespace sim
