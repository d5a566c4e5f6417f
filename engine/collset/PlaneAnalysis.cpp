// The per-plane analyses: page mask, good blocks and error byte of every
// block of a plane from a scan buffer of one error byte per page (or word line).
#include <algorithm>
#include <numeric>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/BlockPagePlanner.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"
#include "platform/paths/StationPaths.h"

namespace {

// An empty result, given when the entry has no MP log, tells the caller to open no planner log.
// Otherwise the folder is made first, so that the returned path can be opened.
std::string PlannerLog(CEntry* entry, const char* format, int a, int b) {
  if (entry->GetMpLog() == nullptr) return {};
  char name[96];
  std::snprintf(name, sizeof name, format, a, b);
  const std::string folder = station::DebugPortFolder(entry->GetPortIndex());
  station::MakeFolders(folder);
  return folder + name;
}

}  // namespace

// Thins the mask in place and returns its page count. A mask that IsMaskWithinDefault accepts for
// an index from 1 to CellNum stays as it is. The thinned copy replaces the mask only when at least
// half the pages survive (m0 / 2, rounded down); otherwise the mask and its count m0 are kept.
int CCollsetManager::PairPageRule(uint8_t* mask) const {
  const FlashSetting* fs = Setting();
  const int bytes = PageBytes();
  const int m0 = CountBits(mask, bytes, 1);
  for (int index = 1; index <= fs->CellNum; ++index)
    if (m_pEntry->IsMaskWithinDefault(mask, index) != 0) return m0;
  std::vector<uint8_t> copy(mask, mask + bytes);
  for (int j = 0; j < fs->ValidPageOfBlock && j < 503; ++j) {
    if (TestBit(mask, j) || j == 2 || j == 3) continue;
    // The two tests together hold for j % 4 of 0, 1 and 2: a missing page 8 removes page 14 and a
    // missing 6 removes 12, but a missing 7 removes nothing. Bits are read from mask and cleared
    // in copy, so one removal does not set off another.
    if ((j / 2) % 2 == 0 || ((j - 1) / 2) % 2 == 0) {
      if (j + 6 < bytes * 8) ClearBit(copy.data(), j + 6);
    }
  }
  const int kept = CountBits(copy.data(), bytes, 1);
  if (kept >= m0 / 2) {
    std::copy(copy.begin(), copy.end(), mask);
    return kept;
  }
  return m0;
}

