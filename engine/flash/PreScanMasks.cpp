// The pre-scan's page and sector masks of ordinary flash: the stored
// page-mask settings (and the fast analysis' mask) are tried plane by plane
// with the mask analyser, the largest capacity wins; then the sector masks
// are fitted to the bad columns. The slow search runs when nothing was found.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/MaskAnalyzer.h"
#include "engine/flash/PreScan.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/TextHelpers.h"
#include "flow/FlowControl.h"

namespace {

// Chooses a page mask, a sector mask and a retry flag for each plane, and one read mode for all of
// them. DetectMask does the choosing and needs the analyser made by the bad-column step; with
// automatic retry it runs twice, first to collect error counts for FindBestReadRetry, then to pick
// the masks. Rows of the mask tables belong to planes by index, and a plane that ends with an
// empty mask is dropped from m_planeBitmap. If no plane or no sector is left, default masks take
// over. SlowDetectPageMask brings in page masks from another search and leaves the sector masks
// alone.
constexpr uint32_t kExtFixedMasks = 0x00000020;
constexpr uint32_t kExtAMode = 0x00080000;
constexpr uint16_t kNandEnableRetry = 0x0010;
constexpr int kMaskSettings = 64;

bool Bit(const uint8_t* bitmap, int i) { return ((bitmap[i / 8] >> (i % 8)) & 1) != 0; }
void ClearBit(uint8_t* bitmap, int i) { bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] & ~(1u << (i % 8))); }

}  // namespace

// ---- helpers shared with the word-line step

int CPreScan::MaskBin(uint32_t capacity) const {
  const FlashSetting* fs = Setting();
  const UserSetting* us = User();
  // Counts that can be 0 in a flash file: no figure, no bin.
  if (fs == nullptr || us == nullptr || fs->PlaneOfBank == 0 || us->ScanBlockCount <= 0)
    return FindBinOfCapacity(0, us, nullptr, 0);
  // In 64 bits: blocks of a plane times a capacity passes 2^32 on large flash.
  const uint64_t q = static_cast<uint64_t>(fs->ValidBlockOfBank / fs->PlaneOfBank) * capacity /
                     static_cast<uint64_t>(us->ScanBlockCount);
  // With 2048 valid blocks in 2 planes, 4 sample blocks and a capacity of 1000000, q is 1024 *
  // 1000000 / 4 = 256000000 and the bin is looked up for 125000. A result beyond 32 bits is
  // capped, not wrapped.
  return FindBinOfCapacity(static_cast<uint32_t>(std::min<uint64_t>(q / 2048, UINT32_MAX)), us, nullptr, 0);
}

// A 1 KiB frame covers two sectors, so a sector counts only with its partner: with 4 sectors, mask
// 0x07 becomes 0x03. A last sector without a partner is cleared as well.
void CPreScan::KeepSectorPairs(uint8_t* sectorMask) const {
  const int sectors = Setting()->SectorOfPage;
  for (int s = 0; s < sectors; s += 2) {
    if (s + 1 < sectors && Bit(sectorMask, s) && Bit(sectorMask, s + 1)) continue;
    ClearBit(sectorMask, s);
    if (s + 1 < sectors) ClearBit(sectorMask, s + 1);
  }
}

// Result 0 of UpdateBadColumn means the columns fit the mask. Otherwise the mask is cut once, in
// the caller's own row, and laid out a second time.
void CPreScan::FitSectorMask(CBadColumnAnalyzer* analyzer, int p, uint8_t* sectorMask) {
  if (analyzer == nullptr) return;
  analyzer->ApplySectorMask(p, sectorMask);
  if (analyzer->UpdateBadColumn(p, GetPlaneEccBytes(p, 0), false) == 0) return;
  // No layout fits: give up the highest sector (the pair with 1 KiB frames)
  // and lay out again.
  const int high = FindBitValue(sectorMask, m_sectorMaskBytes, 1, 0);
  if (high < 0) return;
  ClearBit(sectorMask, high);
  // With sector 15 the highest, read mode 1 loses 15 alone, while the modes above it lose 14 and
  // 15.
  if (m_readMode > 1 && high >= 1) ClearBit(sectorMask, high - 1);
  analyzer->ApplySectorMask(p, sectorMask);
  analyzer->UpdateBadColumn(p, GetPlaneEccBytes(p, 0), false);
}

