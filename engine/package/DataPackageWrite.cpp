// Programming, verifying and downloading the system tables.
#include <algorithm>
#include <cstring>

#include "engine/collset/CollsetManager.h"
#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/package/CollsetTableLink.h"
#include "engine/package/DataPackage.h"
#include "engine/record/MpInfoManager.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/table/BootIndexTable.h"
#include "engine/table/ConfigTable.h"
#include "engine/table/PartitionTable.h"
#include "engine/table/RandSeedTable.h"
#include "engine/table/SysBadColumnTable.h"
#include "engine/table/TableManager.h"
#include "engine/table/UsbInfoTable.h"
#include "engine/variant/Variant.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"

namespace {

// Controller RAM targets for DownloadBufferToRam. Its first argument picks the space: these go out
// with space 0, except the two constants marked space 1 below.
constexpr uint16_t kBootRecordRam = 0x339C;
constexpr uint16_t kSeedAddressRam = 0x3544;
constexpr uint16_t kColumnAddressRam = 0x3546;
constexpr uint16_t kDiskInfoRam = 0x3754;
constexpr uint16_t kDiskEntryRam = 0x379C;
constexpr uint16_t kReadOnlyHeaderRam = 0x3B9C;
constexpr uint16_t kAPageMaskRam = 0x3F08;
constexpr uint16_t kNandFlagRam = 34;   // space 1
constexpr uint16_t kDiskFlagRam = 36;   // space 1
// Bit of FlashSetting::ExtFlag. While it is set, pages written with aMode nonzero go out with
// ESLCAbortCmd and an unconverted page number. WriteSystemTables may clear it for the whole run.
constexpr uint32_t kAModeFlag = 0x80000;
// Bit of NandEnableInfo. When it is set, the same page is sent twice with the same data, both here
// for table pages without the A-mode flag and for partition pages.
constexpr uint16_t kDoubleProgram = 0x4000;

// A table object only for building fill pages on a copy's services.
class ScratchTable : public CTableObject {
 public:
  // The allocation and update steps are stubs that report success, because DownloadTables builds
  // one of these per fill page on the stack and calls nothing but BuildFillPage on it.
  ScratchTable(CEntry* entry, ITableSite* site) : CTableObject(entry, site, 0) { m_kind = INDEX_TABLE; }
  int AllocTable() override { return 1; }
  int UpdateTable() override { return 1; }
};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A boot index page as its verify reads it back: per segment the header
// pattern, its index and the 376 bytes of the pattern unit, then the boot
// record and the unit mask of the record unit behind it.
struct BootVerifyPlan {
  static constexpr int kPatternBytes = CBootIndexTable::kPatternBytes;
  struct Segment {
    uint8_t pattern = 0;
    // -1 marks a segment that cannot be checked; VerifyBootIndex skips it, as it does a pattern of
    // 0.
    int patternIndex = -1;
    std::vector<uint8_t> expected;
  };
  int segmentBytes = 0;
  std::vector<Segment> segments;
  // Shared by the whole page, not kept per segment: the last record unit found in the image
  // supplies these bytes and the unit mask.
  uint8_t record[8] = {};
  uint32_t unitMask = 0;
  bool haveRecord = false;
};

// Read from the boot index table's page image.
bool MakeBootVerifyPlan(const CTableManager& manager, int kind, BootVerifyPlan& plan) {
  const auto* boot = dynamic_cast<const CBootIndexTable*>(manager.GetTable(kind));
  // A segment size of zero or less is refused here because the size is a divisor below and again
  // in VerifyBootIndex.
  if (boot == nullptr || boot->GetSegmentSize() <= 0 || boot->GetPageCount() == 0) return false;
  int length = 0;
  const uint8_t* image = boot->GetPageImage(0, &length);
  if (image == nullptr) return false;
  plan.segmentBytes = boot->GetSegmentSize();
  // The image is a row of fixed-size units, each opening with a big-endian column offset and a
  // big-endian word that tells the unit's type. The loop condition keeps the header inside the
  // image; the branches check the payload separately.
  for (int at = 0; at + tableunit::kHeaderBytes <= length; at += tableunit::kRecordBytes) {
    const uint8_t* unit = image + at;
    const int offset = (unit[0] << 8) | unit[1];
    const uint16_t word = static_cast<uint16_t>((unit[2] << 8) | unit[3]);
    // The column offset decides which segment a unit belongs to. With 1024-byte segments, a unit
    // at offset 2048 belongs to segment 2.
    const size_t segment = static_cast<size_t>(offset / plan.segmentBytes);
    if (word == CBootIndexTable::kPatternWord && at + tableunit::kHeaderBytes + BootVerifyPlan::kPatternBytes <= length) {
      // Pattern and record units may turn up in either order, so both branches grow the list to
      // the segment they need. Segments skipped over keep pattern 0 and index -1.
      if (plan.segments.size() <= segment) plan.segments.resize(segment + 1);
      plan.segments[segment].expected.assign(unit + tableunit::kHeaderBytes,
                                             unit + tableunit::kHeaderBytes + BootVerifyPlan::kPatternBytes);
    } else if (word == CBootIndexTable::kRecordWord && at + tableunit::kHeaderBytes + 8 <= length) {
      if (plan.segments.size() <= segment) plan.segments.resize(segment + 1);
      const int index = unit[4];
      // The index is read from the image and used to look into kHeaderPatterns, so 5 and above are
      // turned into "no pattern" before the lookup.
      plan.segments[segment].patternIndex = index < 5 ? index : -1;
      plan.segments[segment].pattern = index < 5 ? kHeaderPatterns[index] : 0;
      std::memcpy(plan.record, unit + tableunit::kHeaderBytes, 8);
      plan.unitMask = Be32(unit + 8);
      plan.haveRecord = true;
    }
  }
  // A segment without a complete pattern unit is disabled through pattern 0. Otherwise the bit
  // comparison in VerifyBootIndex would index past the end of its expected bytes.
  for (BootVerifyPlan::Segment& seg : plan.segments)
    if (seg.expected.size() != static_cast<size_t>(BootVerifyPlan::kPatternBytes)) seg.pattern = 0;
  return plan.haveRecord;
}

}  // namespace

// The main copy is whichever copy stands first in m_tables, so the order in which AllocTables
// fills the list matters to the methods that ask for its plane or tables.
CTableManager* CDataPackage::MainManager() const { return m_tables.empty() ? nullptr : m_tables.front().manager.get(); }

// Copy number 1 is reserved for the partition tables. CollectTableBlocks leaves that copy out, and
// DownloadPartition programs it with its own commands.
CTableManager* CDataPackage::PartitionManager() const {
  for (const TableCopy& copy : m_tables)
    if (copy.manager->GetCopyNumber() == 1) return copy.manager.get();
  return nullptr;
}

