#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/controller/Handlers.h"

namespace sim {
namespace {

// The largest partition page the controller buffers (a page of the flash).
constexpr std::uint32_t kMaxPageBytes = 64u << 10;

// Program page at 1-4, partition index at 7, chip at 8. False (INVALID
// FIELD) outside the chip or for a data phase the controller cannot hold.
bool Locate(CommandCall& call, std::uint32_t* block, int* page) {
  const int chip = call.cdb[8];
  const std::uint32_t programPage = call.Be(1, 4);
  if (!call.drive.nandArray.Locate(chip, programPage, block, page) || call.length == 0 || call.length > kMaxPageBytes) {
    call.InvalidField();
    return false;
  }
  char note[96];
  std::snprintf(note, sizeof note, "partition=%u chip=%d page=0x%x block=%u/%d length=%u", call.cdb[7], chip,
                programPage, *block, *page, call.length);
  call.note = note;
  return true;
}

}  // namespace

// A4: programs the page image into the NAND array, which keeps it: an erase
// clears it, other bytes over it corrupt it, the same bytes again (pages
// programmed twice on purpose) change nothing.
void HandlePartitionWrite(CommandCall& call) {
  if (!NeedsMpCode(call, "A4")) return;
  std::uint32_t block = 0;
  int page = 0;
  if (!Locate(call, &block, &page)) return;
  NandArray& nand = call.drive.nandArray;
  const NandArray::OpResult result = nand.ProgramBytes(block, page, call.data, call.length);
  call.arrayNs += call.drive.timing.programNs;
  if (result != NandArray::OpResult::Ok) {
    call.note += result == NandArray::OpResult::WriteProtected ? " write protected" : " program failed";
    call.CheckCondition(0x03, 0x0C, 0x00);
    return;
  }
  if (nand.State(block, page) == NandArray::PageState::Corrupted) {
    call.note += " programmed twice: corrupt";
    call.drive.Log("A4 " + call.note);
  }
}

// A3: the page image as programmed; an erased page reads 0xFF, a corrupt
// one (or one holding scan data) as the cells give it.
void HandlePartitionRead(CommandCall& call) {
  if (!NeedsMpCode(call, "A3")) return;
  std::uint32_t block = 0;
  int page = 0;
  if (!Locate(call, &block, &page)) return;
  NandArray& nand = call.drive.nandArray;
  std::vector<std::uint8_t> reply(call.length, 0xFF);
  if (const std::vector<std::uint8_t>* kept = nand.Bytes(block, page)) {
    std::copy_n(kept->begin(), std::min(kept->size(), reply.size()), reply.begin());
  } else {
    const int bytes = std::min<int>(static_cast<int>(reply.size()), nand.Config().pageBytes);
    nand.ReadBytes(block, page, 0, bytes, NandArray::ReadMode{}, false, reply.data());
  }
  call.arrayNs += call.drive.timing.readNs;
  call.Reply(reply.data(), reply.size());
}

}  // namespace sim