// Gives each analysed plane one page mask shared by its good blocks: the planner picks pages and
// blocks together, and a block outside its choice becomes kBlockTooManyErrors. Blocks of skipped
// planes keep kBlockNotScanned. The scan must hold pageCount entries a block, or PhysicPageOfBlock
// when pageCount is 0.
uint64_t CCollsetManager::ConvertPage2Block_Buff(const uint8_t* scan, uint8_t* blockBytes, uint8_t* pageMasks, int slc,
                                                 std::vector<int>& planeCapacities, int pageCount) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  std::fill(blockBytes, blockBytes + Blocks(), kBlockNotScanned);
  std::fill(pageMasks, pageMasks + static_cast<size_t>(planes) * pBytes, 0);
  planeCapacities.assign(static_cast<size_t>(planes), 0);
  const int h = pageCount > 0 ? pageCount : fs->PhysicPageOfBlock;
  // A word-line buffer holds its n entries a block, block after block.
  const int rowStride = h;
  int minPages = 8;
  if (slc == 0 && IsWordLineFlash()) minPages = fs->FullPagePercent * (pageCount > 0 ? h : fs->ValidPageOfBlock) / 100;
  const bool searching = !m_bestEcc.empty() || !m_bestSlcEcc.empty();
  uint64_t total = 0;
  for (int w = 0; w < planes; ++w) {
    const int limit = GetErrorLimit(w, slc != 0 && IsWordLineFlash() ? 1 : 0, IsSlcFallback() ? 1 : 0);
    LogMp(m_pEntry, 0, "Plane %d ecc = %d", w, limit);
    if (!IsPlaneAnalysed(w)) continue;
    std::vector<int> blocks;
    m_plain->GetPhysicalBlocks(blocks, w, 0);
    if (blocks.empty() || h <= 0) continue;
    const size_t g = blocks.size();
    // The matrix has one row per block of this plane, so bit r of the planner's block result
    // stands for blocks[r], not for physical block r.
    std::vector<uint8_t> matrix(g * static_cast<size_t>(h), kBlockNotScanned);
    for (size_t r = 0; r < g; ++r)
      std::copy_n(scan + static_cast<size_t>(blocks[r]) * rowStride, h, matrix.begin() + static_cast<long>(r * h));
    CBlockPagePlanner planner(static_cast<unsigned>(g), static_cast<unsigned>(h), 1, matrix.data(), limit, minPages, 0);
    const std::string log = PlannerLog(m_pEntry, "analyzer_m%d_plane%d.txt", slc, w);
    if (!log.empty()) planner.OpenLog(log);
    if (fs->PageBlockTickPercent != 0) {
      // Without a pageCount the percentage is scaled by physical over valid pages: 50 percent with
      // 256 physical and 128 valid pages gives 1.0.
      float weight = pageCount > 0 ? fs->PageBlockTickPercent / 100.0f
                                   : fs->PageBlockTickPercent *
                                         (static_cast<float>(fs->PhysicPageOfBlock) / fs->ValidPageOfBlock) / 100.0f;
      if (slc != 0) weight = -weight;
      planner.SetWeight(weight);
    }
    uint8_t* mask = pageMasks + static_cast<size_t>(w) * pBytes;
    std::vector<uint8_t> chosen((g + 7) / 8, 0);
    int pages = 0;
    std::vector<uint8_t> plannerPages((static_cast<size_t>(h) + 7) / 8, 0);
    if (planner.Plan(1, 1000) > 0) {
      planner.GetResult(plannerPages.data(), chosen.data(), nullptr);
      std::copy_n(plannerPages.begin(), std::min<size_t>(plannerPages.size(), static_cast<size_t>(pBytes)), mask);
      pages = CountBits(mask, pBytes, 1);
    }
    const int setting = w < static_cast<int>(m_planeSettings.size()) ? m_planeSettings[static_cast<size_t>(w)] : -1;
    // A stored setting can only take pages away from the planner's mask. Without one, and with a
    // best-ECC list filled, a plane short of FullPagePercent is given up: at 90 percent of 256
    // positions, 230 pages fail and 231 pass. Zero pages then mark every block of the plane bad
    // below.
    if (setting > 0) {
      std::vector<uint8_t> stored(static_cast<size_t>(pBytes), 0);
      flash->LoadPageMaskSetting(setting, stored.data(), nullptr);
      for (int k = 0; k < pBytes; ++k) mask[k] &= stored[static_cast<size_t>(k)];
      pages = CountBits(mask, pBytes, 1);
    } else if (slc == 0 && searching) {
      const int positions = pageCount > 0 ? flash->GetPageMapSize() : fs->ValidPageOfBlock;
      if (pages * 100 < fs->FullPagePercent * positions) {
        pages = 0;
        std::fill(mask, mask + pBytes, 0);
      }
    }
    if (fs->CellNum == 2 && (fs->ExtFlag & 0x800) != 0) pages = PairPageRule(mask);
    const int good = pages > 0 ? CountBits(chosen.data(), static_cast<int>(chosen.size()), 1) : 0;
    const uint8_t* sectorMask = pre->GetSectorMask(w);
    const int sectors = sectorMask != nullptr ? CountBits(sectorMask, sBytes, 1) : 0;
    const uint64_t cap = static_cast<uint64_t>(good) * sectors * pages;
    total += cap;
    // Only the plane's own figure is scaled here; total gathers unscaled values and is scaled once
    // after the loop, so the two can differ by rounding. With 384 valid pages and a pageCount of
    // 128 the capacity triples.
    planeCapacities[static_cast<size_t>(w)] =
        static_cast<int>(pageCount > 0 ? cap * fs->ValidPageOfBlock / static_cast<uint64_t>(pageCount) : cap);
    for (size_t r = 0; r < g; ++r) {
      const int b = blocks[r];
      // The error byte covers only the pages in mask, which must still use the scan buffer's
      // numbering. That is why this loop comes before GetNormalPageMask.
      if (pages > 0 && TestBit(chosen.data(), static_cast<int>(r))) {
        blockBytes[b] = CScan::GetMaxBlockError(scan + static_cast<size_t>(b) * rowStride, 0, mask, h, nullptr, 1);
      } else {
        blockBytes[b] = kBlockTooManyErrors;
      }
    }
    if (pageCount > 0) flash->GetNormalPageMask(mask, pageCount);
  }
  if (pageCount > 0) total = static_cast<uint64_t>(static_cast<long double>(total) * fs->ValidPageOfBlock / pageCount);
  std::fill(m_blockInfoSizes.begin(), m_blockInfoSizes.end(), 2);
  return total;
}