// Splits a drive-wide page number into a chip and a page inside it. With 2 banks of 1024 blocks of
// 256 pages a chip has 524288 pages, so page 600000 is page 75712 of chip 1. Without usable
// geometry the chip is 0 and the page stays as it is.
void CDataPackage::ChipAndPage(uint32_t page, int* chip, uint32_t* inChip) const {
  const FlashSetting* fs = Setting();
  const uint32_t perChip =
      fs != nullptr ? static_cast<uint32_t>(fs->BankOfChip) * fs->PhysicPageOfBlock * fs->PhysicBlockOfBank : 0;
  *chip = perChip != 0 ? static_cast<int>(page / perChip) : 0;
  *inChip = perChip != 0 ? page % perChip : page;
}

// The mode goes to the controller with each page and also picks the shape in WritePage: 0 for boot
// index pages and collset fills, 1 for the bad-column table, 2 for other tables. Fills of block 0
// get -1, which is sent as 0 but takes no shape from the manager.
int CDataPackage::ModeOf(const TableWriteRecord& record) const {
  if (record.recordKind != 0) return record.collset < 0 ? -1 : 0;
  if (record.tableKind == INDEX_TABLE || record.tableKind == INDEX_NEW_TABLE) return 0;
  if (record.tableKind == BADCOLUMN_TABLE) return 1;
  return 2;
}

// Picks the read retry variant to download: -1 when the flash is not of retry type 23 or no
// collset is found, 0 when the collset's page mask lies within default mask 2, else 1. The collset
// is found by index or, with byPlane, by the main copy's plane.
int CDataPackage::RetryKindOf(int collsetIndex, bool byPlane) const {
  CFlash* flash = m_entry->GetFlash();
  if (flash == nullptr || !flash->IsRetryType23() || m_manager == nullptr) return -1;
  CCollset* c = nullptr;
  if (byPlane) {
    const CTableManager* main = MainManager();
    const int plane = main != nullptr ? main->GetPlane() : -1;
    // The loop stops at the first collset whose plane mask holds the plane. A negative plane
    // matches nothing and leads to -1.
    for (int i = 0; i < m_manager->GetCollsetCount() && c == nullptr; ++i)
      if (plane >= 0 && TestBit(m_manager->GetCollset(i)->GetPlaneMask(), plane)) c = m_manager->GetCollset(i);
  } else {
    c = m_manager->GetCollset(collsetIndex);
  }
  if (c == nullptr) return -1;
  return m_entry->IsMaskWithinDefault(c->GetPageMask(), 2) != 0 ? 0 : 1;
}

// ---- the whole write

int CDataPackage::WriteSystemTables() {
  // Copies from an earlier attempt are dropped first, so the run allocates its tables from the
  // collsets as they are now, after DropFailedBlocks may have changed them.
  m_tables.clear();
  FlashSetting* fs = Setting();
  const UserSetting* user = User();
  if (fs == nullptr || m_manager == nullptr) return -1;
  // One collset whose A page mask lies within default mask 2 is enough to switch the flag off for
  // the whole drive. This has to come before the tables are written, since the write, verify and
  // fill steps read the flag and commands from the same setting.
  if ((fs->ExtFlag & kAModeFlag) != 0) {
    for (int i = 0; i < m_manager->GetCollsetCount(); ++i) {
      if (m_entry->IsMaskWithinDefault(m_manager->GetCollset(i)->GetAPageMask(), 2) == 0) continue;
      fs->ExtFlag &= ~kAModeFlag;
      fs->ESLCAccessCmd = 0xBE;
      fs->ESLCAbortCmd = 0xBE;
      // The configuration is rebuilt and the init parameters are downloaded again, so that the
      // controller does not keep working with the old flag and commands.
      CConfigTable* config = m_entry->GetConfigTable();
      if (config == nullptr || config->Build() == 0 || m_entry->DownloadInitParams() != 1) return -1;
      // Clearing the flag is drive-wide, so looking at further collsets would change nothing.
      break;
    }
  }
  if (AllocTables(m_manager.get(), m_tables, 1, user->ScanLevel != 2 ? 1 : 0) < 0) return -1;
  // The first map holds the boot index pages with the fill pages that go with them; the other
  // tables get their own map once these have been written and verified.
  CollectTableBlocks(m_tables, 1);
  if (const CMpInfoManager* record = m_entry->GetMpInfoManager()) {
    if (m_entry->GetMpLog() != nullptr && record->GetLength() > 0 && CVariant::This().WritesDebugDumps()) {
      const std::string folder = station::DebugPortFolder(m_entry->GetPortIndex());
      WriteBinaryFile(record->GetBuffer(), record->GetLength(), folder + "MPInfo.dat");
    }
  }
  if (m_entry->DownloadCode(CODE_MP) != 1) return -1;
  // NAND pages can only be programmed in an erased block, so the erase covers the blocks of both
  // passes and of the partitions before the first write. It reports success as 0, hence the test
  // for a negative value.
  if (EraseTableBlocks() < 0) return -1;
  // Each step runs only when the one before it returned 1. A 0 (verify failed) or -1 passes
  // through unchanged, so the caller can tell a bad block from a command failure.
  int result = DownloadTables(1);
  if (result > 0) {
    CollectTableBlocks(m_tables, 0);
    result = DownloadTables(0);
  }
  if (result > 0) result = DownloadPartition();
  if (result <= 0) {
    // A drive that stopped answering gets no further commands.
    const CErrorEx* error = m_entry->GetErrorEx();
    // The tables already programmed are erased again, so a failed run leaves no partial set
    // behind. The outcome of this erase is ignored and the failing step's result is returned.
    if (error == nullptr || error->GetLastError() != Code(FailureCode::VendorCommandFailed)) EraseTableBlocks();
    return result;
  }
  LogDiskLayout();
  return 1;
}

void CDataPackage::LogDiskLayout() const {
  const CTableManager* main = MainManager();
  const auto* usb = main != nullptr ? dynamic_cast<const CUsbInfoTable*>(main->GetTable(USBINFO_TABLE)) : nullptr;
  if (usb == nullptr) return;
  uint8_t block[CUsbInfoTable::kDiskBlockBytes];
  usb->GetDiskBlock(block);
  // Values are copied out with memcpy because the block is a plain byte array with no promised
  // alignment. They are read in host byte order; DownloadDiskInfo swaps the block before it goes
  // to the controller.
  const auto u32 = [&](int at) {
    uint32_t v;
    std::memcpy(&v, block + at, 4);
    return v;
  };
  const auto u16 = [&](int at) {
    uint16_t v;
    std::memcpy(&v, block + at, 2);
    return v;
  };
  LogMp("Real Disk Count: %d", User()->DiskNum);
  for (int d = 0; d < 4; ++d) {
    // Per disk the block holds capacities from byte 0, starts from 16, seed offsets from 32 and
    // part types from 40. Byte 48 has write protection in its low four bits and read protection in
    // the high four. For disk 2 that means bytes 8, 24, 36 and 42, and bits 2 and 6.
    LogMp("   Disk%d Start:0x%08x, Capacity:0x%08x, PartType:0x%x, WriteProtected:%s, ReadProtected:%s, "
          "RandSeedOffset:%d",
          d, u32(16 + 4 * d), u32(4 * d), block[40 + d], (block[48] >> d) & 1 ? "Yes" : "No",
          (block[48] >> (d + 4)) & 1 ? "Yes" : "No", u16(32 + 2 * d));
  }
  LogMp("Logic Lun Count: %d", block[49]);
  for (int l = 0; l < 4; ++l) LogMp("   Lun%d for Disk = %d", l, block[44 + l]);
}

