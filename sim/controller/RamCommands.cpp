#include <vector>

#include "BuildSettings.h"
#include "sim/KeyStream.h"
#include "sim/DiskModel.h"
#include "sim/controller/Handlers.h"

namespace sim {

// A2: space at byte 1, address at 3-4, true length at 5-6, seed at 11-12,
// flag at 13; the data phase is the scrambled data padded to whole 512-byte
// units. The controller takes the write only when the seed is the last
// status word it handed out combined with the device-seed guard constant;
// otherwise it refuses with a non-zero status and keeps its memory.
void HandleRamWrite(CommandCall& call) {
  const int space = call.cdb[1];
  const std::uint32_t address = call.Be(3, 2);
  const std::uint32_t length = call.Be(5, 2);
  const std::uint16_t seed = static_cast<std::uint16_t>(call.Be(11, 2));
  if (call.data == nullptr || length > call.length) {
    call.InvalidField();
    return;
  }
  const std::uint16_t expected = static_cast<std::uint16_t>(call.drive.seedWord ^ build_settings::kDeviceSeedGuard);
  if (seed != expected) {
    call.CheckCondition(0x05, 0x26, 0x00);  // invalid field in parameter list
    return;
  }
  std::vector<std::uint8_t> plain(call.data, call.data + length);
  ApplyKeyStream(plain.data(), plain.size(), seed);
  NoteRamWrite(call.drive, space, address, plain.data(), length);
  if (!call.drive.ram[space].Write(address, plain.data(), plain.size())) {
    call.CheckCondition(0x05, 0x21, 0x00);  // out of range
    return;
  }
  if (space == 2 && address == 0) NoteCodeDownload(call.drive, plain.data(), plain.size());
  if (space == 0) NoteDiskInfoWrite(call.drive, address, length);
  call.transferred = call.length;
}

// B1: address at 1-2, byte count at 5-6 (0 = the whole data phase), space 0.
void HandleRamRead(CommandCall& call) {
  const std::uint32_t address = call.Be(1, 2);
  std::uint32_t count = call.Be(5, 2);
  if (count == 0 || count > call.length) count = call.length;
  std::vector<std::uint8_t> bytes(count);
  call.drive.ram[0].Read(address, bytes.data(), bytes.size());
  call.Reply(bytes.data(), bytes.size());
}

}  // namespace sim