// Unlike ConvertPage2Block_Buff, this lets a block replace pages of the plane mask that it lacks
// with other good pages of its own, within a limit of pairs. The pages each block ends up with go
// to pageBitmaps. A stop request returns -1 and leaves the outputs partly filled.
int CCollsetManager::ConvertPage2Block_BuffEx(const uint8_t* scan, uint8_t* blockBytes, uint8_t* pageMasks,
                                              uint8_t* pageBitmaps, int slc, std::vector<int>& planeCapacities,
                                              int pageCount, const int* blockInfoSizes) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  std::fill(blockBytes, blockBytes + Blocks(), kBlockNotScanned);
  std::fill(pageMasks, pageMasks + static_cast<size_t>(planes) * pBytes, 0);
  std::fill(pageBitmaps, pageBitmaps + static_cast<size_t>(Blocks()) * pBytes, 0);
  planeCapacities.assign(static_cast<size_t>(planes), 0);
  const int h = pageCount > 0 ? pageCount : fs->PhysicPageOfBlock;
  // A word-line buffer holds its n entries a block, block after block.
  const int rowStride = h;
  // A pair takes two page numbers of this many bits. For h = 256 that is 8 bits each, so 240 bits
  // hold 15 pairs.
  const int bitsPerPage = CeilLog2(h);
  // A block of one page has no page numbers to pair: no pairs at all.
  const int defaultPairs = bitsPerPage > 0 ? 240 / (2 * bitsPerPage) : 0;
  int minPages = 8;
  if (slc == 0 && IsWordLineFlash()) minPages = fs->FullPagePercent * h / 100;
  const bool searching = !m_bestEcc.empty() || !m_bestSlcEcc.empty();
  uint64_t total = 0;
  for (int l = 0; l < planes; ++l) {
    // The -1 stays if the plane is skipped below. On input, a negative entry in blockInfoSizes
    // likewise skips its plane.
    m_blockInfoSizes[static_cast<size_t>(l)] = -1;
    if (m_pEntry->IsStopRequested() != 0) return -1;
    if (!IsPlaneAnalysed(l)) continue;
    int pairs = defaultPairs;
    if (blockInfoSizes != nullptr) {
      if (blockInfoSizes[l] < 0) continue;
      // Turns a size in bytes back into pairs, the reverse of the size stored at the end of the
      // loop: 30 bytes with 8-bit page numbers give 240 / 16 = 15. A size of 0 keeps the default.
      if (blockInfoSizes[l] > 0 && bitsPerPage > 0) pairs = blockInfoSizes[l] * 8 / (2 * bitsPerPage);
    }
    const int limit = GetErrorLimit(l, 0, 0);
    std::vector<int> blocks;
    m_plain->GetPhysicalBlocks(blocks, l, 0);
    std::vector<int> goodCount(static_cast<size_t>(h), 0);
    std::vector<int> goodPages(blocks.size(), 0);
    for (size_t r = 0; r < blocks.size(); ++r) {
      const uint8_t* row = scan + static_cast<size_t>(blocks[r]) * rowStride;
      uint8_t* own = pageBitmaps + static_cast<size_t>(blocks[r]) * pBytes;
      for (int k = 0; k < h && k < pBytes * 8; ++k)
        if (row[k] <= limit) {
          SetBit(own, k);
          ++goodCount[static_cast<size_t>(k)];
          ++goodPages[r];
        }
    }
    std::vector<int> order(static_cast<size_t>(h));
    std::iota(order.begin(), order.end(), 0);
    // Among equally good pages the higher number comes first, so the lower one is dropped earlier
    // as the depth falls.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const int ca = goodCount[static_cast<size_t>(a)], cb = goodCount[static_cast<size_t>(b)];
      return ca != cb ? ca > cb : a > b;
    });
    uint8_t* planeMask = pageMasks + static_cast<size_t>(l) * pBytes;
    uint64_t bestCap = 0;
    int bestD = 0;
    const int setting = l < static_cast<int>(m_planeSettings.size()) ? m_planeSettings[static_cast<size_t>(l)] : -1;
    // The candidate of depth d is the d most often good pages; going one
    // deeper drops one page, so each block's count of good candidate pages
    // is kept from depth to depth instead of walking its pages again.
    const int maskBits = pBytes * 8;
    std::vector<uint8_t> candidate(static_cast<size_t>(pBytes), 0);
    for (int i = 0; i < h; ++i)
      if (order[static_cast<size_t>(i)] < maskBits) SetBit(candidate.data(), order[static_cast<size_t>(i)]);
    std::vector<int> inside(goodPages);  // good pages of the block among the candidate's
    int depth = h;
    for (int d = h - 1; d >= minPages && d > 0; --d) {
      for (; depth > d; --depth) {
        const int dropped = order[static_cast<size_t>(depth - 1)];
        if (dropped >= maskBits) continue;
        ClearBit(candidate.data(), dropped);
        for (size_t r = 0; r < blocks.size(); ++r)
          if (TestBit(pageBitmaps + static_cast<size_t>(blocks[r]) * pBytes, dropped)) --inside[r];
      }
      uint64_t cap = 0;
      int stand = 0;
      for (size_t r = 0; r < blocks.size(); ++r) {
        if (goodPages[r] < d) continue;
        // Each candidate page the block lacks needs a good page from outside the candidate. With d
        // = 200 and 203 good pages, 195 of them inside, 5 are missing and 8 are extra, so the
        // block adds 200 pages if pairs is above 5.
        const int missing = d - inside[r], extra = goodPages[r] - inside[r];
        if (missing < pairs && extra >= missing) {
          cap += static_cast<uint64_t>(d);
          if (missing == 0) ++stand;
        }
      }
      std::vector<uint8_t> chosen(candidate);
      if (setting > 0) {
        std::vector<uint8_t> stored(static_cast<size_t>(pBytes), 0);
        flash->LoadPageMaskSetting(setting, stored.data(), nullptr);
        for (int k = 0; k < pBytes; ++k) chosen[static_cast<size_t>(k)] &= stored[static_cast<size_t>(k)];
      } else if (slc == 0 && searching) {
        const int positions = pageCount > 0 ? flash->GetPageMapSize() : fs->ValidPageOfBlock;
        // Depth only falls from here, so the later candidates would fail the same test.
        if (d * 100 < fs->FullPagePercent * positions) break;
      }
      // At least 16 blocks must hold the whole candidate without a replacement. On equal capacity
      // the earlier candidate, with the larger d, stays.
      if (stand > 15 && cap > bestCap) {
        std::copy(chosen.begin(), chosen.end(), planeMask);
        bestCap = cap;
        bestD = d;
      }
    }
    LogMp(m_pEntry, 0, "The best is value is:%d, capacity:%d, pagemask is", bestD, static_cast<int>(bestCap));
    int good = 0;
    for (size_t r = 0; r < blocks.size(); ++r) {
      const int b = blocks[r];
      uint8_t* own = pageBitmaps + static_cast<size_t>(b) * pBytes;
      const uint8_t* row = scan + static_cast<size_t>(b) * rowStride;
      auto bad = [&]() {
        std::fill(own, own + pBytes, 0);
        blockBytes[b] = kBlockTooManyErrors;
      };
      if (bestD == 0 || goodPages[r] < bestD) {
        bad();
        continue;
      }
      int missing = 0, worst = 0;
      std::vector<int> extra;
      for (int k = 0; k < h; ++k) {
        const bool inM = TestBit(planeMask, k), inB = TestBit(own, k);
        if (inM && !inB) ++missing;
        if (inM && inB) worst = std::max<int>(worst, row[k]);
        if (!inM && inB) extra.push_back(k);
      }
      if (missing > pairs) {
        bad();
        continue;
      }
      if (missing == 0) {
        std::copy(planeMask, planeMask + pBytes, own);
      } else {
        // The extra pages with the fewest errors stand in for the missing ones and the rest are
        // cleared. With 2 missing and extras of 5, 1 and 3 errors, those with 1 and 3 stay, and
        // worst becomes at least 3.
        std::stable_sort(extra.begin(), extra.end(), [&](int a, int c) { return row[a] < row[c]; });
        for (size_t i = 0; i < extra.size(); ++i) {
          if (static_cast<int>(i) < missing) {
            worst = std::max<int>(worst, row[extra[i]]);
          } else {
            ClearBit(own, extra[i]);
          }
        }
      }
      // Fails when the block had too few extra pages to fill its gaps, so each accepted block has
      // exactly as many pages as the plane mask.
      if (CountBits(own, pBytes, 1) == CountBits(planeMask, pBytes, 1)) {
        blockBytes[b] = static_cast<uint8_t>(worst);
        ++good;
      } else {
        bad();
      }
    }
    const uint8_t* sectorMask = pre->GetSectorMask(l);
    const int sectors = sectorMask != nullptr ? CountBits(sectorMask, sBytes, 1) : 0;
    LogMp(m_pEntry, 0, "Plane %d, GoodBlock: %d * GoodPage: %d * GoodSector: %d", l, good, bestD, sectors);
    const uint64_t cap = static_cast<uint64_t>(sectors) * good * bestD;
    planeCapacities[static_cast<size_t>(l)] = static_cast<int>(
        pageCount > 0 && slc == 0 ? cap * fs->ValidPageOfBlock / static_cast<uint64_t>(pageCount) : cap);
    total += cap;
    if (pageCount > 0) {
      // The plane mask indexed the scan rows until here, so it is converted last. The block
      // bitmaps are not converted and keep the scan's numbering.
      if (slc != 0) {
        flash->GetSlcNormalPageMask(planeMask, pageCount);
      } else {
        flash->GetNormalPageMask(planeMask, pageCount);
      }
    }
    m_blockInfoSizes[static_cast<size_t>(l)] = (2 * bitsPerPage * pairs + 7) / 8;
  }
  // Written after the planes so that it replaces whatever they stored for block 0.
  blockBytes[0] = kBlockZero;
  if (pageCount > 0 && slc == 0) total = total * fs->ValidPageOfBlock / static_cast<uint64_t>(pageCount);
  // The clamp keeps a large total from becoming a negative int, which would look like the -1 of a
  // stop.
  return static_cast<int>(std::min<uint64_t>(total, 0x7FFFFFFF));
}
