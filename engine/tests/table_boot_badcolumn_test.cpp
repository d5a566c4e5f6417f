// The boot index table and the system bad-column table of one table copy,
// on an ordinary and a word-line geometry, with the drive described by a
// fake collset link and a bad-column analyser filled in the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/support/Randomizer.h"
#include "engine/table/BootIndexTable.h"
#include "engine/table/SysBadColumnTable.h"
#include "engine/table/TableManager.h"
#include "engine/tests/support/TableSiteFake.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tabletest::ParseImage;
using tabletest::Record;

struct Geometry {
  int pageBytes = 4096;
  int shapes = 1;
  int sectorOfPage = 8;
  int pagesPerBlock = 64;
  int blocks = 64;
  bool wordLine = false;
  std::vector<int> badBits;     // plane-relative bit columns of plane 0
  std::vector<int> skipFrames;  // frames of shape 0 dropped (with their sectors)
};

// One chip, one plane, frames of 1 KiB; every collset holds plane 0.
class SysLink : public ITableCollsetLink {
 public:
  explicit SysLink(const Geometry& g) : geo(g), analyzer(Context(g)) {
    auto plane = std::make_unique<CBadColumnPlane>();
    plane->m_nEccWord = 40;
    plane->m_columns = g.badBits;
    const int shapeBytes = g.pageBytes / g.shapes;
    for (int s = 0; s < g.shapes; ++s) {
      CBadColumnList list;
      for (int start = 0; start < shapeBytes; start += 1024) {
        CBadColumnFrame frame;
        frame.m_nStart = start;
        frame.m_nLength = 1024;
        frame.m_nNominalBytes = 1024;
        const int index = start / 1024;
        if (s == 0 && std::find(g.skipFrames.begin(), g.skipFrames.end(), index) != g.skipFrames.end()) {
          frame.m_nValid = 0;
        }
        const int first = 8 * (s * shapeBytes + start);
        for (int c : g.badBits) {
          if (c >= first && c < first + 8 * 1024) frame.m_columns.push_back(c - first);
        }
        list.m_frames.push_back(frame);
      }
      plane->m_shapes.push_back(std::move(list));
    }
    analyzer.GetPlaneLists().push_back(std::move(plane));
    sectorMask.assign(static_cast<size_t>((g.sectorOfPage + 7) / 8), 0xFF);
    for (int frame : g.skipFrames) {
      for (int sector = 2 * frame; sector < 2 * frame + 2; ++sector) sectorMask[sector / 8] &= ~(1u << (sector % 8));
    }
  }

  static BadColumnContext Context(const Geometry& g) {
    BadColumnContext c;
    c.planes = 1;
    c.pageBytes = g.pageBytes;
    c.shapes = g.shapes;
    c.sectorOfPage = g.sectorOfPage;
    c.icVersion = 0;
    return c;
  }
  uint32_t PerChip() const { return static_cast<uint32_t>(geo.pagesPerBlock * geo.blocks); }
  // The word-line stand-in swaps the two pages of every word line.
  uint32_t Order(uint32_t page) const { return geo.wordLine ? page ^ 1u : page; }