// ---- the write map

void CDataPackage::CollectTableBlocks(TableCopies& copies, int bootPass) {
  // The map is keyed by drive-wide page, so DownloadTables walks it in rising page order. It is
  // rebuilt for each pass and borrows the table images, so the copies must outlive its use.
  m_writeMap.clear();
  const FlashSetting* fs = Setting();
  CFlash* flash = m_entry->GetFlash();
  if (fs == nullptr || flash == nullptr || fs->PhysicPageOfBlock == 0) return;
  const uint32_t perBlock = fs->PhysicPageOfBlock;
  std::vector<uint32_t> blocks;
  CTableManager* first = nullptr;
  for (TableCopy& copy : copies) {
    CTableManager& manager = *copy.manager;
    // Partition pages are programmed through DownloadPartition and must not enter the map.
    if (manager.GetCopyNumber() == 1) continue;
    if (first == nullptr) first = &manager;
    for (int t = 0; t < manager.GetTableCount(); ++t) {
      CTableObject* table = manager.GetTableAt(t);
      const int kind = table->GetTableKind();
      if (kind == PARTITION_TABLE) break;
      const bool boot = kind == INDEX_TABLE || kind == INDEX_NEW_TABLE;
      // Boot index tables pass only when bootPass is nonzero, and the other tables only when it is
      // zero, so no table is written in both passes.
      if (boot != (bootPass != 0)) continue;
      const int shape = boot ? manager.GetBootPageShape() : -1;
      std::vector<int> copyList;
      for (int j = 0; j < CTableObject::kCopies; ++j)
        if (table->GetPageCount(j) > 0) copyList.push_back(j);
      // A table that reports no pages under any copy number is asked once more with -1 in place of
      // a copy number, and pages found that way are mapped like the others.
      if (copyList.empty()) copyList.push_back(-1);
      for (int j : copyList) {
        for (int k = 0; k < table->GetPageCount(j); ++k) {
          const uint32_t key = static_cast<uint32_t>(table->GetPageAddress(k, j));
          TableWriteRecord record;
          record.recordKind = 0;
          record.tableKind = kind;
          record.image = table->GetPageImage(k, &record.length, j);
          record.collset = manager.GetCollIndex();
          record.pageIndex = k;
          record.shape = shape;
          record.manager = &manager;
          // emplace keeps an existing entry, so the first table to claim a page wins, and the fill
          // records added later can never replace a table page.
          m_writeMap.emplace(key, record);
          const uint32_t block = key / perBlock;
          // Each block is noted once, in order of first use. The fill step below walks this list
          // to fill up the pages the tables left free.
          if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(block);
        }
      }
    }
  }
  if (first == nullptr) return;
  const bool wordLine = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  // A fill covers one shape page: a 16384-byte page with 4 shapes gives 4096 bytes. The zero check
  // guards the division.
  const int shapeBytes = fs->ShapeCount != 0 ? static_cast<int>(fs->PageBytes / fs->ShapeCount) : 0;
  const auto addFill = [&](uint32_t key, int kind, int collset) {
    TableWriteRecord record;
    record.recordKind = kind;
    record.length = shapeBytes;
    record.collset = collset;
    // Fill records borrow the first non-partition copy's manager; it serves as the table site when
    // DownloadTables builds the data and supplies the page shape in WritePage.
    record.manager = first;
    m_writeMap.emplace(key, record);
  };
  IPreScanLink* pre = m_entry->GetPreScanLink();
  const int plane = first->GetPlane();
  const int maskBytes = flash->m_pageMaskBytes;
  // The smaller of the two page counts is used, so a key computed from block and page cannot run
  // into the next block.
  const int valid = std::min<int>(fs->ValidPageOfBlock, static_cast<int>(perBlock));
  if (fs->FillBlockType != 0) {
    for (uint32_t block : blocks) {
      int index = -1;
      CCollset* c = FindCollsetOfBlock(static_cast<int>(block), &index);
      // A block outside the collsets has no page mask to go by and gets no fill.
      if (c == nullptr) continue;
      std::vector<uint8_t> mask;
      const auto take = [&](const uint8_t* m) {
        // A null mask leaves the vector empty, which later means "no fill for this block". The
        // same state is used when a mask setting cannot be loaded.
        if (m != nullptr) mask.assign(m, m + maskBytes);
      };
      const auto preMask = [&] { take(pre != nullptr ? pre->GetPageMask(plane, 0) : nullptr); };
      const auto setting = [&](int i) {
        mask.assign(static_cast<size_t>(maskBytes), 0);
        if (!flash->LoadPageMaskSetting(i, mask.data(), nullptr)) mask.clear();
      };
      // For retry type 23 the mask comes from the collset alone: the prescan mask when the page
      // mask lies within default 2, else the A page mask. FillBlockType then only matters for
      // being nonzero, and for 4 in the loop below.
      if (flash->IsRetryType23()) {
        if (m_entry->IsMaskWithinDefault(c->GetPageMask(), 2) != 0) preMask();
        else take(c->GetAPageMask());
      } else {
        switch (fs->FillBlockType) {
          case 1: take(wordLine ? c->GetAPageMask() : c->GetPageMask()); break;
          case 2: take(c->GetAPageMask()); break;
          case 3: setting(0); break;
          case 4:
          case 5: setting(1); break;
          case 6:
            if (wordLine) take(c->GetAPageMask());
            else preMask();
            break;
          default: break;
        }
      }
      if (mask.empty()) continue;
      for (int p = 0; p < valid; ++p) {
        const uint32_t key = block * perBlock + static_cast<uint32_t>(p);
        // Pages in the mask get random data. Type 4 also programs the pages outside it with 0xFF;
        // other types leave them unwritten. Page 5 of block 3 with 256 pages per block has key
        // 773.
        if (TestBit(mask.data(), p)) addFill(key, 2, index);
        else if (fs->FillBlockType == 4) addFill(key, 3, index);
      }
    }
  }
  // Word-line flash also gets random fill in block 0, whatever FillBlockType says. Block 0 starts
  // at page 0, so the page in the block is already the key. Collset -1 makes ModeOf return -1,
  // which keeps the manager's page shape out of it.
  if (wordLine) {
    std::vector<uint8_t> mask(static_cast<size_t>(maskBytes), 0);
    if (flash->LoadPageMaskSetting(1, mask.data(), nullptr)) {
      for (int p = 0; p < valid; ++p)
        if (TestBit(mask.data(), p)) addFill(static_cast<uint32_t>(p), 2, -1);
    }
  }
}

