/*
 * Turns raw page images from the simulated flash into table records, then into pages, tables and
 * the boot page. ParseTableImage does the decoding; PageRecords applies it to a stored page, and
 * ReadTablePage joins that page's data records. ReadTableData chains such pages through their
 * links, while FindBootPage tries the computed candidates until one leads to a readable table. No
 * state is kept between calls, so each call sees the flash as it is then.
 */
#include "sim/controller/TableImage.h"

#include <set>

namespace sim {
namespace {

constexpr int kCandidates = 256;
constexpr std::uint32_t kPageFlag = 0x2000000;
constexpr std::uint32_t kAddressBits = 0x7FFFFF;

std::uint32_t Be(const std::uint8_t* p, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// The enable that answers as the order-th chip (-1 when fewer answer).
int ChipByOrder(int map, int order) {
  // The order counts down at each set bit: map 0b0101 with order 1 passes bit 0 and returns 2.
  for (int ce = 0; ce < 8; ++ce)
    if (((map >> ce) & 1) != 0 && order-- == 0) return ce;
  return -1;
}

}  // namespace

bool ParseTableImage(const std::uint8_t* image, std::size_t size, std::vector<TableRecord>* records,
                     std::string* why) {
  records->clear();
  if (size == 0 || size % kTableRecordBytes != 0) {
    *why = "image of " + std::to_string(size) + " bytes is not whole 512-byte records";
    return false;
  }
  for (std::size_t at = 0; at < size; at += kTableRecordBytes) {
    const std::uint8_t* r = image + at;
    TableRecord rec;
    rec.slot = static_cast<std::uint16_t>(Be(r, 2));
    rec.lengthWord = static_cast<std::uint16_t>(Be(r + 2, 2));
    rec.index = r[4];
    rec.link = Be(r + 8, 4);
    // The mask drops the two top bits, so a fill record's length is checked too. At most 492 bytes
    // fit after the header, which keeps the copy below inside its own record.
    const int length = rec.lengthWord & 0x3FFF;
    if (length > kTableRecordBytes - kTableHeaderBytes) {
      *why = "record " + std::to_string(at / kTableRecordBytes) + " claims " + std::to_string(length) + " bytes";
      // Records parsed before the bad one are dropped, so a failure never leaves a partial list.
      records->clear();
      return false;
    }
    rec.data.assign(r + kTableHeaderBytes, r + kTableHeaderBytes + length);
    records->push_back(std::move(rec));
  }
  return true;
}

std::vector<TableRecord> PageRecords(const NandArray& nand, std::uint32_t block, int page) {
  std::vector<TableRecord> records;
  std::string why;
  if (const std::vector<std::uint8_t>* bytes = nand.Bytes(block, page))
    if (!ParseTableImage(bytes->data(), bytes->size(), &records, &why)) records.clear();
  return records;
}

bool BootCandidate(int chips, int j, int* chipOrder, std::uint32_t* programPage) {
  if (j < 0 || j >= kCandidates || (chips != 1 && chips != 2 && chips != 4 && chips != 8)) return false;
  // Candidates are split evenly among the chips. With 2 chips, s is 128, so j = 130 gives order 1
  // and c = 2 * 2 + 1 = 5, hence page 5 * 1249 + 3 * 128 + 512 = 7141.
  const std::uint32_t s = static_cast<std::uint32_t>(kCandidates / chips);
  const std::uint32_t order = static_cast<std::uint32_t>(j) / s;
  const std::uint32_t c = static_cast<std::uint32_t>(j) % s * static_cast<std::uint32_t>(chips) + order;
  *chipOrder = static_cast<int>(order);
  *programPage = c < 100 ? c * 1249 + (c % 3 + 1) * 128 + 512 : (c * c * c / 300) * (c * c / 220) + c + 512;
  return true;
}

TablePageRead ReadTablePage(const NandArray& nand, int chip, std::uint32_t programPage) {
  TablePageRead read;
  std::uint32_t block = 0;
  int page = 0;
  // The state starts as Unreadable and stays so for a page outside the chip or one without data
  // records.
  if (!nand.Locate(chip, programPage, &block, &page)) return read;
  if (nand.State(block, page) == NandArray::PageState::Erased) {
    read.state = TablePageRead::State::Erased;
    return read;
  }
  const std::vector<TableRecord> records = PageRecords(nand, block, page);
  bool any = false;
  for (const TableRecord& r : records) {
    if (!r.IsData()) continue;
    read.data.insert(read.data.end(), r.data.begin(), r.data.end());
    // Each data record overwrites the link, so the last one decides where the table continues.
    read.link = r.link;
    any = true;
  }
  if (any) read.state = TablePageRead::State::Table;
  return read;
}

std::vector<std::uint8_t> ReadTableData(const NandArray& nand, int chip, std::uint32_t firstPage, std::size_t bytes,
                                        int maxPages) {
  std::vector<std::uint8_t> data;
  std::set<std::uint32_t> seen;
  std::uint32_t page = firstPage;
  // The insert fails for a page already visited, which ends a looping chain.
  for (int n = 0; n < maxPages && data.size() < bytes && seen.insert(page).second; ++n) {
    const TablePageRead read = ReadTablePage(nand, chip, page);
    if (read.state != TablePageRead::State::Table) break;
    data.insert(data.end(), read.data.begin(), read.data.end());
    // A page link names the next page (with the page flag, or plain in the
    // production record); anything else ends the table.
    if (read.link == kTableEndLink || read.link == 0 || (read.link & ~(kPageFlag | 0xFFFFFFu)) != 0) break;
    page = read.link & 0xFFFFFF;
  }
  // Pages are appended whole, so the last may overshoot the request.
  if (data.size() > bytes) data.resize(bytes);
  return data;
}

std::optional<BootPage> FindBootPage(const SimDrive& drive) {
  const NandArray& nand = drive.nandArray;
  const int chips = drive.chipInfo[9];
  const int map = drive.chipInfo[8];
  for (int j = 0; j < kCandidates; ++j) {
    int order = 0;
    std::uint32_t candidate = 0;
    // Here j is always in range, so only an unsupported chip count fails, and it would fail for
    // every candidate.
    if (!BootCandidate(chips, j, &order, &candidate)) return std::nullopt;
    const int chip = ChipByOrder(map, order);
    std::uint32_t block = 0;
    int page = 0;
    if (chip < 0 || !nand.Locate(chip, candidate, &block, &page)) continue;
    for (const TableRecord& r : PageRecords(nand, block, page)) {
      // Comparing the whole word also rejects records with either top bit set.
      if (r.lengthWord != kBootRecordWord || r.data.size() != 8) continue;
      BootPage boot;
      boot.chip = chip;
      boot.programPage = candidate;
      std::copy(r.data.begin(), r.data.end(), boot.record);
      // Bytes 0-3 are little-endian; bits 0-22 name the bad-column table.
      boot.badColumnPage = (boot.record[0] | boot.record[1] << 8 | boot.record[2] << 16) & kAddressBits;
      // A boot record counts only if its table page, on the same chip, holds data; otherwise the
      // search goes on.
      if (ReadTablePage(nand, chip, boot.badColumnPage).state == TablePageRead::State::Table) return boot;
    }
  }
  return std::nullopt;
}

}  // namespace sim
