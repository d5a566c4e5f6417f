/*
 * Runs the table manager and several tables against a fake flash link, so that expected page
 * numbers can be worked out by hand. A manager first needs a collset index and, for AllocTables, a
 * factory; allocation then creates the tables and gives them pages, and only after that can
 * updates build the page images. The link searches pages upwards, while the manager's own record
 * of used pages and excluded blocks decides which are free. The boot index tests need no manager,
 * and the header test follows page addresses from allocated tables into the header and its
 * big-endian copies.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/settings/FlashSetting.h"
#include "engine/table/BootIndex.h"
#include "engine/table/DataTables.h"
#include "engine/table/ExternCodeTable.h"
#include "engine/table/ReadOnlyHeader.h"
#include "engine/support/BitHelpers.h"
#include "engine/table/RandSeedTable.h"
#include "engine/table/TableManager.h"
#include "tests/support/TempFolder.h"

namespace {

// Pages 0.. in order, 16 a block; pages refused by the manager are skipped.
class FakeLink : public ITableCollsetLink {
 public:
  int slots = 2;
  int GetPagesPerBlock() const override { return 16; }
  int GetShapePageBytes() const override { return 4096; }
  bool IsPlainImage() const override { return true; }
  uint32_t GetProgramAddress(uint32_t page) const override { return page; }
  void MarkBadColumnBits(uint8_t*, int, int) const override {}
  // A plain search includes the start page itself. With freshBlock it begins at the next block
  // even if start is already a block's first page: start 0 and start 5 both give page 16. The
  // search ends with -1 after page 4095, the last of 256 blocks.
  int64_t FindUsablePage(uint32_t start, int freshBlock, int, int,
                         const std::function<bool(uint32_t)>& isFree) override {
    uint32_t page = freshBlock ? (start / 16 + 1) * 16 : start;
    for (; page < 4096; ++page) {
      if (isFree(page)) return page;
    }
    return -1;
  }
  int GetSlotCount() const override { return slots; }
  int GetSlotStart(int slot) const override { return 600 * slot; }
  int GetSlotLength(int slot) const override { return 560 + 0 * slot; }
};

// A table of a fixed size; kind 5 takes no pages (ReadRetryNum 0).
class SizedTable : public CTableObject {
 public:
  // The counters belong to the caller, must outlive the table and must have an element for the
  // table's kind, since UpdateTable indexes them with m_kind unchecked.
  SizedTable(CTableManager& manager, int kind, int bytes, int* updates)
      : CTableObject(nullptr, &manager, 0), m_bytes(bytes), m_updates(updates) {
    m_kind = kind;
  }
  // Zero bytes count as success without pages, which is how the manager meets a table that it
  // drops rather than a failure.
  int AllocTable() override { return m_bytes == 0 ? 1 : AllocPages(m_bytes, "no validbyte", "Test"); }
  int UpdateTable() override {
    ++m_updates[m_kind];
    std::vector<uint8_t> data(m_dataLength, static_cast<uint8_t>(m_kind));
    return BuildPages(data.data());
  }

 private:
  int m_bytes;
  int* m_updates;
};

// Must outlive the managers it makes: they get pointers to entry and link, and the factory
// captures this to reach the creation log and the counters.
struct ManagerFixture {
  CEntry entry;
  FakeLink link;
  int updates[17] = {};
  std::vector<int> created;
  // No kind is -1, so by default the factory refuses nothing.
  int failKind = -1;
  ManagerFixture(uint16_t nandFlag) {
    FlashSetting setting{};
    setting.NandFlashFlag = nandFlag;
    entry.SetFlashSetting(setting);
  }
  std::unique_ptr<CTableManager> Make() {
    auto manager = std::make_unique<CTableManager>(&entry, &link, 0);
    manager->SetCollIndex(0);
    manager->SetFactory([this](int kind, CTableManager& m) -> std::unique_ptr<CTableObject> {
      // Logged before the refusal below, so a kind that fails is still the last entry in created.
      created.push_back(kind);
      if (kind == failKind) return nullptr;
      // Sizes grow with the kind, 200 bytes for kind 0 and 1200 for kind 10, so the tables do not
      // all ask for the same room.
      return std::make_unique<SizedTable>(m, kind, kind == 5 ? 0 : 200 + 100 * kind, updates);
    });
    return manager;
  }
};

TEST(TableManager, KindsInOrderPagelessDroppedAndNoPageTwice) {
  ManagerFixture fx(0);
  auto manager = fx.Make();
  ASSERT_EQ(manager->AllocTables(), 1);
  EXPECT_EQ(fx.created, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));  // no INDEX_NEW_TABLE
  EXPECT_EQ(manager->GetTableCount(), 9);  // the page-less read-retry table is dropped
  EXPECT_EQ(manager->GetTable(READRETRY_TABLE), nullptr);
  std::vector<uint32_t> pages;
  for (int i = 0; i < manager->GetTableCount(); ++i) {
    const CTableObject* table = manager->GetTableAt(i);
    // Pages are gathered in table order and left unsorted; the block check further down needs the
    // last table's last page at the back.
    for (int p = 0; p < table->GetPageCount(); ++p) pages.push_back(static_cast<uint32_t>(table->GetPageAddress(p)));
  }
  std::vector<uint32_t> unique = pages;
  std::sort(unique.begin(), unique.end());
  // std::unique only finds neighbours, hence the sort before it; returning end() means that no
  // page was given out twice.
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
  std::vector<uint32_t> blocks;
  ASSERT_GT(manager->GetTableBlocks(blocks), 0);
  EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end()));
  EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end());
  // Holds because pages are handed out upwards: the page allocated last lies in the highest block.
  EXPECT_EQ(blocks.back(), pages.back() / 16);

  ManagerFixture withNew(0x20);
  auto second = withNew.Make();
  ASSERT_EQ(second->AllocTables(), 1);
  EXPECT_EQ(withNew.created[1], INDEX_NEW_TABLE);
}

TEST(TableManager, FailedKindStopsTheAllocation) {
  ManagerFixture fx(0);
  fx.failKind = USBINFO_TABLE;
  auto manager = fx.Make();
  EXPECT_EQ(manager->AllocTables(), 0);
  EXPECT_EQ(fx.created.back(), USBINFO_TABLE);
  // Kind 5 was created before the failure too but is not counted, so a page-less table is dropped
  // as it comes and not in a final pass.
  EXPECT_EQ(manager->GetTableCount(), 5);  // kinds 0, 2, 3, 4, 6 stay until the manager goes
}

TEST(TableManager, UpdatesInOrderAndConfigDataAgainWhenCollsetZeroIsApart) {
  ManagerFixture fx(0);
  auto manager = fx.Make();
  ASSERT_EQ(manager->AllocTables(), 1);
  ASSERT_EQ(manager->UpdateTables(nullptr, 0), 1);
  EXPECT_EQ(fx.updates[CONFIG_TABLE], 1);
  manager->SetFirstCollsetApart(true);
  ASSERT_EQ(manager->UpdateTables(nullptr, 0), 1);
  // The counters run on over both calls: 1 from the first and 2 from the second, while the USB
  // information table gets just one more.
  EXPECT_EQ(fx.updates[CONFIG_TABLE], 3);
  EXPECT_EQ(fx.updates[USBINFO_TABLE], 2);
}

TEST(TableManager, BlockBookkeeping) {
  ManagerFixture fx(0);
  auto manager = fx.Make();
  manager->MarkPageUsed(33);
  manager->MarkPageUsed(34);
  manager->MarkBlockUsed(2);
  std::vector<uint32_t> used;
  // Pages 33 and 34 both lie in block 2 (33 / 16 = 2), so two page marks and one block mark still
  // make a single used block.
  EXPECT_EQ(manager->GetUsedBlocks(used), 1);
  EXPECT_TRUE(manager->IsPageUsed(34));
  manager->AddExcludedBlock(0);
  manager->AddExcludedBlock(0);
  EXPECT_EQ(manager->GetExcludedBlocks().size(), 1u);
  // Page search skips used pages and excluded blocks.
  EXPECT_EQ(manager->GetNextValidPage(0, 0), 16);
  // Pages 33 and 34 are taken, but 35 is offered although its block is marked used: a block mark
  // alone does not close the block to the page search.
  EXPECT_EQ(manager->GetNextValidPage(33, 0), 35);
  manager->SetCollIndex(-1);
  // Without a collset index the search gives -1, although page 16 was free a moment ago.
  EXPECT_EQ(manager->GetNextValidPage(0, 0), -1);
}

TEST(BootIndex, CandidatePages) {
  struct Case {
    int chips;
    int j;
    int order;
    uint32_t page;
  };
  // The rows share one numbering: each chip has 256 / chips candidates, order is j divided by
  // that, and k = remainder * chips + order. Two chips and j = 128 give order 1, remainder 0 and k
  // = 1. Small k gives 640 + 1377 * k, so 2017 here; the large rows use k*k*k / 300 * (k*k / 220)
  // + k + 512 in integer division: for k = 100, 3333 * 45 + 612 = 150597.
  for (const Case& c : std::vector<Case>{{1, 0, 0, 640},
                                         {1, 1, 0, 2017},
                                         {1, 2, 0, 3394},
                                         {1, 100, 0, 150597},
                                         {2, 1, 0, 3394},
                                         {2, 128, 1, 2017},
                                         {8, 255, 7, 255u * 255 * 255 / 300 * (255 * 255 / 220) + 255 + 512}}) {
    int order = -1;
    uint32_t page = 0;
    ASSERT_TRUE(GetBootPageCandidate(c.chips, c.j, &order, &page)) << c.j;
    EXPECT_EQ(order, c.order) << c.chips << "/" << c.j;
    EXPECT_EQ(page, c.page) << c.chips << "/" << c.j;
  }
  // The null outputs rely on a refused call returning before it writes anything.
  EXPECT_FALSE(GetBootPageCandidate(3, 0, nullptr, nullptr));
  EXPECT_FALSE(GetBootPageCandidate(1, 256, nullptr, nullptr));
}

TEST(BootIndex, RecordLayout) {
  // Bits above 22 of the address and bit 15 of the slot offset are dropped.
  const BootIndexRecord r = BuildBootIndexRecord(0x1ABCDEF, true, 0xA2, 0x8123, 0x0456);
  // The address comes low byte first and the two offsets high byte first. Its 23 kept bits are
  // 0x2BCDEF; the true argument sets bit 23 again, which turns 0x2B into 0xAB. The slot offset
  // 0x8123 becomes 0x0123.
  EXPECT_EQ(std::vector<uint8_t>(r.bytes, r.bytes + 8),
            (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0xA2, 0x01, 0x23, 0x04, 0x56}));
}

TEST(RandSeedTable, SeedsFilesAndRamLayout) {
  tandreltest::StationHome home;
  FakeLink link;
  CTableManager manager(nullptr, &link, 0);
  manager.SetCollIndex(0);
  FlashSetting setting{};
  CRandSeedTable defaults(nullptr, &manager, &setting);
  EXPECT_EQ(defaults.GetSeedCount(), 128);
  EXPECT_EQ(defaults.GetSeedSpace(), 12000);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(defaults.GetSeeds(bytes, true), 256);
  EXPECT_EQ((bytes[2] << 8) | bytes[3], DefaultRandSeed(1));

  // 300 bytes make 150 seeds of 16 bits, stored low byte first in the file: 0x34, 0x12 is the seed
  // 0x1234.
  std::string file(300, '\0');
  file[0] = 0x34;
  file[1] = 0x12;
  home.Write("bin/seeds.bin", file);
  home.Write("bin/ExtSeed.bin", std::string("\x01\x02\x03\x04", 4));
  // The setting is packed: its text fields are written byte-wise.
  const auto setName = [&setting](const std::u16string& name) {
    // The zeroed field is copied whole, so a shorter name leaves no tail of an earlier one. A name
    // needs fewer than 64 units to keep its terminator; more than 64 would overrun the field.
    char16_t field[64] = {};
    std::copy(name.begin(), name.end(), field);
    std::memcpy(reinterpret_cast<char*>(&setting) + offsetof(FlashSetting, RandSeedFileName), field, sizeof field);
  };
  setName(u"seeds.bin");
  setting.NandFlashFlag = 0x200;
  CRandSeedTable fromFile(nullptr, &manager, &setting);
  EXPECT_EQ(fromFile.GetSeedCount(), 150);
  EXPECT_EQ(fromFile.GetExtSeedCount(), 2);
  // 300 bytes from the seed file plus 4 from the extension file, which follow directly at offset
  // 300.
  ASSERT_EQ(fromFile.GetSeeds(bytes, true), 304);
  EXPECT_EQ(bytes[0], 0x12);  // big-endian
  EXPECT_EQ(bytes[1], 0x34);
  EXPECT_EQ(bytes[300], 0x02);
  // The 12000 bytes go with the 256 bytes of default seeds; the 48 bytes beyond those come off,
  // leaving 11952.
  EXPECT_EQ(fromFile.GetSeedSpace(), 12000 - (304 - 256));
  ASSERT_EQ(fromFile.AllocTable(), 1);
  // 304 bytes need three units of 128, since two hold only 256; with one fill unit a page that
  // makes 768.
  EXPECT_EQ(fromFile.GetDataLength(), 384 + 3 * 128);  // two slots: three pages with fill units

  // The bad-column table must end before the seeds start.
  EXPECT_EQ(fromFile.CheckRamLayout(0x2000, 12256 - 304 - 0x2000), "");
  EXPECT_NE(fromFile.CheckRamLayout(0x2000, 12256 - 304 - 0x2000 + 1), "");

  setName(u"../escape.bin");
  setting.NandFlashFlag = 0;
  CRandSeedTable missing(nullptr, &manager, &setting);
  // A named file that cannot be loaded does not fall back to the default seeds; the failure shows
  // when the table is allocated.
  EXPECT_EQ(missing.AllocTable(), 0);  // "OriDataLen = 0"
}

TEST(MpInfoTable, PlainPageLinksAndARecordThatOutgrowsItsPages) {
  FakeLink link;
  CTableManager manager(nullptr, &link, 0);
  manager.SetCollIndex(0);
  std::vector<uint8_t> record(300, 0x42);
  // The callback reads record by reference, so the later resize reaches this table's next update
  // without building it anew.
  CMPInfoTable table(nullptr, &manager, [&record] { return record; });
  ASSERT_EQ(table.AllocTable(), 1);
  EXPECT_EQ(table.GetPageCount(), 3);  // two slots: one data unit a page
  ASSERT_EQ(table.UpdateTable(), 1);
  int length = 0;
  const uint8_t* image = table.GetPageImage(0, &length);
  // Plain images: unit 0, then the fill unit; the link is the plain address.
  EXPECT_EQ(length, 2 * 512);
  const uint32_t link0 = (uint32_t{image[8]} << 24) | (image[9] << 16) | (image[10] << 8) | image[11];
  EXPECT_EQ(link0, static_cast<uint32_t>(table.GetPageAddress(1)));
  // The history entry made the record longer than the pages hold.
  record.resize(385);
  EXPECT_EQ(table.UpdateTable(), 0);
  record.clear();
  CMPInfoTable empty(nullptr, &manager, [&record] { return record; });
  EXPECT_EQ(empty.AllocTable(), 0);
}

// The first byte is widened before its shift because, promoted to a signed int, a value of 0x80 or
// more would not fit when shifted by 24.
uint32_t Be32At(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

TEST(ReadOnlyHeader, PageFieldsCopiesAndBigEndianCopy) {
  tandreltest::TempFolder folder;
  FakeLink link;
  int updates[17] = {};
  auto makeCopy = [&](uint32_t skip) {
    auto manager = std::make_unique<CTableManager>(nullptr, &link, 0);
    manager->SetCollIndex(0);
    // Each manager keeps its own used pages, so without different marks both copies could get the
    // same addresses and the copied words below would prove nothing.
    manager->MarkPageUsed(skip);  // the copies lie apart
    for (int kind : {CONFIG_TABLE, RANDSEED_TABLE, USBINFO_TABLE, MPINFO_TABLE}) {
      auto table = std::make_unique<SizedTable>(*manager, kind, 100, updates);
      EXPECT_EQ(table->AllocTable(), 1);
      manager->AddTable(std::move(table));
    }
    return manager;
  };
  auto main = makeCopy(0);
  const std::string code = folder.Write("ext.bin", std::string(10, 'x'));
  folder.Write("ext.bin01", std::string(10, 'y'));
  auto ext = std::make_unique<CExternCodeTable>(nullptr, main.get(), 0);
  ext->SetCodeFile(code, true);
  ASSERT_EQ(ext->AllocTable(), 1);
  // Read before the move below, which leaves ext null.
  const uint32_t part = static_cast<uint32_t>(ext->GetPartFirstPage(0));
  main->AddTable(std::move(ext));

  uint8_t header[512] = {};
  std::string error;
  ASSERT_EQ(RefreshReadOnlyHeader(header, *main, 8190, 4, &error), 1) << error;
  uint32_t word;
  // Copied out because the header is a plain byte array; the word is in host byte order here,
  // unlike in the flash copy later.
  std::memcpy(&word, header + 0x0C, 4);
  EXPECT_EQ(word, static_cast<uint32_t>(main->GetTable(CONFIG_TABLE)->GetPageAddress(0)));
  std::memcpy(&word, header + 0x10, 4);
  EXPECT_EQ(word, 0xFFFFFFFFu);  // no other copy yet
  std::memcpy(&word, header + 0x14, 4);
  EXPECT_EQ(word, 0xFFFFFFFFu);  // no read-retry table
  std::memcpy(&word, header + 0x54, 4);
  EXPECT_EQ(word, part);
  std::memcpy(&word, header + 0x5C, 4);
  EXPECT_EQ(word, 0xFFFFFFFFu);
  EXPECT_EQ(header[0x05], 4);
  // 8190 went in, so the value is stored rounded up, low byte first.
  EXPECT_EQ(header[0x08] | (header[0x09] << 8), 8192);

  // The backup copy names the main copy's pages in its second words.
  auto backup = makeCopy(1);
  uint8_t other[512] = {};
  ASSERT_EQ(RefreshReadOnlyHeader(other, *backup, 8192, 4, &error), 1);
  // The first words of header become the second words of other, for example 0x0C into 0x10; the
  // first words of other were set by its own refresh.
  CopyReadOnlyHeaderFrom(other, header);
  std::memcpy(&word, other + 0x10, 4);
  EXPECT_EQ(word, static_cast<uint32_t>(main->GetTable(CONFIG_TABLE)->GetPageAddress(0)));
  std::memcpy(&word, other + 0x30, 4);
  EXPECT_EQ(word, 0u);  // the MP information table has no second word

  const uint32_t magic = rohdr::kMagic;
  std::memcpy(header, &magic, 4);
  header[0x80] = 0x12;  // entry 0's RAM offset 0x0012
  uint8_t flash[512];
  uint8_t ram[512];
  MakeReadOnlyHeaderCopy(header, flash, false);
  MakeReadOnlyHeaderCopy(header, ram, true);
  EXPECT_EQ(std::string(flash, flash + 4), "LTCB");
  EXPECT_EQ(Be32At(flash + 0x0C), static_cast<uint32_t>(main->GetTable(CONFIG_TABLE)->GetPageAddress(0)));
  EXPECT_EQ((flash[0x08] << 8) | flash[0x09], 8192);
  EXPECT_EQ(flash[0x80], 0x00);
  EXPECT_EQ(flash[0x81], 0x12);
  uint32_t sum;
  std::memcpy(&sum, flash + 0x1FC, 4);
  // The sum is stored in host byte order, unlike the fields before it. Computing it over all 512
  // bytes with the sum in place gives the same value, so the stored word does not change the
  // result. The RAM copy has zero there and is otherwise identical.
  EXPECT_EQ(sum, CalcTableChecksum(flash, 512));
  EXPECT_EQ(Be32At(ram + 0x1FC), 0u);
  EXPECT_EQ(0, std::memcmp(ram, flash, 0x1FC));

  // Two part files of kind 4 do not fit the one field the header has.
  folder.Write("ext.bin02", std::string(10, 'z'));
  auto many = std::make_unique<CExternCodeTable>(nullptr, backup.get(), 0);
  many->SetCodeFile(code, true);
  // Allocation accepts both part files; only the header refresh refuses them, with a message in
  // error.
  ASSERT_EQ(many->AllocTable(), 1);
  backup->AddTable(std::move(many));
  EXPECT_EQ(RefreshReadOnlyHeader(other, *backup, 8192, 4, &error), 0);
  EXPECT_FALSE(error.empty());
}

}  // namespace