// ---- programming and verifying

int CDataPackage::DownloadModeTables(const TableWriteRecord& record) {
  const CTableManager* main = MainManager();
  const CSysBadColumnTable* columns = main != nullptr ? main->GetBadColumnTable() : nullptr;
  std::vector<uint8_t> column;
  // The column table goes to the reserved RAM address that DownloadAddrInfo announced to the
  // controller, so that call has to come first. A record without a collset uses the table of
  // collset 0.
  if (columns == nullptr || columns->GetColumnTable(std::max(record.collset, 0), column) < 0 ||
      m_entry->DownloadBufferToRam(0, static_cast<uint16_t>(m_entry->GetReservedRamAddress()), column.data(),
                                   static_cast<int>(column.size()), 0) != 1) {
    Error(__LINE__, "Download Badcolumn fail");
    return -1;
  }
  std::vector<uint8_t> header;
  // The read-only header goes to its own fixed address after the column table. Either download
  // failing ends the pass with -1, before a page is written or read with the wrong tables in RAM.
  if (columns->GetReadOnlyHeader(header, true) <= 0 ||
      m_entry->DownloadBufferToRam(0, kReadOnlyHeaderRam, header.data(), static_cast<int>(header.size()), 0) != 1) {
    Error(__LINE__, "Download readonly header table fail");
    return -1;
  }
  return 1;
}

int CDataPackage::DownloadTables(int bootPass) {
  const FlashSetting* fs = Setting();
  if (fs == nullptr) return -1;
  // The controller must know where the seeds and the column table lie before DownloadModeTables
  // fills the column table in.
  if (DownloadAddrInfo() != 1) {
    Error(__LINE__, "DownloadAddrInfo fail");
    return -1;
  }
  const int retry = RetryKindOf(-1, true);
  // aMode stays 1 in the boot pass. In the second pass, with the A-mode flag set, it drops to 0
  // when the A page mask of the main plane's collset lies within default mask 1.
  int aMode = 1;
  if (bootPass == 0 && (fs->ExtFlag & kAModeFlag) != 0 && m_manager != nullptr) {
    const CTableManager* main = MainManager();
    const int plane = main != nullptr ? main->GetPlane() : -1;
    for (int i = 0; i < m_manager->GetCollsetCount(); ++i) {
      CCollset* c = m_manager->GetCollset(i);
      if (plane < 0 || !TestBit(c->GetPlaneMask(), plane)) continue;
      if (m_entry->IsMaskWithinDefault(c->GetAPageMask(), 1) != 0) aMode = 0;
      // Only the first collset that holds the main copy's plane decides; later ones are not looked
      // at.
      break;
    }
  }
  if (m_entry->DownloadReadRetry(3, retry, 0) != 1) {
    Error(__LINE__, "DownloadRetry fail");
    return -1;
  }
  CTableManager* main = MainManager();
  // ModeOf returns -1 to 2, so -2 differs from any real mode and makes the first table page that
  // needs the RAM tables download them.
  int lastMode = -2;
  for (const auto& [page, record] : m_writeMap) {
    const int m = ModeOf(record);
    std::vector<uint8_t> data;
    if (record.recordKind == 0) {
      // The RAM tables are sent again only when the mode changes between table pages. Fill pages
      // in between neither trigger a download nor touch lastMode.
      if ((record.tableKind > 2 || m == 2) && m != lastMode && DownloadModeTables(record) < 0) return -1;
      data.assign(record.image, record.image + record.length);
      LogMp("Write table at pageaddr:%d, offset:%d", static_cast<int>(page),
            static_cast<int>(page % fs->PhysicPageOfBlock));
      lastMode = m;
    } else {
      // Rounds up to whole gap pieces: a length of exactly two gaps needs 2 pieces, one byte more
      // needs 3. Each piece takes a full unit in the buffer, and the buffer is then cut to the
      // bytes really built.
      const int pieces = (std::max(record.length, 0) + tableunit::kGapMaxBytes - 1) / tableunit::kGapMaxBytes;
      data.assign(static_cast<size_t>(pieces) * tableunit::kRecordBytes, 0);
      ScratchTable scratch(m_entry, record.manager);
      const int plane = main != nullptr ? main->GetPlane() : 0;
      const int built = scratch.BuildFillPage(data.data(), static_cast<int>(data.size()), static_cast<int>(fs->PageBytes),
                                              fs->ShapeCount, record.recordKind, plane, 0);
      if (built > 0) data.resize(static_cast<size_t>(built));
      LogMp("Write fill at pageaddr:%d, offset:%d", static_cast<int>(page),
            static_cast<int>(page % fs->PhysicPageOfBlock));
    }
    // The boot pass passes 1 explicitly, so with the A-mode flag set its pages use the abort
    // command and their plain page number. VerifyBootIndex reads them back on the same terms.
    if (WritePage(page, data.data(), static_cast<int>(data.size()), m, record.manager, record.shape,
                  bootPass != 0 ? 1 : aMode) != 1) {
      Error(__LINE__, "Write data(%d) fail", m);
      return -1;
    }
  }
  // Reading back starts only after the whole map is programmed, so the comparison also sees what
  // programming neighbouring and fill pages did to the table pages. lastMode is reset because the
  // write loop may have ended with other tables in RAM.
  lastMode = -2;
  for (const auto& [page, record] : m_writeMap) {
    // Fill pages carry no image to compare with and are not verified.
    if (record.recordKind != 0) continue;
    const int m = ModeOf(record);
    if (record.tableKind > 2 && m != lastMode && DownloadModeTables(record) < 0) return -1;
    lastMode = m;
    const int result = VerifyTable(page, record, aMode);
    if (result <= 0) {
      // The block is noted for DropFailedBlocks for a failed comparison and for a failed command
      // alike. The pass stops at the first failure, so one run adds at most one block here.
      AddFailedBlock(page / fs->PhysicPageOfBlock);
      Error(__LINE__, "Veify Table (%s) at page 0x%x R only fail", TableKindName(record.tableKind), page);
      LogMp("Veify Table (%s) at page 0x%x R only fail", TableKindName(record.tableKind), page);
      return result;
    }
  }
  return 1;
}