void CPreScan::LogPlaneMask(const char* format, int p, const uint8_t* mask, int bytes) {
  LogMp(m_pEntry, 0, format, p, FormatHexBytes(mask, bytes, "").c_str(), CountBits(mask, bytes, 1));
}

int CPreScan::LogPlaneResult(int p) {
  uint8_t* pageRow = m_pageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
  uint8_t* sectorRow = m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
  uint8_t* recycleRow = m_recyclePageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
  LogPlaneMask("Plane%d PageMask: %s(%d)", p, pageRow, m_pageMaskBytes);
  const int sectors = CountBits(sectorRow, m_sectorMaskBytes, 1);
  // A plane without pages or without sectors cannot be used. Its recycle row, bitmap bit and
  // analyser columns go together, so the tables agree that it is out. The recycle mask is logged
  // after this and shows the cleared row.
  if (CountBits(pageRow, m_pageMaskBytes, 1) == 0 || sectors == 0) {
    std::memset(recycleRow, 0, m_pageMaskBytes);
    ClearBit(m_planeBitmap.data(), p);
    m_pAnalyzer->ClearPlane(p);
  }
  LogPlaneMask("Plane%d RecyPageMask: %s(%d)", p, recycleRow, m_pageMaskBytes);
  LogPlaneMask("Plane%d SectorMask: %s(%d)", p, sectorRow, m_sectorMaskBytes);
  return sectors;
}

void CPreScan::FinishReadMode() {
  const UserSetting* us = User();
  // Mode 3 needs all of these conditions. m_readMode and the analyser change together, and
  // DetectMultiPlane later reads mode 3 in frame mode 2.
  if (m_pAnalyzer && IsBadColumnSetContiguous(m_pAnalyzer->GetPlaneLists()) &&
      (m_pAnalyzer->GetAllowedModes() & 0x2) != 0 && us != nullptr && us->SpecSectorMode == 0) {
    m_readMode = 3;
    m_pAnalyzer->SetSectorMode(3);
  }
  LogMp(m_pEntry, 1, "Secotr Mode: %02x", m_readMode);
  LogMp(m_pEntry, 1, "Good Blocks: %s(%d)", IntVectorToText(m_goodBlocks, 32, "%04x ").c_str(),
        static_cast<int>(m_goodBlocks.size()));
}

void CPreScan::TakePlaneErrorData(CMaskAnalyzer& analyzer, int p, int index) {
  const UserSetting* us = User();
  const CFlash* f = Flash();
  if (us == nullptr || f == nullptr || p < 0 || p >= m_planes) return;
  const int mode = analyzer.GetSectorMode();
  const uint8_t* errors = analyzer.GetErrorBuffer(index, mode);
  std::vector<uint8_t> data;
  if (errors != nullptr) {
    // One byte per frame: in mode 2 a frame spans two sectors, which halves the count. 4096
    // sectors per block and 4 sample blocks give 16384 bytes in mode 1 and 8192 in mode 2.
    const size_t bytes =
        static_cast<size_t>(mode == 2 ? f->m_sectorsPerBlock / 2 : f->m_sectorsPerBlock) * std::max(0, us->ScanBlockCount);
    data.assign(errors, errors + bytes);
  }
  // The copy outlasts the analyser's next run. With no buffer an empty entry is stored, and
  // FindBestReadRetry skips that plane.
  m_planeErrorData[static_cast<size_t>(p)] = std::move(data);
}

// ---- DetectMask