  int GetPagesPerBlock() const override { return geo.pagesPerBlock; }
  int GetShapePageBytes() const override { return geo.pageBytes / geo.shapes; }
  bool IsPlainImage() const override { return false; }
  uint32_t GetProgramAddress(uint32_t page) const override { return GetShapeProgramAddress(page, 0); }
  uint32_t GetShapeProgramAddress(uint32_t page, int shape) const override {
    const uint32_t perBlock = static_cast<uint32_t>(geo.pagesPerBlock);
    const uint32_t perShape = perBlock / static_cast<uint32_t>(geo.shapes);
    const uint32_t inChip = page % PerChip();
    return addressBase +
           Order(inChip / perBlock * perBlock + static_cast<uint32_t>(shape) * perShape + inChip % perShape);
  }
  void MarkBadColumnBits(uint8_t* buffer, int offset, int length) const override {
    MarkBadColumnBitsOf(0, 0, buffer, offset, length);
  }
  void MarkBadColumnBitsOf(int, int shape, uint8_t* buffer, int offset, int length) const override {
    const int first = 8 * shape * GetShapePageBytes();
    for (int c : geo.badBits) {
      const int bit = c - first - 8 * offset;
      if (bit >= 0 && bit < 8 * length) buffer[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  int64_t FindUsablePage(uint32_t start, int freshBlock, int, int,
                         const std::function<bool(uint32_t)>& isFree) override {
    const uint32_t perBlock = static_cast<uint32_t>(geo.pagesPerBlock);
    for (uint32_t page = freshBlock ? (start / perBlock + 1) * perBlock : start; page < PerChip(); ++page) {
      if (isFree(page)) return page;
    }
    return -1;
  }
  int GetSlotCount() const override { return 0; }
  int GetSlotStart(int) const override { return 0; }
  int GetSlotLength(int) const override { return 0; }

  CBadColumnAnalyzer* GetBadColumnAnalyzer() const override { return &analyzer; }
  bool IsSingleColumnTable() const override { return collsets == 1; }
  int GetShapeCount() const override { return geo.shapes; }
  int GetPageBytes() const override { return geo.pageBytes; }
  int GetSectorOfPage() const override { return geo.sectorOfPage; }
  int GetChipCount() const override { return chips; }
  uint32_t GetPagesPerChip() const override { return PerChip(); }
  int64_t ProgramToOrderPage(uint32_t programPage, int chip, int) const override {
    return int64_t{Order(programPage)} + int64_t{chip} * PerChip();
  }
  int GetCollsetCount() const override { return collsets; }
  std::vector<int> GetCollsetPlanes(int collset) const override {
    return collset < collsets ? std::vector<int>{0} : std::vector<int>{};
  }
  const uint8_t* GetCollsetSectorMask(int) const override { return sectorMask.data(); }
  bool IsBootPageUsable(int, int, bool singlePlane, int, uint32_t page) const override {
    return !singlePlane && refused.count(page / static_cast<uint32_t>(geo.pagesPerBlock)) == 0;
  }
  bool GetToggleFlag() const override { return true; }
  uint8_t GetEslcAccessCmd() const override { return 0xA2; }

  Geometry geo;
  mutable CBadColumnAnalyzer analyzer;
  Bytes sectorMask;
  int collsets = 1;
  int chips = 1;
  std::set<uint32_t> refused;  // blocks the collset does not accept
  uint32_t addressBase = 0;    // added to every program address
};

// An ordinary table of a fixed size, to see the slots and the header.
class PlainTable : public CTableObject {
 public:
  PlainTable(CTableManager& manager, int kind, int bytes) : CTableObject(nullptr, &manager, 0), m_bytes(bytes) {
    m_kind = kind;
  }
  int AllocTable() override { return AllocPages(m_bytes, "no validbyte", "Test"); }
  int UpdateTable() override {
    std::vector<uint8_t> data(m_dataLength, static_cast<uint8_t>(m_kind));
    return BuildPages(data.data());
  }

 private:
  int m_bytes;
};

std::unique_ptr<CTableManager> MakeManager(SysLink& link) {
  auto manager = std::make_unique<CTableManager>(nullptr, &link, 0);
  manager->SetFactory([](int kind, CTableManager& m) -> std::unique_ptr<CTableObject> {
    switch (kind) {
      case INDEX_TABLE: return std::make_unique<CBootIndexTable>(nullptr, m, 0);
      case BADCOLUMN_TABLE: return std::make_unique<CSysBadColumnTable>(nullptr, m);
      case CONFIG_TABLE: return std::make_unique<PlainTable>(m, kind, 300);
      default: return std::make_unique<PlainTable>(m, kind, 0);
    }
  });
  return manager;
}

struct Expect {
  int slotOffset;
  int lengthWord;
  int slotIndex;
  uint32_t link;
};

void ExpectRecords(const std::vector<Record>& records, const std::vector<Expect>& expected) {
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].slotOffset, expected[i].slotOffset) << "record " << i;
    EXPECT_EQ(records[i].lengthWord, expected[i].lengthWord) << "record " << i;
    EXPECT_EQ(records[i].slotIndex, expected[i].slotIndex) << "record " << i;
    EXPECT_EQ(records[i].link, expected[i].link) << "record " << i;
    EXPECT_TRUE(records[i].tailZero) << "record " << i;
  }
}

// Gap records from `offset` over `length` bytes.
void AddGaps(std::vector<Expect>& out, int offset, int length, int slot = 0) {
  for (int done = 0; done < length; done += 492) out.push_back({offset + done, 0xC000 | std::min(492, length - done), slot, 0});
}

