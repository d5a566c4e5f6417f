// The collset manager on scan buffers built in the test.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/collset/CollsetManager.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/support/Archive.h"
#include "engine/tests/support/CollsetFixture.h"

using collsettest::Drive;
using collsettest::Geometry;

namespace {

// Per-page scan of the fixture flash: 5 errors everywhere, page 15 of every
// block and every page of block 10 over the limit of 20.
std::vector<uint8_t> PageScan(Drive& d) {
  const int pages = d.setting()->PhysicPageOfBlock;
  std::vector<uint8_t> scan(static_cast<size_t>(d.flash()->m_totalBlocks) * pages, 5);
  for (int b = 0; b < d.flash()->m_totalBlocks; ++b) scan[static_cast<size_t>(b * pages + 15)] = 30;
  for (int p = 0; p < pages; ++p) scan[static_cast<size_t>(10 * pages + p)] = 30;
  return scan;
}

std::unique_ptr<CCollset> Single(Drive& d, CPlaneAddressMapper* m, int plane, int firstPage, int ecc) {
  auto c = std::make_unique<CCollset>(d.entry(), m, nullptr, 0, 0, nullptr);
  c->SetPageMask(d.Pages(firstPage, 12));
  c->SetSectorMask(d.Sectors(0, 4));
  std::vector<uint8_t> pm(static_cast<size_t>(d.flash()->m_planeMaskBytes), 0);
  pm[0] = static_cast<uint8_t>(1u << plane);
  c->SetPlaneMask(pm);
  c->SetEcc(ecc);
  c->SetSpareSize(40);
  c->SetBlocks({plane, plane + 2});
  c->SetCapacity(100);
  return c;
}

}  // namespace

