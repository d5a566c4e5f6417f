/*
 * Builds a 512-byte configuration record from flash and user settings, then extends it with start
 * LBAs and disk entries. Build gathers the source and hands it to BuildFrom, which also stores it;
 * UpdateLba and BuildDiskEntry read that stored source, so BuildFrom has to run first. The two
 * stages share a few bytes of the record, which BuildFrom carries over a rebuild. The stored data
 * stays in host order, and the swap functions are meant for copies that leave the class.
 */
#include "engine/table/ConfigTable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/settings/ReadRetryDef.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/ByteOrder.h"

namespace {

// Working on single bytes lets the swap reach unaligned offsets such as 5 or 513.
void Swap16At(uint8_t* p) { std::swap(p[0], p[1]); }
void Swap32At(uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
void MpLog(CEntry* entry, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 255 characters is cut, and without an entry or a log the message is dropped.
void MpLog(CEntry* entry, const char* format, ...) {
  if (entry == nullptr || entry->GetMpLog() == nullptr) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  entry->GetMpLog()->WriteLine(line, 1);
}
// A character that is no hex digit counts as 0, so a malformed id does not stop the build.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Fields that only UpdateLba writes survive a rebuild of the record.
struct KeptFields {
  uint8_t flags48;
  uint8_t led71;
  uint8_t capacities[8];
  uint8_t seed[2];
};

constexpr uint32_t kExtPlainImage = 0x100;
constexpr uint32_t kExtWideMasks = 0x8000;
constexpr uint32_t kExtLedBit = 0x4000;
constexpr uint32_t kExtAMask = 0x80000;
constexpr uint32_t kExtRetryAlways = 0x200;
// Index words fill bytes 32 to 47 of a disk entry; a ninth would overwrite the flag word at 48.
constexpr int kMaxIndexWords = 8;
// Start LBAs begin at byte 513 and disk entries at 640, so (640 - 513) / 4 = 31 four-byte LBAs
// fit.
constexpr int kLbaRoom = (640 - 513) / 4;

}  // namespace

CConfigTable::CConfigTable(CEntry* entry) : m_entry(entry) {}
CConfigTable::~CConfigTable() = default;

// Only grows the buffer. Data already extended by UpdateLba keeps its size and contents.
int CConfigTable::Alloc() {
  if (m_data.size() < kRecordBytes) m_data.assign(kRecordBytes, 0);
  return 1;
}

// Collects the inputs by value except for the user settings, which stay a borrowed pointer and
// must outlive the use of the source. Without an entry or flash setting the result holds defaults.
ConfigRecordSource CConfigTable::GatherSource(CEntry* entry) {
  ConfigRecordSource source;
  if (entry == nullptr || entry->GetFlashSetting() == nullptr) return source;
  source.flash = *entry->GetFlashSetting();
  source.user = entry->GetUserSetting();
  source.flashId = entry->GetFlashId();
  const uint8_t* chipInfo = entry->GetChipInfo();
  source.chipInfo8 = chipInfo[8];
  source.chipInfo9 = chipInfo[9];
  if (CFlash* flash = entry->GetFlash()) {
    source.retryType23 = flash->IsRetryType23();
    source.toggleFlash = flash->IsToggleFlash();
    source.wordLinePages = flash->GetWordlinePageMask(nullptr);
    // One bit per page, rounded up to whole bytes: 258 pages need (258 + 7) / 8 = 33 bytes.
    const int maskBytes = (source.flash.PhysicPageOfBlock + 7) / 8;
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> mask(std::max(maskBytes, 1), 0);
      if (flash->LoadPageMaskSetting(i, mask.data(), nullptr)) source.pageMaskSettings[i] = std::move(mask);
    }
  }
  if (source.flash.ReadRetryNum != 0) {
    uint8_t def[kReadRetryDefSize] = {};
    // A result of 0 means the definition was loaded; otherwise the three registers stay zero.
    if (LoadReadRetryDef(source.flash.ReadRetryNum, def, 0, 0, nullptr, nullptr, 0) == 0) {
      std::memcpy(source.cellRetryRegs, def + kReadRetryCellOffset, 3);
    }
  }
  return source;
}

int CConfigTable::Build() {
  if (m_entry == nullptr || m_entry->GetFlashSetting() == nullptr) return 0;
  return BuildFrom(GatherSource(m_entry));
}

// Checks the source first, so a refusal leaves the record as it was. After that it saves the bytes
// owned by UpdateLba, clears all 512 bytes and fills them again.
int CConfigTable::BuildFrom(const ConfigRecordSource& source) {
  const FlashSetting& f = source.flash;
  // A fourth page-mask slot would lie beyond byte 511.
  if (f.CellNum > 3) return 0;
  const bool wide = (f.ExtFlag & kExtWideMasks) != 0;
  for (int i = 0; i < 4; ++i) {
    // Wide masks have 192 bytes each, at 128 to 319 and 320 to 511. Otherwise a slot has 128
    // bytes, and a longer mask would run into the next one.
    if (static_cast<int>(source.pageMaskSettings[i].size()) > (wide ? 192 : 128)) return 0;
  }
  Alloc();
  uint8_t* r = m_data.data();
  KeptFields kept{};
  // These reads must come before the memset below. Byte 48 gives up just bits 0x18 and byte 71 its
  // high nibble, since the other bits are computed anew.
  kept.flags48 = r[48] & 0x18;
  kept.led71 = r[71] & 0xF0;
  std::memcpy(kept.capacities, r + 72, 8);
  std::memcpy(kept.seed, r + 84, 2);
  const bool keepTail = wide;
  std::vector<uint8_t> tail(r + 128, r + kRecordBytes);
  std::memset(r, 0, kRecordBytes);
  m_source = source;
  m_pageMaskBytes = (f.PhysicPageOfBlock + 7) / 8;

  std::memset(r + 4, 0xFF, 4);
  // Takes at most eight bytes and ignores an odd last digit: "A1B2C" gives 0xA1 and 0xB2 at
  // offsets 12 and 13.
  for (int i = 0; i < 8 && 2 * i + 1 < static_cast<int>(source.flashId.size()); ++i) {
    r[12 + i] = static_cast<uint8_t>(HexDigit(source.flashId[2 * i]) * 16 + HexDigit(source.flashId[2 * i + 1]));
  }
  const int blocksPerChip = f.PhysicBlockOfBank * f.BankOfChip;
  PutLe16(r + 20, f.NandFlashFlag);
  PutLe16(r + 22, f.PageBytes & 0xFFFF);
  PutLe16(r + 24, blocksPerChip);
  PutLe16(r + 26, f.PhysicBlockOfBank);
  PutLe16(r + 28, f.ValidBlockOfBank);
  // A plane count of 0 stores 0 instead of dividing by it.
  PutLe16(r + 30, f.PlaneOfBank ? f.PhysicBlockOfBank / f.PlaneOfBank : 0);
  PutLe16(r + 32, f.ValidPageOfBlock);
  PutLe16(r + 34, f.ErasePageOfBlock);
  const int log24 = CeilLog2(blocksPerChip);
  // Derived from the exponent that bytes 38 and 46 also store, so the three must change together.
  PutLe16(r + 36, 1u << log24);
  r[38] = static_cast<uint8_t>(log24);
  r[39] = f.SectorOfPage;
  r[40] = f.BankOfChip;
  r[41] = f.PlaneOfBank;
  r[43] = source.chipInfo9;
  r[44] = source.chipInfo8;
  r[45] = f.CellNum;
  r[46] = static_cast<uint8_t>(log24);
  r[47] = f.RowCycle;
  const UserSetting* u = source.user;
  uint8_t flags = 0;
  if (source.retryType23) flags |= 0x01;
  if (f.ShapeCount > 1) flags |= 0x02;
  if (f.NandEnableInfo & 0x08) flags |= 0x04;
  if (f.ExtFlag & kExtAMask) flags |= 0x20;
  if (u != nullptr && u->Fat0EccErrZero) flags |= 0x40;
  r[48] = static_cast<uint8_t>(flags | kept.flags48);
  r[49] = static_cast<uint8_t>(CeilLog2(f.ErasePageOfBlock));
  r[50] = static_cast<uint8_t>(CeilLog2(f.SectorOfPage));
  r[51] = static_cast<uint8_t>(CeilLog2(f.BankOfChip));
  r[52] = static_cast<uint8_t>(CeilLog2(f.PlaneOfBank));
  // With flag 0x20 the exponent comes from the word-line count instead of the valid pages of a
  // block.
  r[53] = static_cast<uint8_t>(CeilLog2((f.NandFlashFlag & 0x20) ? source.wordLinePages : f.ValidPageOfBlock));
  r[54] = f.EraseConfirmCmd;
  r[55] = f.ThirdMultiPlaneCmd;
  r[56] = f.CopyBackReadCmd;
  r[57] = f.CopyBack1stCmd;
  r[58] = f.CopyBack2ndCmd;
  r[59] = f.ESLCAccessCmd;
  r[60] = f.ESLCAbortCmd;
  r[61] = f.NandType;
  r[62] = f.MultiPlaneReadType;
  r[63] = f.ReadSelPlaneType;
  uint8_t cycle = (u != nullptr && u->UsePubCycle) ? u->CycleIndex : f.RWCycleIndex;
  // On toggle flash a low nibble of 1 becomes 2 while the high nibble stays, so 0x31 turns into
  // 0x32.
  if ((cycle & 0x0F) == 1 && source.toggleFlash) cycle = static_cast<uint8_t>((cycle & 0xF0) | 2);
  r[64] = cycle;
  r[65] = f.SyncTimingMode;
  r[66] = f.EraseCnt;
  r[67] = f.CmdTimeOut;
  // Two owners share this byte: VDD in the low nibble, the LED frequency from UpdateLba in the
  // high one.
  r[71] = static_cast<uint8_t>(((u != nullptr ? u->VDD : 0) & 0x0F) | kept.led71);
  std::memcpy(r + 72, kept.capacities, 8);
  std::memcpy(r + 81, source.cellRetryRegs, 3);
  std::memcpy(r + 84, kept.seed, 2);
  r[86] = 0x20;
  r[87] = (u != nullptr && u->EnableWebKey && u->WebKeyCount > 0) ? 1 : 0;

  if (wide) {
    // Restored before the masks are copied, so bytes behind a short mask keep their former value.
    // A 100-byte mask at 128 leaves 228 to 319 as they were.
    if (keepTail) std::memcpy(r + 128, tail.data(), tail.size());
    const auto& two = source.pageMaskSettings[2];
    const auto& three = source.pageMaskSettings[3];
    std::copy(two.begin(), two.end(), r + 128);
    std::copy(three.begin(), three.end(), r + 320);
  } else if (f.CellNum <= 1) {
    const auto& zero = source.pageMaskSettings[0];
    // With at most one cell level, setting 0 takes the first slot; the branch below starts at
    // setting 1 instead.
    std::copy(zero.begin(), zero.end(), r + 128);
  } else {
    for (int i = 1; i <= f.CellNum; ++i) {
      const auto& mask = source.pageMaskSettings[i];
      // Three levels fill offsets 128, 256 and 384, the last slot ending exactly at byte 512.
      std::copy(mask.begin(), mask.end(), r + 128 * i);
    }
  }
  // The used length is not lowered, so after a rebuild GetRecord still returns the disk entries of
  // the last UpdateLba.
  if (m_used < kRecordBytes) m_used = kRecordBytes;
  return 1;
}

// Fills one 128-byte entry in host order from the disk's input and the stored source. It does not
// check the index block count itself but relies on UpdateLba having limited it to eight.
void CConfigTable::BuildDiskEntry(const ConfigLbaInput& input, int i, uint8_t* e) const {
  const ConfigDiskInput& q = input.disks[i];
  const FlashSetting& f = m_source.flash;
  std::memset(e, 0, kEntryBytes);
  PutLe32(e + 0, q.goodSectorsPerPage * q.goodPages * q.bind);
  e[4] = input.analyzerFlag ? 0 : static_cast<uint8_t>(i);
  PutLe16(e + 5, q.planeAddressMask);
  PutLe16(e + 7, q.bind * q.goodPages);
  PutLe16(e + 9, q.goodPages);
  // Flag 0x1000 halves the A-page count in the stored fields, while the word-line factor below
  // uses the full count.
  const uint32_t aPages = (f.NandFlashFlag & 0x1000) ? q.goodAPages / 2 : q.goodAPages;
  PutLe16(e + 11, q.bind * aPages);
  PutLe16(e + 13, aPages);
  PutLe16(e + 15, q.bind * aPages);
  // Pages per A page, rounded up: 256 pages with 86 A pages give (256 + 85) / 86 = 3. Without A
  // pages the factor is 1.
  const uint8_t wordLineFactor =
      q.wordLine && q.goodAPages > 0 ? static_cast<uint8_t>((q.goodPages + q.goodAPages - 1) / q.goodAPages) : 1;
  e[26] = wordLineFactor;
  e[17] = wordLineFactor;
  e[18] = static_cast<uint8_t>(q.goodSectorsPerPage);
  e[19] = static_cast<uint8_t>(q.bind);
  // The clamp keeps the shifted bit inside one byte: version 9 becomes 7 and gives 0x80, a
  // negative version gives 1.
  const int version = std::clamp(input.icVersion, 0, 7);
  e[20] = static_cast<uint8_t>(1u << version);
  e[21] = static_cast<uint8_t>(CeilLog2(static_cast<int>(q.bind)));
  e[22] = static_cast<uint8_t>(CeilLog2(e[20]));
  PutLe16(e + 23, q.zoneBlocksPerZone);
  e[25] = static_cast<uint8_t>(input.transPage ? (q.wordLine ? q.blockInfoSize + 2 : 32) : q.bind * 2);
  e[27] = static_cast<uint8_t>(ParityBytesToEccLevel(q.eccParityBytes));
  e[28] = static_cast<uint8_t>(q.indexBlocks.size());
  for (size_t k = 0; k < q.indexBlocks.size(); ++k) PutLe16(e + 32 + 2 * k, static_cast<uint32_t>(q.indexBlocks[k]));

  uint16_t flag = 0x4000;
  if (q.wordLine) flag |= 0x0001;
  if ((f.NandFlashFlag & 0x08) || !input.badColumnsAllValid) flag |= 0x0002;
  if (input.sector1K) flag |= 0x0004;
  if (q.slc || ((f.ExtFlag & kExtAMask) && q.aMaskWithinDefault1) ||
      (m_source.retryType23 && q.pageMaskWithinDefault1)) {
    flag |= 0x0008;
  }
  // Disk 0 loses this bit when the first collset is set apart, unless kExtRetryAlways sets it on
  // the next line.
  const bool retryBit = (f.NandEnableInfo & 0x10) && q.planeHasRetry && !(i == 0 && input.firstCollsetApart);
  if (retryBit || (f.ExtFlag & kExtRetryAlways)) flag |= 0x0010;
  if ((f.NandEnableInfo & 0x20) && q.wordLine) flag |= 0x0020;
  const UserSetting* u = m_source.user;
  // The masked bits keep their position from NandEnableInfo, here and in the next two statements.
  if (u != nullptr && u->OptimizeType == 2 && !input.slcFallback) flag |= f.NandEnableInfo & 0x00C0;
  if (input.icVersion > 0) flag |= f.NandEnableInfo & 0x0300;
  flag |= f.NandEnableInfo & 0x0C00;
  if (m_source.retryType23 && !q.pageMaskWithinDefault2) flag |= 0x1000;
  if (input.transPage) flag |= 0x2000;
  if (q.aModeFlag) flag |= 0x8000;
  PutLe16(e + 48, flag);
  PutLe16(e + 50, static_cast<uint32_t>(input.seedCount));
  const int frame = input.sector1K ? 1024 : 512;
  // Half the bits of a frame times the percentage, plus the parity bytes. With 512 bytes, 10
  // percent and 70 parity bytes: 2048 * 10 / 100 = 204, then 274.
  PutLe16(e + 52, static_cast<uint32_t>((8 * frame / 2) * f.Bit01BlancePercent / 100 + q.eccParityBytes));
  e[54] = static_cast<uint8_t>(input.extSeedCount);
  uint8_t last = 0;
  if (q.bind == 1 && (f.NandEnableInfo & 0x4000)) last |= 0x01;
  if ((f.ExtFlag & kExtAMask) && !q.aMaskWithinDefault1) last |= 0x02;
  e[55] = last;
}

// Writes the capacities, LED bits and seed into the record, then builds LBAs and entries aside and
// swaps in the enlarged data at the end. It may be called repeatedly, as each call recomputes the
// fields it owns.
int CConfigTable::UpdateLba(const ConfigLbaInput& input) {
  Alloc();
  const FlashSetting& f = m_source.flash;
  const UserSetting* u = m_source.user;
  const int n = static_cast<int>(input.disks.size());
  const int maskRoom = (f.ExtFlag & kExtWideMasks) ? 64 : 128;
  // What the data layout cannot hold fails before anything changes.
  if (n > kLbaRoom) return 0;
  for (const ConfigDiskInput& q : input.disks) {
    if (static_cast<int>(q.indexBlocks.size()) > kMaxIndexWords) return 0;
    for (int block : q.indexBlocks) {
      if (block < 0 || block > 0xFFFF) return 0;
    }
    if (static_cast<int>(q.aPageMask.size()) > maskRoom) return 0;
  }
  uint8_t* r = m_data.data();
  m_warning = 0;
  r[87] = (u != nullptr && u->EnableWebKey && u->WebKeyCount > 0) ? 1 : 0;
  const uint32_t c = input.dataSectors;
  PutLe32(r + 76, c);
  uint32_t reported = c;
  // The product is taken in 64 bits because a FixCap of 2097152 or more would overflow 32 bits.
  if (u != nullptr && u->IsFixCap && u->FixType == 0 && static_cast<uint64_t>(c) < uint64_t(uint32_t(u->FixCap)) * 2048) {
    const uint32_t cut = u->FixCap <= 8192 ? 0xF000 : 0x5A000;
    if (c > cut - 1) {
      // With FixCap 1024 and 2000000 sectors, below the limit of 2097152, the reported value is
      // 2000000 - 61440 = 1938560. Offset 76 keeps the full count.
      reported = c - cut;
    } else {
      // Too few sectors to subtract the cut: the count is reported unchanged, since the unsigned
      // subtraction would wrap.
      m_warning = 1;
    }
  }
  PutLe32(r + 72, reported);
  const int ledFreq = (u != nullptr && u->WorkLedStatus) ? u->WorkLedFreq : 7;
  r[71] = static_cast<uint8_t>((r[71] & 0x0F) | ((ledFreq & 0x0F) << 4));
  // Cleared first because the record still carries the bits of an earlier update.
  r[48] = static_cast<uint8_t>(r[48] & ~0x18);
  if (u != nullptr && u->MpLedStatus == 0) r[48] |= 0x08;
  if (f.ExtFlag & kExtLedBit) r[48] |= 0x10;
  PutLe16(r + 84, input.seedSpace);

  // Results are collected in locals so that a failure in the loop leaves the stored LBAs and
  // entries alone.
  std::vector<uint32_t> lbas;
  std::vector<std::vector<uint8_t>> entries;
  uint32_t l = 0;
  for (int i = 0; i < n; ++i) {
    const ConfigDiskInput& q = input.disks[i];
    if (input.firstCollsetApart && i == 1 && input.haveUsbInfo && input.dataStartSector) {
      const uint32_t d = input.dataStartSector(input.disk0Sectors, input.disk0GroupSectors);
      const uint32_t row = q.pageRowSectors;
      MpLog(m_entry, "Data Start Sector: 0x%x, LogicPageSize = %d", d, row);
      if (l < d) {
        // Disk 0 would spill into collset 1: the record cannot be right.
        MpLog(m_entry, "Warning:NewLba:0x%x > OriLba:0x%x", d, l);
        // The capacity, LED and seed fields are already written here, while the disk count, LBAs
        // and entries remain those of the last successful call.
        return 0;
      }
      // Rounds down to a whole number of page rows behind d: l = 1300, d = 1000 and row = 128 give
      // 1000 + 2 * 128 = 1256. A row of 0 skips the step.
      if (row > 0) l = d + ((l - d) / row) * row;
    }
    lbas.push_back(l);
    MpLog(m_entry, "LBA%d = 0x%x", i, l);
    // The next disk starts where this one ends; 100 blocks of 256 pages with 32 sectors advance it
    // by 819200.
    l += q.zoneBlocks * q.goodPages * q.goodSectorsPerPage;
    std::vector<uint8_t> entry(kEntryBytes);
    BuildDiskEntry(input, i, entry.data());
    entries.push_back(std::move(entry));
  }

  // Two disks take 640 + 2 * 256 = 1152 bytes. Starting from zeros leaves the gaps and the rest of
  // a short A-page mask cleared.
  std::vector<uint8_t> data(640 + 256 * n, 0);
  std::memcpy(data.data(), r, kRecordBytes);
  data[512] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; ++i) {
    PutLe32(data.data() + 513 + 4 * i, lbas[i]);
    std::memcpy(data.data() + 640 + 256 * i, entries[i].data(), kEntryBytes);
    std::copy(input.disks[i].aPageMask.begin(), input.disks[i].aPageMask.end(), data.begin() + 768 + 256 * i);
  }
  // From here nothing can be refused. The old buffer goes away, so pointers from GetData become
  // invalid.
  m_data = std::move(data);
  m_entryCount = static_cast<uint8_t>(n);
  m_lbas = std::move(lbas);
  m_entries = std::move(entries);
  m_used = static_cast<int>(m_data.size());
  return 1;
}

