// System reserve estimate and the group search.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/collset/GroupSearch.h"
#include "engine/collset/SystemReserve.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/tests/support/CollsetFixture.h"

using collsettest::Drive;
using collsettest::Geometry;

TEST(SystemReserve, CountingRules) {
  EXPECT_EQ(CalcIndexBlockReserve(0, 1000), 4);
  EXPECT_EQ(CalcIndexBlockReserve(64, 767), 4);   // 767 / 64 / 4 = 2
  EXPECT_EQ(CalcIndexBlockReserve(64, 768), 4);   // 3 -> 3 + 1
  EXPECT_EQ(CalcIndexBlockReserve(64, 1024), 5);
  // Zones: q = ceil(e / (g + k z)) spare blocks come off first.
  struct Z {
    int s, b, k, d, f, zones;
  };
  for (const Z& z : {Z{0, 1000, 1, 64, 0, 16}, Z{0, 1000, 2, 64, 0, 16}, Z{0, 1000, 1, 64, 1, 16},
                     Z{0, 200, 1, 64, 0, 4}, Z{0, 129, 1, 64, 0, 2}, Z{4, 100, 1, 64, 0, 2}, Z{2, 100, 1, 64, 0, 2}, Z{0, 100, 1, 0, 0, 0},
                     Z{0, -10, 1, 64, 0, 0}}) {
    EXPECT_EQ(CalcZoneCount(z.s, z.b, z.k, z.d, z.f), z.zones) << z.b << " " << z.k << " " << z.d;
  }
}

TEST(SystemReserve, EstimateFromRowsAndTheNoRowFallback) {
  Drive d(Geometry{});  // 16 pages x 4 sectors, 64 blocks, 2 planes
  CPlaneAddressMapper plain(d.flash(), 0, 0, 0);
  const std::vector<uint8_t> pages = d.Pages(0, 8);
  const std::vector<uint8_t> sectors = d.Sectors(0, 2);
  // I = 4, Y = 7, z = 2 x 512 / 2 = 512: zones (100 - 11 - q + 511) / 512 = 1.
  // R = (4 + 7 + 1 + 2) x 1 = 14; (14 x 1 + 1) x 8 x 2 = 240.
  EXPECT_EQ(CalcSystemReserve(d.entry(), 100, pages.data(), sectors.data(), &plain, nullptr, 1), 240u);
  // No used row: ValidPageOfBlock x SectorOfPage a block, one row.
  const std::vector<uint8_t> none = d.Pages(0, 0);
  EXPECT_EQ(CalcSystemReserve(d.entry(), 100, none.data(), sectors.data(), &plain, nullptr, 1), 15u * 16 * 4);
  // Two used rows double the blocks' share; bit 0x800 of NandEnableInfo doubles R.
  std::vector<uint8_t> twoPages = pages, twoSectors = sectors;
  twoPages.insert(twoPages.end(), pages.begin(), pages.end());
  twoSectors.insert(twoSectors.end(), sectors.begin(), sectors.end());
  EXPECT_EQ(CalcSystemReserve(d.entry(), 100, twoPages.data(), twoSectors.data(), &plain, nullptr, 2),
            (14u * 2 + 1) * 16);
  d.setting()->NandEnableInfo = 0x800;
  EXPECT_EQ(CalcSystemReserve(d.entry(), 100, pages.data(), sectors.data(), &plain, nullptr, 1), (28u + 1) * 16);
}

TEST(SystemReserve, WordLineModeAddsTheFileSystemArea) {
  Drive d(Geometry{});
  d.pre()->wordLine = true;
  CPlaneAddressMapper plain(d.flash(), 0, 0, 0);
  const std::vector<uint8_t> pages = d.Pages(0, 16);
  const std::vector<uint8_t> sectors = d.Sectors(0, 4);
  const uint32_t dataStart = DataStartOfLayout(16 * 4 * 40000, 16 * 4);
  ASSERT_GT(dataStart, 0u);
  // FAT32 (no name) over 1.2 GiB. I = 40000 / 16 / 4 + 1 = 626, Y = 19 in
  // word-line mode; u = 2 rows (the file system counts one).
  const int zones = CalcZoneCount(0, 40000 - 626 - 19, 1, 4 * 512 / 2, 0);
  const uint64_t r = 626 + 19 + static_cast<uint64_t>(zones) + 2;
  EXPECT_EQ(CalcSystemReserve(d.entry(), 40000, pages.data(), sectors.data(), &plain, nullptr, 1),
            (r * 2 + 1) * 64 + dataStart);
}

namespace {

std::vector<uint64_t> RandomTable(std::mt19937& rng, int count) {
  std::vector<uint64_t> t((size_t{1} << count) - 1);
  std::uniform_int_distribution<int> zero(0, 3);
  std::uniform_int_distribution<int> cap(1, 12);  // a small range gives many ties
  for (auto& c : t) c = zero(rng) == 0 ? 0 : static_cast<uint64_t>(cap(rng));
  return t;
}

}  // namespace

TEST(GroupSearch, MemoisedSearchEqualsTheWalkOnRandomTables) {
  std::mt19937 rng(22);
  for (int trial = 0; trial < 300; ++trial) {
    const int count = 1 + trial % 7;
    const int limit = 1 + (trial / 7) % 5;
    const std::vector<uint64_t> t = RandomTable(rng, count);
    std::vector<uint64_t> walk, memo;
    const uint64_t a = FindGroupsWalk(t, count, limit, 0, 1, walk);
    const uint64_t b = FindGroupsMemo(t, count, limit, 0, 1, memo);
    ASSERT_EQ(a, b) << "trial " << trial;
    ASSERT_EQ(walk, memo) << "trial " << trial;
  }
}

TEST(GroupSearch, HandMadeTables) {
  // Three singles; groups by number: 1 {0}, 2 {1}, 3 {0,1}, 4 {2}, 5 {0,2}, 6 {1,2}, 7 all.
  std::vector<uint64_t> t = {10, 10, 25, 10, 0, 0, 0};
  std::vector<uint64_t> out;
  EXPECT_EQ(FindGroupsMemo(t, 3, 4, 0, 1, out), 35u);
  EXPECT_EQ(out, (std::vector<uint64_t>{3, 4}));
  // Limit 1 (a flow collset count of 1): the single largest group.
  EXPECT_EQ(FindGroupsMemo(t, 3, 1, 0, 1, out), 25u);
  EXPECT_EQ(out, std::vector<uint64_t>{3});
  // A covering group ends its level: {0,1,2} at 40 beats 35, found last.
  t[6] = 40;
  EXPECT_EQ(FindGroupsMemo(t, 3, 4, 0, 1, out), 40u);
  EXPECT_EQ(out, std::vector<uint64_t>{7});
  // Ties keep the earlier choice: {0}+{1,2} = 35 equals {0,1}+{2}.
  t = {10, 10, 25, 10, 0, 25, 0};
  EXPECT_EQ(FindGroupsMemo(t, 3, 4, 0, 1, out), 35u);
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 6}));
  // Nothing mergeable: 0 and no groups.
  EXPECT_EQ(FindGroupsMemo(std::vector<uint64_t>(7, 0), 3, 4, 0, 1, out), 0u);
  EXPECT_TRUE(out.empty());
}
