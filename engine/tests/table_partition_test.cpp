#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "engine/collset/Collset.h"
#include "engine/collset/CollsetManager.h"
#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/table/ConfigTable.h"
#include "engine/table/PartitionTable.h"
#include "engine/table/TableManager.h"
#include "engine/tests/support/CollsetFixture.h"
#include "engine/tests/support/SimStationFixture.h"
#include "engine/variant/Variant.h"
#include "platform/faultbook/ErrorEx.h"

namespace {

using collsettest::Drive;
using collsettest::Geometry;
using Bytes = std::vector<uint8_t>;

// The partition manager needs no page search of its own.
class NoPagesLink : public ITableCollsetLink {
 public:
  int GetPagesPerBlock() const override { return 16; }
  int GetShapePageBytes() const override { return 4096; }
  bool IsPlainImage() const override { return true; }
  uint32_t GetProgramAddress(uint32_t page) const override { return page; }
  void MarkBadColumnBits(uint8_t*, int, int) const override {}
  int64_t FindUsablePage(uint32_t, int, int, int, const std::function<bool(uint32_t)>&) override { return -1; }
  int GetSlotCount() const override { return 1; }
  int GetSlotStart(int) const override { return 0; }
  int GetSlotLength(int) const override { return 512; }
};

// One final collset (and an optional single-plane collset) with a bind count.
class OneCollset : public CCollsetManager {
 public:
  explicit OneCollset(CEntry* entry) : CCollsetManager(entry, 0) {}
  CCollset* GetCollset(int index) override { return index == 0 ? collset.get() : nullptr; }
  int GetCollsetCount() override { return collset ? 1 : 0; }
  CCollset* GetSingleCollset(int index, int) override { return index == 0 ? single.get() : nullptr; }
  CPlaneAddressMapper* GetBindMapper() override { return mapper.get(); }

  std::unique_ptr<CCollset> collset, single;
  std::unique_ptr<CPlaneAddressMapper> mapper;
};

struct PartSetup {
  Geometry geometry;
  int bindShift = 0;         // planes bound: 1 << bindShift
  int firstBlock = 1, lastBlock = 1023;  // the collset's blocks
  std::vector<int> extraBlocks;          // appended to the collset's blocks
  std::vector<uint32_t> used, excluded;
  uint16_t nandEnable = 0;
  uint8_t badInfoBlock = 0;
  uint8_t replaceBlocks = 0;
  uint32_t extFlag = 0;
  bool wordLine = false;
  int preScanPages = 0;  // the pre-scan's page mask of every plane: pages 0 .. n - 1
};

Geometry Small(int sectors = 1, int planes = 1, int blocks = 1024, int pages = 16) {
  Geometry g;
  g.blocks = blocks;
  g.planes = planes;
  g.pages = pages;
  g.sectors = sectors;
  return g;
}

struct PartitionFixture {
  explicit PartitionFixture(const PartSetup& s) : drive(s.geometry, {}, s.extFlag), collsets(drive.entry()) {
    run = std::make_shared<CErrorEx>();
    drive.entry()->SetErrorEx(run);
    drive.setting()->NandEnableInfo = s.nandEnable;
    drive.setting()->ReplaceBlockCount = s.replaceBlocks;
    drive.user()->BadInfoBlock = s.badInfoBlock;
    drive.pre()->wordLine = s.wordLine;
    if (s.preScanPages > 0) drive.pre()->pageMasks.assign(1, drive.Pages(0, s.preScanPages));
    collsets.collset = std::make_unique<CCollset>(drive.entry(), nullptr, nullptr, 0, 0, nullptr);
    CCollset& c = *collsets.collset;
    c.SetPageMask(drive.Pages(0, s.geometry.pages));
    c.SetAPageMask(drive.Pages(0, s.geometry.pages / 2));
    c.SetSectorMask(drive.Sectors(0, s.geometry.sectors));
    c.SetPlaneMask({1});
    std::vector<int> blocks(static_cast<size_t>(s.lastBlock - s.firstBlock + 1));
    std::iota(blocks.begin(), blocks.end(), s.firstBlock);
    blocks.insert(blocks.end(), s.extraBlocks.begin(), s.extraBlocks.end());
    c.SetBlocks(blocks);
    if (s.bindShift > 0) collsets.mapper = std::make_unique<CPlaneAddressMapper>(drive.flash(), s.bindShift, 0, 0);
    manager.AddUsedBlocks(s.used);
    manager.AddExcludedBlocks(s.excluded);
    for (int i = 0; i < 128; ++i) configEntry[i] = static_cast<uint8_t>(i);
  }

