// The full block scan of a "Stand scan" run: which blocks are scanned, in
// which scan type, with which page mask and ECC thresholds, the SLC scan of
// word-line flash and its judgement, the passes and their merge, the dumps
// and the good-page map afterwards. All device work goes through CScan.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/drive/BlockScans.h"
#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/FileHelpers.h"
#include "engine/variant/Variant.h"
#include "flow/FlowControl.h"
#include "platform/paths/StationPaths.h"

namespace {

// Capacity of the buffer in which a column table is built; the number of bytes sent is the length
// that BuildColumnTable returns.
constexpr int kTableBytes = 0x2F00;
constexpr uint16_t kSlcTableAddress = 0x6200;
constexpr uint32_t kExtAMode = 0x80000;
constexpr uint32_t kExtPrePass = 0x40000;
constexpr uint32_t kExtSlcFirst = 0x20000;
constexpr uint32_t kExtBit4 = 0x4;
constexpr uint16_t kEnableCopyBack = 0x20;
constexpr char kNoGoodSlcBlock[] = "SLC scan result not have good block, flash no capacity";

// Bits count from the lowest bit of each byte: i = 10 tests bit 2 of byte 1. The page and plane
// bitmaps in this code use the same order.
bool TestBit(const uint8_t* bits, int i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; }

// Keeps the worse of two results for each unit: 3 and 12 give 12, and 0xFF, the value of a unit no
// scan reached, wins over everything. The shorter vector sets the range, so a length mismatch
// cannot run past an end.
void MaxMerge(std::vector<uint8_t>& into, const std::vector<uint8_t>& other) {
  for (size_t i = 0; i < std::min(into.size(), other.size()); ++i) into[i] = std::max(into[i], other[i]);
}

// The dumps of the scan buffers (the variant build writes none).
void WriteDump(CEntry& entry, const std::string& path, const std::vector<uint8_t>& data) {
  if (!CVariant::This().WritesDebugDumps()) return;
  station::MakeFolders(station::DebugPortFolder(entry.GetPortIndex()));
  // A dump that cannot be written only lacks its log line; the scan goes on.
  if (WriteFileReplacing(path, data.data(), data.size(), nullptr)) LogMp(&entry, 1, "WriteDataToFile succeed!");
}

// A stored result must be exactly as long as the buffer the later steps read.
int LoadDump(CEntry& entry, const std::string& path, size_t length, std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) return 0;
  if (bytes.size() != length) {
    AddEntryError(&entry, Location(SourceUnit::Entry, "ScanWithMode"), "scan result file %s holds %zu bytes, the flash needs %zu",
                  path.c_str(), bytes.size(), length);
    return -1;
  }
  out = std::move(bytes);
  return 1;
}

// Downloads the firmware bad-column table of normal reads to the reserved
// RAM, and with `slcToo` the one of SLC reads for controllers below type 2
// reading both modes. 0, or -1 when a table cannot be built or sent.
int DownloadColumnTables(CEntry& entry, CScan& scan, bool slcToo) {
  CPreScan* pre = entry.GetPreScan();
  CBadColumnAnalyzer* analyzer = pre->GetBadColumnAnalyzer();
  // Set before the early return, so that without an analyzer the scan's column source is reset to
  // null instead of keeping an earlier one. Having no analyzer counts as success.
  scan.SetBadColumnSource(analyzer != nullptr ? &analyzer->GetPlaneLists() : nullptr);
  if (analyzer == nullptr) return 0;
  std::vector<uint8_t> table(kTableBytes);
  int length = analyzer->BuildColumnTable(table.data(), kTableBytes, 0, nullptr, nullptr, 2, -1);
  if (length <= 0 || entry.DownloadBufferToRam(0, static_cast<uint16_t>(entry.GetReservedRamAddress()), table.data(),
                                               length, 0) != 1) {
    AddEntryError(&entry, Location(SourceUnit::Entry, "ScanWithMode"), "Download bad column table fail");
    return -1;
  }
  // Read mode 3 means that both modes are read. The second table is built with 1 in place of 2 as
  // the sixth argument and goes to its own address, the one also given to the scan.
  if (slcToo && entry.GetIcVersion() < 2 && pre->GetReadMode() == 3) {
    scan.SetBufferAddress(kSlcTableAddress);
    length = analyzer->BuildColumnTable(table.data(), kTableBytes, 0, nullptr, nullptr, 1, -1);
    if (length <= 0 || entry.DownloadBufferToRam(0, kSlcTableAddress, table.data(), length, 0) != 1) {
      AddEntryError(&entry, Location(SourceUnit::Entry, "ScanWithMode"), "Download slc bad column table fail");
      return -1;
    }
  }
  return 0;
}

