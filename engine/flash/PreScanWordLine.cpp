// The pre-scan's masks of word-line flash: the mask analyser runs over every
// plane at once with setting 0 (all multi-bit pages) and setting 1 (the SLC
// pages). The multi-bit result stays when enough pages are good and its
// capacity bin is not worse; beside it an SLC result is always kept, which
// SetSlcMode makes current.
#include <algorithm>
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
#include "flow/FlowControl.h"

namespace {

constexpr uint16_t kNandEnableRetry = 0x0010;
constexpr int kMaskSettings = 64;

// Bit i sits in byte i / 8, lowest bit first, so plane 10 is bit 2 of byte 1.
bool Bit(const uint8_t* bitmap, int i) { return ((bitmap[i / 8] >> (i % 8)) & 1) != 0; }
void ClearBit(uint8_t* bitmap, int i) { bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] & ~(1u << (i % 8))); }

}  // namespace

// Sets the first two sectors of one plane's mask, or only the first when the last read mode was 1
// and the flash has a frame count for that mode. The count is capped by the sectors of a page and
// by the bits in the mask, so a page of one sector gets one bit.
void CPreScan::DefaultSlcSectorMask(uint8_t* mask, int lastMode) const {
  std::memset(mask, 0, m_sectorMaskBytes);
  const CFlash* f = Flash();
  const int sectors = lastMode == 1 && f != nullptr && f->GetFrameCount(1) != 0 ? 1 : 2;
  FillBitmap(mask, std::min({sectors, static_cast<int>(Setting()->SectorOfPage), m_sectorMaskBytes * 8}));
}