int CPreScan::DetectMask(int retryDone) {
  FlashSetting* fs = m_pEntry->GetFlashSetting();
  CFlash* f = Flash();
  const UserSetting* us = User();
  if (fs == nullptr || f == nullptr || us == nullptr || !m_pAnalyzer) return -1;
  const int retryBit = (fs->NandEnableInfo & kNandEnableRetry) != 0 ? 1 : 0;
  const int n = us->ScanBlockCount;
  std::vector<uint8_t> candidate(static_cast<size_t>(m_pageMaskBytes), 0);

  // On this way out no block is read: every plane gets setting 0, and all sample blocks count as
  // good.
  if ((fs->ExtFlag & kExtFixedMasks) != 0) {
    if (!f->LoadPageMaskSetting(0, candidate.data(), nullptr)) return -1;
    m_planeRetry.assign(static_cast<size_t>(m_planes), retryBit);
    for (int p = 0; p < m_planes; ++p) {
      std::memcpy(m_pageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes, candidate.data(), m_pageMaskBytes);
      std::memset(m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes, 0, m_sectorMaskBytes);
      std::memcpy(m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes, candidate.data(),
                  std::min(m_sectorMaskBytes, m_pageMaskBytes));
    }
    m_recyclePageMasks = m_pageMasks;
    m_bestCount = 0x10000;
    m_goodBlocks = m_sampleBlocks;
    return 0;
  }

  // A plane that is skipped or finds no mask must keep zero rows, since LogPlaneResult recognises
  // it by them.
  std::fill(m_pageMasks.begin(), m_pageMasks.end(), 0);
  std::fill(m_sectorMasks.begin(), m_sectorMasks.end(), 0);
  CMaskAnalyzer analyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  analyzer.SetAnalyzers(m_pAnalyzer.get(), m_pSlcAnalyzer.get());
  int candidates = kMaskSettings;
  CFlowControl* flow = m_pEntry->GetFlowControl();
  std::vector<uint8_t> flowPages(m_pageMasks.size(), 0), flowSectors(m_sectorMasks.size(), 0);
  const bool hasFlowPages =
      flow != nullptr && flow->GetPageMask(flowPages.data(), fs->PhysicPageOfBlock, flowPages.size()) > 0;
  const bool hasFlowSectors =
      flow != nullptr && flow->GetSectorMask(flowSectors.data(), fs->SectorOfPage, flowSectors.size()) > 0;
  // Run again after each ResetWithBlocks, so that the flow file's masks also bind the analyser on
  // the new blocks.
  auto fixMasks = [&] {
    if (hasFlowPages) analyzer.SetFixedPageMask(flowPages.data());
    if (hasFlowSectors) analyzer.SetFixedSectorMask(flowSectors.data());
  };
  fixMasks();
  // With the page mask given there is nothing to choose between, so only index 0 is tried.
  if (hasFlowPages) candidates = 1;
  m_recyclePageMasks.assign(m_pageMasks.size(), 0);
  CProgressReporter* progress = m_pEntry->GetProgress();
  if (progress != nullptr) progress->SetTotal(m_planes * 3);
  m_planeErrorData.assign(static_cast<size_t>(m_planes), {});
  m_goodBlocks.clear();
  m_planeRetry.clear();
  const bool autoRetry = fs->AutoRetry != 0 && f->IsScanRetry();
  // True only in the first pass, which keeps the error counts of index 0 and chooses no masks.
  const bool collecting = autoRetry && retryDone == 0;
  const bool aMode = (fs->ExtFlag & kExtAMode) != 0;
  std::vector<uint32_t> planeCapacity(static_cast<size_t>(m_planes), 0);
  std::vector<int> planeMode(static_cast<size_t>(m_planes), 0);
  // 256 valid pages at 90 percent give 230, rounded down; fewer good pages with index 0 make that
  // mask provisional.
  const int fullPages = fs->ValidPageOfBlock * fs->FullPagePercent / 100;
  bool resampled = false;

  for (int j = 0; j < m_planes; ++j) {
    // Added before a disabled plane is skipped, so that entry j belongs to plane j.
    m_planeRetry.push_back(retryBit);
    m_bestCount = 0;
    int bestBin = 255;
    std::vector<int> planeGood;
    if (!Bit(m_planeBitmap.data(), j)) continue;
    uint8_t* pageRow = m_pageMasks.data() + static_cast<size_t>(j) * m_pageMaskBytes;
    uint8_t* sectorRow = m_sectorMasks.data() + static_cast<size_t>(j) * m_sectorMaskBytes;
    uint8_t* recycleRow = m_recyclePageMasks.data() + static_cast<size_t>(j) * m_pageMaskBytes;
    int missing = 0;
    for (int k = 0; k < candidates; ++k) {
      if (resampled) {
        // Plane j took new samples; the analyzer reads every plane's own again.
        analyzer.ResetWithBlocks(m_sampleBlocks);
        fixMasks();
        resampled = false;
      }
      if (progress != nullptr) progress->ReportStep(3 * j + k);
      bool special = false;
      if (!f->LoadPageMaskSetting(k, candidate.data(), &special)) {
        // After the stored settings the fast analysis' mask is the last candidate.
        const uint8_t* fast =
            m_fastPageMasks.empty() ? nullptr : m_fastPageMasks.data() + static_cast<size_t>(j) * m_pageMaskBytes;
        // The fast mask takes the place of the first index that does not load. The next miss ends
        // the loop, as does a missing or empty fast mask.
        if (missing++ > 0 || fast == nullptr || CountBits(fast, m_pageMaskBytes, 1) == 0) break;
        std::memcpy(candidate.data(), fast, m_pageMaskBytes);
      } else if (!special) {
        continue;
      }
      const int t = analyzer.GetCapacityBin(candidate.data(), 1);
      // A mask whose promised bin cannot beat the best one is not tried on the flash at all. Index
      // 1 may also tie: with bestBin 3, a promise of 3 is tried for index 1 and skipped for index
      // 2.
      if (k == 1 ? t > bestBin : t >= bestBin) continue;
      const int altRead = aMode && k == 1 ? 1 : 0;
      const int modes = m_pAnalyzer->GetAllowedModes();
      if (analyzer.DetectPlane(j, candidate.data(), modes, k == 0 ? 1 : 0, altRead) < 0) return -1;
      if (collecting && k == 0) {
        TakePlaneErrorData(analyzer, j, 0);  // a single-plane run keeps one buffer
        break;
      }
      uint32_t cap = static_cast<uint32_t>(analyzer.GetBestCapacity());
      const int u = MaskBin(cap);
      int bin = u;
      std::vector<int> good;
      // t is the bin promised and u the one reached, so t < u is a loss, and fewer than n good
      // blocks lays it on the samples.
      if (k == 0 && t < u && analyzer.GetGoodBlocks(good) < n) {
        // The blocks did worse than the mask promised: try other samples.
        std::vector<int> fresh;
        if (SelectSampleBlocks(fresh, us->StartBlockAddr + 2 * fs->PlaneOfBank, n) == 0) {
          analyzer.ResetWithBlocks(fresh);
          fixMasks();
          if (analyzer.DetectPlane(j, candidate.data(), modes, 1, altRead) < 0) return -1;
          const uint32_t freshCap = static_cast<uint32_t>(analyzer.GetBestCapacity());
          const int v = MaskBin(freshCap);
          if (v >= u) {
            // The new samples gave no better bin. The analyser now holds their result, so the old
            // blocks are run again before its masks are copied out below.
            analyzer.ResetWithBlocks(m_sampleBlocks);
            fixMasks();
            if (analyzer.DetectPlane(j, candidate.data(), modes, 1, altRead) < 0) return -1;
            bin = MaskBin(static_cast<uint32_t>(analyzer.GetBestCapacity()));
          } else {
            cap = freshCap;
            bin = v;
            resampled = true;
            // The table is laid out plane by plane, and only plane j's part changes: with n = 4,
            // plane 2 owns entries 8 to 11.
            for (int i = 0; i < n; ++i)
              m_sampleBlocks[static_cast<size_t>(j * n + i)] = fresh[static_cast<size_t>(j * n + i)];
          }
        }
      }
      // On equal capacity index 1 replaces the earlier mask; the other indices must be strictly
      // larger.
      const bool better = k == 1 ? cap >= m_bestCount : cap > m_bestCount;
      if (!better) continue;
      std::memcpy(pageRow, analyzer.GetPageMask(j), m_pageMaskBytes);
      std::memcpy(sectorRow, analyzer.GetSectorMask(j), m_sectorMaskBytes);
      // PreTickBadPage picks the recycle mask: 1 takes the tick mask, or the found page mask if
      // there is none; 0 takes the candidate as loaded; other values take the found mask. With
      // flow pages the whole table is replaced after the loop.
      if (!hasFlowPages) {
        const uint8_t* tick = analyzer.GetTickMask(j);
        const uint8_t* recycle = fs->PreTickBadPage == 1 ? (tick != nullptr ? tick : pageRow)
                                 : fs->PreTickBadPage == 0 ? candidate.data()
                                                           : pageRow;
        std::memcpy(recycleRow, recycle, m_pageMaskBytes);
      }
      const int mode = analyzer.GetSectorMode();
      if (mode == 2) KeepSectorPairs(sectorRow);
      planeGood.clear();
      analyzer.GetGoodBlocks(planeGood);
      m_bestCount = cap;
      bestBin = bin;
      planeMode[static_cast<size_t>(j)] = mode;
      if (k == 0) {
        if (CountBits(pageRow, m_pageMaskBytes, 1) < fullPages) {
          // Too few good pages: kept only until any later candidate.
          m_bestCount = 0;
          bestBin = 255;
        }
      } else {
        // The retry flag holds only for a mask won by index 0; a later winner clears it.
        m_planeRetry[static_cast<size_t>(j)] = 0;
      }
      // A provisional mask is entered with capacity 0, so it cannot set the read mode for all
      // planes.
      planeCapacity[static_cast<size_t>(j)] = m_bestCount;
    }
    if (!collecting) m_goodBlocks.insert(m_goodBlocks.end(), planeGood.begin(), planeGood.end());
  }

  if (collecting) {
    // FindBestReadRetry reads the error data just gathered, which the second pass empties, so it
    // must run between the two. The call with 1 cannot collect again, so the recursion is one
    // deep.
    FindBestReadRetry();
    return DetectMask(1);
  }
  if (hasFlowPages) m_recyclePageMasks = flowPages;

  // All planes share the mode of the one with the largest capacity, the lowest index on a tie. If
  // every capacity is 0, the read mode stays as it was.
  int best = -1;
  for (int p = 0; p < m_planes; ++p)
    if (best < 0 || planeCapacity[static_cast<size_t>(p)] > planeCapacity[static_cast<size_t>(best)]) best = p;
  m_bestCount = best >= 0 ? planeCapacity[static_cast<size_t>(best)] : 0;
  if (m_bestCount > 0) {
    m_readMode = planeMode[static_cast<size_t>(best)];
    if (m_pAnalyzer->GetSectorMode() != m_readMode) m_pAnalyzer->SetSectorMode(m_readMode);
  }

  LogMp(m_pEntry, 1, "PreScan Result:");
  for (int p = 0; p < m_planes; ++p) {
    const int sectors = LogPlaneResult(p);
    uint8_t* sectorRow = m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
    if (sectors > 0 && sectors < fs->SectorOfPage) FitSectorMask(m_pAnalyzer.get(), p, sectorRow);
    LogMp(m_pEntry, 0, "Plane%d SpareSize is %d", p, GetPlaneEccBytes(p, 0));
  }
  FinishReadMode();

  bool fallback = false;
  bool anyPlane = false;
  for (int p = 0; p < m_planes; ++p) anyPlane = anyPlane || Bit(m_planeBitmap.data(), p);
  if (!anyPlane) {
    LogMp(m_pEntry, 1, "No plane left: the default masks are used");
    // Every plane is switched on again, with setting 1 as its page mask or, if that does not load,
    // all valid pages the row can hold.
    std::fill(m_planeBitmap.begin(), m_planeBitmap.end(), 0);
    FillBitmap(m_planeBitmap.data(), m_planes);
    std::vector<uint8_t> slcMasks;
    const bool haveSetting = LoadSettingToAllPlanes(1, slcMasks, nullptr);
    for (int p = 0; p < m_planes; ++p) {
      uint8_t* pageRow = m_pageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
      if (haveSetting) {
        std::memcpy(pageRow, slcMasks.data(), m_pageMaskBytes);
      } else {
        std::memset(pageRow, 0, m_pageMaskBytes);
        FillBitmap(pageRow, std::min<int>(fs->ValidPageOfBlock, m_pageMaskBytes * 8));
      }
    }
    fs->ScanRetry = 0;
    // DetectMultiPlane compares m_pageMasks instead when this table is empty.
    m_recyclePageMasks.clear();
    m_goodBlocks.clear();
    m_planeRetry.assign(static_cast<size_t>(m_planes), 0);
    fallback = true;
  }
  bool anySector = false;
  for (int p = 0; p < m_planes; ++p)
    anySector = anySector || CountBits(GetSectorMask(p), m_sectorMaskBytes, 1) > 0;
  // Reached with planes left too, if none of them has a sector; then the page masks stay and only
  // the sector masks are filled.
  if (fallback || !anySector) {
    for (int p = 0; p < m_planes; ++p) {
      uint8_t* sectorRow = m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
      std::memset(sectorRow, 0, m_sectorMaskBytes);
      FillBitmap(sectorRow, std::min<int>(fs->SectorOfPage, m_sectorMaskBytes * 8));
    }
    m_planeRetry.assign(static_cast<size_t>(m_planes), 0);
    fallback = true;
  }
  if (fallback) m_pAnalyzer->LoadFlowColumns();
  return 0;
}