// The failing blocks of a result half over every valid block of the flash
// (a block the scan never reached reads 0xFF and fails), judged under the
// SLC page mask; returns the good ones.
int CollectGood(CEntry& entry, CScan& scan, const uint8_t* results, int kind, std::vector<int>& bad) {
  CFlash* flash = entry.GetFlash();
  std::vector<int> all;
  for (int b = 0; b < flash->m_totalBlocks; ++b)
    if (flash->IsBlockValid(static_cast<unsigned>(b))) all.push_back(b);
  std::vector<uint8_t> mask(static_cast<size_t>(flash->m_pageMaskBytes), 0);
  // Without a stored SLC mask, pages up to ValidPageOfBlock are marked, capped at what the mask
  // can hold: a 32-byte mask stops at 256 pages even if the flash has 300.
  if (!flash->LoadPageMaskSetting(1, mask.data(), nullptr))
    FillBitmap(mask.data(), std::min<int>(entry.GetFlashSetting()->ValidPageOfBlock, flash->m_pageMaskBytes * 8));
  // Replaces the scan's page mask and block list and does not restore them, so the caller has to
  // set both again before the next run.
  scan.SetPageMask(mask.data());
  // A refused block list returns 0, which the callers treat like a flash with no good SLC block.
  if (scan.SetScanBlocks(all, nullptr, 0, 0) < 0) return 0;
  // A mapper without binding, so that blocks are judged one by one and not as bind groups.
  CPlaneAddressMapper planes(flash, 0, 0, 0);
  return scan.CollectGoodBlocks(results, &planes, kind, bad);
}

// Some plane's page mask lies within none of the stored default masks.
bool HasNonDefaultMask(CEntry& entry) {
  CPreScan* pre = entry.GetPreScan();
  CFlash* flash = entry.GetFlash();
  for (int p = 0; p < flash->m_totalPlanes; ++p) {
    const uint8_t* mask = pre->GetPageMask(p, 0);
    // A plane with no mask or an empty one has no pages to scan and does not count as non-default.
    if (mask == nullptr || CountBits(mask, flash->m_pageMaskBytes, 1) == 0) continue;
    bool within = false;
    // Tries the default masks 1 to CellNum and stops at the first that contains the plane's mask;
    // with CellNum 3 that is at most three tests.
    for (int k = 1; k <= entry.GetFlashSetting()->CellNum && !within; ++k)
      within = entry.IsMaskWithinDefault(mask, k) != 0;
    if (!within) return true;
  }
  return false;
}

// What one bind group scans in a pass.
struct GroupPlan {
  bool skip = true;
  bool partial = false;
  int retry = 0;
  int slc = 0;
  int firstPlane = 0;
  std::vector<uint8_t> mask;
  std::vector<int> blocks;
  std::vector<uint8_t> planeBitmap;  // the group's planes
};

}  // namespace

