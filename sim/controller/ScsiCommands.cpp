#include <algorithm>
#include <array>
#include <cstring>

#include "sim/controller/Handlers.h"

namespace sim {
namespace {

constexpr std::uint32_t kSector = 512;

SimLun* UnitOf(CommandCall& call) {
  if (call.lun < 0 || call.lun >= static_cast<int>(call.drive.luns.size())) {
    call.CheckCondition(0x05, 0x25, 0x00);  // logical unit not supported
    return nullptr;
  }
  return &call.drive.luns[static_cast<std::size_t>(call.lun)];
}

// A disk unit of a drive that was never given its disks (no disk
// information block downloaded) has no firmware data behind it: it answers
// as a blank controller does, with no medium. Plain-disk drives keep the
// station file's units for the tests of the layers above.
bool Blank(const CommandCall& call, const SimLun& lun) {
  return lun.config.type == LunType::Disk && !call.drive.disks.active && !call.drive.config.plainDisks;
}

bool Ready(CommandCall& call, SimLun& lun) {
  if (lun.ready && !call.drive.NoMediumReported() && !Blank(call, lun)) return true;
  call.CheckCondition(0x02, 0x3A, 0x00);  // medium not present
  return false;
}

void PutField(std::uint8_t* at, const std::string& text, std::size_t width) {
  std::memset(at, ' ', width);
  std::memcpy(at, text.data(), std::min(text.size(), width));
}

// Checks a READ/WRITE(10) range; returns the byte count or -1 after answering.
long long TransferSize(CommandCall& call, SimLun& lun) {
  const std::uint32_t lba = call.Be(2, 4);
  const std::uint32_t count = call.Be(7, 2);
  if (static_cast<std::uint64_t>(lba) + count > lun.config.sectors) {
    call.CheckCondition(0x05, 0x21, 0x00);  // LBA out of range
    return -1;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * kSector;
  if (bytes > call.length || (bytes > 0 && call.data == nullptr)) {
    call.InvalidField();  // the data phase is shorter than the transfer
    return -1;
  }
  return static_cast<long long>(bytes);
}

}  // namespace

void HandleTestUnitReady(CommandCall& call) {
  if (SimLun* lun = UnitOf(call)) Ready(call, *lun);
}

void HandleRequestSense(CommandCall& call) {
  std::array<std::uint8_t, 18> sense{};
  sense[0] = 0x70;
  sense[2] = call.drive.sense.key;
  sense[7] = 10;
  sense[12] = call.drive.sense.asc;
  sense[13] = call.drive.sense.ascq;
  call.drive.sense = Sense{};
  call.Reply(sense.data(), sense.size());
}

void HandleInquiry(CommandCall& call) {
  SimLun* lun = UnitOf(call);
  if (lun == nullptr) return;
  std::array<std::uint8_t, 36> inq{};
  inq[0] = lun->config.type == LunType::CdRom ? 0x05 : 0x00;
  inq[1] = 0x80;  // removable
  inq[2] = 0x04;
  inq[3] = 0x02;
  inq[4] = 31;
  PutField(&inq[8], call.drive.config.vendor, 8);
  PutField(&inq[16], call.drive.config.product, 16);
  PutField(&inq[32], call.drive.config.revision, 4);
  call.Reply(inq.data(), inq.size());
}

// Bit 1 of byte 4 (LoEj) with bit 0 (Start) clear ejects the medium.
void HandleStartStopUnit(CommandCall& call) {
  SimLun* lun = UnitOf(call);
  if (lun == nullptr) return;
  const std::uint8_t b4 = call.cdb[4];
  if ((b4 & 0x02) != 0) lun->ready = (b4 & 0x01) != 0;
}

void HandleReadCapacity(CommandCall& call) {
  SimLun* lun = UnitOf(call);
  if (lun == nullptr || !Ready(call, *lun)) return;
  const std::uint32_t last = lun->config.sectors == 0 ? 0 : lun->config.sectors - 1;
  const std::uint8_t reply[8] = {static_cast<std::uint8_t>(last >> 24), static_cast<std::uint8_t>(last >> 16),
                                 static_cast<std::uint8_t>(last >> 8),  static_cast<std::uint8_t>(last),
                                 0, 0, 0x02, 0x00};
  call.Reply(reply, sizeof reply);
}

void HandleRead10(CommandCall& call) {
  SimLun* lun = UnitOf(call);
  if (lun == nullptr || !Ready(call, *lun)) return;
  const long long bytes = TransferSize(call, *lun);
  if (bytes < 0) return;
  const std::uint32_t lba = call.Be(2, 4);
  for (std::uint32_t i = 0; i * kSector < bytes; ++i) {
    auto it = lun->sectors.find(lba + i);
    std::uint8_t* to = call.data + static_cast<std::size_t>(i) * kSector;
    if (it != lun->sectors.end())
      std::memcpy(to, it->second.data(), kSector);
    else
      std::memset(to, 0, kSector);
  }
  call.transferred = static_cast<std::uint32_t>(bytes);
}

void HandleWrite10(CommandCall& call) {
  SimLun* lun = UnitOf(call);
  if (lun == nullptr || !Ready(call, *lun)) return;
  const long long bytes = TransferSize(call, *lun);
  if (bytes < 0) return;
  const std::uint32_t lba = call.Be(2, 4);
  for (std::uint32_t i = 0; i * kSector < bytes; ++i)
    std::memcpy(lun->sectors[lba + i].data(), call.data + static_cast<std::size_t>(i) * kSector, kSector);
  call.transferred = static_cast<std::uint32_t>(bytes);
}

}  // namespace sim