int CDataPackage::WritePage(uint32_t page, const uint8_t* data, int length, int mode, CTableManager* manager,
                            int shape, int aMode) {
  const FlashSetting* fs = Setting();
  CFlash* flash = m_entry->GetFlash();
  CIcControl* control = m_entry->GetIcControl();
  if (fs == nullptr || flash == nullptr || control == nullptr) return 0;
  int chip = 0;
  uint32_t inChip = 0;
  ChipAndPage(page, &chip, &inChip);
  int s = shape;
  // A shape in the record wins. Without one the manager's boot shape serves mode 0 and its table
  // shape modes 1 and 2; mode -1 keeps the page number unshaped.
  if (s < 0 && manager != nullptr) {
    if (mode == 0) s = manager->GetBootPageShape();
    else if (mode == 1 || mode == 2) s = manager->GetTableShape();
  }
  // The shape is applied to the page within the chip, before the conversion to a program page. The
  // verifies follow the same order, since swapping the two steps would address another page.
  if (s >= 0) inChip = static_cast<uint32_t>(flash->GetShapePage(static_cast<int>(inChip), s));
  const auto program = [&](uint32_t p) {
    // A negative answer means there is no converted page, and the number is used as it is.
    const int converted = flash->OrderPage2ProgramPage(p, false);
    return converted >= 0 ? static_cast<uint32_t>(converted) : p;
  };
  const uint8_t toggle = (fs->NandFlashFlag & kNandFlagToggle) != 0 ? 1 : 0;
  // The command takes an unsigned byte, so the -1 of block 0 fills is sent as 0.
  const uint8_t m = static_cast<uint8_t>(std::max(mode, 0));
  std::vector<uint8_t> buffer(data, data + length);
  uint8_t command = fs->ESLCAccessCmd;
  // With the A-mode flag, aMode chooses between the abort command on the plain page and the access
  // command on the converted page. Double programming applies only without the flag.
  if ((fs->ExtFlag & kAModeFlag) != 0) {
    if (aMode != 0) command = fs->ESLCAbortCmd;
    else inChip = program(inChip);
  } else {
    inChip = program(inChip);
    // This is the first of two identical programs. If it fails, the second is not tried and the
    // caller sees 0.
    if ((fs->NandEnableInfo & kDoubleProgram) != 0 &&
        control->SendCmdA7(inChip, static_cast<uint8_t>(chip), m, toggle, command, buffer.data(), length) != 1)
      return 0;
  }
  return control->SendCmdA7(inChip, static_cast<uint8_t>(chip), m, toggle, command, buffer.data(), length) == 1 ? 1
                                                                                                                 : 0;
}

int CDataPackage::VerifyTable(uint32_t page, const TableWriteRecord& record, int aMode) {
  int result;
  switch (record.tableKind) {
    case INDEX_TABLE:
    case INDEX_NEW_TABLE: result = VerifyBootIndex(page, record); break;
    case BADCOLUMN_TABLE: result = VerifyBadColumn(page, record, aMode); break;
    case EXTERNCODE_NEW_TABLE: result = VerifyExternCodeNew(page, record, aMode); break;
    default: result = VerifyTablePages(page, record, aMode); break;
  }
  // The kind is stored only when the content was wrong. After a -1 the page was not really judged,
  // so the last known kind stays.
  if (result == 0) m_failedTableKind = record.tableKind;
  return result;
}

int CDataPackage::VerifyBootIndex(uint32_t page, const TableWriteRecord& record) {
  const FlashSetting* fs = Setting();
  CFlash* flash = m_entry->GetFlash();
  CIcControl* control = m_entry->GetIcControl();
  BootVerifyPlan plan;
  // A missing device part or a boot image without a record unit counts as a failed verify (0), not
  // as a command failure (-1).
  if (fs == nullptr || flash == nullptr || control == nullptr || record.manager == nullptr ||
      !MakeBootVerifyPlan(*record.manager, record.tableKind, plan)) {
    Error(__LINE__, "Boot index verify fail");
    return 0;
  }
  int chip = 0;
  uint32_t inChip = 0;
  ChipAndPage(page, &chip, &inChip);
  // Page and command are derived as WritePage does it in the boot pass: shape first, then a
  // converted page with the access command, or the plain page with the abort command when the
  // A-mode flag is set.
  if (record.shape >= 0) inChip = static_cast<uint32_t>(flash->GetShapePage(static_cast<int>(inChip), record.shape));
  const bool aModeFlash = (fs->ExtFlag & kAModeFlag) != 0;
  if (!aModeFlash) {
    const int converted = flash->OrderPage2ProgramPage(inChip, false);
    if (converted >= 0) inChip = static_cast<uint32_t>(converted);
  }
  const uint8_t command = aModeFlash ? fs->ESLCAbortCmd : fs->ESLCAccessCmd;
  const uint8_t toggle = (fs->NandFlashFlag & kNandFlagToggle) != 0 ? 1 : 0;
  const int segments = static_cast<int>(fs->PageBytes) / plan.segmentBytes;
  // The segments repeat the boot data, so one good segment is enough: the first that passes both
  // reads returns 1. Only when none passes does the page fail.
  for (int i = 0; i < segments && i < static_cast<int>(plan.segments.size()); ++i) {
    const BootVerifyPlan::Segment& seg = plan.segments[static_cast<size_t>(i)];
    if (seg.pattern == 0 || seg.patternIndex < 0) continue;
    uint8_t reply[512] = {};
    const uint16_t column = static_cast<uint16_t>(plan.segmentBytes * i);
    if (control->SendCmdA6(column, static_cast<uint8_t>(chip), toggle, command, static_cast<uint32_t>(seg.patternIndex),
                           inChip, BootVerifyPlan::kPatternBytes, static_cast<uint8_t>((toggle << 3) | 4), reply,
                           sizeof reply) != 1) {
      Error(__LINE__, "SendCmdA6 BootIndex header 378 fail");
      return -1;
    }
    int wrong = 0;
    for (int j = 0; j < BootVerifyPlan::kPatternBytes; ++j) {
      // The pattern byte tells which bytes of each group of eight are compared. A pattern of 0x0F
      // takes bytes 0 to 3, which makes 188 of the 376 bytes, or 1504 bits.
      if (((seg.pattern >> (j % 8)) & 1) == 0) continue;
      wrong += __builtin_popcount(static_cast<unsigned>(reply[j] ^ seg.expected[static_cast<size_t>(j)]));
    }
    // Up to 376 wrong bits are accepted in the pattern. From 377 on, the segment is given up and
    // the next one is tried.
    if (wrong >= 377) continue;
    // The buffer is cleared so that bytes left from the pattern read cannot be taken for the
    // record.
    std::memset(reply, 0, sizeof reply);
    if (control->SendCmdA6(static_cast<uint16_t>(column + BootVerifyPlan::kPatternBytes), static_cast<uint8_t>(chip),
                           toggle, command, static_cast<uint32_t>(seg.patternIndex), inChip, 8,
                           static_cast<uint8_t>(toggle << 3), reply, sizeof reply) != 1) {
      Error(__LINE__, "SendCmdA6 BootIndex data 8 fail");
      return -1;
    }
    // The reply holds the 8 record bytes, then the big-endian unit mask at 8 and a status word at
    // 12 that must be zero. Unlike the pattern, these must match exactly.
    if (Be32(reply + 12) == 0 && std::memcmp(reply, plan.record, 8) == 0 && Be32(reply + 8) == plan.unitMask) return 1;
  }
  Error(__LINE__, "Boot index verify fail");
  return 0;
}

