/*
 * Checks how a CTableObject turns raw bytes into page images built from 512-byte records. A small
 * subclass supplies the bytes and the kind, a fake site supplies slots, free pages and bad
 * columns, and ParseImage splits the built image back into records. AllocTable has to run before
 * UpdateTable, because allocation settles the data length and the pages to build. In a length
 * word, bit 0x4000 marks a gap record, 0x8102 is the fill unit and 0x0080 is a data unit of 128
 * bytes. Links chain the data units across slots and pages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/support/Randomizer.h"
#include "engine/table/TableObject.h"
#include "engine/tests/support/TableSiteFake.h"

namespace {

using tabletest::FakeTableSite;
using tabletest::ParseImage;
using tabletest::Record;

// A table of given raw bytes and kind.
class BytesTable : public CTableObject {
 public:
  // The parameter hides the member of the same name, so the initializer moves the argument into
  // the member. The table keeps using the site pointer after construction, so the site has to
  // outlive it.
  BytesTable(ITableSite* site, int kind, std::vector<uint8_t> raw) : CTableObject(nullptr, site, 0), raw(std::move(raw)) {
    m_kind = kind;
  }
  // The first text reaches the site's error list when there are no slots;
  // PageSearchFailureFailsTheAllocation expects it unchanged.
  int AllocTable() override { return AllocPages(static_cast<int>(raw.size()), "no validbyte", "Test"); }
  int UpdateTable() override {
    // The length covers whole 128-byte units, so 300 raw bytes get 384 and the last 84 stay zero.
    // Only a successful AllocTable guarantees room for the copy below.
    std::vector<uint8_t> data(m_dataLength, 0);
    std::copy(raw.begin(), raw.end(), data.begin());
    return BuildPages(data.data());
  }
  std::vector<uint8_t> raw;
};

std::vector<uint8_t> Counting(int n) {
  std::vector<uint8_t> v(n);
  // The product alone repeats after 256 bytes, which would make units 0 and 2 identical. Adding i
  // / 128 separates them: unit 0 starts with 0, unit 1 with 129 and unit 2 with 2, so swapped
  // units are noticed.
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 128);
  return v;
}

// Slots 600 bytes apart, 560 long: gaps of 40 bytes between slots.
FakeTableSite SiteWithSlots(int count, int pages) {
  FakeTableSite site;
  for (int i = 0; i < count; ++i) site.slots.push_back({600 * i, 560});
  site.shapePageBytes = 600 * count;  // the last slot leaves 40 bytes
  // Steps of three keep the pages non-consecutive, so a link made by adding one to the current
  // page would not match.
  for (int i = 0; i < pages; ++i) site.freePages.push_back(0x100 + 3 * i);
  return site;
}

// Drops the gap records and keeps the image order, so tests can index data and fill units without
// counting gaps.
std::vector<Record> UnitsOf(const std::vector<Record>& records) {
  std::vector<Record> units;
  for (const Record& r : records) {
    if ((r.lengthWord & 0x4000) == 0) units.push_back(r);
  }
  return units;
}

// The data units of the whole table in link order, checking each link.
struct Layout {
  const char* what;
  int slots;
  int rawBytes;
  int pages;
  // Counts 128 bytes for each data unit and also for each page's fill unit: ten data units and
  // four fill units give 14 * 128 = 1792.
  int dataLength;
  // Per page: the slots of data units in order (the fill unit sits in slot 1
  // when there are two or more slots).
  std::vector<std::vector<int>> dataSlots;
};

class TableUnitLayout : public testing::TestWithParam<Layout> {};

TEST_P(TableUnitLayout, UnitsLinksAndFillUnits) {
  const Layout& c = GetParam();
  // Two pages more than needed, so the page count comes from the table's demand and not from the
  // supply running out.
  FakeTableSite site = SiteWithSlots(c.slots, c.pages + 2);
  // Page links must carry the address with this mask applied; a link written from the plain
  // address fails the check below.
  site.addressXor = 0x40;
  const std::vector<uint8_t> raw = Counting(c.rawBytes);
  BytesTable table(&site, CONFIG_TABLE, raw);
  ASSERT_EQ(table.AllocTable(), 1);
  ASSERT_EQ(table.GetPageCount(), c.pages) << c.what;
  EXPECT_EQ(table.GetDataLength(), c.dataLength) << c.what;
  ASSERT_EQ(table.UpdateTable(), 1);

  std::vector<uint8_t> joined;
  for (int p = 0; p < c.pages; ++p) {
    int length = 0;
    const uint8_t* image = table.GetPageImage(p, &length);
    ASSERT_NE(image, nullptr);
    const std::vector<Record> units = UnitsOf(ParseImage(image, length));
    std::vector<int> dataSlots;
    for (size_t i = 0; i < units.size(); ++i) {
      const Record& u = units[i];
      EXPECT_EQ(u.slotOffset, site.slots[u.slotIndex].start);
      EXPECT_TRUE(u.tailZero);
      // The fill unit stands outside the chain: its own link is 0, and the data unit before it
      // links past it.
      if (u.lengthWord == 0x8102) {
        EXPECT_EQ(u.slotIndex, 1) << c.what;
        EXPECT_EQ(u.link, 0u);
        EXPECT_EQ(u.data.size(), 258u);
        continue;
      }
      ASSERT_EQ(u.lengthWord, 0x0080);
      dataSlots.push_back(u.slotIndex);
      joined.insert(joined.end(), u.data.begin(), u.data.end());
      // Being last in the image is not enough, because a fill unit may follow. With two slots, the
      // data unit in slot 0 is the page's last one although slot 1 comes after it.
      const bool lastOfPage = [&] {
        for (size_t j = i + 1; j < units.size(); ++j) {
          if (units[j].lengthWord == 0x0080) return false;
        }
        return true;
      }();
      // The chain ends with 0xFFFFFF and no flag in the top byte.
      if (lastOfPage && p + 1 == c.pages) {
        EXPECT_EQ(u.link, 0xFFFFFFu) << c.what;
      } else if (lastOfPage) {
        const uint32_t next = static_cast<uint32_t>(table.GetPageAddress(p + 1)) ^ 0x40;
        EXPECT_EQ(u.link, next | 0x2000000u) << c.what << " page " << p;
      } else {
        // The search stays in bounds because lastOfPage is false, so a later data unit exists.
        // From slot 0 to slot 2 at byte 1200 the link is 0x1000000 + 0x4B0.
        size_t j = i + 1;
        while (units[j].lengthWord != 0x0080) ++j;
        EXPECT_EQ(u.link, 0x1000000u + static_cast<uint32_t>(units[j].slotOffset)) << c.what;
      }
    }
    EXPECT_EQ(dataSlots, c.dataSlots[p]) << c.what << " page " << p;
  }
  // The data units carry the table data in order.
  ASSERT_GE(joined.size(), raw.size());
  // Only the raw bytes are compared; the padding of the last unit lies beyond them.
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), joined.begin())) << c.what;
}

// With two or more slots, one slot per page goes to the fill unit. Four slots therefore carry
// three data units a page, and ten units need four pages, the last holding a single one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableUnitLayout,
    testing::Values(Layout{"one unit, one slot", 1, 100, 1, 128, {{0}}},
                    Layout{"three units, one slot", 1, 300, 3, 384, {{0}, {0}, {0}}},
                    Layout{"two slots", 2, 3 * 128, 3, 6 * 128, {{0}, {0}, {0}}},
                    Layout{"four slots, ten units", 4, 1280, 4, 1792, {{0, 2, 3}, {0, 2, 3}, {0, 2, 3}, {0}}},
                    Layout{"four slots, five units", 4, 640, 2, 896, {{0, 2, 3}, {0, 2}}},
                    Layout{"three slots, full pages", 3, 512, 2, 768, {{0, 2}, {0, 2}}}));

TEST(TableUnitFormat, MpInfoPageLinksCarryNoFlag) {
  FakeTableSite site = SiteWithSlots(1, 2);
  // 200 bytes make two units, and with one slot per page the first unit has to link to a second
  // page. For CONFIG_TABLE that link would carry 0x2000000.
  BytesTable table(&site, MPINFO_TABLE, Counting(200));
  ASSERT_EQ(table.AllocTable(), 1);
  ASSERT_EQ(table.UpdateTable(), 1);
  int length = 0;
  const uint8_t* image = table.GetPageImage(0, &length);
  const std::vector<Record> units = UnitsOf(ParseImage(image, length));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].link, static_cast<uint32_t>(table.GetPageAddress(1)));
}

TEST(TableUnitFormat, GapRecordsFillGapsAboveFourBytesAndTheTail) {
  FakeTableSite site;
  // Slot 0: 0..559, slot 1 after a 4-byte gap, slot 2 after a 984-byte gap.
  site.slots = {{0, 560}, {564, 560}, {2108, 560}};
  site.shapePageBytes = 2108 + 560 + 10;
  site.freePages = {7};
  // Columns count bits, so this is bit 3 of byte 1124, which shows up as mask 0x08 in the first
  // gap record.
  site.badColumns = {8 * 1124 + 3};  // the big gap's first byte
  BytesTable table(&site, CONFIG_TABLE, Counting(256));
  ASSERT_EQ(table.AllocTable(), 1);
  ASSERT_EQ(table.UpdateTable(), 1);
  int length = 0;
  const uint8_t* image = table.GetPageImage(0, &length);
  const std::vector<Record> records = ParseImage(image, length);
  // unit, fill unit (4-byte gap: none), two gap records (984 bytes), unit, tail gap (10)
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[1].lengthWord, 0x8102);
  // A record holds at most 492 gap bytes here, so the 984-byte gap splits into two equal records.
  EXPECT_EQ(records[2].lengthWord, 0xC000 | 492);
  EXPECT_EQ(records[2].slotOffset, 1124);
  // A gap record takes the index of the slot in front of it, as the tail gap does with slot 2.
  EXPECT_EQ(records[2].slotIndex, 1);
  EXPECT_EQ(records[2].link, 0u);
  EXPECT_NE(records[2].data[0] & 0x08, 0);  // the bad column's bit is set
  EXPECT_EQ(records[3].lengthWord, 0xC000 | 492);
  EXPECT_EQ(records[3].slotOffset, 1124 + 492);
  EXPECT_EQ(records[4].lengthWord, 0x0080);
  EXPECT_EQ(records[5].lengthWord, 0xC000 | 10);
  EXPECT_EQ(records[5].slotOffset, 2668);
  EXPECT_EQ(records[5].slotIndex, 2);
  EXPECT_EQ(length, 6 * 512);

  // A plain image leaves the gap records out, so only the two data units and the fill unit remain.
  site.plainImage = true;
  ASSERT_EQ(table.UpdateTable(), 1);
  table.GetPageImage(0, &length);
  EXPECT_EQ(length, 3 * 512);
}

TEST(TableUnitFormat, FillUnitIsThePagesRandomizedPattern) {
  FakeTableSite site = SiteWithSlots(2, 1);
  // A page number above 127 shows that the seed uses the remainder: 0x1234 % 128 is 0x34.
  site.freePages = {0x1234};
  BytesTable table(&site, CONFIG_TABLE, Counting(10));
  ASSERT_EQ(table.AllocTable(), 1);
  ASSERT_EQ(table.UpdateTable(), 1);
  int length = 0;
  const uint8_t* image = table.GetPageImage(0, &length);
  const std::vector<Record> records = UnitsOf(ParseImage(image, length));
  ASSERT_EQ(records[1].lengthWord, 0x8102);
  // Unscrambling with the default seed of (page mod 128) gives 55 AA ...
  std::vector<uint8_t> scrambled = records[1].data;
  std::vector<uint8_t> plain(258);
  RandomizeBuffer(scrambled.data(), 258, DefaultRandSeed(0x1234 % 128), plain.data());
  for (int i = 0; i < 258; ++i) ASSERT_EQ(plain[i], i % 2 == 0 ? 0x55 : 0xAA) << i;
}

TEST(TableUnitFormat, PageSearchFailureFailsTheAllocation) {
  // 1280 bytes need four pages at three data units each, but only one is free, so the search fails
  // partway.
  FakeTableSite site = SiteWithSlots(4, 1);
  BytesTable table(&site, CONFIG_TABLE, Counting(1280));
  EXPECT_EQ(table.AllocTable(), 0);
  ASSERT_EQ(site.errors.size(), 1u);
  EXPECT_EQ(site.errors[0], "GetNextValidPage fail");

  FakeTableSite noSlots;
  BytesTable none(&noSlots, CONFIG_TABLE, Counting(10));
  EXPECT_EQ(none.AllocTable(), 0);
  EXPECT_EQ(noSlots.errors.at(0), "no validbyte");
}

TEST(TableUnitFormat, FillPagePiecesAndBounds) {
  FakeTableSite site;
  // Bit 1 of byte 492, the first byte of the second piece.
  site.badColumns = {8 * 492 + 1};
  BytesTable table(&site, CONFIG_TABLE, {});
  std::vector<uint8_t> out(8 * 512, 0xEE);
  // 4096 / 2 = 2048 bytes: five pieces.
  ASSERT_EQ(table.BuildFillPage(out.data(), static_cast<int>(out.size()), 4096, 2, 3, 0, 0), 5 * 512);
  // 2048 is 4 * 492 + 80, so a fifth piece starts at 1968; its length word still says 492.
  const std::vector<Record> records = ParseImage(out.data(), 5 * 512);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(records[i].slotOffset, 492 * i);
    EXPECT_EQ(records[i].lengthWord, 0x8000 | 492);
  }
  EXPECT_EQ(records[1].data[0], 0xFF);
  // Over 0xFF a set bad bit cannot be seen, so the call is repeated with the argument that fills
  // with 0x00.
  ASSERT_EQ(table.BuildFillPage(out.data(), static_cast<int>(out.size()), 4096, 2, 4, 0, 0), 5 * 512);
  EXPECT_EQ(ParseImage(out.data(), 5 * 512)[1].data[0], 0x02);  // 0x00 with the bad bit
  EXPECT_EQ(ParseImage(out.data(), 5 * 512)[0].data[0], 0x00);
  // A buffer too short for the pieces is left alone.
  std::vector<uint8_t> small(4 * 512, 0xEE);
  EXPECT_EQ(table.BuildFillPage(small.data(), static_cast<int>(small.size()), 4096, 2, 4, 0, 0), 0);
  EXPECT_EQ(small[0], 0xEE);
  EXPECT_EQ(BuildTestTableData(small.data(), static_cast<int>(small.size()), 4096, 2, 4), 0);
  // 4096 / 4 = 1024 is 2 * 492 + 40, hence three pieces.
  EXPECT_EQ(BuildTestTableData(out.data(), static_cast<int>(out.size()), 4096, 4, 4), 3 * 512);
}

TEST(TableUnitFormat, KindNamesAndHeaderSwap) {
  EXPECT_STREQ(TableKindName(INDEX_NEW_TABLE), "INDEX_NEW_TABLE");
  EXPECT_STREQ(TableKindName(READRETRY_NEW_TABLE), "READRETRY_NEW_TABLE");
  EXPECT_STREQ(TableKindName(PARTITION_TABLE), "PARTITION_TABLE");
  EXPECT_STREQ(TableKindName(11), "UNKNOWN_TABLE");
  TableUnitHeader h{};
  h.slotOffset = 0x1234;
  h.lengthWord = 0x8102;
  h.link = 0x02ABCDEF;
  SwapUnitHeader(h);
  // Viewing the struct as bytes shows the stored order: after the swap the high byte of each field
  // comes first.
  const auto* b = reinterpret_cast<const uint8_t*>(&h);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 12),
            (std::vector<uint8_t>{0x12, 0x34, 0x81, 0x02, 0, 0, 0, 0, 0x02, 0xAB, 0xCD, 0xEF}));
}

}  // namespace
