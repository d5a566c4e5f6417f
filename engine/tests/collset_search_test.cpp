// Plane analyses, group capacity, best ECC, plane combination and the
// set-apart step on hand-made inputs.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/collset/CollsetCombiner.h"
#include "engine/collset/CollsetManager.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/support/BitHelpers.h"
#include "engine/tests/support/CollsetFixture.h"

using collsettest::Drive;
using collsettest::Geometry;

namespace {

// Builds a collset for one plane by hand, in place of a plane analysis, so that each test picks
// the masks freely. It uses the manager's plain mapper, so the manager has to stay alive as long
// as the collset does.
std::unique_ptr<CCollset> PlaneCollset(Drive& d, CCollsetManager& m, int plane, std::vector<uint8_t> pages,
                                       std::vector<uint8_t> sectors) {
  auto c = std::make_unique<CCollset>(d.entry(), m.GetPlainMapper(), nullptr, 0, 0, nullptr);
  c->SetPageMask(std::move(pages));
  c->SetSectorMask(std::move(sectors));
  std::vector<uint8_t> pm(static_cast<size_t>(d.flash()->m_planeMaskBytes), 0);
  // One bit a plane, eight planes a byte: plane 1 becomes byte 0, value 0x02.
  pm[static_cast<size_t>(plane / 8)] = static_cast<uint8_t>(1u << (plane % 8));
  c->SetPlaneMask(pm);
  c->SetSpareSize(40);
  std::vector<int> blocks;
  std::vector<int> all;
  m.GetPlainMapper()->GetPhysicalBlocks(all, plane, 0);
  // Block 0 is left out, so on the default flash plane 0 gives 31 blocks and plane 1 gives 32. The
  // block counts expected further down rest on this.
  for (int b : all)
    if (b != 0) blocks.push_back(b);
  c->SetBlocks(blocks);
  // Has to follow the masks and blocks, because the counts are read back from them. Plane 1 with
  // 16 pages of 4 sectors gives 32 x 16 x 4 = 2048.
  c->SetCapacity(static_cast<uint64_t>(blocks.size()) * c->GetPageCount() * c->GetSectorCount());
  return c;
}

}  // namespace

TEST(PlaneAnalysis, PlanesOutsideTheBitmapStayUnscanned) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  d.pre()->planeBitmap = {0x01};  // plane 1 not analysed
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  std::vector<uint8_t> scan(static_cast<size_t>(64 * 16), 2);
  std::vector<int> caps;
  const uint64_t total = m.ConvertPage2Block_Buff(scan.data(), m.ErrorBytes().data(), m.PageMasks().data(), 0, caps, 0);
  // Plane 0 alone, with block 0 still counted: all 32 blocks enter the total.
  EXPECT_EQ(total, 32u * 16 * 4);
  EXPECT_EQ(caps[1], 0);
  // The two planes interleave, so the odd blocks are those of plane 1.
  for (int b = 1; b < 64; b += 2) ASSERT_EQ(m.ErrorBytes()[static_cast<size_t>(b)], kBlockNotScanned) << b;
  EXPECT_EQ(m.ErrorBytes()[2], 2);
  // Without a trans-page marker an entry is the two-byte block number alone, and the skipped plane
  // has the same size.
  for (int bytes : m.BlockInfoSizes()) EXPECT_EQ(bytes, 2);
}