namespace block_scans {

CPlaneAddressMapper BindMapper(CEntry& entry) {
  CPreScan* pre = entry.GetPreScan();
  if (pre == nullptr) return CPlaneAddressMapper(entry.GetFlash(), 0, 0, 0);
  return CPlaneAddressMapper(entry.GetFlash(), pre->GetMultiPlane(), pre->GetInterLeave(), pre->GetBindChip());
}

// With a bind count of 2, logical blocks 5 and 7 give both members of 5, then both of 7. Members
// without a physical block are dropped, so the result can be shorter than blocks times bind count.
std::vector<int> ExpandBlocks(const CPlaneAddressMapper& mapper, const std::vector<int>& logical) {
  std::vector<int> out;
  const int n = mapper.GetBindCount();
  for (int l : logical)
    for (int j = 0; j < n; ++j) {
      const int b = mapper.ToPhysicalBlock(static_cast<unsigned>(l), j);
      if (b >= 0) out.push_back(b);
    }
  return out;
}

// The pointer refers into the vector, so adding a record to the list may invalidate it.
CopyBackGroup* FindCopyBackGroup(std::vector<CopyBackGroup>& list, int group) {
  for (CopyBackGroup& g : list)
    if (g.groupIndex == group) return &g;
  return nullptr;
}

}  // namespace block_scans

using namespace block_scans;