int CDataPackage::VerifyBadColumn(uint32_t page, const TableWriteRecord& record, int aMode) {
  return VerifyUnits(page, record, aMode, 0);
}
int CDataPackage::VerifyExternCodeNew(uint32_t page, const TableWriteRecord& record, int aMode) {
  return VerifyUnits(page, record, aMode, 1);
}
int CDataPackage::VerifyTablePages(uint32_t page, const TableWriteRecord& record, int aMode) {
  return VerifyUnits(page, record, aMode, 2);
}

// row 0: bad-column table, 1: extern code (variant 1), 2: other kinds.
int CDataPackage::VerifyUnits(uint32_t page, const TableWriteRecord& record, int aMode, int row) {
  const FlashSetting* fs = Setting();
  CFlash* flash = m_entry->GetFlash();
  CIcControl* control = m_entry->GetIcControl();
  if (fs == nullptr || flash == nullptr || control == nullptr || record.image == nullptr) return -1;
  const char* commandText = row == 0 ? "SendCmdA6 badcolumn fail" : "SendCmdA6 readonly table fail";
  const char* eccText = row == 0 ? "Badcolumn ecc status wrong %02x" : "readonly table ecc status wrong %02x";
  const char* dataText = row == 0 ? "Badcolumn data verify fail" : "readonly table verify data fail";
  const char* spareText = row == 0 ? "Badcolumn spare wrong" : "readonly table spare wrong";
  uint32_t unitMask = 0;
  // Bad-column reads depend on the boot record, so its 8 bytes are put into controller RAM first.
  // The unit mask from the same image then serves as the unit number of the reads.
  if (row == 0) {
    BootVerifyPlan plan;
    if (record.manager == nullptr || !MakeBootVerifyPlan(*record.manager, INDEX_TABLE, plan) ||
        m_entry->DownloadBufferToRam(0, kBootRecordRam, plan.record, 8, 0) != 1) {
      Error(__LINE__, "Down BootIndexTbl fail!");
      return -1;
    }
    unitMask = plan.unitMask;
  }
  int chip = 0;
  uint32_t inChip = 0;
  ChipAndPage(page, &chip, &inChip);
  const int shape = record.manager != nullptr ? record.manager->GetTableShape() : -1;
  if (shape >= 0) inChip = static_cast<uint32_t>(flash->GetShapePage(static_cast<int>(inChip), shape));
  const int converted = flash->OrderPage2ProgramPage(inChip, false);
  if (converted >= 0) inChip = static_cast<uint32_t>(converted);
  const uint8_t command = (fs->ExtFlag & kAModeFlag) != 0 && aMode != 0 ? fs->ESLCAbortCmd : fs->ESLCAccessCmd;
  const uint8_t toggle = (fs->NandFlashFlag & kNandFlagToggle) != 0 ? 1 : 0;
  // The toggle flag adds 8 to the base mode: 1 becomes 9 for the bad-column table, and 2 becomes
  // 10 for the other kinds.
  const uint8_t modeByte = row == 0 ? (toggle != 0 ? 9 : 1) : (toggle != 0 ? 10 : 2);
  int slots = 0;  // data and fill units seen on the page
  for (int at = 0; at + tableunit::kHeaderBytes <= record.length; at += tableunit::kRecordBytes) {
    const uint8_t* unit = record.image + at;
    const uint16_t offset = static_cast<uint16_t>((unit[0] << 8) | unit[1]);
    const uint16_t word = static_cast<uint16_t>((unit[2] << 8) | unit[3]);
    // The top two bits of the word tell the unit type: 0xC010 is a gap, 0x8080 a fill, and 0x0080
    // a data unit of 128 bytes. Gap has to be tested first, because a gap has the fill bit set
    // too.
    const bool gap = (word & 0xC000) == 0xC000;
    const bool fill = (word & 0x8000) != 0 && !gap;
    if (gap) continue;
    // Fill units take a slot but gaps do not, so the counter moves before fills are skipped. A
    // page of data, fill, gap, data gives the two data units slots 0 and 2.
    const int slot = slots++;
    if (fill) continue;
    const int length = word & 0x3FFF;
    // Only full data units that lie wholly inside the image are read back. Shorter ones are passed
    // over but have already used their slot number.
    if (length != tableunit::kDataBytes || at + tableunit::kHeaderBytes + length > record.length) continue;
    // What the controller gets as unit number depends on the row: the boot unit mask, the slot on
    // the page, or byte 4 of the unit's own header.
    const uint32_t number = row == 0 ? unitMask : row == 1 ? static_cast<uint32_t>(slot) : unit[4];
    uint8_t reply[512] = {};
    // The top bit of the stored offset is not part of the column and is masked off.
    if (control->SendCmdA6(static_cast<uint16_t>(offset & 0x7FFF), static_cast<uint8_t>(chip), toggle, command, number,
                           inChip, tableunit::kDataBytes, modeByte, reply, sizeof reply) != 1) {
      Error(__LINE__, "%s", commandText);
      return -1;
    }
    // In the reply, bytes 128 to 131 are the spare and byte 132 is the ECC status. The status is
    // checked before the data, so an uncorrected read is reported as such and not as a data
    // mismatch.
    if (reply[132] != 0) {
      Error(__LINE__, eccText, reply[132]);
      return 0;
    }
    if (std::memcmp(reply, unit + tableunit::kHeaderBytes, tableunit::kDataBytes) != 0) {
      Error(__LINE__, "%s", dataText);
      return 0;
    }
    // The spare must equal bytes 8 to 11 of the unit header, both taken as big-endian.
    if (Be32(reply + 128) != Be32(unit + 8)) {
      Error(__LINE__, "%s", spareText);
      return 0;
    }
  }
  return 1;
}

// ---- erase and partitions

int CDataPackage::EraseTableBlocks() {
  std::vector<int> single;
  std::vector<int> bound;
  // A block can hold pages of several tables, so duplicates are dropped and each list erases a
  // block only once.
  const auto add = [](std::vector<int>& list, uint32_t block) {
    if (std::find(list.begin(), list.end(), static_cast<int>(block)) == list.end()) list.push_back(static_cast<int>(block));
  };
  const PackageTableHooks& hooks = GetPackageTableHooks();
  for (const TableCopy& copy : m_tables) {
    std::vector<uint32_t> blocks;
    copy.manager->GetTableBlocks(blocks);
    for (uint32_t b : blocks) add(single, b);
    // Only the partition copy has blocks bound across planes. They go into a list of their own and
    // are erased in a second call.
    if (copy.manager->GetCopyNumber() != 1) continue;
    if (hooks.partitionBlocks) {
      std::vector<uint32_t> bind;
      std::vector<uint32_t> plain;
      hooks.partitionBlocks(*copy.manager, bind, plain);
      for (uint32_t b : bind) add(bound, b);
      for (uint32_t b : plain) add(single, b);
      // When the hook is set its answer replaces the partition tables' own lists; the two are not
      // merged.
      continue;
    }
    for (int t = 0; t < copy.manager->GetTableCount(); ++t) {
      const auto* p = dynamic_cast<const CPartitionTable*>(copy.manager->GetTableAt(t));
      if (p == nullptr) continue;
      std::vector<int> bind;
      std::vector<int> plain;
      p->GetBindBlocks(bind);
      p->GetSingleBlocks(plain);
      for (int b : bind) add(bound, static_cast<uint32_t>(b));
      for (int b : plain) add(single, static_cast<uint32_t>(b));
    }
  }
  // Block 0 is erased even if no table lies in it, because the word-line fill programs its pages.
  // This also means the single list is never empty, so only the bound list needs an empty check.
  add(single, 0);
  const CPlaneAddressMapper* mapper = m_manager != nullptr ? m_manager->GetBindMapper() : nullptr;
  if (m_entry->EraseBlocks(single.data(), static_cast<int>(single.size()), mapper, 0) != 1) {
    Error(__LINE__, "Erase single block fail");
    return -1;
  }
  if (!bound.empty() && m_entry->EraseBlocks(bound.data(), static_cast<int>(bound.size()), mapper, 0) != 1) {
    Error(__LINE__, "Erase bind block fail");
    return -1;
  }
  return 0;
}