int CPreScan::SlowDetectPageMask() {
  const FlashSetting* fs = Setting();
  if (fs == nullptr) return -1;
  UseFlowResult(1);
  CMaskAnalyzer analyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  analyzer.SetAnalyzers(m_pAnalyzer.get(), m_pSlcAnalyzer.get());
  std::vector<uint8_t> out(m_pageMasks.size(), 0);
  if (analyzer.RunSlow(m_readMode == 1 ? 1 : 2, out.data(), fs->PhysicPageOfBlock / 64, nullptr) < 0) return -1;
  LogMp(m_pEntry, 1, "SlowDetect PageMask:");
  uint32_t total = 0;
  m_planeRetry.assign(static_cast<size_t>(m_planes), 0);
  for (int p = 0; p < m_planes; ++p) {
    const uint8_t* mask = out.data() + static_cast<size_t>(p) * m_pageMaskBytes;
    LogPlaneMask("Plane%d:%s(%d)", p, mask, m_pageMaskBytes);
    const int pages = CountBits(mask, m_pageMaskBytes, 1);
    // Planes with 7 pages or fewer do not count towards the total, but once it is above 0 their
    // rows are taken too: 200 and 5 pages give a total of 200 and both masks.
    if (pages > 7) total += static_cast<uint32_t>(pages);
  }
  if (total > 0) {
    m_bestCount = total;
    m_pageMasks = out;
  }
  // Done also when nothing was found; the earlier page masks then serve both tables.
  m_recyclePageMasks = m_pageMasks;
  return 0;
}