// Fills m_scanBuffer, and for some flash m_slcScanBuffer, in one of two ways: from stored dumps or
// by scanning. Both ways end in finish(), which builds the good-page map. When the flow turns the
// scan off, the stored good-block information is used instead. Returns 0, or -1 on failure.
int CEntry::ScanWithMode() {
  CFlash* flash = GetFlash();
  FlashSetting* fs = GetFlashSetting();
  CPreScan* pre = GetPreScan();
  const UserSetting* us = GetUserSetting();
  if (flash == nullptr || fs == nullptr || pre == nullptr || us == nullptr) {
    AddEntryError(this, Location(SourceUnit::Entry, "ScanWithMode"), "ScanWithMode without flash model or pre-scan");
    return -1;
  }
  const std::string folder = station::DebugPortFolder(m_portIndex);
  const std::string slcPath = folder + "Slc_ScanBuffer.bin";
  const std::string path = folder + "ScanBuffer.bin";
  CFlowControl* flow = GetFlowControl();
  if (flow != nullptr && flow->IsRunScan() == 0) return GetGoodBlockInfo() == 1 ? 0 : -1;

  const int kind = pre->GetResultKind();
  const int64_t units = flash->GetTotalCount(kind);
  if (units <= 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "ScanWithMode"), "No scan result size for result kind %d", kind);
    return -1;
  }
  // Reading both modes stores two results side by side, so 1000 units need 2000 bytes. CollectGood
  // is later run on each half separately.
  const size_t length = static_cast<size_t>(units) * (pre->GetReadMode() == 3 ? 2 : 1);
  const bool wordLine = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  // The map comes from the SLC buffer when there is one and otherwise from the normal buffer. In
  // both cases it is built before the page marks of either buffer are cleared.
  auto finish = [&]() {
    if (!m_slcScanBuffer.empty()) {
      BuildGoodPageMap(m_slcScanBuffer, kind);
      ClearPageMarks(m_slcScanBuffer, kind);
    } else {
      BuildGoodPageMap(m_scanBuffer, kind);
    }
    ClearPageMarks(m_scanBuffer, kind);
    return 0;
  };

  if (flow != nullptr && flow->IsLoadScanResult() != 0) {
    // A missing SLC dump is tolerated and switches the pre-scan with SetSlcMode(1); one of the
    // wrong length ends the run, because later steps index by the flash's own size.
    if (pre->IsWordLineMode() != 0 || (fs->ExtFlag & kExtSlcFirst) != 0) {
      std::vector<uint8_t> slc;
      const int got = LoadDump(*this, slcPath, length, slc);
      if (got < 0) return -1;
      if (got == 1)
        m_slcScanBuffer = std::move(slc);
      else
        pre->SetSlcMode(1);
    }
    std::vector<uint8_t> normal;
    const int got = LoadDump(*this, path, length, normal);
    // Only the missing file is reported here, since LoadDump has already reported a wrong length.
    // Unlike the SLC dump, the normal one is required.
    if (got == 0) AddEntryError(this, Location(SourceUnit::Entry, "ScanWithMode"), "open scan result file fail");
    if (got != 1) return -1;
    m_scanBuffer = std::move(normal);
    return finish();
  }

  CScan scan(this, 0);
  if (CVariant::This().DumpsScanResults()) scan.SetLogResult(1);
  // Starts at zero so that the first real result always wins the maximum merge; units that no pass
  // reaches become 0xFF through the read buffer of ScanBindGroups.
  std::vector<uint8_t> work(length, 0);
  std::vector<CopyBackGroup> copyBack;
  std::vector<int> excluded;
  int passes = 0;
  if (DownloadColumnTables(*this, scan, true) < 0) return -1;

  // The SLC scan comes first because its outcome steers the normal scan: it supplies the copy-back
  // choices, the blocks to leave out and, if no SLC block is good, the switch made by SetSlcMode.
  if (wordLine && pre->IsSlcFallback() == 0) {
    LogMp(this, 1, "Slc Scan Start!");
    if (ScanBindGroups(scan, work, 1, passes, copyBack, excluded, 0) < 0) return -1;
    ++passes;
    m_slcScanBuffer = std::move(work);
    LogMp(this, 1, "Slc Scan End!");
    WriteDump(*this, slcPath, m_slcScanBuffer);
    // The buffer was moved away above, so it needs its full length and zeros again before the
    // normal scan.
    work.assign(length, 0);

    CPlaneAddressMapper mapper = BindMapper(*this);
    if (mapper.GetBindCount() > 1) {
      if (CollectGood(*this, scan, m_slcScanBuffer.data(), kind, excluded) == 0) {
        LogMp(this, 1, "%s", kNoGoodSlcBlock);
        pre->SetSlcMode(1);
      }
      // The list names single blocks, and leaving out one member would break up its bind group,
      // which SetScanBlocks refuses. With binding, the judgement only decides whether a good SLC
      // block exists at all.
      excluded.clear();
    } else if (pre->GetReadMode() == 3) {
      std::vector<int> listA, listB;
      // Size of one mode's results, and so the start of the second half. The comparison with half
      // the buffer keeps the second judgement from reading past its end.
      const size_t half = static_cast<size_t>(std::max(0, scan.GetResultSize(kind, 1)));
      const int goodB = half > 0 && half <= m_slcScanBuffer.size() / 2
                            ? CollectGood(*this, scan, m_slcScanBuffer.data() + half, kind, listB)
                            : 0;
      const int goodA = CollectGood(*this, scan, m_slcScanBuffer.data(), kind, listA);
      // Bit 0 stands for the first half and bit 1 for the second. With 120 good blocks in the
      // first and none in the second, 3 & ~2 leaves mode 1, and the first half's bad blocks become
      // the excluded ones.
      int modes = 3;
      if (goodB == 0) modes &= ~2;
      if (goodA == 0) modes &= ~1;
      // Neither mode has a good block, which ends the run here; the other two branches go on after
      // SetSlcMode(1).
      if (modes == 0) {
        LogMp(this, 1, "%s", kNoGoodSlcBlock);
        AddEntryError(this, Location(SourceUnit::Entry, "ScanWithMode"), "%s", kNoGoodSlcBlock);
        return -1;
      }
      if (modes != 3) {
        pre->SetReadMode(modes);
        // The read mode has just changed, so the column table is built and sent again before
        // anything scans under the new mode.
        if (DownloadColumnTables(*this, scan, false) < 0) return -1;
      }
      excluded = modes == 1 ? listA : listB;
    } else {
      if (CollectGood(*this, scan, m_slcScanBuffer.data(), kind, excluded) == 0) {
        LogMp(this, 1, "%s", kNoGoodSlcBlock);
        pre->SetSlcMode(1);
      }
    }
    // Asked again because the judgement above may have called SetSlcMode. In the fallback the SLC
    // judgement no longer decides which blocks are scanned.
    if (pre->IsSlcFallback() != 0) excluded.clear();
  }
  // Swapping with an empty vector also frees the memory, which clear() would keep. The empty
  // buffer makes finish() build the map from the normal result.
  if (wordLine && pre->IsSlcFallback() != 0) std::vector<uint8_t>().swap(m_slcScanBuffer);

  LogMp(this, 1, "ScanWithMode normal mode");
  if (DownloadColumnTables(*this, scan, true) < 0) return -1;

  // Both runs start from the same pass number, so they report the same progress range. Their
  // results are merged by maximum: a unit that reads 2 in one run and 9 in the other counts as 9.
  if (wordLine && pre->IsSlcFallback() != 0 && us->SlcInvScan != 0) {
    // The SLC pages read twice, the second time with the inverted pattern.
    int counter = passes;
    if (ScanBindGroups(scan, work, 1, counter, copyBack, excluded, 0xFFFF) < 0) return -1;
    LogMp(this, 1, "Slc Scan End!");
    std::vector<uint8_t> second(length, 0);
    counter = passes;
    if (ScanBindGroups(scan, second, 1, counter, copyBack, excluded, 0) < 0) return -1;
    ++passes;
    MaxMerge(work, second);
  } else {
    // The additional SLC scan is only made when some plane's mask fits none of the defaults. It
    // does not advance the pass number, so the scan after it covers the same progress range.
    if ((fs->ExtFlag & kExtSlcFirst) != 0 && HasNonDefaultMask(*this)) {
      int counter = passes;
      if (ScanBindGroups(scan, work, 1, counter, copyBack, excluded, 0) < 0) return -1;
      m_slcScanBuffer = std::move(work);
      WriteDump(*this, slcPath, m_slcScanBuffer);
      work.assign(length, 0);
    }
    // The fallback state is passed as the SLC argument: in the fallback this main scan itself runs
    // as SLC, otherwise as a normal scan.
    if (ScanBindGroups(scan, work, pre->IsSlcFallback(), passes, copyBack, excluded, 0) < 0) return -1;
    ++passes;
  }
  m_scanBuffer = std::move(work);
  // Dumped before finish() clears the page marks, so a later run that loads the file can go
  // through finish() in the same way.
  WriteDump(*this, path, m_scanBuffer);
  scan.SetLogResult(0);
  return finish();
}

