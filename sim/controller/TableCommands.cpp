// The system tables on the flash: programming a page image (A7), reading one
// record back (A6 in table mode) and the table walk of AA.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/controller/Handlers.h"
#include "sim/controller/TableImage.h"

namespace sim {
namespace {

constexpr std::uint32_t kReadOnlyHeaderRam = 0x3B9C;
constexpr std::uint8_t kHeaderMagic[4] = {'L', 'T', 'C', 'B'};
constexpr std::size_t kHeaderBytes = 512;
constexpr int kMpInfoPageAt = 0x2C;
constexpr int kWalkPages = 64;  // pages of the bad-column table the header may span

// AA reply layout.
constexpr std::size_t kAaBytes = 0x4000;
constexpr std::size_t kAaData = 0x3FF8;
constexpr std::size_t kAaEcc = 0x3FF8, kAaValid = 0x3FFA, kAaLink = 0x3FFC;
constexpr std::uint8_t kSourceBoot = 0, kSourceBadColumn = 1, kSourceMpInfo = 44, kSourcePage = 255;
constexpr std::uint8_t kUnreadableEcc = 0x01;

void PutBe(std::uint8_t* p, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Medium error: the controller found no such table.
void NoTable(CommandCall& call, const std::string& why) {
  call.drive.Log("AA: " + why);
  call.note = why;
  call.CheckCondition(0x03, 0x11, 0x00);
}

}  // namespace

const FaultRule* TakeReplyFault(CommandCall& call, std::uint32_t page) {
  for (FaultState& f : call.drive.faults) {
    const FaultRule& r = f.rule;
    if (!IsReplyFault(r.kind) || !r.Matches(call.cdb, call.cdbLength)) continue;
    if (r.page >= 0 && static_cast<std::uint32_t>(r.page) != page) continue;
    ++f.seen;
    if (f.seen <= r.skip || (r.count >= 0 && f.hits >= r.count)) continue;
    ++f.hits;
    return &r;
  }
  return nullptr;
}

void ApplyReplyFault(const FaultRule& rule, const ReplyFields& reply, std::uint32_t page) {
  switch (rule.kind) {
    case FaultKind::Flip:
      if (reply.data != nullptr && reply.length > 0) reply.data[0] ^= 0x01;
      break;
    case FaultKind::Ecc:
      if (reply.ecc != nullptr) *reply.ecc = rule.status;
      break;
    case FaultKind::Link:
      if (reply.link != nullptr) PutBe(reply.link, rule.link, 4);
      break;
    case FaultKind::Cycle:
      if (reply.link != nullptr) PutBe(reply.link, page, 4);
      break;
    case FaultKind::Length:
      if (reply.valid != nullptr) PutBe(reply.valid, rule.link, 2);
      break;
    default: break;
  }
}

// A7: page at 1-4 (program page within the chip), chip at 8, mode at 9 (0
// boot index and fill pages, 1 bad-column table, 2 other tables), toggle
// at 10, command byte at 11; the data phase is the page image.
void HandleProgramPage(CommandCall& call) {
  if (!NeedsMpCode(call, "A7")) return;
  SimDrive& d = call.drive;
  const std::uint32_t programPage = call.Be(1, 4);
  const int chip = call.cdb[8];
  const int mode = call.cdb[9];
  std::uint32_t block = 0;
  int page = 0;
  std::vector<TableRecord> records;
  std::string why;
  if (!d.nandArray.Locate(chip, programPage, &block, &page)) why = "page outside the chip";
  else if (mode > 2) why = "mode " + std::to_string(mode);
  else ParseTableImage(call.data, call.length, &records, &why);
  if (!why.empty()) {
    d.Log("A7 refused: " + why);
    call.note = "refused: " + why;
    call.InvalidField();
    return;
  }
  // Pages of the ordinary tables are written with the bad-column table and
  // its header in RAM; the controller needs them to place the frames.
  if (mode == 2) {
    std::uint8_t magic[4];
    d.ram[0].Read(kReadOnlyHeaderRam, magic, sizeof magic);
    if (std::memcmp(magic, kHeaderMagic, sizeof magic) != 0)
      d.Log("A7 mode 2 without the read-only header in RAM");
  }
  const NandArray::OpResult result = d.nandArray.ProgramBytes(block, page, call.data, call.length);
  call.arrayNs += d.timing.programNs;
  char note[112];
  std::snprintf(note, sizeof note, "chip=%d page=0x%x block=%u/%d mode=%d toggle=%d cmd=0x%02x records=%zu%s", chip,
                programPage, block, page, mode, call.cdb[10], call.cdb[11], records.size(),
                result == NandArray::OpResult::Ok ? "" : " failed");
  call.note = note;
  if (result != NandArray::OpResult::Ok) call.CheckCondition(0x03, 0x0C, 0x00);
}

// A6 of a page that holds a table image. A record starting at the column
// read answers in table mode: its data (the length asked), then its link
// (big-endian), then the ECC status. Any other column reads the page as the
// cells hold it: each record's data at its slot, 0xFF elsewhere.
bool AnswerRecordRead(CommandCall& call, std::uint32_t block, int page, std::uint32_t programPage) {
  const NandArray& nand = call.drive.nandArray;
  if (nand.Bytes(block, page) == nullptr) return false;
  const int column = static_cast<int>(call.Be(1, 2));
  const std::uint32_t length = call.Be(12, 2);
  const std::vector<TableRecord> records = PageRecords(nand, block, page);
  std::vector<std::uint8_t> reply(call.length, 0);
  const auto it = std::find_if(records.begin(), records.end(),
                               [&](const TableRecord& r) { return r.slot == column && !r.data.empty(); });
  char note[96];
  if (it != records.end() && length + 5 <= call.length) {
    std::fill(reply.begin(), reply.begin() + length, 0xFF);
    std::copy_n(it->data.begin(), std::min<std::size_t>(length, it->data.size()), reply.begin());
    PutBe(reply.data() + length, it->link, 4);
    if (const FaultRule* fault = TakeReplyFault(call, programPage))
      ApplyReplyFault(*fault, {reply.data(), length, &reply[length + 4], reply.data() + length, nullptr}, programPage);
    std::snprintf(note, sizeof note, "block=%u page=%d record at %d unit=%u length=%u", block, page, column,
                  call.Be(5, 4), length);
  } else {
    std::vector<std::uint8_t> cells(static_cast<std::size_t>(column) + length, 0xFF);
    for (const TableRecord& r : records)
      for (std::size_t i = 0; i < r.data.size() && r.slot + i < cells.size(); ++i) cells[r.slot + i] = r.data[i];
    std::copy_n(cells.begin() + column, std::min<std::size_t>(length, call.length), reply.begin());
    std::snprintf(note, sizeof note, "block=%u page=%d column=%d length=%u (table page)", block, page, column,
                  length);
  }
  call.arrayNs += call.drive.timing.readNs;
  call.note = note;
  call.Reply(reply.data(), reply.size());
  return true;
}

// AA: source at 1 (0 boot index, 1 bad-column table, 44 production record,
// 255 the page at 5-8 on the boot page's chip). The reply is one page of
// the table: data, ECC status, valid length and link.
void HandleTableRead(CommandCall& call) {
  if (!NeedsMpCode(call, "AA")) return;
  SimDrive& d = call.drive;
  const std::uint8_t source = call.cdb[1];
  const std::optional<BootPage> boot = FindBootPage(d);
  int chip = 0;
  std::uint32_t page = 0;
  std::uint64_t pagesRead = 1;
  if (source == kSourcePage) {
    page = call.Be(5, 4);
    if (boot) {
      chip = boot->chip;
    } else {
      while (chip < 7 && ((d.chipInfo[8] >> chip) & 1) == 0) ++chip;
    }
  } else if (source != kSourceBoot && source != kSourceBadColumn && source != kSourceMpInfo) {
    call.InvalidField();
    return;
  } else if (!boot) {
    NoTable(call, "no boot page on the flash");
    return;
  } else {
    chip = boot->chip;
    page = source == kSourceBoot ? boot->programPage : boot->badColumnPage;
    if (source == kSourceMpInfo) {
      const std::vector<std::uint8_t> header = ReadTableData(d.nandArray, chip, page, kHeaderBytes, kWalkPages);
      pagesRead += (header.size() + kAaData - 1) / kAaData;
      if (header.size() < kHeaderBytes || std::memcmp(header.data(), kHeaderMagic, sizeof kHeaderMagic) != 0) {
        NoTable(call, "no read-only header in the bad-column table");
        return;
      }
      page = static_cast<std::uint32_t>(header[kMpInfoPageAt]) << 24 | header[kMpInfoPageAt + 1] << 16 |
             header[kMpInfoPageAt + 2] << 8 | header[kMpInfoPageAt + 3];
      if (page == 0xFFFFFFFF) {
        NoTable(call, "the header names no production record");
        return;
      }
    }
  }
  std::uint32_t block = 0;
  int inBlock = 0;
  if (!d.nandArray.Locate(chip, page, &block, &inBlock)) {
    call.note = "page outside the chip";
    call.InvalidField();
    return;
  }
  const TablePageRead read = ReadTablePage(d.nandArray, chip, page);
  std::vector<std::uint8_t> reply(kAaBytes, 0);
  std::size_t valid = 0;
  if (read.state == TablePageRead::State::Unreadable) {
    reply[kAaEcc] = kUnreadableEcc;
  } else {
    // An erased page reads as blank cells: no data, a link of all ones.
    valid = std::min(read.data.size(), kAaData);
    std::copy_n(read.data.begin(), valid, reply.begin());
    PutBe(&reply[kAaLink], read.link, 4);
  }
  PutBe(&reply[kAaValid], static_cast<std::uint32_t>(valid), 2);
  if (const FaultRule* fault = TakeReplyFault(call, page))
    ApplyReplyFault(*fault, {reply.data(), valid, &reply[kAaEcc], &reply[kAaLink], &reply[kAaValid]}, page);
  call.arrayNs += pagesRead * d.timing.readNs;
  char note[96];
  std::snprintf(note, sizeof note, "source=%u chip=%d page=0x%x valid=%zu link=0x%x", source, chip, page, valid,
                read.link);
  call.note = note;
  call.Reply(reply.data(), reply.size());
}

}  // namespace sim
