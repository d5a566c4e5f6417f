// AC, the controller's own sector transfer: sector 0xFFFFFFFF is the
// drive's login area (one 512-byte block, taken only with the status word
// last handed out combined with the device-seed guard); other sectors are
// those of the disk that LUN 0 shows, past any medium state.
#include <algorithm>

#include "BuildSettings.h"
#include "sim/DiskModel.h"
#include "sim/controller/Handlers.h"

namespace sim {

// Sector at bytes 2-5, count at 7-8, value at 11-12, byte 14 non-zero for
// a write (data out).
void HandleSectorTransfer(CommandCall& call) {
  constexpr std::uint32_t kSector = 512;
  const std::uint32_t sector = call.Be(2, 4), count = call.Be(7, 2);
  const std::uint16_t value = static_cast<std::uint16_t>(call.Be(11, 2));
  const bool write = call.cdb[14] != 0;
  if (write == call.dataIn || call.data == nullptr || std::uint64_t{count} * kSector != call.length) {
    call.InvalidField();
    return;
  }
  if (sector == 0xFFFFFFFF) {
    if (count != 1 || value != static_cast<std::uint16_t>(call.drive.seedWord ^ build_settings::kDeviceSeedGuard)) {
      call.CheckCondition(0x05, 0x26, 0x00);  // invalid field in parameter list
      return;
    }
    if (write) {
      std::copy(call.data, call.data + kSector, call.drive.loginArea.begin());
      call.transferred = kSector;
    } else {
      call.Reply(call.drive.loginArea.data(), call.drive.loginArea.size());
    }
    return;
  }
  const int d = DiskOfUnit(call.drive, 0);
  const DiskIo io = d < 0 ? DiskIo::NoMedium
                   : write ? WriteDisk(call.drive, d, sector, count, call.data)
                           : ReadDisk(call.drive, d, sector, count, call.data);
  switch (io) {
    case DiskIo::Ok: break;
    case DiskIo::NoMedium: call.CheckCondition(0x02, 0x3A, 0x00); return;  // no disk
    case DiskIo::OutOfRange: call.CheckCondition(0x05, 0x21, 0x00); return;  // LBA out of range
    default: call.CheckCondition(0x03, write ? 0x0C : 0x11, 0x00); return;
  }
  call.transferred = call.length;
}

}  // namespace sim