TEST(PlaneAnalysis, TransPageNeedsMoreThanFifteenStandBlocks) {
  // One plane of 32 blocks, each with one bad page: the first `stand` blocks
  // page 0, the others pages 1..15 in turn. The 15-page candidate without
  // page 0 takes every block (one replacement each) but has only `stand`
  // blocks without replacements.
  for (const auto& [stand, pagesChosen] : {std::pair{15, 14}, std::pair{16, 15}}) {
    Geometry g;
    g.planes = 1;
    g.blocks = 32;
    Drive d(g);
    d.SetPreScanMasks();
    const int marker = 1;
    CCollsetManager m(d.entry(), 1);
    m.SetTransPage(&marker);
    m.AllocateBuffers();
    std::vector<uint8_t> scan(static_cast<size_t>(32 * 16), 2);
    // With 15 stand blocks, block 15 gets bad page 1, block 29 page 15, and block 30 starts again
    // at page 1.
    for (int b = 0; b < 32; ++b) scan[static_cast<size_t>(b * 16 + (b < stand ? 0 : 1 + (b - stand) % 15))] = 60;
    std::vector<int> caps;
    m.ConvertPage2Block_BuffEx(scan.data(), m.ErrorBytes().data(), m.PageMasks().data(), m.PageBitmaps().data(), 0,
                               caps, 0, nullptr);
    // 15 stand blocks are one too few, 16 are enough. Dropping a second page adds the blocks whose
    // only bad page it was, which lifts 15 to at least 16, so a 14-page mask qualifies.
    EXPECT_EQ(CountBits(m.PageMasks().data(), d.flash()->m_pageMaskBytes, 1), pagesChosen) << stand;
    EXPECT_EQ(m.ErrorBytes()[0], kBlockZero);
    // A missing and a replacement page take 4 bits each: 2 x 4 x 30 = 240 bits, and the + 7 rounds
    // up to whole bytes, here 30.
    EXPECT_EQ(m.BlockInfoSizes()[0], (2 * 4 * (240 / 8) + 7) / 8);
  }
}

TEST(GroupMerge, DifferentSectorMasksCannotMerge) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  CollsetList singles;
  singles.push_back(PlaneCollset(d, m, 0, d.Pages(0, 16), d.Sectors(0, 4)));
  singles.push_back(PlaneCollset(d, m, 1, d.Pages(0, 16), d.Sectors(0, 3)));
  // The group number is a bit mask of the singles: 1 and 2 are each one alone, 3 is both. Capacity
  // 0 marks a group that cannot be merged.
  EXPECT_GT(m.GroupCapacity(singles, 1), 0u);
  EXPECT_GT(m.GroupCapacity(singles, 2), 0u);
  EXPECT_EQ(m.GroupCapacity(singles, 3), 0u);
  // The search then keeps both apart.
  CollsetList out;
  const uint64_t best = m.FindMaxCapacityGroups(singles, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(best, out[0]->GetCapacity() + out[1]->GetCapacity());
  EXPECT_EQ(out[1]->GetSectorCount(), 3);
}

TEST(GroupMerge, MergedPageMaskIsTheCommonOne) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  CollsetList singles;
  singles.push_back(PlaneCollset(d, m, 0, d.Pages(0, 16), d.Sectors(0, 4)));
  singles.push_back(PlaneCollset(d, m, 1, d.Pages(0, 14), d.Sectors(0, 4)));
  CollsetList out;
  m.FindMaxCapacityGroups(singles, out);
  // Raw sector counts do not predict this result: apart, the two hold 31 x 16 x 4 + 32 x 14 x 4 =
  // 3776, merged only 63 x 14 x 4 = 3528, and the search still returns one collset.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->GetPageCount(), 14);
  EXPECT_EQ(out[0]->GetBlockCount(), 31 + 32);
  EXPECT_EQ(out[0]->PlaneMask()[0], 0x03);
}

TEST(BestEcc, DefaultLimitOfOneRestoresTheDefaults) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  d.pre()->limits = {1, 1};
  d.SetBins({1});
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  std::vector<uint8_t> scan(static_cast<size_t>(64 * 16), 0);
  m.FindBestEcc(scan.data(), nullptr, 0);
  // Both tables must end up empty, because GetErrorLimit prefers a filled one over the pre-scan
  // limits.
  EXPECT_TRUE(m.BestEcc().empty());
  EXPECT_TRUE(m.BestSlcEcc().empty());
}

TEST(BestEcc, TargetMetByEveryLevelTakesTheFirstLevelTried) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  d.pre()->limits = {40, 40};
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  // A scan without errors gives the same blocks and pages at every level, so only the order in
  // which levels are tried can decide.
  std::vector<uint8_t> scan(static_cast<size_t>(64 * 16), 0);
  // Target 255: the first level (20 of 40) meets it and is the one kept,
  // although the search went on down to 1.
  m.FindBestEcc(scan.data(), nullptr, 255);
  ASSERT_EQ(m.BestEcc().size(), 2u);
  EXPECT_EQ(m.BestEcc()[0], 20);
  EXPECT_EQ(m.BestEcc()[1], 20);
}