std::vector<Record> ImageOf(const CTableObject& table, int index, int copy = -1) {
  int length = 0;
  const uint8_t* image = table.GetPageImage(index, &length, copy);
  EXPECT_NE(image, nullptr);
  return image != nullptr ? ParseImage(image, length) : std::vector<Record>{};
}

// Table data back from the data units of a page list.
Bytes DataOf(const CTableObject& table, int copy = -1) {
  Bytes data;
  for (int i = 0; i < table.GetPageCount(copy); ++i) {
    for (const Record& r : ImageOf(table, i, copy)) {
      if (r.lengthWord == 0x0080) data.insert(data.end(), r.data.begin(), r.data.end());
    }
  }
  return data;
}

// Ordinary geometry: 4 KiB pages of one shape, four frames; bits 1 and 6 of
// byte 2100 (frame 2) are bad.
Geometry Ordinary() {
  Geometry g;
  g.badBits = {2100 * 8 + 1, 2100 * 8 + 6};
  return g;
}

// Word-line geometry: 16 KiB pages of two 8 KiB shapes, 256 pages a block,
// frame 2 of shape 0 dropped by the sector mask, bit 2 of byte 600 bad.
Geometry WordLine() {
  Geometry g;
  g.pageBytes = 16384;
  g.shapes = 2;
  g.sectorOfPage = 32;
  g.pagesPerBlock = 256;
  g.blocks = 32;
  g.wordLine = true;
  g.badBits = {600 * 8 + 2};
  g.skipFrames = {2};
  return g;
}

TEST(BootIndexTable, HeaderPatternTable) {
  struct Case {
    const char* what;
    std::vector<int> badBytes;  // of the 512
    bool everyRow;              // the positions are bad in every row
    uint8_t pattern;
  };
  const Case cases[] = {
      {"all valid: 0xFF wins the tie with the halved score", {}, false, 0xFF},
      {"one bad byte at position 4", {100}, false, 0xCC},
      {"position 2 bad in every row", {2}, true, 0x33},
      {"positions 0 and 2 bad in every row", {0, 2}, true, 0xAA},
  };
  for (const Case& c : cases) {
    Bytes valid(512, 1);
    for (int b : c.badBytes) {
      for (int row = c.everyRow ? 0 : b / 8; row < (c.everyRow ? 64 : b / 8 + 1); ++row) valid[8 * row + b % 8] = 0;
    }
    EXPECT_EQ(CBootIndexTable::ChooseHeaderPattern(valid), c.pattern) << c.what;
  }
  EXPECT_EQ(CBootIndexTable::ChooseHeaderPattern(Bytes(512, 0)), 0);
}

TEST(SysBadColumnTable, SlotMeasureSkipsBadBits) {
  // 258 bytes from byte 10: one bad bit moves the end two bytes on, and so
  // does every 16th after it; a byte with two bad bits takes three entry bytes.
  EXPECT_EQ(CSysBadColumnTable::MeasureSlot({}, 10).realLength, 258);
  const auto one = CSysBadColumnTable::MeasureSlot({8 * 10}, 10);
  EXPECT_EQ(one.realLength, 260);
  EXPECT_EQ(one.entryBytes, 2);
  std::vector<int> many;
  for (int i = 0; i < 17; ++i) many.push_back(8 * (20 + i) + 3);
  many.push_back(8 * 40 + 1);
  many.push_back(8 * 40 + 2);
  const auto seventeen = CSysBadColumnTable::MeasureSlot(many, 10);
  EXPECT_EQ(seventeen.realLength, 262);
  EXPECT_EQ(seventeen.entryBytes, 17 * 2 + 3);
  // Bits before the start and at or past the end do not count.
  EXPECT_EQ(CSysBadColumnTable::MeasureSlot({8 * 9 + 7, 8 * 268}, 10).realLength, 258);
}