TEST(CollsetManager, ExchangePassAndMergingOfIdenticalCollsets) {
  Geometry g;
  g.planes = 4;
  Drive d(g);
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  CollsetList list;
  for (int plane : {3, 1, 2}) list.push_back(Single(d, m.GetPlainMapper(), plane, 0, 10));
  m.OrderCollsets(list, CCollsetManager::Order::FirstPlane);
  // The key of slot 0 is read once: 3, 1, 2 -> 2, 1, 3.
  EXPECT_EQ(list[0]->GetFirstPlane(), 2);
  EXPECT_EQ(list[1]->GetFirstPlane(), 1);
  EXPECT_EQ(list[2]->GetFirstPlane(), 3);

  // Different ECC limits merge; a different page mask does not.
  CollsetList merge;
  merge.push_back(Single(d, m.GetPlainMapper(), 0, 0, 10));
  merge.push_back(Single(d, m.GetPlainMapper(), 1, 0, 25));
  merge.push_back(Single(d, m.GetPlainMapper(), 2, 1, 10));
  ASSERT_EQ(m.CombinationCollset(merge), 2);
  EXPECT_EQ(merge[0]->Blocks(), (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(merge[0]->GetCapacity(), 200u);
  EXPECT_EQ(merge[0]->PlaneMask()[0], 0x03);
  EXPECT_EQ(merge[1]->GetFirstPlane(), 2);
}

TEST(CollsetManager, EmptyListsAndUnboundMapperGiveNull) {
  Drive d(Geometry{});
  CCollsetManager m(d.entry(), 1);
  for (int i : {-1, 0, 5}) EXPECT_EQ(m.GetCollset(i), nullptr);
  EXPECT_EQ(m.GetSingleCollset(0, -1), nullptr);
  EXPECT_EQ(m.GetBlockSectorsAt(1), -1);
}

TEST(CollsetManager, ErrorLimitTable) {
  Drive d(Geometry{});
  d.pre()->limits = {40, 30};
  d.pre()->singleLimits = {12, 11};
  d.setting()->SlcEccPercent = 50;
  CCollsetManager m(d.entry(), 1);
  EXPECT_EQ(m.GetErrorLimit(1, 0, 0), 30);  // defaults
  EXPECT_EQ(m.GetErrorLimit(1, 1, 1), 11);  // the single rule
  EXPECT_EQ(m.GetErrorLimit(1, 1, 0), 15);  // x SlcEccPercent / 100
  m.BestEcc() = {7, 8};
  m.BestSlcEcc() = {3, 4};
  EXPECT_EQ(m.GetErrorLimit(1, 0, 0), 8);
  EXPECT_EQ(m.GetErrorLimit(1, 1, 0), 4);
  EXPECT_EQ(m.GetErrorLimit(1, 1, 1), 11);
}

TEST(CollsetManager, PerPageScanOfAnOrdinaryFlash) {
  Drive d(Geometry{});  // 2 planes x 32 blocks, 16 pages of 4 sectors
  d.SetPreScanMasks();
  d.SetBins({1});
  const std::vector<uint8_t> scan = PageScan(d);
  CCollsetManager m(d.entry(), 1);
  ASSERT_EQ(m.BuildCollset(scan.data(), nullptr, 1, 0, 0), 1);
  EXPECT_EQ(m.ErrorBytes()[0], kBlockZero);
  EXPECT_EQ(m.ErrorBytes()[10], kBlockTooManyErrors);
  CCollset* c = m.GetCollset(0);
  ASSERT_NE(c, nullptr);
  // Both planes merged: pages 0..14, 30 + 32 blocks (blocks 0 and 10 out).
  EXPECT_EQ(c->GetPageCount(), 15);
  EXPECT_EQ(c->GetSectorCount(), 4);
  EXPECT_EQ(c->GetBlockCount(), 62);
  EXPECT_FALSE(c->ContainsBlock(10, -1));
  EXPECT_FALSE(c->ContainsBlock(0, -1));
  // The identical planes merged before the group search, which then had
  // one single to work on: the capacity is the plain product.
  EXPECT_EQ(c->GetCapacity(), 62u * 15 * 4);
  EXPECT_EQ(m.GetBlockSectors(0), 60);
  EXPECT_EQ(m.GetBindMapper()->GetBindCount(), 1);
  ASSERT_NE(m.GetPlainMapper(), nullptr);
}

TEST(CollsetManager, PerBlockScanTicksByThePlaneLimitAndDropsSmallPlanes) {
  Geometry g;
  Drive d(g);
  d.SetPreScanMasks();
  d.pre()->limits = {20, 20};
  std::vector<uint8_t> scan(static_cast<size_t>(d.flash()->m_totalBlocks), 3);
  scan[7] = 21;  // plane 1, over the limit
  // Plane 1 keeps only one good block: below ValidBlockOfBank / 32 = 2.
  for (int b = 1; b < 64; b += 2)
    if (b != 9) scan[static_cast<size_t>(b)] = 50;
  CCollsetManager m(d.entry(), 1);
  ASSERT_EQ(m.BuildCollset(scan.data(), nullptr, 2, 0, 0), 1);
  EXPECT_EQ(m.ErrorBytes()[7], kBlockTooManyErrors);
  EXPECT_EQ(m.ErrorBytes()[0], kBlockZero);
  CCollset* c = m.GetCollset(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetFirstPlane(), 0);
  EXPECT_EQ(c->GetBlockCount(), 31);  // even blocks 2..62
  EXPECT_EQ(m.BuildCollset(scan.data(), nullptr, 3, 0, 0), -1);
}

TEST(CollsetManager, ReTickKeepsWholeBindGroupsAndRecountsCapacity) {
  Geometry g;
  Drive d(g);
  d.SetPreScanMasks();
  std::vector<uint8_t> scan(static_cast<size_t>(d.flash()->m_totalBlocks), 3);
  CCollsetManager m(d.entry(), 1);
  ASSERT_GE(m.BuildCollset(scan.data(), nullptr, 2, 0, 0), 1);
  // Bind two planes and hand the collset pairs of blocks.
  std::vector<uint8_t> archive;
  CCollset* c = m.GetCollset(0);
  c->SetBlocks({2, 3, 4, 5, 6, 7});
  m.ErrorBytes()[5] = 9;
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    ASSERT_TRUE(m.Serialize(ar, 12));
  }
  // Reload with a bind mapper of two planes (multi-plane shift 1).
  const size_t shiftAt = 4 + 64 + 4 + 2 * 4;
  bytes[shiftAt] = 1;
  CCollsetManager bound(d.entry(), 1);
  {
    CArchive ar(bytes, CArchive::load);
    ASSERT_TRUE(bound.Serialize(ar, 12));
  }
  ASSERT_EQ(bound.GetBindMapper()->GetBindCount(), 2);
  // Shifts that bind more than 2^8 units in all are refused like one beyond 8.
  for (uint8_t each : {uint8_t{9}, uint8_t{3}}) {
    std::vector<uint8_t> wide = bytes;
    for (int k = 0; k < 3; ++k) wide[shiftAt + 4 * k] = each;
    CCollsetManager refused(d.entry(), 1);
    CArchive ar(wide, CArchive::load);
    EXPECT_FALSE(refused.Serialize(ar, 12)) << int{each};
  }
  EXPECT_EQ(bound.ReTickBlocksByEcc({8}, 0), 1);
  CCollset* r = bound.GetCollset(0);
  EXPECT_EQ(r->Blocks(), (std::vector<int>{2, 3, 6, 7}));
  EXPECT_EQ(r->GetEcc(), 8);
  EXPECT_EQ(r->GetCapacity(), 4u * r->GetPageCount() * r->GetSectorCount());
}

TEST(CollsetManagerArchive, RoundTripAcrossVersionsAndTruncation) {
  Drive d(Geometry{});
  d.SetPreScanMasks();
  d.SetBins({1});
  const std::vector<uint8_t> scan = PageScan(d);
  const int marker = 1;
  CCollsetManager m(d.entry(), 1);
  m.SetTransPage(&marker);
  ASSERT_GE(m.BuildCollset(scan.data(), nullptr, 1, 0, 0), 1);
  for (int version : {5, 9, 12}) {
    std::vector<uint8_t> bytes;
    {
      CArchive ar(bytes, CArchive::store);
      ASSERT_TRUE(m.Serialize(ar, version));
    }
    d.pre()->slcFallback = version == 5;
    CSmartCollManager back(d.entry(), 1);
    {
      CArchive ar(bytes, CArchive::load);
      ASSERT_TRUE(back.Serialize(ar, version)) << version;
    }
    EXPECT_EQ(back.IsSmart(), 1);
    ASSERT_EQ(back.GetCollsetCount(), m.GetCollsetCount());
    EXPECT_NE(back.GetTransPage(), nullptr);
    EXPECT_EQ(back.PageBitmaps(), m.PageBitmaps());
    EXPECT_EQ(back.ErrorBytes(), m.ErrorBytes());
    for (int i = 0; i < m.GetCollsetCount(); ++i) {
      EXPECT_EQ(back.GetCollset(i)->Blocks(), m.GetCollset(i)->Blocks());
      EXPECT_EQ(back.GetCollset(i)->PageMask(), m.GetCollset(i)->PageMask());
      EXPECT_EQ(back.GetCollset(i)->GetCapacity(), m.GetCollset(i)->GetCapacity());
      // Before version 6 the SLC flag is the pre-scan's SLC fallback.
      EXPECT_EQ(back.GetCollset(i)->GetSlcMode(), version == 5 ? 1 : m.GetCollset(i)->GetSlcMode());
    }
    for (size_t cut : {size_t{1}, bytes.size() / 2, bytes.size() - 70}) {
      std::vector<uint8_t> shortBytes(bytes.begin(), bytes.end() - static_cast<long>(cut));
      CCollsetManager t(d.entry(), 1);
      CArchive ar(shortBytes, CArchive::load);
      EXPECT_FALSE(t.Serialize(ar, version)) << version << " cut " << cut;
    }
  }
}

TEST(CapacityModes, TickingAndFillPages) {
  Geometry g;
  g.cells = 3;
  g.pages = 24;
  Drive d(g);
  d.setting()->SlcEccPercent = 50;
  d.pre()->limits = {20, 20};
  CCollsetManager m(d.entry(), 1);
  m.AllocateBuffers();
  std::vector<uint8_t> errors(static_cast<size_t>(d.flash()->m_totalBlocks), 5);
  std::vector<uint8_t> slc(errors.size(), 3);
  errors[4] = 30;  // already over the limit: never ticked
  slc[4] = 200;
  slc[6] = 11;  // over 20 x 50 / 100
  EXPECT_EQ(m.TickBadBlock(errors.data(), slc.data()), 62);
  EXPECT_EQ(errors[4], 30);
  EXPECT_EQ(errors[6], kBlockSlcTicked);

  // Word-line mode: 16 pages against 4 x 3 SLC pages, excess 4, CellNum 3:
  // two whole word lines (6 pages) go, the highest first.
  d.pre()->wordLine = true;
  const std::vector<uint8_t> pages = d.Pages(0, 16);
  const std::vector<uint8_t> slcPages = d.Pages(0, 3);
  std::vector<uint8_t> slcRows;
  for (int p = 0; p < d.flash()->m_totalPlanes; ++p) {
    std::copy(pages.begin(), pages.end(), m.PageMasks().begin() + p * d.flash()->m_pageMaskBytes);
    slcRows.insert(slcRows.end(), slcPages.begin(), slcPages.end());
  }
  EXPECT_EQ(m.TickFillPages(slcRows.data()), 4);
  const std::vector<uint8_t> expected = d.Pages(0, 12);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m.PageMasks().begin()));
}
