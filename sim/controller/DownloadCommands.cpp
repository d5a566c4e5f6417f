#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "sim/CodeImage.h"
#include "sim/controller/Handlers.h"

namespace sim {
namespace {

constexpr std::uint32_t kNandParamAddress = 0x36C8;
constexpr std::uint32_t kNoMediumFlagAddress = 0x335C;
constexpr std::uint32_t kEraseStatusAddress = 0x4200;
constexpr int kMaxListedBlocks = 128;                 // a 256-byte list of 16-bit numbers
constexpr std::uint8_t kEraseFailed = 0x0B;
// A block erased reports its NAND's status (ready, passed), so a failed
// block before it never reads as the stuck-plane pattern (0x0B, then a block
// not attempted, 0).
constexpr std::uint8_t kErased = 0xE0;

}  // namespace

std::vector<std::uint8_t> EraseListedBlocks(SimDrive& drive, const std::uint8_t* list, int count, std::uint64_t* arrayNs,
                                            std::uint64_t* serialNs) {
  const std::set<std::uint32_t> bad(drive.config.badBlocks.begin(), drive.config.badBlocks.end());
  std::vector<std::uint8_t> status(static_cast<std::size_t>(count), 0);
  // Erases of one chip follow each other; chips on their own chip enables
  // erase at the same time (an erase moves no data over the bus).
  std::vector<std::uint64_t> perChip(static_cast<std::size_t>(std::max(drive.nandArray.Chips(), 1)), 0);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t block = static_cast<std::uint32_t>(list[2 * i] << 8 | list[2 * i + 1]);
    if (block < drive.nandArray.TotalBlocks())
      perChip[static_cast<std::size_t>(drive.nandArray.ChipOf(block)) % perChip.size()] += drive.timing.eraseNs;
  }
  if (arrayNs != nullptr) *arrayNs += *std::max_element(perChip.begin(), perChip.end());
  if (serialNs != nullptr)
    for (std::uint64_t ns : perChip) *serialNs += ns;
  const int stuckPlane = drive.nandArray.Config().stuckErasePlane;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t block = static_cast<std::uint32_t>(list[2 * i] << 8 | list[2 * i + 1]);
    // A stuck plane makes the controller give up the batch at its first
    // block: that block reports the failure, the rest stay untouched (0).
    if (stuckPlane >= 0 && block < drive.nandArray.TotalBlocks() && drive.nandArray.PlaneOf(block) == stuckPlane) {
      status[static_cast<std::size_t>(i)] = kEraseFailed;
      break;
    }
    const bool nandFailed = block < drive.nandArray.TotalBlocks() &&
                            drive.nandArray.Erase(block) != NandArray::OpResult::Ok;
    if (bad.count(block) != 0 || nandFailed) {
      status[static_cast<std::size_t>(i)] = kEraseFailed;
    } else {
      status[static_cast<std::size_t>(i)] = kErased;
      ++drive.eraseCounts[block];
    }
  }
  return status;
}

int SimDrive::ControllerType() const {
  const std::string id(reinterpret_cast<const char*>(identity.data()), 10);
  if (id == "chipX 2014") return 0;
  if (id == "chipY 2016") return 3;
  if (id == "chipY 2015") {
    switch (config.bootStatus) {
      case 0: return 1;
      case 1: return 2;
      case 2: return 4;
      default: return -1;
    }
  }
  return -1;
}

bool SimDrive::NoMediumReported() const {
  auto it = ram.find(0);
  return it != ram.end() && it->second.At(kNoMediumFlagAddress) == 0xFF;
}

// Code written into the code space: the controller takes what its tag says.
void NoteCodeDownload(SimDrive& drive, const std::uint8_t* plain, std::size_t size) {
  if (const auto tag = ReadCodeTag(plain, size)) {
    drive.loadedCode = tag->kind;
    drive.loadedCodeFamily = tag->family;
  } else {
    drive.loadedCode = "untagged";
    drive.loadedCodeFamily.clear();
  }
}

// A9: applies the NAND parameters downloaded at 0x36C8 and answers them.
void HandleApplyParams(CommandCall& call) {
  call.drive.ram[0].Read(kNandParamAddress, call.drive.nandParams.data(), call.drive.nandParams.size());
  call.drive.nandParamsApplied = true;
  call.Reply(call.drive.nandParams.data(), call.drive.nandParams.size());
}

// A5 (byte 1 = 1, byte 4 = block count): erases the blocks of the 16-bit
// big-endian list in the data phase and leaves one status byte per block at
// 0x4200 for B1 to read (0xE0 erased, 0x0B failed, 0 not attempted).
void HandleEraseList(CommandCall& call) {
  const int count = call.cdb[4];
  if (call.cdb[1] != 1 || count == 0 || count > kMaxListedBlocks || call.data == nullptr ||
      call.length < static_cast<std::uint32_t>(2 * count)) {
    call.InvalidField();
    return;
  }
  const std::vector<std::uint8_t> status = EraseListedBlocks(call.drive, call.data, count, &call.arrayNs, &call.serialNs);
  call.overlapped = true;
  call.drive.ram[0].Write(kEraseStatusAddress, status.data(), status.size());
  call.transferred = call.length;
}

}  // namespace sim