int CDataPackage::DownloadPartition() {
  CTableManager* partitions = PartitionManager();
  CFlash* flash = m_entry->GetFlash();
  CIcControl* control = m_entry->GetIcControl();
  const FlashSetting* fs = Setting();
  if (partitions == nullptr || flash == nullptr || control == nullptr || fs == nullptr) return -1;
  const PackageTableHooks& hooks = GetPackageTableHooks();
  const uint32_t perChip = static_cast<uint32_t>(fs->BankOfChip) * fs->PhysicPageOfBlock * fs->PhysicBlockOfBank;
  // perChip divides every page address below, so bad geometry ends here with -1.
  if (perChip == 0) return -1;
  const auto indexOf = [&](const CTableObject& t) {
    if (hooks.partitionIndex) return hooks.partitionIndex(t);
    const auto* p = dynamic_cast<const CPartitionTable*>(&t);
    return p != nullptr ? p->GetPartitionIndex() : 0;
  };
  const auto pagesOf = [](const CTableObject& t) {
    const auto* p = dynamic_cast<const CPartitionTable*>(&t);
    return p != nullptr ? p->GetPageImageCount() : t.GetPageCount();
  };
  // The page images of a partition table, by index.
  const auto imageOf = [](const CTableObject& t, int j, std::vector<uint8_t>& out) -> bool {
    // A partition table hands out its images as copies, while other table classes lend a pointer.
    // Both end up in the caller's vector, so the loops below need not care which class they have.
    if (const auto* p = dynamic_cast<const CPartitionTable*>(&t)) return j < p->GetPageImageCount() && p->GetPageImageCopy(j, out) > 0;
    int length = 0;
    const uint8_t* image = t.GetPageImage(j, &length);
    if (image == nullptr) return false;
    out.assign(image, image + length);
    return true;
  };
  const auto programPage = [&](uint32_t a) {
    // The address is first reduced to the page within its chip, and the conversion works on that.
    // The chip number is sent separately as the address divided by perChip.
    const int converted = flash->OrderPage2ProgramPage(a % perChip, false);
    return converted >= 0 ? static_cast<uint32_t>(converted) : a % perChip;
  };
  for (int t = 0; t < partitions->GetTableCount(); ++t) {
    const CTableObject& table = *partitions->GetTableAt(t);
    const int index = indexOf(table);
    // The controller's RAM holds the parameters of one partition at a time, so they are replaced
    // before the pages of each table are sent.
    if (DownloadPartitionParam(index, 1) != 1) {
      Error(__LINE__, "DownloadPartitionParam fail");
      return -1;
    }
    for (int j = 0; j < pagesOf(table); ++j) {
      const uint32_t a = static_cast<uint32_t>(table.GetPageAddress(j));
      std::vector<uint8_t> image;
      // A page without an image is skipped here and again in the verify loop, so it is neither
      // written nor compared.
      if (!imageOf(table, j, image)) continue;
      const int length = static_cast<int>(image.size());
      for (int pass = 0; pass < ((fs->NandEnableInfo & kDoubleProgram) != 0 ? 2 : 1); ++pass) {
        // Each pass sends a fresh copy, so the image stays untouched whatever the command does
        // with its buffer.
        std::vector<uint8_t> copy(image);
        if (control->SendCmdA4(programPage(a), static_cast<uint8_t>(index), static_cast<uint8_t>(a / perChip),
                               copy.data(), length) != 1) {
          Error(__LINE__, "SendCmdA4 fail");
          return -1;
        }
      }
    }
  }
  // Verification is a second walk over the tables, after the pages of all partitions are
  // programmed. The parameters have to be loaded again because RAM still holds those of the last
  // partition.
  for (int t = 0; t < partitions->GetTableCount(); ++t) {
    const CTableObject& table = *partitions->GetTableAt(t);
    const int index = indexOf(table);
    if (DownloadPartitionParam(index, 0) != 1) {
      Error(__LINE__, "DownloadPartitionParam fail");
      return -1;
    }
    for (int j = 0; j < pagesOf(table); ++j) {
      const uint32_t a = static_cast<uint32_t>(table.GetPageAddress(j));
      std::vector<uint8_t> expected;
      if (!imageOf(table, j, expected)) continue;
      const uint8_t* image = expected.data();
      const int length = static_cast<int>(expected.size());
      std::vector<uint8_t> read(static_cast<size_t>(length), 0);
      if (control->SendCmdA3(programPage(a), static_cast<uint8_t>(index), static_cast<uint8_t>(a / perChip),
                             read.data(), length) != 1) {
        Error(__LINE__, "SendCmdA3 fail");
        return -1;
      }
      if (std::memcmp(read.data(), image, static_cast<size_t>(length)) == 0) continue;
      // The first mismatch marks its block for DropFailedBlocks and ends the step with 0, leaving
      // later pages unread.
      AddFailedBlock(a / fs->PhysicPageOfBlock);
      Error(__LINE__, "Partition verify data fail");
      LogMp("Veify Table Partition at page 0x%x R fail", a);
      if (CVariant::This().WritesDebugDumps()) {
        const std::string folder = station::DebugPortFolder(m_entry->GetPortIndex());
        WriteBinaryFile(image, length, folder + "PartitionTable_Write.txt");
        WriteBinaryFile(read.data(), length, folder + "PartitionTable_Read.txt");
      }
      return 0;
    }
  }
  return 1;
}

