// What identification reads from the controller.
#include <array>

#include "sim/controller/Handlers.h"
#include "sim/controller/TableImage.h"

namespace sim {

// A1 (p1 at byte 1): 0 the first read, 1 the read after the production code
// is loaded, 2 the boot-table check before formatting; all answer the chip
// information (per enable a state byte, byte 8 the chip-enable map, byte 9
// the count of answering enables, bytes 16-143 eight 16-byte flash ids,
// byte 144 the boot-table flag).
void HandleChipInfo(CommandCall& call) {
  if (call.cdb[1] > 2) {
    call.InvalidField();
    return;
  }
  // The flag is set by the station file, or found: a boot page on the flash.
  std::array<std::uint8_t, 2048> reply = call.drive.chipInfo;
  if (reply[144] == 0 && FindBootPage(call.drive)) reply[144] = 1;
  call.Reply(reply.data(), reply.size());
}

// AB: with byte 14 = 1 the e-fuse record (16 bytes), else the device
// information block (byte 0 bit 0x20 the controller kind that the variant
// build asks for).
void HandleDeviceInfo(CommandCall& call) {
  if (call.cdb[14] == 1) {
    call.Reply(call.drive.efuse.data(), call.drive.efuse.size());
    return;
  }
  call.Reply(call.drive.deviceInfo.data(), call.drive.deviceInfo.size());
}

// B2: the controller status; byte 0 is the boot code's status, which tells
// the two kinds of "chipY 2015" apart.
void HandleControllerStatus(CommandCall& call) {
  call.Reply(call.drive.controllerStatus.data(), call.drive.controllerStatus.size());
}

}  // namespace sim