int CConfigTable::GetRecord(std::vector<uint8_t>& out) const {
  // Before the first build the used length is 0, and the copy comes out empty.
  out.assign(m_data.begin(), m_data.begin() + std::min<size_t>(m_data.size(), m_used));
  return m_used;
}

// The offsets must match the words written by BuildDiskEntry. Applying the swap twice restores
// host order.
void CConfigTable::SwapConfigEntry(uint8_t* e) {
  Swap32At(e + 0);
  for (int off : {5, 7, 9, 11, 13, 15, 23}) Swap16At(e + off);
  for (int off = 32; off <= 46; off += 2) Swap16At(e + off);
  Swap16At(e + 50);
  Swap16At(e + 52);
}

// The seed address at 84 is not swapped here because the 64 parameter bytes end at 83; SwapRecord
// includes it.
void CConfigTable::SwapNandParam(uint8_t* record) const {
  for (int off = 22; off <= 36; off += 2) Swap16At(record + off);
  Swap32At(record + 72);
  Swap32At(record + 76);
}

// Data shorter than a record is left untouched, and disk entries that do not fit wholly in the
// length are not swapped.
void CConfigTable::SwapRecord(uint8_t* data, int length) {
  if (data == nullptr || length < kRecordBytes) return;
  for (int off = 22; off <= 36; off += 2) Swap16At(data + off);
  Swap32At(data + 72);
  Swap32At(data + 76);
  Swap16At(data + 84);
  if (length < 640) return;
  const int n = data[512];
  for (int i = 0; i < std::min(n, 4); ++i) Swap32At(data + 513 + 4 * i);
  for (int i = 0; i < n && 640 + 256 * i + kEntryBytes <= length; ++i) SwapConfigEntry(data + 640 + 256 * i);
}