// Runs one pass over the flash: first the write scans of each bind group, then the read scans,
// with the worse of both left in result. A group is planned anew in each half because planning
// also sets the scan's page mask and ECC. Returns -1 as soon as one scan fails.
int CEntry::ScanBindGroups(CScan& scan, std::vector<uint8_t>& result, int slc, int& passCounter,
                           std::vector<CopyBackGroup>& copyBack, std::vector<int>& excluded, uint16_t extra) {
  CFlash* flash = GetFlash();
  FlashSetting* fs = GetFlashSetting();
  CPreScan* pre = GetPreScan();
  const UserSetting* us = GetUserSetting();
  if (flash == nullptr || fs == nullptr || pre == nullptr || us == nullptr) return -1;
  scan.SetExtraParam(extra);
  const uint8_t* planeBitmap = pre->GetPlaneBitmap();
  CPlaneAddressMapper mapper = BindMapper(*this);
  // At least 1, since it divides the plane count: 16 planes bound by 4 give 4 groups.
  const int bind = std::max<int>(1, mapper.GetBindCount());
  const int groups = flash->m_totalPlanes / bind;
  const int kind = pre->GetResultKind();
  const unsigned length = static_cast<unsigned>(result.size());
  const bool wordLine = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  const bool fallback = pre->IsSlcFallback() != 0;
  // True only for the SLC scan of word-line flash outside the fallback; an SLC run in the fallback
  // uses the pre-scan's own masks like a normal scan.
  const bool slcProper = slc != 0 && wordLine && !fallback;  // the SLC scan of word-line flash
  const bool aMode = (fs->ExtFlag & kExtAMode) != 0;
  const int bit4 = (fs->ExtFlag & kExtBit4) != 0 ? 1 : 0;
  const bool copyBackAllowed = (fs->NandEnableInfo & kEnableCopyBack) != 0 && pre->IsWordLineMode() != 0;

  int parts = 2 * groups;
  // Word-line flash gets two passes, SLC and normal. The pass number is tested too, so that a
  // fallback decided during the first pass does not change the scale for the second.
  if (wordLine && (!fallback || passCounter > 0)) parts *= 2;
  const float step = parts > 0 ? 80.0f / static_cast<float>(parts) : 0.0f;
  const int base = passCounter * groups * 2;
  CProgressReporter* progress = GetProgress();
  // Maps the steps onto 15 to 95 percent. With 4 groups and two passes there are 16 parts of 5
  // percent; the second pass starts at step 8, so its first write scan covers 55 to 60.
  auto setRange = [&](int at) {
    if (progress != nullptr)
      progress->SetRange(static_cast<int>(static_cast<float>(at) * step + 15),
                         static_cast<int>(static_cast<float>(at + 1) * step + 15));
  };

  // Flow-listed scan blocks index the result buffers: refuse any outside the flash.
  std::vector<uint32_t> flowBlocks;
  if (CFlowControl* flow = GetFlowControl()) {
    // The first call only asks for the number of blocks. The list is then cut to what the second
    // call delivered, and a negative answer leaves it empty.
    const int count = flow->GetScanBlocks(nullptr, 0);
    if (count > 0) {
      flowBlocks.assign(static_cast<size_t>(count), 0);
      flowBlocks.resize(static_cast<size_t>(std::max(0, flow->GetScanBlocks(flowBlocks.data(), flowBlocks.size()))));
      for (uint32_t b : flowBlocks)
        if (b >= static_cast<uint32_t>(flash->m_totalBlocks)) {
          AddEntryError(this, Location(SourceUnit::Entry, "ScanBindGroups"), "Flow scan block %u lies outside the flash (%d blocks)", b,
                        flash->m_totalBlocks);
          return -1;
        }
    }
  }

  // Works out what a group scans, and sets the scan's page mask and ECC as a side effect. It must
  // therefore run directly before the group's own scan and not for several groups in advance.
  auto plan = [&](int g) {
    GroupPlan gp;
    std::vector<int> planes;
    mapper.GetPhysicalPlanes(g, planes);
    if (planes.empty()) return gp;
    gp.firstPlane = planes.front();
    gp.planeBitmap.assign(static_cast<size_t>(flash->m_planeMaskBytes), 0);
    bool incomplete = false;
    for (int p : planes) {
      if (p < 0 || p >= flash->m_totalPlanes) return gp;
      gp.planeBitmap[static_cast<size_t>(p / 8)] |= static_cast<uint8_t>(1u << (p % 8));
      if (!TestBit(planeBitmap, p)) incomplete = true;
    }
    gp.retry = flash->IsScanRetry() && !slcProper ? 1 : 0;
    if (incomplete) {
      // A group with planes missing from the bitmap is left out of normal scans. The SLC scan
      // still takes it, with retry on if the flash supports it, but it gets no copy-back record.
      if (!slcProper) return gp;
      gp.retry = flash->IsScanRetry() ? 1 : 0;
      gp.partial = true;
    }
    gp.slc = slc;
    gp.mask.assign(static_cast<size_t>(flash->m_pageMaskBytes), 0);
    if (slcProper) {
      flash->LoadPageMaskSetting(1, gp.mask.data(), nullptr);
    } else {
      const uint8_t* own = pre->GetPageMask(gp.firstPlane, 0);
      if (own != nullptr) std::memcpy(gp.mask.data(), own, gp.mask.size());
      // In this mode a group whose mask lies within default mask 1 is scanned as SLC even in a
      // normal pass, which also keeps it out of the copy-back path.
      if (aMode && IsMaskWithinDefault(gp.mask.data(), 1) != 0) gp.slc = 1;
    }
    const uint8_t* sectors = pre->GetSectorMask(gp.firstPlane);
    // Without a page or a sector to read, the group stays skipped.
    if (CountBits(gp.mask.data(), static_cast<int>(gp.mask.size()), 1) == 0 || sectors == nullptr ||
        CountBits(sectors, flash->m_sectorMaskBytes, 1) == 0)
      return gp;
    const int normalEcc = pre->GetPlaneEccBytes(gp.firstPlane, 0);
    const int slcEcc = pre->GetPlaneEccBytes(gp.firstPlane, 1);
    // A mode read alone gets its ECC value and the other one 0. In mode 1 the plane's value at
    // index 0 goes into the second slot; reading both modes uses the values at index 0 and 1.
    switch (pre->GetReadMode()) {
      case 1: scan.SetPageMaskAndEcc(gp.mask.data(), 0, normalEcc); break;
      case 2: scan.SetPageMaskAndEcc(gp.mask.data(), normalEcc, 0); break;
      default: scan.SetPageMaskAndEcc(gp.mask.data(), normalEcc, slcEcc); break;
    }
    // With a chip shift the group takes all its blocks, and neither the flow's list nor the chip
    // address mask narrows them.
    if (mapper.GetChipShift() > 0) {
      mapper.GetPhysicalBlocks(gp.blocks, g, 0);
    } else if (!flowBlocks.empty()) {
      // A flow-listed block is taken only by the group that owns its plane, so each group scans
      // just its share of the list.
      for (uint32_t b : flowBlocks)
        if (std::find(planes.begin(), planes.end(), mapper.GetPlaneIndex(static_cast<int>(b))) != planes.end())
          gp.blocks.push_back(static_cast<int>(b));
    } else {
      // Planes per chip, used to find the first plane's chip: with 2 planes and 2 banks, plane 9
      // lies on chip 9 / 4 = 2. The lower bound of 1 prevents a division by zero.
      const int perChip = std::max(1, fs->PlaneOfBank * fs->BankOfChip);
      mapper.GetPhysicalBlocks(gp.blocks, g, pre->GetChipAddrMask(gp.firstPlane / perChip));
    }
    if (!excluded.empty())
      gp.blocks.erase(std::remove_if(gp.blocks.begin(), gp.blocks.end(),
                                     [&](int b) {
                                       return std::find(excluded.begin(), excluded.end(), b) != excluded.end();
                                     }),
                      gp.blocks.end());
    gp.skip = gp.blocks.empty();
    return gp;
  };
  auto setBlocks = [&](GroupPlan& gp) {
    if (scan.SetScanBlocks(gp.blocks, &mapper, us->RandBlockScan, 0) >= 0) return 0;
    AddEntryError(this, Location(SourceUnit::Entry, "ScanBindGroups"), "The blocks of group %d do not form whole bind groups",
                  gp.firstPlane);
    return -1;
  };

  // Write pass.
  std::vector<uint8_t> prePass;
  if ((fs->ExtFlag & kExtPrePass) != 0) prePass.assign(result.size(), 0xFF);
  for (int g = 0; g < groups; ++g) {
    GroupPlan gp = plan(g);
    if (gp.skip) continue;
    setRange(base + g);
    const int planeRetry = pre->GetPlaneRetry(gp.firstPlane);
    // A normal scan with copy-back also has to handle the group's copy-back blocks, so it is
    // handed over whole. This write call also trims the record to the blocks needed, which the
    // read pass then relies on.
    if (copyBackAllowed && gp.slc == 0) {
      LogMp(this, 1, "CopyBackMode Write start");
      if (WriteCopyBackBlocks(scan, g, result, gp.mask.data(), gp.blocks, copyBack, 1) < 0) return -1;
      continue;
    }
    if (setBlocks(gp) < 0) return -1;
    if (!prePass.empty()) {
      scan.SetExtraParam(0xFFFF);
      scan.SetScanFlag(11, 0, 0, gp.slc, 0, 0, 0);
      if (scan.Run(prePass.data(), length, kind, 1) < 0) return -1;
    }
    // The first argument is the scan type: the write pass uses 0 or 1, the read pass 2. Word-line
    // flash chooses by SLC or normal; other flash mainly by IngoreImmReadData, where 0 selects
    // type 1.
    if (wordLine) {
      if (gp.slc != 0)
        scan.SetScanFlag(1, gp.retry, planeRetry, gp.slc, 0, 1, bit4);
      else
        scan.SetScanFlag(0, gp.retry, planeRetry, 0, 0, 1, 0);
    } else if ((fs->ExtFlag & kExtSlcFirst) != 0) {
      if (gp.slc != 0)
        scan.SetScanFlag(1, gp.retry, 0, aMode ? 1 : 0, 0, 0, bit4);
      else if (IsMaskWithinDefault(gp.mask.data(), 1) != 0 || fs->IngoreImmReadData == 0)
        scan.SetScanFlag(1, gp.retry, planeRetry, 0, 0, 0, bit4);
      else
        scan.SetScanFlag(0, gp.retry, planeRetry, 0, 0, 1, bit4);
    } else if (fs->IngoreImmReadData == 0) {
      scan.SetScanFlag(1, gp.retry, planeRetry, gp.slc, 0, 0, bit4);
    } else {
      scan.SetScanFlag(0, gp.retry, planeRetry, gp.slc, 0, 1, bit4);
    }
    if (scan.Run(result.data(), length, kind, 1) < 0) return -1;
  }
  if (!prePass.empty()) MaxMerge(result, prePass);

  // Read pass.
  std::vector<uint8_t> readBuffer(result.size(), 0xFF);
  // Reading starts only after the write loop has gone through all groups.
  for (int g = 0; g < groups; ++g) {
    GroupPlan gp = plan(g);
    if (gp.skip) continue;
    setRange(base + groups + g);
    const int planeRetry = pre->GetPlaneRetry(gp.firstPlane);
    if (copyBackAllowed && gp.slc == 0) {
      if (WriteCopyBackBlocks(scan, g, readBuffer, gp.mask.data(), gp.blocks, copyBack, 0) < 0) return -1;
      continue;
    }
    if (setBlocks(gp) < 0) return -1;
    if ((fs->ExtFlag & kExtSlcFirst) != 0 && gp.slc != 0)
      scan.SetScanFlag(2, gp.retry, 0, aMode ? 1 : 0, 0, 1, 0);
    else
      scan.SetScanFlag(2, gp.retry, planeRetry, gp.slc, 0, 1, 0);
    if (scan.Run(readBuffer.data(), length, kind, 1) < 0) return -1;
    LogMp(this, 1, "Scan Read Complete, start find copyback block");
    // Copy-back blocks are chosen only from a complete group's SLC read, and not in a run with the
    // 0xFFFF parameter.
    if (gp.slc != 0 && extra == 0 && copyBackAllowed && !gp.partial &&
        MakeCopyBackGroup(*this, scan, g, gp.planeBitmap, gp.slc, readBuffer, copyBack) < 0)
      return -1;
  }

  if (slc != 0 && extra == 0 && copyBackAllowed) {
    // An empty list also counts as not usable. One group with blocks and a page mask is enough to
    // keep copy-back; without any, the pre-scan is switched by SetSlcMode(1).
    const bool usable = std::any_of(copyBack.begin(), copyBack.end(), [](const CopyBackGroup& c) {
      return !c.blocks.empty() && !c.pageBuffer.empty();
    });
    if (!usable) {
      LogMp(this, 1, "All Group SLC is bad, open real slc scan, slc ecc open!");
      pre->SetSlcMode(1);
    }
  }
  LogMp(this, 1, "copy scan data and will exit scanwidthmode");
  // A unit that wrote with 2 and read with 7 becomes 7; one that was not read becomes 0xFF.
  MaxMerge(result, readBuffer);
  return 0;
}
