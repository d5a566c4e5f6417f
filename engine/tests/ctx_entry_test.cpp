/*
 * Drives CEntry without a drive, through small implementations of its flash, pre-scan, package and
 * record links. A test builds an entry from a zeroed UserSetting, hands it the links it needs by
 * unique_ptr and changes their answers afterwards through a raw pointer. The scan-state test also
 * fills the global layer builders, from which a loading entry makes its own pre-scan and package,
 * and edits the stored bytes to try damaged records. The last test needs no entry: four threads
 * compete for one CJobTurnstile.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/support/Archive.h"
#include "engine/entry/Entry.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "platform/faultbook/ErrorEx.h"

namespace {

// Stand-ins for the layers above the context, with just the answers a test sets.
struct FakeFlash : IFlashModelLink {
  CFlash* GetFlash() override { return nullptr; }
  int GetChipCount() const override { return chips; }
  int GetTotalBlocks() const override { return blocks; }
  int GetPageMaskBytes() const override { return pageMaskBytes; }
  int GetSectorMaskBytes() const override { return sectorMaskBytes; }
  bool IsBlockValid(int block) const override { return invalid.count(block) == 0; }
  int GetPlaneIndex(int block) const override { return block % 2; }
  // Returns false and leaves the mask untouched when nothing is stored under the index. A stored
  // vector must hold at least pageMaskBytes bytes, since the copy doesn't check its length.
  bool LoadPageMaskSetting(int index, uint8_t* mask) const override {
    auto it = stored.find(index);
    if (it == stored.end()) return false;
    for (int i = 0; i < pageMaskBytes; ++i) mask[i] = it->second[static_cast<size_t>(i)];
    return true;
  }
  // One mask byte a block means 8 pages a block, which matches the 8 physical pages that MakeEntry
  // sets.
  int chips = 1, blocks = 4, pageMaskBytes = 1, sectorMaskBytes = 1;
  std::set<int> invalid;
  std::map<int, std::vector<uint8_t>> stored;
};

struct FakePreScan : IPreScanLink {
  CPreScan* GetPreScan() override { return nullptr; }
  int GetResultKind() const override { return kind; }
  bool IsWordLineMode() const override { return wordLine; }
  // The two planes get different limits so that a test can tell which one was used. Blocks
  // alternate between planes, so block 1 is held to 2 and block 0 to 5.
  int GetPlaneErrorLimit(int plane, int) const override { return plane == 0 ? 5 : 2; }
  // Moves four bytes in either direction. On load the marker is overwritten from the archive, so
  // the comparison fails if the reader isn't at the start of the pre-scan part. With loadFails set
  // the bytes are still consumed before false is returned.
  bool Serialize(CArchive& ar, uint16_t) override {
    uint32_t marker = 0x50524553;
    ar.Transfer(marker);
    return loadFails ? false : marker == 0x50524553;
  }
  int kind = 1;
  bool wordLine = false;
  bool loadFails = false;
};

struct FakePackage : IDataPackageLink {
  CDataPackage* GetDataPackage() override { return nullptr; }
  // The page masks alone set the count, so sectors must be filled to the same length or
  // GetCollsetSectorMask reads past its end.
  int GetCollsetCount() const override { return static_cast<int>(pages.size()); }
  bool HasFirstCollsetInfo() const override { return firstApart; }
  const uint8_t* GetCollsetPageMask(int i) const override { return &pages[static_cast<size_t>(i)]; }
  const uint8_t* GetCollsetSectorMask(int i) const override { return &sectors[static_cast<size_t>(i)]; }
  // Just the two-byte count goes through the archive. A loaded count is dropped and the masks stay
  // as they were.
  bool SerializeCollsets(CArchive& ar) override {
    uint16_t count = static_cast<uint16_t>(pages.size());
    ar.Transfer(count);
    return ar.Good();
  }
  std::vector<uint8_t> pages, sectors;
  bool firstApart = false;
};

// The counter behind packs belongs to the test and must outlive the record; with null, Pack counts
// nothing.
struct FakeRecord : IProductionRecordLink {
  explicit FakeRecord(int schema, int* packs = nullptr) : schema(schema), packs(packs) {}
  CMpInfoManager* GetMpInfoManager() override { return nullptr; }
  int Pack() override {
    if (packs) ++*packs;
    return 1;
  }
  int GetSchema() const override { return schema; }
  int schema;
  int* packs;
};

FlashSetting Geometry(uint32_t pageBytes, uint8_t sectors, uint16_t validPages, uint16_t physicPages) {
  FlashSetting fs = DefaultFlashSetting("AA");
  fs.PageBytes = pageBytes;
  fs.SectorOfPage = sectors;
  fs.ValidPageOfBlock = validPages;
  fs.PhysicPageOfBlock = physicPages;
  return fs;
}

class EntryTest : public ::testing::Test {
 protected:
  // Zeroing the whole struct makes every setting that a test doesn't assign a known 0.
  void SetUp() override {
    setting = std::make_unique<UserSetting>();
    std::memset(static_cast<void*>(setting.get()), 0, sizeof(UserSetting));
  }
  // The builders are global and may hold lambdas that refer to a test's local variables, so they
  // are emptied before the next test can call them.
  void TearDown() override { GetEntryLayerBuilders() = EntryLayerBuilders{}; }
  // An entry over the test's settings, with a fake flash model of 4 blocks of 8 pages.
  std::unique_ptr<CEntry> MakeEntry() {
    // The entry owns the flash link, and the fixture's flash pointer is valid just as long as that
    // entry keeps it. A second call points flash at the newer entry's link.
    auto entry = std::make_unique<CEntry>(setting.get(), nullptr);
    // 6 of the 8 physical pages are valid, so pages 6 and 7 exist in the masks but lie past the
    // valid range.
    entry->SetFlashSetting(Geometry(18336, 4, 6, 8));
    auto f = std::make_unique<FakeFlash>();
    flash = f.get();
    entry->SetFlash(std::move(f));
    return entry;
  }
  std::unique_ptr<UserSetting> setting;
  FakeFlash* flash = nullptr;
};

}  // namespace

TEST_F(EntryTest, ConstructionCopiesTheSettingsAndStartsEmpty) {
  setting->EccLevel = 12;
  CEntry entry(setting.get(), nullptr);
  setting->EccLevel = 99;  // the entry keeps its own copy
  EXPECT_EQ(entry.GetUserSetting()->EccLevel, 12);
  EXPECT_EQ(entry.GetCallerUserSetting(), setting.get());
  EXPECT_NE(entry.GetDevice(), nullptr);
  EXPECT_EQ(entry.GetPortIndex(), -1);
  EXPECT_EQ(entry.GetDriver(), 255);
  EXPECT_EQ(entry.GetRamBudget(), 0x2F00);
  EXPECT_EQ(entry.GetMpMode(0), 255);
  EXPECT_EQ(entry.GetTablePlane(), 0xFFFF);
  EXPECT_EQ(entry.IsLockPortOK(), 1);
  EXPECT_EQ(entry.GetFlashSetting(), nullptr);
  EXPECT_EQ(entry.GetIcVersion(), -1);
  EXPECT_TRUE(entry.GetJobTurnstile().IsFree());
  // 8190 comes back as 8192: the address is rounded up, not returned as given.
  entry.SetReservedRam(8190);
  EXPECT_EQ(entry.GetReservedRamAddress(), 8192);
}

TEST_F(EntryTest, StopAndErrorsOnlyCountInsideARun) {
  CEntry entry;
  EXPECT_EQ(entry.IsStopRequested(), 0);
  entry.RequestStop();
  EXPECT_EQ(entry.IsStopRequested(), 2);  // outside a run: no error object to touch
  entry.SetError(FailureCode::SystemTablesNotWritten);
  // With no CErrorEx attached this text is dropped. The count of 2 checked below comes from the
  // two calls made after SetErrorEx.
  AddEntryError(&entry, ".\\Entry:1", "nothing %d", 1);

  auto run = std::make_shared<CErrorEx>();
  entry.SetErrorEx(run);
  EXPECT_EQ(entry.IsStopRequested(), 2);
  EXPECT_EQ(run->GetLastError(), 8);
  entry.SetError(FailureCode::VendorCommandFailed);
  entry.SetError(FailureCode::DownloadRefused);  // the latest code wins
  EXPECT_EQ(run->GetLastError(), 9);
  AddEntryError(&entry, ".\\Entry:1390", "Download %s fail!", "PhyParams");
  // An empty text leaves just the location, without the colon and space that the entry before it
  // has.
  AddEntryError(&entry, ".\\PreScan:183", "%s", "");
  EXPECT_EQ(run->GetErrorCount(), 2);
  EXPECT_EQ(run->GetErrorList(), ".\\Entry:1390: Download PhyParams fail!\r\n.\\PreScan:183\r\n");
  entry.ClearStop();
  EXPECT_EQ(entry.IsStopRequested(), 0);
}

TEST_F(EntryTest, EccBudget) {
  // framesOf is the number of sectors in one frame. First row: 18336 - 32 x 512 = 1952 spare
  // bytes, 32 / 2 = 16 frames, 122 bytes each. From level 70 come off half of it, 35 (23, a third,
  // with optimize 1), and a reserve that follows eccLevel: 14 for 16, 7 for 8.
  struct Case {
    uint32_t pageBytes;
    uint8_t sectors;
    int eccLevel, optimize, framesOf, expected;
  } cases[] = {
      {18336, 32, 16, 0, 2, 21},   // spare 1,952, 122 bytes a frame, level 70: 70 - (35 + 14)
      {18336, 32, 16, 1, 2, 33},   // 70 - (23 + 14)
      {18336, 32, 8, 0, 2, 28},    // 70 - (35 + 7)
      {18336, 32, -64, 0, 2, 35},  // a negative reserve beyond the part: level - part
      {18336, 32, 16, 0, 0, 0},    // no frame size: no division
      {18336, 32, 16, 0, 64, 0},   // more sectors a frame than the page has
      // Other sector counts: the spare is the page beyond its sectors, shared
      // by the whole frames only.
      {4320, 8, 16, 0, 1, 5},      // spare 224, 8 frames of 28 bytes, level 16: 16 - (8 + 3)
      {9408, 16, 16, 0, 2, 22},    // spare 1,216, 152 bytes a frame, level capped at 72: 72 - (36 + 14)
      {6204, 12, 16, 0, 8, 11},    // spare 60 for one whole frame, level 34: 34 - (17 + 6)
      {6144, 12, 16, 0, 8, 0},     // no spare at all
  };
  for (const Case& c : cases) {
    // The settings must be written before the entry is built, because the constructor copies them;
    // hence a new entry for each row.
    setting->EccLevel = c.eccLevel;
    setting->OptimizeType = c.optimize;
    CEntry entry(setting.get(), nullptr);
    entry.SetFlashSetting(Geometry(c.pageBytes, c.sectors, 256, 256));
    EXPECT_EQ(entry.GetEccBudget(c.framesOf), c.expected)
        << c.pageBytes << "/" << int(c.sectors) << "/" << c.eccLevel << "/" << c.optimize << "/" << c.framesOf;
  }
  CEntry bare;
  EXPECT_EQ(bare.GetEccBudget(2), 0);  // no flash setting yet
  // 32 sectors need 16384 bytes, so an unsigned spare of 100 - 16384 would wrap to a huge value;
  // the expected budget is 0.
  bare.SetFlashSetting(Geometry(100, 32, 256, 256));  // page smaller than its data
  EXPECT_EQ(bare.GetEccBudget(2), 0);
}

TEST_F(EntryTest, DefaultCapacityNeverWrapsAround) {
  CEntry entry;
  FlashSetting fs = Geometry(18336, 32, 256, 256);
  fs.ValidBlockOfBank = 1000;
  fs.BankOfChip = 1;
  entry.SetFlashSetting(fs);
  EXPECT_EQ(entry.GetDefaultCapacity(), 0u);  // no chips
  entry.SetFlashIdCount(2);
  // The product is 16,384,000 sectors, and 2048 sectors make one unit of capacity, which gives
  // 8000.
  EXPECT_EQ(entry.GetDefaultCapacity(), 8000u);  // 2 x 1000 x 256 x 32 sectors
  fs.ValidBlockOfBank = 65535;
  fs.BankOfChip = 255;
  fs.ValidPageOfBlock = 65535;
  fs.SectorOfPage = 255;
  entry.SetFlashSetting(fs);
  entry.SetFlashIdCount(8);
  // The product here is about 2.2e15 sectors, or 1.1e12 units, far beyond 32 bits, so the result
  // stays at the largest value.
  EXPECT_EQ(entry.GetDefaultCapacity(), 0xFFFFFFFFu);
}

TEST_F(EntryTest, GoodPagesAndBlockOrder) {
  auto entry = MakeEntry();
  flash->stored.clear();
  EXPECT_EQ(entry->IsGoodPage(12345), 1);  // no map: every page is good
  std::vector<int> order;
  entry->GetBlockOrder(order);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  flash->invalid.insert(2);
  // One byte a block, lowest bit for page 0. Pages are numbered through the drive by the 8
  // physical pages of a block, so 8 + 3 is page 3 of block 1, whose 0x0F marks pages 0 to 3 good.
  entry->SetGoodPageMap({0xFF, 0x0F, 0x03, 0x0F});
  EXPECT_EQ(entry->IsGoodPage(8 + 3), 1);
  EXPECT_EQ(entry->IsGoodPage(8 + 4), 0);
  EXPECT_EQ(entry->IsGoodPage(7), 1);
  EXPECT_EQ(entry->IsGoodPage(4 * 8), 0);  // past the map
  entry->GetBlockOrder(order);
  // Keys 8, 4, 0 (invalid block), 4: ascending, ties in block order.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 0}));
}

TEST_F(EntryTest, PageWithinEccFollowsThePlaneLimitAndTheTableOfTheMode) {
  auto entry = MakeEntry();
  EXPECT_EQ(entry->IsPageWithinEcc(0), 0);  // no pre-scan result
  auto p = std::make_unique<FakePreScan>();
  FakePreScan* prescan = p.get();
  entry->SetPreScan(std::move(p));
  // One entry a page, 4 blocks x 8 pages = 32. The word-line table is all zero, so the same page
  // can fail by one table and pass by the other.
  std::vector<uint8_t> normal(32, 5), wordLine(32, 0);
  normal[9] = 3;  // block 1 -> plane 1, limit 2
  entry->SetEccLimits(normal, wordLine);
  // The limit is inclusive: a value of 5 passes against 5.
  EXPECT_EQ(entry->IsPageWithinEcc(0), 1);  // plane 0, limit 5
  EXPECT_EQ(entry->IsPageWithinEcc(8), 0);  // plane 1: 5 > 2
  EXPECT_EQ(entry->IsPageWithinEcc(9), 0);  // 3 > 2
  EXPECT_EQ(entry->IsPageWithinEcc(99), 0); // past the table
  prescan->wordLine = true;
  EXPECT_EQ(entry->IsPageWithinEcc(8), 1);
  // Page 8 fails again although wordLine is still true, so the result kind matters as well as the
  // mode.
  prescan->kind = 2;
  EXPECT_EQ(entry->IsPageWithinEcc(8), 0);
}

TEST_F(EntryTest, MaskWithinDefaultAndPlaneList) {
  auto entry = MakeEntry();
  // Pages 0 to 3 are allowed under index 1. 0x17 adds page 4, which is valid but not allowed,
  // while 0x47 adds page 6, which is past the 6 valid pages and so is ignored.
  flash->stored[1] = {0x0F};
  const uint8_t inside = 0x07, outside = 0x17, pastValidPages = 0x47;
  EXPECT_EQ(entry->IsMaskWithinDefault(&inside, 1), 1);
  EXPECT_EQ(entry->IsMaskWithinDefault(&outside, 1), 0);
  EXPECT_EQ(entry->IsMaskWithinDefault(&pastValidPages, 1), 1);  // page 6 is not a valid page
  EXPECT_EQ(entry->IsMaskWithinDefault(&inside, 2), 0);          // none stored

  // An empty list accepts any plane, and so does the list below that holds -1, though 7 isn't in
  // it.
  EXPECT_EQ(entry->IsPlaneListed(7), 1);
  entry->SetPlaneList({-1, 3});
  EXPECT_EQ(entry->IsPlaneListed(7), 1);
  entry->SetPlaneList({1, 3});
  EXPECT_EQ(entry->IsPlaneListed(3), 1);
  EXPECT_EQ(entry->IsPlaneListed(2), 0);
  entry->ClearPlaneList();
  EXPECT_EQ(entry->IsPlaneListed(2), 1);
}

// A full collset here has page mask 0x3F (6 valid pages) and sector mask 0x0F (4 sectors); the
// rows take bits away from one or both.
TEST_F(EntryTest, MpModeFromTheCollsets) {
  auto entry = MakeEntry();  // 4 sectors a page, 6 valid pages
  entry->SetMpMode(1);
  EXPECT_EQ(entry->GetMpMode(1), 1);  // no package: the record's mode
  struct Case {
    std::vector<uint8_t> pages, sectors;
    bool firstApart;
    int expected;
  } cases[] = {
      {{0x3F, 0x1F}, {0x0F, 0x0F}, false, 1},
      {{0x3F, 0x3F}, {0x0F, 0x0F}, false, 2},
      {{0x3F, 0x1F}, {0x07, 0x0F}, false, 0},  // the first lacks a sector, a later one pages
      {{0x3F, 0x3F}, {0x07, 0x0F}, true, 2},   // collset 0 set apart is not looked at
  };
  for (const Case& c : cases) {
    auto package = std::make_unique<FakePackage>();
    package->pages = c.pages;
    package->sectors = c.sectors;
    package->firstApart = c.firstApart;
    entry->SetDataPackage(std::move(package));
    EXPECT_EQ(entry->GetMpMode(1), c.expected);
    // Argument 0 still gives the mode set by SetMpMode, whatever the package holds.
    EXPECT_EQ(entry->GetMpMode(0), 1);
  }
}

TEST_F(EntryTest, ScanStateRoundTripsThroughTheRecord) {
  auto entry = MakeEntry();
  std::vector<uint8_t> bytes;
  {
    CArchive store(bytes, CArchive::store);
    EXPECT_EQ(entry->SerializeScanState(store, 3), 0);  // no pre-scan result to store
  }
  bytes.clear();
  entry->SetPreScan(std::make_unique<FakePreScan>());
  auto package = std::make_unique<FakePackage>();
  package->pages = {0x3F};
  package->sectors = {0x0F};
  entry->SetDataPackage(std::move(package));
  {
    CArchive store(bytes, CArchive::store);
    ASSERT_EQ(entry->SerializeScanState(store, 3), 1);
  }
  EXPECT_EQ(entry->GetGoodPageMap(), std::vector<uint8_t>(4, 0xFF));  // made when absent
  // The record is the pre-scan marker at 0, the map length at 4, the map at 8 and the collset
  // count at 12. The edits below rely on these offsets.
  ASSERT_EQ(bytes.size(), 4u + 4u + 4u + 2u);

  int packs = 0;
  EntryLayerBuilders& builders = GetEntryLayerBuilders();
  // Loading needs these builders: the loading entry is given no pre-scan or package and has to
  // make both itself.
  builders.newPreScan = [](CEntry&) { return std::make_unique<FakePreScan>(); };
  builders.newDataPackage = [](CEntry&) { return std::make_unique<FakePackage>(); };
  builders.newMpInfoManager = [&packs](CEntry&) { return std::make_unique<FakeRecord>(2, &packs); };
  ASSERT_EQ(entry->CreateMpInfoManager(), 1);
  EXPECT_EQ(packs, 1);

  bytes[8] = 0x12;  // a map byte that a schema-2 record keeps
  auto loaded = MakeEntry();
  loaded->SetMpInfoManager(std::make_unique<FakeRecord>(2));
  {
    CArchive load(bytes.data(), bytes.size());
    ASSERT_EQ(loaded->SerializeScanState(load, 3), 1);
    EXPECT_TRUE(load.Good());
    // All 14 bytes are used up, so the load reads the parts in the same order and sizes as the
    // store.
    EXPECT_EQ(load.Remaining(), 0u);
  }
  EXPECT_EQ(loaded->GetGoodPageMap(), (std::vector<uint8_t>{0x12, 0xFF, 0xFF, 0xFF}));
  EXPECT_NE(loaded->GetPreScanLink(), nullptr);
  EXPECT_NE(loaded->GetDataPackageLink(), nullptr);

  loaded->SetMpInfoManager(std::make_unique<FakeRecord>(1));  // older schema: map all good
  {
    CArchive load(bytes.data(), bytes.size());
    ASSERT_EQ(loaded->SerializeScanState(load, 3), 1);
  }
  EXPECT_EQ(loaded->GetGoodPageMap(), std::vector<uint8_t>(4, 0xFF));

  // A length that the record cannot hold fails the archive without allocating it.
  std::vector<uint8_t> corrupt(bytes.begin(), bytes.begin() + 8);
  // The record is cut after the length field, which now claims 0xFFFFFFFF bytes with none left to
  // read.
  corrupt[4] = corrupt[5] = corrupt[6] = corrupt[7] = 0xFF;
  {
    CArchive load(corrupt.data(), corrupt.size());
    // The call still returns 1 for a broken archive, so a caller must check Good() as well as the
    // result.
    EXPECT_EQ(loaded->SerializeScanState(load, 3), 1);
    EXPECT_FALSE(load.Good());
  }
  EXPECT_TRUE(loaded->GetGoodPageMap().empty());
  // A map that ends one byte past the record is refused; one that ends with
  // the record is taken (what follows it then fails on its own).
  for (const auto& [length, kept] : {std::pair<uint8_t, size_t>{7, 0}, std::pair<uint8_t, size_t>{6, 6}}) {
    // After the 8 bytes of marker and length, 6 remain. Length 7 is refused and leaves an empty
    // map; length 6 takes the 4 map bytes and the 2 of the collset count, leaving nothing for the
    // package.
    std::vector<uint8_t> edge = bytes;
    edge[4] = length;
    CArchive load(edge.data(), edge.size());
    loaded->SerializeScanState(load, 3);
    EXPECT_EQ(loaded->GetGoodPageMap().size(), kept) << int{length};
  }

  builders.newPreScan = [](CEntry&) {
    auto p = std::make_unique<FakePreScan>();
    // Unlike a broken archive, a pre-scan that reports failure makes the whole load return 0, even
    // with intact bytes.
    p->loadFails = true;
    return p;
  };
  CArchive load(bytes.data(), bytes.size());
  EXPECT_EQ(loaded->SerializeScanState(load, 3), 0);
}

TEST(JobTurnstileThread, OneJobAtATime) {
  CJobTurnstile turnstile;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> jobs;
  for (int t = 0; t < 4; ++t) {
    jobs.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        turnstile.Take();
        const int now = ++inside;
        int seen = most.load();
        // Raises most to now unless another thread has stored a higher value. A failed exchange
        // reloads seen, and the weak form may fail without cause, so it has to loop.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Must come before Release; otherwise the next job could enter while this one is still
        // counted and most would reach 2.
        --inside;
        ++done;
        turnstile.Release();
      }
    });
  }
  for (std::thread& t : jobs) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(done.load(), 800);
  EXPECT_TRUE(turnstile.TryTake());
  // The turnstile isn't re-entrant: the thread that holds it is refused too, and TakeFor gives up
  // after its 5 ms.
  EXPECT_FALSE(turnstile.TryTake());
  EXPECT_FALSE(turnstile.TakeFor(std::chrono::milliseconds(5)));
  turnstile.Release();
  EXPECT_TRUE(turnstile.IsFree());
}
