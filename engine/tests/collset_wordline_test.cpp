// The collset manager on a word-line flash: three pages a word line, the
// first page of every word line in the SLC page-order map, a pre-scan in
// word-line mode, scan buffers built in the test.
#include <gtest/gtest.h>

#include <vector>

#include "engine/collset/CollsetManager.h"
#include "engine/collset/SystemReserve.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/BinHelpers.h"
#include "engine/support/BitHelpers.h"
#include "engine/tests/support/CollsetFixture.h"

using collsettest::Drive;
using collsettest::Geometry;

namespace {

constexpr int kPages = 24;  // 8 word lines of 3 pages
constexpr int kCells = 3;
constexpr int kWordLines = kPages / kCells;
constexpr int kSectors = 8;

Geometry WordLineGeometry() {
  Geometry g;
  g.blocks = 512;  // 2 planes of 256 blocks, interleaved
  g.pages = kPages;
  g.cells = kCells;
  g.sectors = kSectors;
  return g;
}

// A word-line flash (NandFlashFlag 0x08, 0x20 for the normal style's
// word-line path) with its page-order map: SLC page w is order page 3 w.
struct WordLineDrive {
  WordLineDrive() : d(WordLineGeometry(), {}, 0, kNandFlagWordLine | kNandFlagOrderPages) {
    d.pre()->wordLine = true;
    d.pre()->limits = {20, 20};
    d.pre()->singleLimits = {10, 10};
    d.setting()->SlcEccPercent = 50;  // SLC limit 10
    d.SetPreScanMasks();
    std::vector<uint8_t> slcPages(static_cast<size_t>(d.flash()->m_pageMaskBytes), 0);
    for (int w = 0; w < kWordLines; ++w) SetBit(slcPages.data(), w * kCells);
    d.flash()->SetPageOrderMap(slcPages.data());
    uint8_t chipInfo[CFlash::kChipInfoBytes] = {};
    chipInfo[8] = 1;  // chip 0 answers
    d.flash()->SetChipInfo(chipInfo, 0, false);
    d.SetBins({38, 37, 36});
    blocks = d.flash()->m_totalBlocks;
    scan.assign(static_cast<size_t>(blocks) * kPages, 5);
    slcScan.assign(scan.size(), kBlockNotScanned);  // only the SLC pages are read
    for (int b = 0; b < blocks; ++b)
      for (int w = 0; w < kWordLines; ++w) slcScan[static_cast<size_t>(b * kPages + w * kCells)] = 2;
  }
  // Blocks 1, 3, .., 127 of plane 1 fail in the normal scan (every page)
  // but read well in SLC; block 4 of plane 0 is good but reads badly in SLC.
  void MarkBlocks() {
    for (int b = 1; b < 128; b += 2)
      for (int p = 0; p < kPages; ++p) scan[static_cast<size_t>(b * kPages + p)] = 30;
    for (int w = 0; w < kWordLines; ++w) slcScan[static_cast<size_t>(4 * kPages + w * kCells)] = 12;
  }
  int CountPages(const std::vector<uint8_t>& rows, int plane) {
    const int bytes = d.flash()->m_pageMaskBytes;
    return CountBits(rows.data() + static_cast<size_t>(plane) * bytes, bytes, 1);
  }
  std::vector<uint8_t> PlaneMaskRow(const std::vector<uint8_t>& rows, int plane) {
    const int bytes = d.flash()->m_pageMaskBytes;
    return {rows.begin() + plane * bytes, rows.begin() + (plane + 1) * bytes};
  }

  Drive d;
  int blocks = 0;
  std::vector<uint8_t> scan, slcScan;
};

}  // namespace

TEST(CollsetWordLine, TransPageModeMarksWordLinesSizesBlockInfoAndGainsSlcBlocks) {
  WordLineDrive w;
  w.MarkBlocks();
  const int marker = 1;
  CCollsetManager m(w.d.entry(), 1);
  m.SetTransPage(&marker);
  m.AllocateBuffers();
  m.SectorMasks().assign(m.SectorMasks().size(), 0xFF);
  const int bin = m.ProcessTransPageMode(w.scan.data(), w.slcScan.data(), 0);
  ASSERT_GE(bin, 0);

  // The analysis starts at h - 1 = 7 word lines, the best counted first and
  // the higher one on ties: word lines 1..7, pages 3..23; the SLC masks
  // follow them (the order pages 3, 6, .., 21).
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(w.PlaneMaskRow(m.PageMasks(), p), w.d.Pages(3, kPages)) << p;
    std::vector<uint8_t> slc(static_cast<size_t>(w.d.flash()->m_pageMaskBytes), 0);
    for (int k = 1; k < kWordLines; ++k) SetBit(slc.data(), k * kCells);
    EXPECT_EQ(w.PlaneMaskRow(m.SlcPageMasks(), p), slc) << p;
    // Pair data of 30 bytes over 3 normal pages per SLC page would not fit
    // 64 bytes: 64 / 3 - 2 = 19, odd, and 22 x 3 > 64, so 18.
    EXPECT_EQ(m.BlockInfoSizes()[static_cast<size_t>(p)], 18) << p;
  }
  EXPECT_EQ(m.ErrorBytes()[0], kBlockZero);
  // Block 4's word lines are over the SLC limit in the SLC scan: marked 250,
  // so the trans-page analysis does not take the block.
  EXPECT_EQ(m.ErrorBytes()[4], kBlockTooManyErrors);
  EXPECT_EQ(m.ErrorBytes()[3], kBlockTooManyErrors);
  EXPECT_EQ(m.ErrorBytes()[2], 5);
  EXPECT_EQ(m.ErrorBytes()[131], 5);
  // 64 blocks good in SLC only: more than 15, so they count.
  EXPECT_EQ(m.SlcErrorBytes()[3], 2);
  EXPECT_EQ(m.SlcErrorBytes()[2], kBlockNotScanned);

  // Plane 0: 254 good blocks (0 reserved, 4 ticked) x 21 pages; plane 1:
  // 192 good blocks x 21 pages and 64 SLC blocks x 7 pages; 8 sectors a page.
  const uint64_t t = m.ReCalcCapacity(m.ErrorBytes().data(), m.PageMasks().data(), m.SectorMasks().data());
  EXPECT_EQ(t, (254u * 21 + 192u * 21 + 64u * 7) * kSectors);
  const uint64_t reserve = CalcSystemReserve(w.d.entry(), w.d.flash()->GetValidBlockCount() / 2, m.PageMasks().data(),
                                             m.SectorMasks().data(), m.GetPlainMapper(), &marker, 2);
  ASSERT_LT(reserve, t);
  EXPECT_EQ(bin, FindBinOfCapacity(static_cast<uint32_t>((t - reserve) / 2048), w.d.user(), nullptr, 1));
}