int CDataPackage::DownloadPartitionParam(int index, int withRetry) {
  const CTableManager* main = MainManager();
  CConfigTable* config = m_entry->GetConfigTable();
  if (main == nullptr || config == nullptr || m_manager == nullptr) return 0;
  const CSysBadColumnTable* columns = main->GetBadColumnTable();
  std::vector<uint8_t> column;
  if (columns == nullptr || columns->GetColumnTable(index, column) < 0 ||
      m_entry->DownloadBufferToRam(0, static_cast<uint16_t>(m_entry->GetReservedRamAddress()), column.data(),
                                   static_cast<int>(column.size()), 0) != 1)
    return 0;
  std::vector<uint8_t> record;
  const int used = config->GetRecord(record);
  // Entries of 256 bytes start at byte 640 of the record, so partition 2 begins at 1152. The size
  // check below must pass before anything is sent from that offset.
  const size_t entryAt = 640 + 256 * static_cast<size_t>(index);
  if (used <= 0 || record.size() < entryAt + CConfigTable::kEntryBytes) return 0;
  // The record is turned into the controller's byte order in this local vector, after the size
  // check and before the first piece of it is downloaded.
  CConfigTable::SwapRecord(record.data(), static_cast<int>(record.size()));
  if (m_entry->DownloadBufferToRam(0, kDiskEntryRam, record.data() + entryAt, CConfigTable::kEntryBytes, 0) != 1) return 0;
  if (m_entry->DownloadBufferToRam(1, kNandFlagRam, record.data() + 20, 2, 0) != 1) return 0;
  // Besides the full entry, two bytes at its offset 48 go to space 1, as do the two at record
  // offset 20 above. These come from the swapped record too.
  if (m_entry->DownloadBufferToRam(1, kDiskFlagRam, record.data() + entryAt + 48, 2, 0) != 1) return 0;
  const auto* seeds = dynamic_cast<const CRandSeedTable*>(main->GetTable(RANDSEED_TABLE));
  if (seeds == nullptr) return 0;
  std::vector<uint8_t> seedBytes;
  seeds->GetSeeds(seedBytes, true);
  if (m_entry->DownloadBufferToRam(0, seeds->GetSeedSpace(), seedBytes.data(), static_cast<int>(seedBytes.size()), 0) != 1)
    return 0;
  CCollset* c = m_manager->GetCollset(index);
  const uint8_t* aMask = c != nullptr ? c->GetAPageMask() : nullptr;
  // A partition index without a collset, or a collset without an A page mask, makes the whole
  // download fail with 0.
  if (aMask == nullptr ||
      m_entry->DownloadBufferToRam(0, kAPageMaskRam, aMask, static_cast<int>(c->PageMask().size()), 0) != 1)
    return 0;
  // DownloadPartition asks for the read retry data only in its write loop; the verify loop passes
  // 0 and leaves that part out.
  if (withRetry == 0) return 1;
  return m_entry->DownloadReadRetry(3, RetryKindOf(index, false), 0) == 1 ? 1 : 0;
}

int CDataPackage::DownloadAddrInfo() {
  CConfigTable* config = m_entry->GetConfigTable();
  const uint16_t seed = config != nullptr ? config->GetSeedAddress() : 0;
  // Both addresses are sent high byte first: 0x1234 goes out as 0x12, 0x34. Without a
  // configuration table the seed address is sent as 0.
  const uint8_t seedBytes[2] = {static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
  if (m_entry->DownloadBufferToRam(0, kSeedAddressRam, seedBytes, 2, 0) != 1) {
    Error(__LINE__, "Download randomizer seed addr fail");
    return 0;
  }
  const uint16_t column = static_cast<uint16_t>(m_entry->GetReservedRamAddress());
  const uint8_t columnBytes[2] = {static_cast<uint8_t>(column >> 8), static_cast<uint8_t>(column)};
  if (m_entry->DownloadBufferToRam(0, kColumnAddressRam, columnBytes, 2, 0) != 1) {
    Error(__LINE__, "Download badcolumn addr fail");
    return 0;
  }
  return 1;
}

int CDataPackage::DownloadDiskInfo(int lun, int disk, int clearProtection, int withRefresh) {
  const CTableManager* main = MainManager();
  const auto* usb = main != nullptr ? dynamic_cast<const CUsbInfoTable*>(main->GetTable(USBINFO_TABLE)) : nullptr;
  CIcControl* control = m_entry->GetIcControl();
  // lun and disk index fixed four-entry tables inside the block, so values outside 0 to 3 are
  // refused before the block is touched.
  if (usb == nullptr || control == nullptr || lun < 0 || lun > 3 || disk < 0 || disk > 3) {
    Error(__LINE__, "Download Disk info fail");
    return 0;
  }
  uint8_t block[CUsbInfoTable::kDiskBlockBytes];
  usb->GetDiskBlock(block);
  // The edits are made in a stack copy and go to controller RAM only. The table image and the
  // flash keep the original mapping and protection.
  block[44 + lun] = static_cast<uint8_t>(disk);
  if (clearProtection != 0) {
    block[40 + disk] = 0;
    // Clears the disk's write bit and read bit together: for disk 1 the mask is 0x22, so 0xFF
    // becomes 0xDD.
    block[48] = static_cast<uint8_t>(block[48] & ~((1u << disk) | (1u << (disk + 4))));
  }
  CUsbInfoTable::SwapDiskBlock(block);
  if (m_entry->DownloadBufferToRam(0, kDiskInfoRam, block, 51, 0) != 1) {
    Error(__LINE__, "Download Disk info fail");
    return 0;
  }
  // Without a refresh the drive is left in the no-media state and the caller has to end it. A
  // SetNoMedia failure gives -1 here and below, while other failures give 0.
  if (withRefresh == 0) return m_entry->SetNoMedia(1, -1) == 1 ? 1 : -1;
  CDevice* device = m_entry->GetDevice();
  const auto cycle = [&]() -> int {
    uint8_t reply[64] = {};
    if (control->SendCmdA9(0, reply, sizeof reply) != 1) {
      Error(__LINE__, "Send A9 command fail");
      return 0;
    }
    control->Refresh(m_entry->GetDriver());
    // Two 00 commands follow the refresh, each with a one-second wait after it, so a cycle takes
    // at least two seconds when a device is present.
    for (int i = 0; i < 2; ++i) {
      if (control->SendCmd00() != 1) {
        Error(__LINE__, "Send 00 command fail");
        return 0;
      }
      if (device != nullptr) device->GetSleeper().SleepMs(1000);
    }
    return 1;
  };
  // The order is no media, a full cycle, media back, and another full cycle. Each state is set
  // before its cycle, so the refresh runs once with the medium gone and once with it back.
  if (m_entry->SetNoMedia(1, -1) != 1) return -1;
  if (cycle() != 1) return 0;
  if (m_entry->SetNoMedia(0, -1) != 1) return -1;
  if (cycle() != 1) return 0;
  return 1;
}

uint32_t CDataPackage::GetUsbInfo(int index) const {
  const CTableManager* main = MainManager();
  const auto* usb = main != nullptr ? dynamic_cast<const CUsbInfoTable*>(main->GetTable(USBINFO_TABLE)) : nullptr;
  // Returns 0 when there is no main copy or it has no USB information table, so callers cannot
  // tell that case from a disk entry of zero sectors.
  return usb != nullptr ? usb->GetDiskEntry(index) : 0;
}