  std::unique_ptr<CPartitionTable> Make() {
    auto t = std::make_unique<CPartitionTable>(drive.entry(), &collsets, &manager);
    t->SetPartitionIndex(0);
    t->SetExtraUsedBlocks(manager.GetExcludedBlocks());
    t->SetConfigEntry(configEntry);
    return t;
  }

  Drive drive;
  OneCollset collsets;
  NoPagesLink link;
  CTableManager manager{drive.entry(), &link, 1};
  std::shared_ptr<CErrorEx> run;
  uint8_t configEntry[128];
};

std::vector<int> Range(int first, int last) {
  std::vector<int> v(static_cast<size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

Bytes At(const Bytes& image, int offset, int length) {
  return Bytes(image.begin() + offset, image.begin() + offset + length);
}

// Test names from the cases' own names.
struct CaseNameOf {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
  }
} const CaseName;

struct Golden {
  int offset;
  Bytes bytes;
};

struct ZoneCase {
  const char* name;
  PartSetup setup;
  std::vector<int> index, secondIndex, dirExchange, cacheX, cacheXExchange, cache, replace, zoneDir, secondZoneDir;
  int upgrade, secondUpgrade;
  int zoneFirst, zoneCount, blocksPerZone;
  std::vector<uint32_t> pages;
  std::vector<Golden> golden;
};

// Hand-worked from the allocation rules (see each case's comment).
std::vector<ZoneCase> ZoneCases() {
  std::vector<ZoneCase> cases;
  {
    // 512-byte pages (4 index pages), no binding, 1,023 blocks; blocks 1-2
    // used by the tables and 3 excluded. 8 index blocks, 4 zones of 256.
    ZoneCase c{"plain 512", {}, Range(4, 11), {}, {12}, {13}, {14}, {15, 16}, {17}, Range(18, 21), {}, 0, 0,
               22, 1002, 256, {64, 65, 66, 67, 288, 304, 320, 336}, {}};
    c.setup.geometry = Small(1);
    c.setup.used = {1, 2};
    c.setup.excluded = {3};
    c.golden = {{56, {1, 4}},
                {60, {0, 13, 0, 0}},
                {124, {0, 14, 0, 0}},
                {188, {0, 15, 0, 0}},
                {258, {0, 16, 0, 0}},
                {328, {0, 0}},
                {360, {0, 18, 0, 19, 0, 20, 0, 21, 0, 0}},
                {420, {0, 0, 0, 0}},
                {488, {0, 17, 0, 0}},
                {554, {0, 12}},
                {588, {0xFF, 0xFF, 0}},
                {588 + 39 * 5, {0xFF, 0xFF, 0}},
                {790, {0}},
                {1772, {0xFF, 0xFF, 0}},
                {1900, {0xFF, 0x00, 0}}};
    cases.push_back(c);
  }
  {
    // 1 KiB pages (2 index pages), two planes bound, used block 5 breaks
    // group (4, 5): 4 becomes a single. Groups of two everywhere; 2 zones.
    ZoneCase c{"bound 1K",
               {},
               {4, 2, 3, 6, 7, 8, 9, 10},
               {},
               {11},
               {12, 13},
               {14, 15},
               {16, 17, 18, 19},
               {20, 21},
               {22, 23},
               {},
               0,
               0,
               24,
               1000,
               256,
               {64, 65, 352, 368},
               {}};
    c.setup.geometry = Small(2, 2);
    c.setup.bindShift = 1;
    c.setup.firstBlock = 2;
    c.setup.used = {5};
    c.golden = {{56, {2, 2}},
                {60, {0, 12, 0, 13, 0, 0}},
                {124, {0, 14, 0, 15, 0, 0}},
                {188, {0, 16, 0, 17, 0, 0}},
                {258, {0, 18, 0, 19, 0, 0}},
                {360, {0, 22, 0, 23, 0, 0}},
                {488, {0, 20, 0, 21, 0, 0}},
                {554, {0, 11}},
                {1772, {0xFF, 0xFF}}};
    cases.push_back(c);
  }
  {
    // Second copy and BadInfoBlock: 4 index blocks a copy (the second copy's
    // last three from the groups), 3 zones grow to 4 and halve to 2 a copy,
    // zone directories in pairs, both upgrade blocks announced. The zone
    // list keeps what two zone pages of 256 entries map.
    ZoneCase c{"second copy", {}, Range(4, 7), Range(8, 11), {12}, {13}, {14}, {15, 16}, {17}, {18, 19}, {20, 21},
               22, 23, 24, 512, 256,
               {64, 65, 66, 67, 288, 304, 352, 128, 129, 130, 131, 320, 336, 368}, {}};
    c.setup.geometry = Small(1);
    c.setup.lastBlock = 787;
    c.setup.used = {1, 2};
    c.setup.excluded = {3};
    c.setup.nandEnable = 0x800;
    c.setup.badInfoBlock = 1;
    c.golden = {{56, {1, 4}}, {360, {0, 18, 0, 20, 0, 19, 0, 21, 0, 0}}, {420, {0, 23, 0, 22}}, {554, {0, 12}}};
    cases.push_back(c);
  }
  {
    // A-mode: 8-byte list entries, two Cache X and Cache X Exchange groups,
    // four Cache blocks in runs of two; ExtFlag 0x200 adds the pre-scan's
    // page mask at 1836 and 1964.
    ZoneCase c{"a mode", {}, Range(4, 11), {}, {12}, {13, 14}, {15, 16}, {17, 18, 19, 20}, {21}, Range(22, 25), {},
               0, 0, 26, 998, 256, {64, 65, 66, 67, 352, 368, 384, 400}, {}};
    c.setup.geometry = Small(1);
    c.setup.used = {1, 2};
    c.setup.excluded = {3};
    c.setup.nandEnable = 0x8000;
    c.setup.extFlag = 0x200;
    c.setup.preScanPages = 12;
    c.golden = {{56, {1, 4}},
                {60, {0, 13, 0, 0, 0, 0, 0, 0, 0, 14, 0, 0}},
                {124, {0, 15, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}},
                {188, {0, 17, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0}},
                {258, {0, 19, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0}},
                {360, {0, 22, 0, 23, 0, 24, 0, 25, 0, 0}},
                {488, {0, 21, 0, 0}},
                {1772, {0xFF, 0xFF, 0}},
                {1836, {0xFF, 0x0F, 0}},
                {1900, {0xFF, 0x00, 0}},
                {1964, {0xFF, 0x0F, 0}}};
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class PartitionZones : public testing::TestWithParam<ZoneCase> {};

TEST_P(PartitionZones, BlocksPagesAndIndexImage) {
  if (CVariant::This().AlwaysReservesUpgradeArea())
    GTEST_SKIP() << "the variant build always reserves an upgrade area (own test)";
  const ZoneCase& c = GetParam();
  PartitionFixture fx(c.setup);
  auto t = fx.Make();
  ASSERT_EQ(t->AllocTable(), 1) << fx.run->GetErrorList();
  std::vector<int> index, second;
  t->GetIndexBlocks(index);
  t->GetSecondIndexBlocks(second);
  EXPECT_EQ(index, c.index);
  EXPECT_EQ(second, c.secondIndex);
  EXPECT_EQ(t->DirExchangeBlocks(), c.dirExchange);
  EXPECT_EQ(t->CacheXBlocks(), c.cacheX);
  EXPECT_EQ(t->CacheXExchangeBlocks(), c.cacheXExchange);
  EXPECT_EQ(t->CacheBlocks(), c.cache);
  EXPECT_EQ(t->ReplaceBlocks(), c.replace);
  EXPECT_EQ(t->ZoneDirBlocks(0), c.zoneDir);
  EXPECT_EQ(t->ZoneDirBlocks(1), c.secondZoneDir);
  EXPECT_EQ(t->GetUpgradeBlock(0), c.upgrade);
  EXPECT_EQ(t->GetUpgradeBlock(1), c.secondUpgrade);
  EXPECT_EQ(t->GetZoneBlocksPerZone(), c.blocksPerZone);
  EXPECT_EQ(t->GetAModeFlag(), (c.setup.nandEnable & 0x8000) != 0 ? 1 : 0);
  ASSERT_EQ(t->GetZoneBlockCount(), c.zoneCount);
  EXPECT_EQ(t->ZoneBlocks().front(), c.zoneFirst);
  EXPECT_EQ(t->ZoneBlocks().back(), c.zoneFirst + c.zoneCount - 1);
  std::vector<uint32_t> pages;
  for (int i = 0; i < t->GetPageCount(); ++i) pages.push_back(static_cast<uint32_t>(t->GetPageAddress(i)));
  EXPECT_EQ(pages, c.pages);

  ASSERT_EQ(t->UpdateTable(), 1) << fx.run->GetErrorList();
  const Bytes& image = t->GetIndexImage();
  ASSERT_EQ(image.size(), 2048u);
  Bytes entry(fx.configEntry, fx.configEntry + 128);
  CConfigTable::SwapConfigEntry(entry.data());
  EXPECT_EQ(At(image, 0, 56), At(entry, 0, 56));
  for (const Golden& g : c.golden) EXPECT_EQ(At(image, g.offset, static_cast<int>(g.bytes.size())), g.bytes) << g.offset;

  // Page images: the index image cut into pages, then one zone page per
  // zone directory block with its share of the zone list, then the zero
  // upgrade page; the second copy's pages the same again.
  const int pageBytes = t->GetPageBytes();
  const int n = t->GetIndexPageCount();
  ASSERT_EQ(t->GetPageImageCount(), static_cast<int>(c.pages.size()));
  int start = 0;
  for (int copy = 0; copy < (c.secondIndex.empty() ? 1 : 2); ++copy) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(t->GetPageImageCopy(start + i, out), pageBytes);
      const int length = std::min(pageBytes, 2048 - i * pageBytes);
      EXPECT_EQ(At(out, 0, length), At(image, i * pageBytes, length)) << copy << " " << i;
    }
    const auto& dir = t->ZoneDirBlocks(copy);
    const int perPage = pageBytes / 2;
    for (int z = 0; z < static_cast<int>(dir.size()); ++z) {
      ASSERT_EQ(t->GetPageImageCopy(start + n + z, out), pageBytes);
      const int first = z * perPage;
      const int last = std::min(first + perPage, c.zoneCount);
      for (int k = first; k < last; k += std::max(1, (last - first) / 7)) {
        const int block = c.zoneFirst + k;
        EXPECT_EQ(At(out, 2 * (k - first), 2), (Bytes{static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)}))
            << "zone " << z << " entry " << k;
      }
    }
    int upgradePages = copy == 0 ? t->GetUpgradePageCount() : t->GetSecondUpgradePageCount();
    for (int u = 0; u < upgradePages; ++u) {
      ASSERT_EQ(t->GetPageImageCopy(start + n + static_cast<int>(dir.size()) + u, out), pageBytes);
      EXPECT_EQ(out, Bytes(static_cast<size_t>(pageBytes), 0));
    }
    start += n + static_cast<int>(dir.size()) + upgradePages;
  }
  EXPECT_EQ(start, t->GetPageImageCount());

  std::vector<int> bound, single;
  t->GetBindBlocks(bound);
  t->GetSingleBlocks(single);
  std::vector<int> expectBound = c.replace;
  for (const auto* l : {&c.cacheX, &c.cacheXExchange, &c.cache}) expectBound.insert(expectBound.end(), l->begin(), l->end());
  EXPECT_EQ(bound, expectBound);
  std::vector<int> expectSingle(c.index.begin() + 1, c.index.end());
  expectSingle.push_back(c.dirExchange[0]);
  if (!c.secondIndex.empty()) expectSingle.insert(expectSingle.end(), c.secondIndex.begin() + 1, c.secondIndex.end());
  EXPECT_EQ(single, expectSingle);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PartitionZones, testing::ValuesIn(ZoneCases()),
                         CaseName);

TEST(PartitionTable, ManagerAllocatesOnePerCollsetAndCountsTheZoneSectors) {
  PartSetup s;
  s.geometry = Small(1);
  s.used = {1, 2};
  s.excluded = {3};
  PartitionFixture fx(s);
  ASSERT_EQ(fx.manager.AllocPartitionTable(&fx.collsets), 1) << fx.run->GetErrorList();
  ASSERT_EQ(fx.manager.GetTableCount(), 1);
  auto* t = dynamic_cast<CPartitionTable*>(fx.manager.GetTableAt(0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetPartitionIndex(), 0);
  // Zone list x 16 pages x 1 sector.
  EXPECT_EQ(fx.manager.GetDataSectors(), static_cast<uint64_t>(t->GetZoneBlockCount()) * 16);
  // The update without a configuration record of the run fails cleanly.
  t->SetConfigEntry(nullptr);
  EXPECT_EQ(fx.manager.UpdateTables(&fx.manager, 0), 0);
  EXPECT_NE(fx.run->GetErrorList().find("UpdateIndexTable fail"), std::string::npos);
}

TEST(PartitionTable, VariantReservesAnUpgradeAreaOfFourKilobytes) {
  if (!CVariant::This().AlwaysReservesUpgradeArea()) GTEST_SKIP() << "the generic build reserves none unasked";
  PartSetup s;
  s.geometry = Small(1);
  s.used = {1, 2};
  s.excluded = {3};
  PartitionFixture fx(s);
  auto t = fx.Make();
  ASSERT_EQ(t->AllocTable(), 1) << fx.run->GetErrorList();
  EXPECT_EQ(t->GetUpgradeBlock(0), 22);
  // 8 pages of 512 bytes, pages 0-7 of block 22 (the A-page mask).
  EXPECT_EQ(t->GetUpgradePageCount(), 8);
  EXPECT_EQ(t->GetPageAddress(t->GetPageCount() - 1), 22 * 16 + 7);
  t->SetUpgradeWanted(0);  // what the data package hands down: the reserved block stays announced
  ASSERT_EQ(t->UpdateTable(), 1);
  EXPECT_EQ(At(t->GetIndexImage(), 422, 2), (Bytes{0, 22}));
}

struct FailCase {
  const char* name;
  PartSetup setup;
  std::string error;
};

std::vector<FailCase> FailCases() {
  std::vector<FailCase> cases;
  {
    FailCase c{"all groups used", {}, "block is too small"};
    c.setup.geometry = Small(1);
    c.setup.lastBlock = 4;
    c.setup.used = {1, 2, 3, 4};
    cases.push_back(c);
  }
  {
    // 8 blocks: after index, Dir Exchange and the caches no group is left
    // for Replace.
    FailCase c{"empty replace group", {}, "Find Replace block fail!"};
    c.setup.geometry = Small(1);
    c.setup.lastBlock = 8;
    cases.push_back(c);
  }
  {
    // 17 Replace groups of two 2-byte entries: 68 bytes in the 66 before 554.
    FailCase c{"replace window", {}, "Partition Replace needs 68 bytes, room 66"};
    c.setup.geometry = Small(1, 2);
    c.setup.bindShift = 1;
    c.setup.replaceBlocks = 17;
    cases.push_back(c);
  }
  {
    // 2,048 pages a block without ExtFlag 0x8000: a 256-byte page mask
    // for the 128 bytes before the A-page mask.
    FailCase c{"page mask window", {}, "Partition Page mask needs 256 bytes, room 128"};
    c.setup.geometry = Small(1, 1, 256, 2048);
    c.setup.lastBlock = 255;
    cases.push_back(c);
  }
  {
    // About 8,000 groups of 512-byte pages: 32 zones become 31, an odd count
    // that the second copy rounds up to 32 words in pairs: past 422.
    FailCase c{"zone directory window", {}, "Partition Zone dir needs 64 bytes"};
    c.setup.geometry = Small(1, 1, 8192);
    c.setup.lastBlock = 8000;
    c.setup.nandEnable = 0x800;
    cases.push_back(c);
  }
  {
    // A-mode (8-byte entries) on word-line pages (A-pages 8 of 16: factor 2)
    // bound by four: Cache X is 2 x 2 groups of four, 128 bytes for 64.
    FailCase c{"cache window", {}, "Partition Cache X needs 128 bytes, room 64"};
    c.setup.geometry = Small(1, 4);
    c.setup.bindShift = 2;
    c.setup.nandEnable = 0x8000;
    c.setup.wordLine = true;
    cases.push_back(c);
  }
  {
    FailCase c{"block above 16 bits", {}, "Partition block 70000 above 16 bits"};
    c.setup.geometry = Small(1, 1, 40000);
    c.setup.geometry.chips = 2;
    c.setup.lastBlock = 200;
    c.setup.extraBlocks = {70000};
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class PartitionFailures : public testing::TestWithParam<FailCase> {};

TEST_P(PartitionFailures, AllocationFailsWithItsError) {
  const FailCase& c = GetParam();
  PartitionFixture fx(c.setup);
  auto t = fx.Make();
  EXPECT_EQ(t->AllocTable(), 0);
  const std::string errors = fx.run->GetErrorList();
  EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
  EXPECT_NE(errors.find("PartitionTable Initilize fail"), std::string::npos) << errors;
  EXPECT_EQ(t->GetPageImageCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, PartitionFailures, testing::ValuesIn(FailCases()),
                         CaseName);

TEST(PartitionTable, ThirtyOneZonesFitWithoutTheSecondCopy) {
  if (CVariant::This().AlwaysReservesUpgradeArea()) GTEST_SKIP() << "the variant's upgrade block shifts the blocks";
  PartSetup s;
  s.geometry = Small(1, 1, 8192);
  s.lastBlock = 8000;
  PartitionFixture fx(s);
  auto t = fx.Make();
  ASSERT_EQ(t->AllocTable(), 1) << fx.run->GetErrorList();
  EXPECT_EQ(t->ZoneDirBlocks(0).size(), 31u);  // 32 by the formula
  EXPECT_LE(t->GetZoneBlockCount(), 31 * t->GetZoneBlocksPerZone());
  ASSERT_EQ(t->UpdateTable(), 1);
  EXPECT_EQ(t->GetIndexImage()[57], 31);
  EXPECT_EQ(At(t->GetIndexImage(), 420, 4), (Bytes{0, static_cast<uint8_t>(t->ZoneDirBlocks(0)[30]), 0, 0}));
}

// Byte 790 with ExtFlag 0x1: PageBytes (528) less the end of the last frame
// that does not start at 0, over every shape of the collset's planes.
TEST(PartitionTable, UsableColumnByteFromTheFramesOfThePlanes) {
  struct WithAnalyzer : collsettest::FakePreScan {
    CBadColumnAnalyzer* GetBadColumnAnalyzer() override { return analyzer; }
    CBadColumnAnalyzer* analyzer = nullptr;
  };
  PartSetup s;
  s.geometry = Small(1);
  s.extFlag = 0x1;
  PartitionFixture fx(s);
  CBadColumnAnalyzer analyzer{BadColumnContext{}};
  auto plane = std::make_unique<CBadColumnPlane>();
  auto frame = [](int start, int length) {
    CBadColumnFrame f;
    f.m_nStart = start;
    f.m_nLength = length;
    return f;
  };
  plane->m_shapes.resize(2);
  plane->m_shapes[0].m_frames = {frame(0, 200), frame(200, 190), frame(0, 0)};  // ends at 390: 138
  plane->m_shapes[1].m_frames = {frame(0, 100), frame(100, 301)};               // ends at 401: 127
  analyzer.GetPlaneLists().push_back(std::move(plane));
  auto pre = std::make_unique<WithAnalyzer>();
  pre->analyzer = &analyzer;
  fx.drive.entry()->SetPreScan(std::move(pre));
  auto t = fx.Make();
  ASSERT_EQ(t->AllocTable(), 1) << fx.run->GetErrorList();
  EXPECT_EQ(t->CalcUsableColumnBytes(), 124);  // 127 down to a multiple of 4
  ASSERT_EQ(t->UpdateTable(), 1);
  EXPECT_EQ(t->GetIndexImage()[790], 124);
}

// A4 writes a partition page, A3 reads it back; the page state is the
// NAND array's: an erase clears it, other data programmed over it corrupts.
TEST_F(SimStationTest, PartitionPagesGoThroughA4AndComeBackThroughA3) {
  PartSetup s;
  s.geometry = Small(1);
  s.used = {1, 2};
  s.excluded = {3};
  PartitionFixture fx(s);
  auto t = fx.Make();
  ASSERT_EQ(t->AllocTable(), 1);
  ASSERT_EQ(t->UpdateTable(), 1);

  // NAND commands run on the MP code; its download is tested elsewhere.
  ASSERT_TRUE(station->WithDrive(0, [](sim::SimDrive& d) { d.loadedCode = "mp"; }));
  CDevice dev;
  ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
  CIcControl ic(&dev, 0);
  for (int j = 0; j < t->GetPageImageCount(); ++j) {
    Bytes image;
    const int length = t->GetPageImageCopy(j, image);
    const auto page = static_cast<uint32_t>(t->GetPageAddress(j));
    ASSERT_EQ(ic.SendCmdA4(page, 0, 0, image.data(), length), 1);
    ASSERT_EQ(ic.GetLastStatus(), 0);
    ASSERT_EQ(ic.SendCmdA4(page, 0, 0, image.data(), length), 1);  // the same image twice is no harm
    ASSERT_EQ(ic.GetLastStatus(), 0);
  }
  for (int j = 0; j < t->GetPageImageCount(); ++j) {
    Bytes image, back(static_cast<size_t>(t->GetPageBytes()));
    t->GetPageImageCopy(j, image);
    ASSERT_EQ(ic.SendCmdA3(static_cast<uint32_t>(t->GetPageAddress(j)), 0, 0, back.data(), static_cast<int>(back.size())), 1);
    EXPECT_EQ(back, image) << j;
  }

  const uint32_t first = static_cast<uint32_t>(t->GetPageAddress(0));
  Bytes other(512, 0x5A), back(512);
  ASSERT_EQ(ic.SendCmdA4(first, 0, 0, other.data(), 512), 1);
  ASSERT_EQ(ic.SendCmdA3(first, 0, 0, back.data(), 512), 1);
  EXPECT_NE(back, other);  // programmed twice without an erase
  Bytes image;
  t->GetPageImageCopy(0, image);
  EXPECT_NE(back, image);

  // Erasing the page's block of the simulated NAND clears it.
  uint32_t pagesPerBlock = 0;
  ASSERT_TRUE(station->WithDrive(0, [&](sim::SimDrive& d) { pagesPerBlock = static_cast<uint32_t>(d.nandArray.Config().pages); }));
  uint8_t list[256] = {};
  const uint32_t block = first / pagesPerBlock;
  list[0] = static_cast<uint8_t>(block >> 8);
  list[1] = static_cast<uint8_t>(block);
  ASSERT_EQ(ic.SendCmdA5(1, 1, list, sizeof list), 1);
  ASSERT_EQ(ic.SendCmdA3(first, 0, 0, back.data(), 512), 1);
  EXPECT_EQ(back, Bytes(512, 0xFF));

  // Outside the array: refused.
  EXPECT_EQ(ic.SendCmdA3(0xFFFFFFF0u, 0, 0, back.data(), 512), 1);
  EXPECT_EQ(ic.GetLastStatus(), 2);
}

}  // namespace