TEST(CollsetWordLine, TransPageModeSwitchesAPlaneToSlcWhenItGivesMore) {
  WordLineDrive w;
  w.d.SetBins({28, 22, 16});
  // Every word line of plane 1 but 0 and 1 fails: two word lines are fewer
  // than the 8 SLC pages, so the plane is used in SLC.
  for (int b = 1; b < w.blocks; b += 2)
    for (int p = 6; p < kPages; ++p) w.scan[static_cast<size_t>(b * kPages + p)] = 30;
  const int marker = 1;
  CCollsetManager m(w.d.entry(), 1);
  m.SetTransPage(&marker);
  ASSERT_GE(m.BuildCollset(w.scan.data(), w.slcScan.data(), 1, 0, 0), 1);
  EXPECT_EQ(m.BlockInfoSizes()[1], 30);
  EXPECT_EQ(m.ErrorBytes()[3], 2);
  // The switched plane takes the SLC mask of its chosen word lines 0 and 1
  // (order pages 0 and 3); its blocks' page bitmaps are that mask in SLC
  // index form.
  EXPECT_EQ(w.PlaneMaskRow(m.PageMasks(), 1), w.PlaneMaskRow(m.SlcPageMasks(), 1));
  EXPECT_EQ(w.CountPages(m.PageMasks(), 1), 2);
  EXPECT_TRUE(TestBit(m.PageMasks().data() + w.d.flash()->m_pageMaskBytes, 3));
  const int bytes = w.d.flash()->m_pageMaskBytes;
  EXPECT_EQ(m.PageBitmaps()[3 * bytes], 0x03);
  // Plane 0 stays a trans-page plane of 7 word lines.
  EXPECT_EQ(w.CountPages(m.PageMasks(), 0), 21);
  EXPECT_EQ(m.BlockInfoSizes()[0], 18);
  EXPECT_EQ(m.GetCollsetCount(), 2);
}

TEST(CollsetWordLine, NormalModeOnWordLinesAndTheWholeBuild) {
  WordLineDrive w;
  w.MarkBlocks();
  // The SLC collset is needed for bin 0: it is not dropped as small.
  w.d.SetBins({43, 42, 41});
  CCollsetManager m(w.d.entry(), 1);
  ASSERT_GE(m.BuildCollset(w.scan.data(), w.slcScan.data(), 1, 0, 0), 1);
  // The planner took all 8 word lines of both planes: 24 pages, the
  // word-line buffer read block after block (a plane-1 block that fails
  // in every page is not chosen, its neighbours are).
  EXPECT_EQ(w.CountPages(m.PageMasks(), 0), kPages);
  EXPECT_EQ(w.CountPages(m.PageMasks(), 1), kPages);
  EXPECT_EQ(m.ErrorBytes()[3], kBlockTooManyErrors);
  EXPECT_EQ(m.ErrorBytes()[131], 5);
  // Good in the normal scan, bad in SLC: ticked.
  EXPECT_EQ(m.ErrorBytes()[4], kBlockSlcTicked);
  uint64_t normal = 0, slc = 0;
  int slcBlocks = 0;
  for (int i = 0; i < m.GetCollsetCount(); ++i) {
    CCollset* c = m.GetCollset(i);
    const uint64_t cap = static_cast<uint64_t>(c->GetBlockCount()) * c->GetPageCount() * c->GetSectorCount();
    if (c->GetSlcMode() != 0) {
      slc += cap;
      slcBlocks += c->GetBlockCount();
    } else {
      normal += cap;
    }
  }
  EXPECT_EQ(m.GetCollsetCount(), 2);
  // Normal: 254 + 192 blocks of 24 pages; SLC: the 64 blocks of plane 1
  // that read well only in SLC, with their 8 SLC pages.
  EXPECT_EQ(normal, 446u * kPages * kSectors);
  EXPECT_EQ(slcBlocks, 64);
  EXPECT_EQ(slc, 64u * kWordLines * kSectors);
}
