#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/flash/BlockPagePlanner.h"

namespace {

// A blocks x pages x units error table, every cell good (0) to start with.
struct Table {
  unsigned blocks, pages, units;
  std::vector<uint8_t> cells;
  Table(unsigned b, unsigned p, unsigned u, uint8_t fill = 0) : blocks(b), pages(p), units(u), cells(b * p * u, fill) {}
  uint8_t& at(unsigned b, unsigned p, unsigned u) { return cells[(b * pages + p) * units + u]; }
  uint8_t at(unsigned b, unsigned p, unsigned u) const { return cells[(b * pages + p) * units + u]; }
};

struct Result {
  unsigned capacity;
  std::vector<uint8_t> pages, blocks, units;
};

Result ReadResult(const CBlockPagePlanner& planner, const Table& t) {
  Result r;
  r.pages.assign((t.pages + 7) / 8, 0xEE);
  r.blocks.assign((t.blocks + 7) / 8, 0xEE);
  r.units.assign((t.units + 7) / 8, 0xEE);
  r.capacity = planner.GetResult(r.pages.data(), r.blocks.data(), r.units.data());
  return r;
}

bool Bit(const std::vector<uint8_t>& bits, unsigned i) { return bits[i / 8] & (1u << (i % 8)); }
unsigned Count(const std::vector<uint8_t>& bits) {
  unsigned n = 0;
  for (uint8_t b : bits) n += std::popcount(b);
  return n;
}

// Every chosen cell is within the limit, the block set is exactly the blocks
// that are good on every chosen page and unit, and the capacity is the product.
void ExpectConsistent(const Table& t, int limit, const Result& r) {
  const unsigned pages = Count(r.pages), units = Count(r.units), blocks = Count(r.blocks);
  EXPECT_EQ(r.capacity, blocks * pages * units);
  if (r.capacity == 0) return;
  for (unsigned b = 0; b < t.blocks; ++b) {
    bool good = true;
    for (unsigned p = 0; p < t.pages; ++p)
      for (unsigned u = 0; u < t.units; ++u)
        if (Bit(r.pages, p) && Bit(r.units, u) && t.at(b, p, u) > limit) good = false;
    EXPECT_EQ(Bit(r.blocks, b), good) << "block " << b;
  }
}

TEST(BlockPagePlanner, HandMadeTablesWithKnownBestPlan) {
  struct Case {
    const char* name;
    unsigned blocks, pages, units;
    std::vector<std::array<unsigned, 3>> bad;  // (block, page, unit) above the limit
    int rounds;
    unsigned capacity, pages_kept, blocks_kept, units_kept;
  };
  const std::vector<Case> cases = {
      {"all good", 5, 8, 4, {}, 1000, 160, 8, 5, 4},
      {"rounds 0 tries nothing", 5, 8, 4, {}, 0, 0, 0, 0, 0},
      // Dropping the unit keeps 16, dropping the page or the block 24 each:
      // the tie goes to the choice with more pages.
      {"single bad cell, tie to pages", 4, 4, 2, {{0, 0, 0}}, 1000, 24, 4, 3, 2},
      {"a unit bad everywhere on one page of each block", 4, 4, 4,
       {{0, 1, 2}, {1, 3, 2}, {2, 0, 2}, {3, 2, 2}}, 1000, 48, 4, 4, 3},
      {"one bad page in every block", 6, 8, 2,
       {{0, 5, 0}, {1, 5, 1}, {2, 5, 0}, {3, 5, 1}, {4, 5, 0}, {5, 5, 0}}, 1000, 84, 7, 6, 2},
      {"one bad block", 6, 8, 2, {{3, 0, 0}, {3, 4, 1}, {3, 7, 0}}, 1000, 80, 8, 5, 2},
      {"everything bad", 2, 2, 2,
       {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}, 1000, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t(c.blocks, c.pages, c.units, 3);
    for (auto [b, p, u] : c.bad) t.at(b, p, u) = 9;
    CBlockPagePlanner planner(c.blocks, c.pages, c.units, t.cells.data(), 5, 0, 0);
    EXPECT_EQ(planner.Plan(1, c.rounds), c.capacity);
    const Result r = ReadResult(planner, t);
    EXPECT_EQ(Count(r.pages), c.pages_kept);
    EXPECT_EQ(Count(r.blocks), c.blocks_kept);
    EXPECT_EQ(Count(r.units), c.units_kept);
    ExpectConsistent(t, 5, r);
  }
}

TEST(BlockPagePlanner, ResultBitmapsAreExactBytes) {
  // 10 pages and 3 units: the copied bytes carry no bits past the element counts.
  Table t(9, 10, 3);
  t.at(8, 9, 2) = 200;  // two bad pages in block 8: dropping the block is the cheapest loss
  t.at(8, 0, 1) = 200;
  CBlockPagePlanner planner(9, 10, 3, t.cells.data(), 0, 0, 0);
  EXPECT_EQ(planner.Plan(1, 1000), 8u * 10 * 3);
  const Result r = ReadResult(planner, t);
  EXPECT_EQ(r.pages, (std::vector<uint8_t>{0xFF, 0x03}));
  EXPECT_EQ(r.blocks, (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_EQ(r.units, (std::vector<uint8_t>{0x07}));
  // Null pointers are skipped.
  EXPECT_EQ(planner.GetResult(nullptr, nullptr, nullptr), 240u);
}

TEST(BlockPagePlanner, MinPagesAboveThePageCountScoresNothing) {
  Table t(4, 6, 2);
  CBlockPagePlanner planner(4, 6, 2, t.cells.data(), 0, 7, 0);
  EXPECT_EQ(planner.Plan(1, 1000), 0u);
  const Result r = ReadResult(planner, t);
  EXPECT_EQ(Count(r.pages) + Count(r.blocks) + Count(r.units), 0u);
}

TEST(BlockPagePlanner, GroupedUnitsAreTakenOrDroppedInWholeGroups) {
  // 4 units in groups of 2: a bad unit 1 costs its whole group (units 0 and 1).
  Table t(3, 4, 4);
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned p = 0; p < 4; ++p) t.at(b, p, 1) = 50;
  CBlockPagePlanner planner(3, 4, 4, t.cells.data(), 10, 0, 0);
  EXPECT_EQ(planner.Plan(2, 1000), 3u * 4 * 2);
  const Result r = ReadResult(planner, t);
  EXPECT_EQ(r.units, (std::vector<uint8_t>{0x0C}));
}

TEST(BlockPagePlanner, WideTableIsSearchedInPairsThenRefined) {
  // 20 units: units 5 and 17 are bad everywhere. The pair search drops the
  // pairs (4, 5) and (16, 17); the refinement gives 4 and 16 back.
  Table t(4, 8, 20);
  for (unsigned b = 0; b < 4; ++b)
    for (unsigned p = 0; p < 8; ++p) t.at(b, p, 5) = t.at(b, p, 17) = 30;
  CBlockPagePlanner planner(4, 8, 20, t.cells.data(), 4, 0, 0);
  EXPECT_EQ(planner.Plan(1, 1000), 4u * 8 * 18);
  const Result r = ReadResult(planner, t);
  EXPECT_EQ(r.units, (std::vector<uint8_t>{0xDF, 0xFF, 0x0D}));
  ExpectConsistent(t, 4, r);
}

TEST(BlockPagePlanner, WideTableOfThirtyTwoUnitsStaysBounded) {
  // 32 units at group size 1 would need 2^32 unit masks; it is paired instead.
  Table t(3, 16, 32);
  t.at(1, 3, 31) = 99;
  for (int fixed = 0; fixed < 2; ++fixed) {
    CBlockPagePlanner planner(3, 16, 32, t.cells.data(), 0, 0, 0);
    std::vector<uint8_t> pages = {0xF7, 0xFF};  // page 3 left out
    const unsigned cap = fixed ? planner.PlanWithPageMask(pages.data(), 1, 1000) : planner.Plan(1, 1000);
    const Result r = ReadResult(planner, t);
    ExpectConsistent(t, 0, r);
    EXPECT_EQ(cap, 3u * 15 * 32);
    if (fixed) {
      EXPECT_EQ(r.pages, pages);
    }
  }
}

TEST(BlockPagePlanner, TablesWiderThanAUnitMaskGiveNothing) {
  Table t(2, 2, 33);
  CBlockPagePlanner planner(2, 2, 33, t.cells.data(), 0, 0, 0);
  EXPECT_EQ(planner.Plan(1, 1000), 0u);
  EXPECT_EQ(planner.Plan(2, 1000), 0u);
}

TEST(BlockPagePlanner, FixedPageMaskBecomesThePageSet) {
  Table t(4, 8, 3);
  t.at(0, 2, 1) = 9;  // outside the mask below: no cost
  t.at(2, 6, 0) = 9;  // inside: costs block 2 (3 x 7 x 3 = 63) or unit 0 (4 x 7 x 2 = 56)
  const std::vector<uint8_t> mask = {0xFB};  // every page but 2
  CBlockPagePlanner planner(4, 8, 3, t.cells.data(), 5, 0, 0);
  EXPECT_EQ(planner.PlanWithPageMask(mask.data(), 1, 1000), 3u * 7 * 3);
  const Result r = ReadResult(planner, t);
  EXPECT_EQ(r.pages, mask);
  EXPECT_EQ(r.blocks, (std::vector<uint8_t>{0x0B}));
  EXPECT_EQ(r.units, (std::vector<uint8_t>{0x07}));
}

TEST(BlockPagePlanner, FixedUnitMaskChoosesPagesAndBlocks) {
  Table t(4, 4, 8);
  t.at(1, 2, 7) = 40;  // outside the unit mask: no cost
  t.at(3, 0, 0) = 40;  // inside: block 3 or page 0 goes
  const std::vector<uint8_t> unitMask = {0x0F};
  CBlockPagePlanner planner(4, 4, 8, t.cells.data(), 0, 0, 0);
  EXPECT_EQ(planner.PlanWithUnitMask(unitMask.data()), 4u * 3 * 4);  // the tie goes to pages
  const Result r = ReadResult(planner, t);
  EXPECT_EQ(r.units, unitMask);
  EXPECT_EQ(r.pages, (std::vector<uint8_t>{0x0F}));
  EXPECT_EQ(r.blocks, (std::vector<uint8_t>{0x07}));
  // An empty unit mask chooses nothing.
  const std::vector<uint8_t> none = {0};
  EXPECT_EQ(planner.PlanWithUnitMask(none.data()), 0u);
  EXPECT_EQ(Count(ReadResult(planner, t).blocks), 0u);
}

TEST(BlockPagePlanner, WeightMovesTheChoiceBetweenPagesAndBlocks) {
  auto plan = [](const Table& t, float weight) {
    CBlockPagePlanner planner(t.blocks, t.pages, t.units, t.cells.data(), 0, 0, 0);
    if (weight != 0.0f) planner.SetWeight(weight);
    planner.Plan(1, 1000);
    return ReadResult(planner, t);
  };
  {
    // Blocks 1 and 2 lose pages 4 to 7: 3 blocks x 4 pages (12) or block 0
    // alone with all 8. Weight 3 scores them 12 x 2.5 = 30 and 8 x 4 = 32.
    Table t(3, 8, 1);
    for (unsigned p = 4; p < 8; ++p) t.at(1, p, 0) = t.at(2, p, 0) = 1;
    Result r = plan(t, 0.0f);
    EXPECT_EQ(r.capacity, 12u);
    EXPECT_EQ(Count(r.pages), 4u);
    r = plan(t, 3.0f);
    EXPECT_EQ(r.capacity, 8u);
    EXPECT_EQ(Count(r.pages), 8u);
    EXPECT_EQ(r.blocks, (std::vector<uint8_t>{0x01}));
  }
  {
    // Block 0 loses page 7: 7 blocks x 8 pages and 8 x 7 tie; without weight
    // the tie goes to more pages, weight -4 scores 7 pages x 1.5 and wins.
    Table t(8, 8, 1);
    t.at(0, 7, 0) = 1;
    Result r = plan(t, 0.0f);
    EXPECT_EQ(r.capacity, 56u);
    EXPECT_EQ(Count(r.pages), 8u);
    EXPECT_EQ(Count(r.blocks), 7u);
    r = plan(t, -4.0f);
    EXPECT_EQ(r.capacity, 56u);
    EXPECT_EQ(Count(r.pages), 7u);
    EXPECT_EQ(Count(r.blocks), 8u);
  }
  {
    // Weight -4: sort by page keeps blocks 4, 5 on pages 0, 1, 3 (3 x 2 x 2 =
    // 12), sort by block blocks 1, 5 on pages 2, 3 (2 x 2 x 3 = 12). The tie
    // quotients 12 / 3 / -3 and 12 / 2 / -3 cut toward zero to -1 and -2, so
    // the second choice is taken (rounded down both would be -2).
    const char* rows[] = {"XXX.", "XX..", "XX.X", ".X.X", "..X.", "...."};
    Table t(6, 4, 1);
    for (unsigned b = 0; b < 6; ++b)
      for (unsigned p = 0; p < 4; ++p) t.at(b, p, 0) = rows[b][p] == 'X' ? 1 : 0;
    const Result r = plan(t, -4.0f);
    EXPECT_EQ(r.capacity, 4u);
    EXPECT_EQ(r.pages, (std::vector<uint8_t>{0x0C}));
    EXPECT_EQ(r.blocks, (std::vector<uint8_t>{0x22}));
  }
}

TEST(BlockPagePlanner, LogLinesOfBothSorts) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("planner_log_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                      "_" + std::to_string(reinterpret_cast<uintptr_t>(&path)) + ".txt");
  Table t(2, 2, 1);
  t.at(1, 1, 0) = 5;
  {
    CBlockPagePlanner planner(2, 2, 1, t.cells.data(), 0, 0, 0);
    ASSERT_TRUE(planner.OpenLog(path.string()));
    EXPECT_EQ(planner.Plan(1, 1000), 2u);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  // Block 0 has both pages, block 1 page 0: sort by page finds 1 block x 2
  // pages, then 2 x 1, and keeps the first; sort by block finds 2 blocks on
  // page 0, then 1 block on both, keeps the first and so only page 0.
  EXPECT_EQ(text.str(),
            "Sort by page:\r\n"
            "Block:0001 x Page:002 = Cap:2, Cap2(1.000000) = 2\r\n"
            "Block:0002 x Page:001 = Cap:2, Cap2(1.000000) = 2\r\n"
            "PageMask(2, cap=2):03\r\n"
            "Sort by block:\r\n"
            "Block:0002 x Page:001 = Cap:2, Cap2(1.000000) = 2\r\n"
            "Block:0001 x Page:002 = Cap:2, Cap2(1.000000) = 2\r\n"
            "PageMask(1, cap=2):01\r\n");
}

// ---- Randomised comparison against brute force on tiny tables ----

struct Brute {
  unsigned best = 0;           // over every unit mask and page set
  unsigned bestFixedPages = 0; // over every unit mask for the given page set
  unsigned fullRows = 0;       // lower bound: all pages or all blocks, any unit mask
};

// Blocks good on every (page in pageSet, unit in unitMask).
unsigned GoodBlocks(const Table& t, int limit, unsigned pageSet, unsigned unitMask) {
  unsigned n = 0;
  for (unsigned b = 0; b < t.blocks; ++b) {
    bool good = true;
    for (unsigned p = 0; p < t.pages && good; ++p)
      for (unsigned u = 0; u < t.units && good; ++u)
        if ((pageSet >> p & 1) && (unitMask >> u & 1) && t.at(b, p, u) > limit) good = false;
    n += good;
  }
  return n;
}

Brute BruteForce(const Table& t, int limit, unsigned fixedPages) {
  Brute r;
  const unsigned allPages = (1u << t.pages) - 1;
  for (unsigned m = 1; m < (1u << t.units); ++m) {
    const unsigned units = std::popcount(m);
    for (unsigned s = 1; s <= allPages; ++s) {
      const unsigned cap = GoodBlocks(t, limit, s, m) * std::popcount(s) * units;
      r.best = std::max(r.best, cap);
      if (s == fixedPages) r.bestFixedPages = std::max(r.bestFixedPages, cap);
    }
    r.fullRows = std::max(r.fullRows, GoodBlocks(t, limit, allPages, m) * t.pages * units);
    // Pages that every block can use.
    unsigned everyBlock = 0;
    for (unsigned p = 0; p < t.pages; ++p)
      if (GoodBlocks(t, limit, 1u << p, m) == t.blocks) everyBlock |= 1u << p;
    r.fullRows = std::max(r.fullRows, t.blocks * static_cast<unsigned>(std::popcount(everyBlock)) * units);
  }
  return r;
}

TEST(BlockPagePlanner, RandomTinyTablesAgainstBruteForce) {
  std::mt19937 rng(20240611);
  int optimal = 0;
  const int tables = 400;
  for (int i = 0; i < tables; ++i) {
    const unsigned blocks = 1 + rng() % 5, pages = 1 + rng() % 6, units = 1 + rng() % 3;
    const unsigned badPercent = 5 + rng() % 40;
    Table t(blocks, pages, units);
    for (uint8_t& c : t.cells) c = (rng() % 100 < badPercent) ? static_cast<uint8_t>(3 + rng() % 5) : rng() % 3;
    const int limit = 2;
    const unsigned fixedPages = 1 + rng() % ((1u << pages) - 1);
    const Brute brute = BruteForce(t, limit, fixedPages);
    SCOPED_TRACE(::testing::Message() << "table " << i << ": " << blocks << "x" << pages << "x" << units);

    CBlockPagePlanner planner(blocks, pages, units, t.cells.data(), limit, 0, 0);
    const unsigned cap = planner.Plan(1, 1000);
    ExpectConsistent(t, limit, ReadResult(planner, t));
    EXPECT_LE(cap, brute.best);
    EXPECT_GE(cap, brute.fullRows);
    optimal += cap == brute.best;

    // With the page set given, the search over unit masks is exhaustive.
    std::vector<uint8_t> mask = {static_cast<uint8_t>(fixedPages)};
    CBlockPagePlanner fixed(blocks, pages, units, t.cells.data(), limit, 0, 0);
    EXPECT_EQ(fixed.PlanWithPageMask(mask.data(), 1, 1000), brute.bestFixedPages);
    ExpectConsistent(t, limit, ReadResult(fixed, t));
  }
  // The search is a heuristic, but on tables this small it nearly always
  // finds the best choice.
  EXPECT_GE(optimal, tables * 9 / 10);
}

}  // namespace