TEST(Combiner, CandidateShiftsFollowTheFlagsAndAllowError) {
  Geometry g;
  g.pages = 32;  // AllowError = 32 / 16 = 2
  Drive d(g);
  d.SetPreScanMasks();
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  // Makes fresh collsets for each case, since GetMultiPlaneShifts overwrites the members' page
  // masks when it accepts a bind.
  auto singles = [&](int differentBits) {
    CollsetList s;
    s.push_back(PlaneCollset(d, m, 0, d.Pages(0, 32), d.Sectors(0, 4)));
    // Leaving out the first pages makes the two masks differ in exactly differentBits bits.
    s.push_back(PlaneCollset(d, m, 1, d.Pages(differentBits, 32), d.Sectors(0, 4)));
    return s;
  };
  CCollsetCombiner c(d.entry());
  std::vector<int> shifts;
  CollsetList s2 = singles(2);
  c.GetMultiPlaneShifts(s2, shifts);
  EXPECT_EQ(shifts, std::vector<int>{0});  // NandEnableInfo 0x100 clear
  d.setting()->NandEnableInfo = 0x100;
  c.GetMultiPlaneShifts(s2, shifts);
  // Two differing pages are just within AllowError. Shift 1 binds 2 planes, shift 0 binds none.
  EXPECT_EQ(shifts, std::vector<int>{1});
  // Both members now carry the common mask.
  EXPECT_EQ(s2[0]->PageMask(), d.Pages(2, 32));
  EXPECT_EQ(s2[1]->PageMask(), d.Pages(2, 32));
  // The enable bit is still set here, so it is the third differing page that rules out the bind.
  CollsetList s3 = singles(3);
  c.GetMultiPlaneShifts(s3, shifts);
  EXPECT_EQ(shifts, std::vector<int>{0});
}

TEST(Combiner, BoundPlanesGiveBoundFinalCollsets) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  d.setting()->NandEnableInfo = 0x100;
  d.SetBins({1});
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  CCollsetCombiner c(d.entry());
  CollsetList singles;
  singles.push_back(PlaneCollset(d, m, 0, d.Pages(0, 16), d.Sectors(0, 4)));
  singles.push_back(PlaneCollset(d, m, 1, d.Pages(0, 16), d.Sectors(0, 4)));
  // The order of calls matters: FindBestBind settles the shift, BuildFinalCollsets then groups the
  // blocks by it and fills the remainders, and BuildLeftover turns those into collsets.
  ASSERT_GT(c.FindBestBind(singles), 0u);
  EXPECT_EQ(c.GetMultiPlaneShift(), 1);
  CollsetList out, remainders;
  ASSERT_GT(c.BuildFinalCollsets(singles, out, remainders), 0u);
  ASSERT_EQ(out.size(), 1u);
  // 31 logical blocks (plane 0 lost block 0): members taken in pairs.
  EXPECT_EQ(out[0]->GetBlockCount(), 62);
  // Each pair lists plane 0's block first: 2 with 1, 4 with 3, up to 62 with 61. Block 63 finds no
  // partner and becomes the leftover.
  EXPECT_EQ(out[0]->GetBlockAt(0), 2);
  EXPECT_EQ(out[0]->GetBlockAt(1), 1);
  CollsetList leftover;
  c.BuildLeftover(remainders, leftover);
  ASSERT_EQ(leftover.size(), 1u);
  EXPECT_EQ(leftover[0]->Blocks(), std::vector<int>{63});
}

TEST(SetApart, OnlyWithTheFlagAndAtMostThreeCollsets) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  // Plane 1 goes in before plane 0, so that any reordering would show in the first plane of
  // collset 0.
  for (int p : {1, 0}) m.FinalCollsets().push_back(PlaneCollset(d, m, p, d.Pages(0, 16), d.Sectors(0, 4)));
  EXPECT_EQ(m.SetApartSystemCollset(nullptr), 0);
  EXPECT_EQ(m.FinalCollsets()[0]->GetFirstPlane(), 1);  // untouched
  d.setting()->ExtFlag = 0x200000;
  // Two more make four, one above the maximum, so with the flag now set the 0 comes from the
  // count.
  for (int p : {1, 0}) m.FinalCollsets().push_back(PlaneCollset(d, m, p, d.Pages(0, 16), d.Sectors(0, 4)));
  EXPECT_EQ(m.SetApartSystemCollset(nullptr), 0);  // four collsets: ordered only
  EXPECT_EQ(m.GetCollsetCount(), 4);
  EXPECT_EQ(m.GetFirstCollsetInfo(), nullptr);
}
