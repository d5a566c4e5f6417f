#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/controller/Handlers.h"

namespace sim {

bool NeedsMpCode(CommandCall& call, const char* what) {
  if (!call.drive.config.nand.codeCheck || call.drive.loadedCode == "mp") return true;
  call.drive.Log(std::string(what) + " refused: MP code is not loaded");
  call.note = "refused: no MP code";
  call.CheckCondition(0x05, 0x2C, 0x00);
  return false;
}

namespace {

constexpr std::uint32_t kSlcRetry = 0x33A8, kRetry = 0x33EC;
constexpr std::uint32_t kSlcRetryBytes = 68, kRetryBytes = 344;
constexpr std::size_t kOtpBytes = 4096;
constexpr std::size_t kRamWritesKept = 64;

// Writes chip c's block of `steps` x `stepBytes` values of the record at
// `at`, within the record only (a longer table is cut, not spilled into the
// next record).
void WriteChipSteps(SimDrive& d, std::uint32_t at, std::uint32_t size) {
  RamSpace& ram = d.ram[0];
  const int stepBytes = ((ram.At(at + 2) >> 4) & 7) * (ram.At(at + 3) & 0x0F);
  const int steps = ram.At(at + 4);
  if (stepBytes == 0 || steps == 0) return;
  std::vector<std::uint8_t> definition(static_cast<std::size_t>(steps * stepBytes));
  ram.Read(at + 21, definition.data(), definition.size());
  const NandArray& nand = d.nandArray;
  for (int c = 0; c < nand.Chips(); ++c) {
    std::vector<std::uint8_t> table = definition;
    // The chip's own optimum (its OTP-derived values) replaces step 0.
    for (const RetryOptimum& r : nand.Config().retry)
      if (r.die == c * nand.Config().banks)
        for (int i = 0; i < stepBytes && i < static_cast<int>(r.bytes.size()); ++i)
          table[static_cast<std::size_t>(i)] = r.bytes[static_cast<std::size_t>(i)];
    const std::uint32_t offset = 21 + static_cast<std::uint32_t>(c * steps * stepBytes);
    if (offset >= size) break;
    ram.Write(at + offset, table.data(), std::min<std::size_t>(table.size(), size - offset));
  }
}

}  // namespace

namespace {

// A raw read (mode 4, 12 with toggle) shows the NAND's own mark bytes: the
// controller's page layout never programs the factory-mark bytes (the data
// byte that would land there is kept elsewhere, as controllers do to keep
// the marks readable), so a good block reads 0xFF there whatever it holds
// and a factory-bad one its 0x00 marks. Decoded reads give the data.
void ShowMarkBytes(CommandCall& call, std::uint32_t block, int page, int column) {
  if ((call.cdb[14] & 0x07) != 4) return;
  const NandArray& nand = call.drive.nandArray;
  const std::uint32_t bytes = std::min(call.transferred, call.Be(12, 2));  // a record read's link follows
  for (std::uint32_t i = 0; i < bytes; ++i)
    if (nand.IsMarkByte(page, column + static_cast<int>(i))) call.data[i] = nand.IsFactoryBad(block) ? 0x00 : 0xFF;
}

}  // namespace

// A6: column at 1-2, chip at byte 3 (bit 7 toggle), row at 9-11 (block in
// chip x pages a block + page), length at 12-13, mode at 14. Pages that
// hold a table image answer as TableCommands.cpp reads them.
void HandleRawPageRead(CommandCall& call) {
  if (!NeedsMpCode(call, "A6")) return;
  NandArray& nand = call.drive.nandArray;
  const int chip = call.cdb[3] & 0x7F;
  const std::uint32_t row = call.Be(9, 3);
  const int column = static_cast<int>(call.Be(1, 2));
  const std::uint32_t length = call.Be(12, 2);
  const std::uint32_t pages = static_cast<std::uint32_t>(nand.Config().pages);
  if (chip >= nand.Chips() || row / pages >= nand.BlocksPerChip() || length == 0 || length > call.length) {
    call.InvalidField();
    return;
  }
  const std::uint32_t block = static_cast<std::uint32_t>(chip) * nand.BlocksPerChip() + row / pages;
  if (AnswerRecordRead(call, block, static_cast<int>(row % pages), row)) {
    ShowMarkBytes(call, block, static_cast<int>(row % pages), column);
    return;
  }
  std::vector<std::uint8_t> bytes(length);
  nand.ReadBytes(block, static_cast<int>(row % pages), column, static_cast<int>(length), NandArray::ReadMode{}, false,
                 bytes.data());
  call.arrayNs += call.drive.timing.readNs + call.drive.timing.BusNs(length);
  char note[64];
  std::snprintf(note, sizeof note, "block=%u page=%u column=%d length=%u", block, row % pages, column, length);
  call.note = note;
  call.Reply(bytes.data(), bytes.size());
  ShowMarkBytes(call, block, static_cast<int>(row % pages), column);
}

// AB with a 4 KiB data phase: the OTP page of (chip at 5, row at 1-4); a row
// without an image reads 0xFF. Shorter data phases read device information.
void HandleOtpOrDeviceInfo(CommandCall& call) {
  if (call.length < kOtpBytes) {
    HandleDeviceInfo(call);
    return;
  }
  if (!NeedsMpCode(call, "AB")) return;
  std::vector<std::uint8_t> page(kOtpBytes, 0xFF);
  const int chip = call.cdb[5];
  const std::uint32_t row = call.Be(1, 4);
  for (const OtpImage& o : call.drive.nandArray.Config().otp)
    if (o.chip == chip && o.row == row) std::copy(o.bytes.begin(), o.bytes.end(), page.begin());
  call.arrayNs += call.drive.timing.readNs;
  call.Reply(page.data(), page.size());
}

// B7: one byte per byte column of the page (PageBytes at 7-8): 0xFE good,
// 0x00 a column the controller knows to be bad.
void HandleControllerColumns(CommandCall& call) {
  if (!NeedsMpCode(call, "B7")) return;
  const std::uint32_t pageBytes = call.Be(7, 2);
  std::vector<std::uint8_t> columns((pageBytes + 511) / 512 * 512, 0xFE);
  for (int c : call.drive.nandArray.Config().knownColumns)
    if (static_cast<std::uint32_t>(c) < pageBytes) columns[static_cast<std::size_t>(c)] = 0x00;
  call.Reply(columns.data(), columns.size());
}

// A1 (0, 1, 0) also builds the controller's retry table from the downloaded
// definitions: every chip's block of steps goes after the record's head.
void HandleChipInfoOrRetryTable(CommandCall& call) {
  if (call.cdb[1] == 0 && call.cdb[2] == 1 && call.cdb[5] == 0) {
    WriteChipSteps(call.drive, kRetry, kRetryBytes);
    WriteChipSteps(call.drive, kSlcRetry, kSlcRetryBytes);
  }
  HandleChipInfo(call);
}

void NoteRamWrite(SimDrive& drive, int space, std::uint32_t address, const std::uint8_t* plain, std::uint32_t length) {
  if (space == 2 && address == 0) {
    drive.ramWrites.clear();
    return;
  }
  const std::uint32_t key = static_cast<std::uint32_t>(space) << 24 | address;
  auto& writes = drive.ramWrites;
  writes.erase(std::remove_if(writes.begin(), writes.end(), [&](const auto& w) { return w.first == key; }),
               writes.end());
  for (const auto& [other, size] : writes) {
    if ((other >> 24) != static_cast<std::uint32_t>(space)) continue;
    const std::uint32_t start = other & 0xFFFFFF;
    const std::uint32_t from = std::max(address, start), to = std::min(address + length, start + size);
    bool clobbers = false;
    for (std::uint32_t a = from; a < to && !clobbers; ++a) {
      const std::uint8_t old = drive.ram[space].At(a);
      clobbers = old != 0 && old != plain[a - address];
    }
    if (clobbers) {
      char line[96];
      std::snprintf(line, sizeof line, "RAM write %d:0x%04x+%u overlaps 0x%04x+%u", space, address, length, start,
                    size);
      drive.Log(line);
    }
  }
  if (writes.size() >= kRamWritesKept) writes.erase(writes.begin());
  writes.emplace_back(key, length);
}

}  // namespace sim