// Fills the page, sector and recycle masks of all planes from the analyser's runs, then logs them,
// fits them and replaces empty results by SLC defaults. retryDone is 0 on the first pass and 1
// when the function calls itself after a better read retry was found. Returns -1 when the
// settings, flash or normal analyser are missing or a main analyser run fails, and 0 otherwise,
// even if only defaults are left.
int CPreScan::DetectMaskWordLine(int retryDone) {
  FlashSetting* fs = m_pEntry->GetFlashSetting();
  CFlash* f = Flash();
  const UserSetting* us = User();
  if (fs == nullptr || f == nullptr || us == nullptr || !m_pAnalyzer) return -1;
  std::fill(m_pageMasks.begin(), m_pageMasks.end(), 0);
  std::fill(m_sectorMasks.begin(), m_sectorMasks.end(), 0);
  // The count starts at 0 because setting 0 must beat it strictly, and because a 0 still there at
  // setting 1 is the sign that the multi-bit run gave nothing.
  m_bestCount = 0;
  CMaskAnalyzer analyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  analyzer.SetAnalyzers(m_pAnalyzer.get(), m_pSlcAnalyzer.get());
  CFlowControl* flow = m_pEntry->GetFlowControl();
  std::vector<uint8_t> flowPages(m_pageMasks.size(), 0), flowSectors(m_sectorMasks.size(), 0);
  const bool hasFlowPages =
      flow != nullptr && flow->GetPageMask(flowPages.data(), fs->PhysicPageOfBlock, flowPages.size()) > 0;
  const bool hasFlowSectors =
      flow != nullptr && flow->GetSectorMask(flowSectors.data(), fs->SectorOfPage, flowSectors.size()) > 0;
  if (hasFlowPages) analyzer.SetFixedPageMask(flowPages.data());
  if (hasFlowSectors) analyzer.SetFixedSectorMask(flowSectors.data());
  // A page mask given by the flow replaces the search, so only setting 0 is run. The SLC branch
  // for setting 1 is then not reached, and any SLC tables needed come from the fallbacks at the
  // end.
  const int candidates = hasFlowPages ? 1 : kMaskSettings;
  m_recyclePageMasks.assign(m_pageMasks.size(), 0);
  m_planeRetry.assign(static_cast<size_t>(m_planes), (fs->NandEnableInfo & kNandEnableRetry) != 0 ? 1 : 0);
  CProgressReporter* progress = m_pEntry->GetProgress();
  if (progress != nullptr) progress->SetTotal(candidates);
  const bool autoRetry = fs->AutoRetry != 0 && f->IsScanRetry();
  // Whole-number percentage, rounded down: 256 valid pages at 90 percent ask for 230 good pages.
  const int fullPages = fs->ValidPageOfBlock * fs->FullPagePercent / 100;
  const int modes = m_pAnalyzer->GetAllowedModes();
  int lastMode = 0;
  std::vector<uint8_t> mask(static_cast<size_t>(m_pageMaskBytes), 0);
  const size_t pageTable = m_pageMasks.size(), sectorTable = m_sectorMasks.size();

  for (int j = 0; j < candidates; ++j) {
    if (progress != nullptr) progress->ReportStep(j);
    bool special = false;
    // The first setting that does not load ends the search, while one that loads without the
    // special mark is only skipped.
    if (!f->LoadPageMaskSetting(j, mask.data(), &special)) break;
    if (!special) continue;
    const int slc = j == 1 ? 1 : 0;
    // SLC is forced only when setting 0 left no capacity. Otherwise it has to win the bin
    // comparison below.
    const int force = slc != 0 && m_bestCount == 0 ? 1 : 0;
    if (analyzer.RunWordLine(mask.data(), modes, slc, force) < 0) return -1;
    uint32_t cap = static_cast<uint32_t>(analyzer.GetBestCapacity());
    bool better = false;
    if (j == 0) {
      // On the first pass the error data of each plane is collected for FindBestReadRetry. When
      // that returns 0, the whole detection starts again and its result is returned. The second
      // pass has retryDone 1 and skips this block, so the recursion is one level deep.
      if (autoRetry && retryDone == 0) {
        m_planeErrorData.assign(static_cast<size_t>(m_planes), {});
        for (int p = 0; p < m_planes; ++p) TakePlaneErrorData(analyzer, p, p);
        LogMp(m_pEntry, 1, "i == %d, CheckBestReadRetry ? %s", j, "True");
        if (FindBestReadRetry() == 0) return DetectMaskWordLine(1);
      }
      // One plane with enough good pages is sufficient. If there is none, the capacity is set to
      // 0, which cannot beat the initial count of 0. The multi-bit result is then not taken and
      // setting 1 runs forced.
      bool enough = false;
      for (int p = 0; p < m_planes && !enough; ++p)
        enough = CountBits(analyzer.GetPageMask(p), m_pageMaskBytes, 1) >= fullPages;
      if (!enough) {
        LogMp(m_pEntry, 1, "All Plane's good page is low than setting, use slc mode.");
        cap = 0;
      }
      better = cap > m_bestCount;
    } else if (j == 1) {
      // Sectors good in both the multi-bit result and this SLC run, plane by plane.
      std::vector<uint8_t> common(sectorTable, 0);
      for (int p = 0; p < m_planes; ++p) {
        const uint8_t* s = analyzer.GetSectorMask(p);
        for (int i = 0; i < m_sectorMaskBytes; ++i) {
          const size_t at = static_cast<size_t>(p) * m_sectorMaskBytes + i;
          common[at] = static_cast<uint8_t>(m_sectorMasks[at] & s[i]);
        }
      }
      if (force != 0) {
        better = true;
      } else {
        // Both capacities are scaled from the sample blocks to all valid blocks, in 64 bits
        // because the products can pass 32. The multi-bit one is also reduced to the common
        // sectors. A count of 1000 from 20 samples on 2000 valid blocks gives 100000; with 48 of
        // 64 sectors in common this becomes 100000 / 64 = 1562, times 48 = 74976, and 36 after the
        // division by 2048.
        const uint64_t v = static_cast<uint64_t>(std::max(0, f->GetValidBlockCount()));
        const uint64_t samples = m_sampleBlocks.size();
        const uint64_t bitsAll = static_cast<uint64_t>(CountBits(m_sectorMasks.data(), static_cast<int>(sectorTable), 1));
        const uint64_t bitsCommon = static_cast<uint64_t>(CountBits(common.data(), static_cast<int>(sectorTable), 1));
        // No samples or no sector left: nothing to scale, the figure is 0.
        uint64_t capN = samples != 0 ? static_cast<uint64_t>(m_bestCount) * v / samples : 0;
        capN = bitsAll != 0 ? capN / bitsAll * bitsCommon : 0;
        const uint64_t capS = samples != 0 ? static_cast<uint64_t>(cap) * v / samples : 0;
        const int binN = FindBinOfCapacity(static_cast<uint32_t>(capN / 2048), us, nullptr, 0);
        const int binS = FindBinOfCapacity(static_cast<uint32_t>(capS / 2048), us, nullptr, 0);
        // SLC wins a tie: the multi-bit result stays only when its bin number is strictly lower.
        better = binN >= binS;
        // The multi-bit result keeps only the sectors that are good in SLC
        // too; an SLC run that found nothing says nothing about them.
        if (!better && cap != 0) m_sectorMasks = common;
      }
    }
    if (better) {
      for (int p = 0; p < m_planes; ++p) {
        std::memcpy(m_pageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes, analyzer.GetPageMask(p),
                    m_pageMaskBytes);
        std::memcpy(m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes, analyzer.GetSectorMask(p),
                    m_sectorMaskBytes);
        // The recycle mask follows PreTickBadPage: 1 takes the tick mask, or the good pages if
        // there is no tick mask, 0 takes the setting's own mask, and other values take the good
        // pages. With a flow page mask the rows stay zero here and are filled after the loop.
        uint8_t* recycle = m_recyclePageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
        if (!hasFlowPages) {
          const uint8_t* tick = analyzer.GetTickMask(p);
          const uint8_t* from = fs->PreTickBadPage == 1 ? (tick != nullptr ? tick : analyzer.GetPageMask(p))
                                : fs->PreTickBadPage == 0 ? mask.data()
                                                          : analyzer.GetPageMask(p);
          std::memcpy(recycle, from, m_pageMaskBytes);
        }
      }
      // In mode 2 the sector rows pass through KeepSectorPairs at once, so the comparison at
      // setting 1 already works on the paired masks.
      lastMode = analyzer.GetSectorMode();
      if (lastMode == 2)
        for (int p = 0; p < m_planes; ++p) KeepSectorPairs(m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes);
      m_goodBlocks.clear();
      analyzer.GetGoodBlocks(m_goodBlocks);
      m_bestCount = cap;
      m_slcMode = slc;
    }
    // This runs the analyser again, so the winner's masks, blocks and mode have to be copied out
    // above first. A failure here does not end the detection, unlike the first run. It only leaves
    // the SLC tables as they were.
    if (slc != 0 && analyzer.RunWordLine(mask.data(), modes, 1, 1) == 0) {
      // The SLC result kept beside whatever won.
      m_slcPageMasks.assign(pageTable, 0);
      m_slcSectorMasks.assign(sectorTable, 0);
      // Without capacity the sector rows stay zero, and each empty row gets the default below. The
      // page rows take the setting's mask and not the analyser's good pages.
      if (analyzer.GetBestCapacity() != 0)
        for (int p = 0; p < m_planes; ++p)
          std::memcpy(m_slcSectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes, analyzer.GetSectorMask(p),
                      m_sectorMaskBytes);
      for (int p = 0; p < m_planes; ++p) {
        std::memcpy(m_slcPageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes, mask.data(), m_pageMaskBytes);
        uint8_t* sectors = m_slcSectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
        if (CountBits(sectors, m_sectorMaskBytes, 1) == 0) DefaultSlcSectorMask(sectors, lastMode);
      }
    }
  }

  if (hasFlowPages) m_recyclePageMasks = flowPages;
  // A mode of 0 means that no run was taken, and the earlier read mode stays. Otherwise the normal
  // analyser is brought to the same mode, because the sector fitting below works through it.
  if (lastMode > 0) {
    m_readMode = lastMode;
    if (m_pAnalyzer->GetSectorMode() != m_readMode) m_pAnalyzer->SetSectorMode(m_readMode);
  }

  LogMp(m_pEntry, 1, "PreScan Result:");
  const bool haveSlc = !m_slcPageMasks.empty() && !m_slcSectorMasks.empty();
  if (haveSlc) {
    // All planes start as usable for SLC, and the loop takes out those without SLC pages or
    // sectors. The SLC analyser drops the same planes, which keeps it in step with the bitmap.
    m_slcPlaneBitmap.assign(static_cast<size_t>(m_planeMaskBytes), 0);
    FillBitmap(m_slcPlaneBitmap.data(), m_planes);
  }
  for (int p = 0; p < m_planes; ++p) {
    const int sectors = LogPlaneResult(p);
    uint8_t* sectorRow = m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
    if (haveSlc) {
      const uint8_t* slcPages = m_slcPageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
      const uint8_t* slcSectors = m_slcSectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
      LogPlaneMask("Plane%d Slc PageMask: %s(%d)", p, slcPages, m_pageMaskBytes);
      LogPlaneMask("Plane%d Slc SectorMask: %s(%d)", p, slcSectors, m_sectorMaskBytes);
      if (CountBits(slcPages, m_pageMaskBytes, 1) == 0 || CountBits(slcSectors, m_sectorMaskBytes, 1) == 0) {
        ClearBit(m_slcPlaneBitmap.data(), p);
        if (m_pSlcAnalyzer) m_pSlcAnalyzer->ClearPlane(p);
      }
    }
    // Only a plane with some but not all of its sectors is fitted. Empty and full rows stay as
    // they are.
    if (sectors > 0 && sectors < fs->SectorOfPage) FitSectorMask(m_pAnalyzer.get(), p, sectorRow);
  }
  FinishReadMode();

  // Fallbacks: an empty result becomes a default SLC result. Without SLC
  // tables (setting 1 missing, or its run failed) they are made from
  // setting 1 only when the SLC result must be taken.
  bool anyNormal = false, anySlcPlane = false, anySlcSector = false;
  for (int p = 0; p < m_planes; ++p) {
    anyNormal = anyNormal || CountBits(GetSectorMask(p), m_sectorMaskBytes, 1) > 0;
    if (haveSlc) {
      anySlcPlane = anySlcPlane || Bit(m_slcPlaneBitmap.data(), p);
      anySlcSector = anySlcSector || CountBits(GetSlcSectorMask(p), m_sectorMaskBytes, 1) > 0;
    }
  }
  // Gives every plane the same SLC pages, those of setting 1, or the first valid pages of the
  // block if it does not load, limited to the bits of the mask. All planes are marked usable
  // again.
  auto defaultSlcTables = [&] {
    m_slcPlaneBitmap.assign(static_cast<size_t>(m_planeMaskBytes), 0);
    FillBitmap(m_slcPlaneBitmap.data(), m_planes);
    m_slcPageMasks.assign(pageTable, 0);
    m_slcSectorMasks.assign(sectorTable, 0);
    std::vector<uint8_t> setting1(static_cast<size_t>(m_pageMaskBytes), 0);
    if (!f->LoadPageMaskSetting(1, setting1.data(), nullptr))
      FillBitmap(setting1.data(), std::min<int>(fs->ValidPageOfBlock, m_pageMaskBytes * 8));
    for (int p = 0; p < m_planes; ++p) {
      std::memcpy(m_slcPageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes, setting1.data(), m_pageMaskBytes);
      DefaultSlcSectorMask(m_slcSectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes, lastMode);
    }
  };
  // SLC tables exist but no plane has both pages and sectors, so the defaults replace them and SLC
  // mode is taken.
  if (haveSlc && !anySlcPlane) {
    defaultSlcTables();
    m_slcMode = 1;
  }
  // No plane has a sector left in the normal masks, so SLC must be used. Tables that were measured
  // are kept, and defaults are made only where there were none. The read retry of each plane is
  // switched off with it.
  if (!anyNormal) {
    if (!haveSlc) defaultSlcTables();
    m_planeRetry.assign(static_cast<size_t>(m_planes), 0);
    m_slcMode = 1;
  }
  if (haveSlc && anySlcPlane && !anySlcSector) {
    for (int p = 0; p < m_planes; ++p)
      DefaultSlcSectorMask(m_slcSectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes, lastMode);
    m_planeRetry.assign(static_cast<size_t>(m_planes), 0);
  }
  // This comes last because it makes the SLC tables current, and the fallbacks above may still
  // have replaced them.
  if (m_slcMode == 1) SetSlcMode(1);
  return 0;
}
