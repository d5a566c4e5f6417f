#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/controller/Handlers.h"

namespace sim {
namespace {

// The largest partition page the controller buffers (a page of the flash).
constexpr std::uint32_t kMaxPageBytes = 64u << 10;

struct PartitionPage {
  std::uint32_t block = 0;
  int page = 0;
  int chip = 0;
  std::uint32_t row = 0;
  std::uint64_t key = 0;
};

// Program page at 1-4 (block in chip x pages a block + page), partition
// index at 7, chip at 8. False (INVALID FIELD) outside the array.
bool Decode(CommandCall& call, PartitionPage& out) {
  const NandArray& nand = call.drive.nandArray;
  const std::uint32_t pages = static_cast<std::uint32_t>(nand.Config().pages);
  out.chip = call.cdb[8];
  out.row = call.Be(1, 4);
  if (pages == 0 || out.chip >= nand.Chips() || out.row / pages >= nand.BlocksPerChip() || call.length == 0 ||
      call.length > kMaxPageBytes) {
    call.InvalidField();
    return false;
  }
  out.block = static_cast<std::uint32_t>(out.chip) * nand.BlocksPerChip() + out.row / pages;
  out.page = static_cast<int>(out.row % pages);
  out.key = static_cast<std::uint64_t>(out.chip) << 32 | out.row;
  char note[96];
  std::snprintf(note, sizeof note, "partition=%u chip=%d page=0x%x block=%u length=%u", call.cdb[7], out.chip,
                out.row, out.block, call.length);
  call.note = note;
  return true;
}

}  // namespace

// A4: programs the page image. The page's state is the NAND array's, so an
// erase clears it and a second program with other data corrupts it; the
// same image again (pages programmed twice on purpose) changes nothing.
void HandlePartitionWrite(CommandCall& call) {
  PartitionPage at;
  if (!Decode(call, at)) return;
  NandArray& nand = call.drive.nandArray;
  std::vector<std::uint8_t> image(call.data, call.data + call.length);
  auto stored = call.drive.partitionPages.find(at.key);
  if (nand.State(at.block, at.page) == NandArray::PageState::Programmed && stored != call.drive.partitionPages.end() &&
      stored->second == image) {
    call.note += " same image again";
    return;
  }
  const NandArray::OpResult result = nand.Program(at.block, at.page, 0xA4);
  call.arrayNs += call.drive.timing.programNs;
  if (result != NandArray::OpResult::Ok) {
    call.note += result == NandArray::OpResult::WriteProtected ? " write protected" : " program failed";
    call.CheckCondition(0x03, 0x0C, 0x00);
    return;
  }
  if (nand.State(at.block, at.page) == NandArray::PageState::Corrupted) {
    call.note += " programmed twice: corrupt";
    call.drive.Log("A4 " + call.note);
  }
  call.drive.partitionPages[at.key] = std::move(image);
}

// A3: reads the page image back: 0xFF where nothing (or an erased page) is,
// noise over a page programmed twice.
void HandlePartitionRead(CommandCall& call) {
  PartitionPage at;
  if (!Decode(call, at)) return;
  const NandArray& nand = call.drive.nandArray;
  std::vector<std::uint8_t> page(call.length, 0xFF);
  const auto state = nand.State(at.block, at.page);
  auto stored = call.drive.partitionPages.find(at.key);
  if (state != NandArray::PageState::Erased && stored != call.drive.partitionPages.end()) {
    std::copy_n(stored->second.begin(), std::min<std::size_t>(stored->second.size(), page.size()), page.begin());
    if (state == NandArray::PageState::Corrupted) {
      for (std::size_t i = 0; i < page.size(); i += 61) page[i] ^= static_cast<std::uint8_t>(1 + call.drive.NextRandom() % 255);
    }
  }
  call.arrayNs += call.drive.timing.readNs;
  call.Reply(page.data(), page.size());
}

}  // namespace sim