// A null buffer asks for the size. Otherwise the swap works on a stack copy, so the stored record
// stays in host order; -1 means too small a buffer or no record.
int CConfigTable::GetNandParam(uint8_t* buffer, int length) const {
  if (buffer == nullptr) return kNandParamBytes;
  if (length < kNandParamBytes || m_data.size() < kRecordBytes) return -1;
  uint8_t record[kRecordBytes];
  std::memcpy(record, m_data.data(), kRecordBytes);
  SwapNandParam(record);
  std::memcpy(buffer, record + kNandParamOffset, kNandParamBytes);
  return kNandParamBytes;
}

int CConfigTable::GetFlatNandParam(uint8_t* buffer, int length) const {
  if (buffer == nullptr) return kNandParamBytes;
  if (length < kNandParamBytes || m_data.size() < kRecordBytes) return -1;
  uint8_t record[kRecordBytes];
  std::memcpy(record, m_data.data(), kRecordBytes);
  // Read before the swap, while the copy is still in host order. All blocks are then presented as
  // one bank with one plane: 4 banks of 1024 blocks become a single bank of 4096.
  const int blocksPerChip = record[24] | (record[25] << 8);
  PutLe16(record + 26, blocksPerChip);
  PutLe16(record + 28, blocksPerChip);
  PutLe16(record + 30, blocksPerChip);
  record[40] = 1;
  record[41] = 1;
  record[42] = 0;
  record[46] = static_cast<uint8_t>(CeilLog2(blocksPerChip));
  record[51] = 0;
  record[52] = 0;
  SwapNandParam(record);
  std::memcpy(buffer, record + kNandParamOffset, kNandParamBytes);
  return kNandParamBytes;
}

int CConfigTable::GetEntry(int i, uint8_t* out) const {
  if (out == nullptr || i < 0 || i >= static_cast<int>(m_entries.size())) return -1;
  std::memcpy(out, m_entries[i].data(), kEntryBytes);
  return 0;
}

// Copies from slot k to the end of the record: k = 0 gives 384 bytes from offset 128, k = 3 gives
// none. The caller must provide that room, as no length is passed.
int CConfigTable::GetTail(int k, uint8_t* out) const {
  if (k < 0 || k > 3 || out == nullptr || m_data.size() < kRecordBytes) return -1;
  const int bytes = (3 - k) * 128;
  std::memcpy(out, m_data.data() + 128 * (k + 1), bytes);
  return bytes;
}

uint16_t CConfigTable::GetSeedAddress() const {
  // Without a record the result is 0, which a caller cannot tell from a stored address of 0.
  if (m_data.size() < kRecordBytes) return 0;
  return static_cast<uint16_t>(m_data[84] | (m_data[85] << 8));
}