TEST(BootIndexTable, OrdinaryGeometryGoldenImages) {
  SysLink link(Ordinary());
  auto manager = MakeManager(link);
  manager->SetCollIndex(-1);
  manager->AddUsedBlocks({10});  // candidate 0 (page 640) is another copy's block
  ASSERT_EQ(manager->AllocTables(), 1);
  ASSERT_EQ(manager->UpdateTables(nullptr, 0), 1);

  auto* boot = manager->GetBootIndexTable();
  auto* columns = manager->GetBadColumnTable();
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(columns, nullptr);
  EXPECT_EQ(boot->GetFirstPageAddress(), 2017);  // candidate 1
  EXPECT_EQ(manager->GetCollIndex(), 0);
  EXPECT_EQ(manager->GetPlane(), 0);
  EXPECT_EQ(manager->GetTableShape(), 0);
  // The strict search: every byte position, 65 clean groups before byte
  // 2100 give seven units of nine groups.
  EXPECT_EQ(boot->GetUnitMask(), 0xFFFFFFFFu);
  EXPECT_EQ(manager->GetBootUnitBytes(), 288);
  EXPECT_EQ(manager->GetBootValidBytes(), 7 * 288);
  int length = 0;
  EXPECT_EQ(boot->GetSlotOffset(6, 258, &length), 6 * 288);
  EXPECT_EQ(length, 288);
  EXPECT_EQ(boot->GetSlotOffset(7, 258, &length), -1);

  // Boot record: the bad-column table's first page (a fresh block behind the
  // boot page), the toggle bit, the ESLC command; slot 0 and slot 1's start.
  EXPECT_EQ(columns->GetFirstPageAddress(), 2048);
  const Bytes record = {0x00, 0x08, 0x80, 0xA2, 0x00, 0x00, 0x01, 0x20};
  EXPECT_EQ(Bytes(boot->GetRecord().bytes, boot->GetRecord().bytes + 8), record);

  // The boot page: one 2112-byte segment (pattern 0xFF) and the tail.
  const std::vector<Record> page = ImageOf(*boot, 0);
  std::vector<Expect> expected = {{0, 0xC178, 0, 0}, {376, 0x0008, 4, 0xFFFFFFFF}};
  AddGaps(expected, 380 + 136, 2112 - 516);
  AddGaps(expected, 2112, 4096 - 2112);
  ExpectRecords(page, expected);
  Bytes source(376), mixed(376, 0);
  for (int i = 0; i < 376; ++i) source[i] = i % 2 == 0 ? 0x55 : 0xAA;
  RandomizeBuffer(source.data(), 376, DefaultRandSeed(0), mixed.data());
  EXPECT_EQ(page[0].data, mixed);
  EXPECT_EQ(page[1].data, record);
  EXPECT_EQ(page[5].data[2100 - 1992] & 0x42, 0x42);  // the bad bits in the gap over byte 2100

  // Small frames: two per frame (ECC parity 70 bytes, read mode 1).
  ASSERT_EQ(manager->GetSlotCount(), 8);
  const int starts[] = {0, 258, 1024, 1282, 2048, 2308, 3072, 3330};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(manager->GetSlotStart(i), starts[i]) << i;
    EXPECT_EQ(manager->GetSlotLength(i), i == 4 ? 260 : 258) << i;
  }

  // The bad-column page: six units in the boot index slots, then gap records.
  ASSERT_EQ(columns->GetPageCount(), 1);
  const std::vector<Record> units = ImageOf(*columns, 0);
  expected = {{0, 0x0080, 0, 0x1000000 + 576},   {288, 0x8102, 1, 0},
              {576, 0x0080, 2, 0x1000000 + 864}, {864, 0x0080, 3, 0x1000000 + 1152},
              {1152, 0x0080, 4, 0x1000000 + 1440}, {1440, 0x0080, 5, 0}};
  AddGaps(expected, 1728, 4096 - 1728, 5);
  ExpectRecords(units, expected);
  const Bytes extra = {0x00, 0x00, 0x01, 0x20, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(units[i].extra, extra) << i;

  // Its data: the read-only header, then the firmware table.
  const Bytes data = DataOf(*columns);
  ASSERT_EQ(data.size(), 640u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 12),
            (Bytes{0x4C, 0x54, 0x43, 0x42, 8, 1, 0x01, 0x02, 0x20, 0x00, 0, 0}));
  // Configuration data on the boot block's next page, other fields -1.
  EXPECT_EQ(Bytes(data.begin() + 0x0C, data.begin() + 0x14), (Bytes{0, 0, 0x07, 0xE2, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(data.begin() + 0x14, data.begin() + 0x18), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  const Bytes entries = {0x00, 0x10, 0x00, 0x00, 0x01, 0x02, 0x00, 0x10, 0x01, 0x02, 0x01, 0x02,
                         0x00, 0x16, 0x00, 0x00, 0x01, 0x02, 0x00, 0x16, 0x01, 0x02, 0x01, 0x02,
                         0x00, 0x1C, 0x00, 0x00, 0x01, 0x04, 0x00, 0x1F, 0x01, 0x04, 0x01, 0x02,
                         0x00, 0x25, 0x00, 0x00, 0x01, 0x02, 0x00, 0x25, 0x01, 0x02, 0x01, 0x02};
  EXPECT_EQ(Bytes(data.begin() + 0x80, data.begin() + 0x80 + 48), entries);
  EXPECT_EQ(data[0x80 + 48], 0);
  const Bytes firmware = {0x00, 0x04, 0x00, 0x27, 0x00, 0x0C, 0x00, 0x12, 0x00, 0x18, 0x00, 0x21,
                          0x00, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0x04, 0x00, 0x04, 0x00, 0xFF, 0xFF,
                          0x08, 0x00, 0x04, 0x00, 0x34, 0x80, 0x42, 0xFF, 0xFF, 0x0C, 0x00, 0x04,
                          0x00, 0xFF, 0xFF, 0x00, 0x29, 0x00, 0x00};
  EXPECT_EQ(Bytes(data.begin() + 512, data.begin() + 512 + 43), firmware);

  // The RAM copy of the header is big-endian without its checksum.
  Bytes ram;
  ASSERT_EQ(columns->GetReadOnlyHeader(ram, true), 512);
  EXPECT_EQ(Bytes(ram.begin(), ram.begin() + 0x1FC), Bytes(data.begin(), data.begin() + 0x1FC));
  EXPECT_EQ(Bytes(ram.begin() + 0x1FC, ram.end()), (Bytes{0, 0, 0, 0}));

  // Ordinary tables take the small-frame slots: 300 bytes in one page.
  const CTableObject* config = manager->GetTable(CONFIG_TABLE);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetFirstPageAddress(), 2018);
  std::vector<int> unitOffsets, gapOffsets;
  for (const Record& r : ImageOf(*config, 0)) ((r.lengthWord & 0xC000) == 0xC000 ? gapOffsets : unitOffsets).push_back(r.slotOffset);
  EXPECT_EQ(unitOffsets, (std::vector<int>{0, 258, 1024, 1282}));  // data, fill, data, data
  // Gaps between the frames' slots and after the last one.
  EXPECT_EQ(gapOffsets, (std::vector<int>{516, 1008, 1540, 2032, 2524, 3016, 3508, 4000}));
}

TEST(BootIndexTable, WordLineGeometryGoldenImages) {
  SysLink link(WordLine());
  auto manager = MakeManager(link);
  ASSERT_EQ(manager->AllocTables(), 1);
  ASSERT_EQ(manager->UpdateTables(nullptr, 0), 1);
  auto* boot = manager->GetBootIndexTable();
  auto* columns = manager->GetBadColumnTable();
  ASSERT_NE(columns, nullptr);

  // Candidate 0, program page 640, is order page 641 (block 2, page 129):
  // shape 1 of its block; the page moves to the first shape (513).
  EXPECT_EQ(boot->GetFirstPageAddress(), 513);
  EXPECT_EQ(manager->GetBootPageShape(), 1);
  EXPECT_EQ(manager->GetTableShape(), 0);
  EXPECT_EQ(manager->GetBootValidBytes(), 2 * 288);  // 18 clean groups before byte 600
  EXPECT_EQ(boot->GetSegmentSize(), 2112);
  EXPECT_EQ(boot->GetHeaderPattern(0), 0xFF);
  EXPECT_EQ(boot->GetHeaderPattern(1), 0);  // its first 512 bytes lie in the dropped frame
  EXPECT_EQ(boot->GetHeaderPattern(2), 0xFF);
  EXPECT_EQ(boot->GetHeaderPattern(3), 0);

  // Bad-column table at 768, program address 769 in the word-line order.
  EXPECT_EQ(columns->GetFirstPageAddress(), 768);
  const Bytes record = {0x01, 0x03, 0x80, 0xA2, 0x00, 0x00, 0x01, 0x20};
  EXPECT_EQ(Bytes(boot->GetRecord().bytes, boot->GetRecord().bytes + 8), record);

  std::vector<Expect> expected = {{0, 0xC178, 0, 0}, {376, 0x0008, 4, 0xFFFFFFFF}};
  AddGaps(expected, 516, 2112 - 516);
  AddGaps(expected, 2112, 2112);
  expected.push_back({4224, 0xC178, 0, 0});
  expected.push_back({4224 + 376, 0x0008, 4, 0xFFFFFFFF});
  AddGaps(expected, 4224 + 516, 2112 - 516);
  AddGaps(expected, 6336, 8192 - 6336);
  ExpectRecords(ImageOf(*boot, 0), expected);

  // Two slots a page: the data unit and the fill unit; each page links to
  // the next page's program address.
  ASSERT_EQ(columns->GetPageCount(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(columns->GetPageAddress(i), 768 + i);
  const std::vector<Record> first = ImageOf(*columns, 0);
  expected = {{0, 0x0080, 0, 0x2000000 | 768}, {288, 0x8102, 1, 0}};
  AddGaps(expected, 576, 8192 - 576, 1);
  ExpectRecords(first, expected);
  EXPECT_EQ(ImageOf(*columns, 4)[0].link, 0x2000000u | 772);
  EXPECT_EQ(ImageOf(*columns, 5)[0].link, 0u);  // the last unit links nowhere

  const Bytes data = DataOf(*columns);
  EXPECT_EQ(data[4], 14);  // seven frames of shape 0 with data, two small frames each
  // Frame records at 34 (frame 0), 42 (frame 1), 48 (frame 3: frame 2 is skipped).
  const Bytes entries = {0x00, 0x26, 0x00, 0x00, 0x01, 0x02, 0x00, 0x26, 0x01, 0x02, 0x01, 0x02,
                         0x00, 0x2E, 0x00, 0x00, 0x01, 0x02, 0x00, 0x2E, 0x01, 0x02, 0x01, 0x02,
                         0x00, 0x34, 0x00, 0x00, 0x01, 0x02};
  EXPECT_EQ(Bytes(data.begin() + 0x80, data.begin() + 0x80 + 30), entries);
  EXPECT_EQ(manager->GetSlotStart(4), 3072);
}

TEST(BootIndexTable, UnitMaskWithErrorAllowance) {
  // A bad byte at position 4 of group 3 stops the strict walk after three
  // groups; the search without errors takes the 29 positions valid in every
  // one of the first nine groups (29 x 9 = 261 bytes, one unit of 261).
  Geometry g = Ordinary();
  g.badBits = {100 * 8 + 3};
  SysLink link(g);
  auto manager = MakeManager(link);
  ASSERT_EQ(manager->AllocTables(), 1);
  const CBootIndexTable* boot = manager->GetBootIndexTable();
  EXPECT_EQ(boot->GetUnitMask(), 0x3FFFFFEFu);
  EXPECT_EQ(manager->GetBootUnitBytes(), 261);
  EXPECT_EQ(manager->GetBootValidBytes(), 261);
  int length = 0;
  EXPECT_EQ(boot->GetSlotOffset(0, 258, &length), 0);
  EXPECT_EQ(length, 9 * 32);
  EXPECT_EQ(boot->GetSlotOffset(1, 258, &length), -1);
  ASSERT_EQ(manager->UpdateTables(nullptr, 0), 1);
  // One slot a page: every record ends its page; word 2 of the boot record
  // is the end of slot 0.
  EXPECT_EQ(boot->GetRecord().bytes[6] << 8 | boot->GetRecord().bytes[7], 288);
  // The small frame over byte 100 grows by two bytes.
  EXPECT_EQ(manager->GetSlotLength(0), 260);
}

TEST(BootIndexTable, NoUsableCandidateFailsCleanly) {
  // A collset that accepts no candidate: the candidates are taken without
  // the collset test (free, within the ECC limit, of the collset's plane).
  SysLink fallback(Ordinary());
  for (uint32_t b = 0; b < 64; ++b) fallback.refused.insert(b);
  auto recorded = MakeManager(fallback);
  ASSERT_EQ(recorded->AllocTables(), 1);
  EXPECT_EQ(recorded->GetBootIndexTable()->GetFirstPageAddress(), 640);

  SysLink link(Ordinary());
  auto manager = MakeManager(link);
  for (uint32_t b = 0; b < 64; ++b) manager->MarkBlockUsed(b);  // every block taken by other copies
  EXPECT_EQ(manager->AllocTables(), 0);
  EXPECT_EQ(manager->GetTableCount(), 0);

  SysLink chips(Ordinary());
  chips.chips = 3;  // no candidate list for three chips
  auto other = MakeManager(chips);
  EXPECT_EQ(other->AllocTables(), 0);
}

TEST(BootIndexTable, AddressesBeyondTheirFieldsAreRefused) {
  SysLink link(Ordinary());
  auto manager = MakeManager(link);
  ASSERT_EQ(manager->AllocTables(), 1);
  link.addressBase = 0x7FF000;  // the bad-column page at 0x7FF800 still fits 23 bits
  ASSERT_EQ(manager->UpdateTables(nullptr, 0), 1);
  link.addressBase = 0x800000;  // the boot record would lose bit 23
  EXPECT_EQ(manager->UpdateTables(nullptr, 0), 0);
  // A page link carries 24 bits: a table whose pages lie beyond fails.
  link.addressBase = 0x1000000;
  EXPECT_EQ(manager->GetTable(CONFIG_TABLE)->UpdateTable(), 0);
  EXPECT_EQ(manager->GetBadColumnTable()->UpdateTable(), 0);
}

TEST(SysBadColumnTable, CopiesPerCollsetUpToFour) {
  SysLink link(Ordinary());
  link.collsets = 4;
  auto manager = MakeManager(link);
  ASSERT_EQ(manager->AllocTables(), 1);
  ASSERT_EQ(manager->UpdateTables(nullptr, 0), 1);
  auto* columns = manager->GetBadColumnTable();
  // Copy 0 carries the header, copies 1 to 3 the firmware table alone.
  for (int copy = 0; copy < 4; ++copy) {
    ASSERT_EQ(columns->GetPageCount(copy), 1) << copy;
    EXPECT_EQ(columns->FindCopyOfPage(static_cast<uint32_t>(columns->GetPageAddress(0, copy))), copy);
    const Bytes data = DataOf(*columns, copy);
    EXPECT_EQ(data[0], copy == 0 ? 0x4C : 0x00) << copy;
  }
  EXPECT_EQ(columns->GetPageCount(), 4);  // the main list holds every copy's pages
  std::vector<uint32_t> blocks;
  EXPECT_EQ(manager->GetTableBlocks(blocks), 5);  // boot block and one fresh block per copy

  // A fifth collset has no copy to go to: the allocation fails, nothing is written past the copies.
  link.collsets = 5;
  auto five = MakeManager(link);
  EXPECT_EQ(five->AllocTables(), 0);
  EXPECT_EQ(five->GetBadColumnTable(), nullptr);
}

TEST(SysBadColumnTable, BackupCopiesNameEachOthersPages) {
  SysLink link(Ordinary());
  auto main = MakeManager(link);
  ASSERT_EQ(main->AllocTables(), 1);
  std::vector<uint32_t> used;
  main->GetUsedBlocks(used);
  auto backup = MakeManager(link);
  backup->AddUsedBlocks(used);
  backup->SetPlane(main->GetPlane());
  ASSERT_EQ(backup->AllocTables(), 1);
  ASSERT_EQ(main->UpdateTables(nullptr, 0), 1);
  ASSERT_EQ(backup->UpdateTables(nullptr, 0), 1);
  ASSERT_EQ(main->CopyBadColumnHeader(backup.get()), 1);
  ASSERT_EQ(backup->CopyBadColumnHeader(main.get()), 1);
  EXPECT_EQ(main->CopyBadColumnHeader(nullptr), 0);

  const auto configField = [](CTableManager& m) {
    const Bytes data = DataOf(*m.GetBadColumnTable());
    return Bytes(data.begin() + 0x0C, data.begin() + 0x14);
  };
  const Bytes mine = configField(*main);
  const Bytes theirs = configField(*backup);
  EXPECT_EQ(Bytes(mine.begin(), mine.begin() + 4), Bytes(theirs.begin() + 4, theirs.end()));
  EXPECT_EQ(Bytes(theirs.begin(), theirs.begin() + 4), Bytes(mine.begin() + 4, mine.end()));
  EXPECT_NE(Bytes(mine.begin(), mine.begin() + 4), Bytes(theirs.begin(), theirs.begin() + 4));
}

}  // namespace
