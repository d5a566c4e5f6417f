// The simulated controller's side of the system tables that the engine's
// tests cannot reach through the protocol: page state kept with its bytes
// (and saved across a power cycle), the boot page candidates, and the reply
// fault rules of the station file.
#include <gtest/gtest.h>

#include <vector>

#include "sim/Faults.h"
#include "sim/controller/TableImage.h"
#include "sim/nand/NandArray.h"

using namespace sim;

namespace {

// Two chips of 16 blocks, so blocks 0 to 15 are chip 0 and 16 to 31 chip 1. A 2048-byte page holds
// four 512-byte records. Each call uses the same geometry, which lets one array load the state
// saved from another.
NandArray SmallArray() {
  NandConfig cfg;
  cfg.blocksPerBank = 16;
  cfg.pages = 8;
  cfg.pageBytes = 2048;
  cfg.sectors = 4;
  NandArray nand;
  nand.Reset(cfg, 2, 7, {});
  return nand;
}

// One 512-byte record: slot offset, length word, link and data bytes.
std::vector<std::uint8_t> Record(std::uint16_t slot, std::uint16_t word, std::uint32_t link,
                                 std::vector<std::uint8_t> data) {
  // Numbers are stored high byte first, and bytes not set here stay 0. The data starts at byte 20
  // and is copied without a check, so it may have at most 512 - 20 = 492 bytes.
  std::vector<std::uint8_t> r(512, 0);
  r[0] = static_cast<std::uint8_t>(slot >> 8);
  r[1] = static_cast<std::uint8_t>(slot);
  r[2] = static_cast<std::uint8_t>(word >> 8);
  r[3] = static_cast<std::uint8_t>(word);
  // The link takes bytes 8 to 11: 0x1000108 becomes 01 00 01 08.
  for (int i = 0; i < 4; ++i) r[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(link >> (24 - 8 * i));
  std::copy(data.begin(), data.end(), r.begin() + 20);
  return r;
}

}  // namespace

TEST(TablePages, AProgramTwiceCorruptsUnlessTheBytesAreTheSameAndAnEraseClears) {
  NandArray nand = SmallArray();
  const std::vector<std::uint8_t> a = Record(0, 0x0080, 0xFFFFFF, std::vector<std::uint8_t>(128, 0x5A));
  std::vector<std::uint8_t> b = a;
  // Byte 30 is the eleventh data byte (20 + 10), so b differs from a in a single bit.
  b[30] ^= 1;
  ASSERT_EQ(nand.ProgramBytes(3, 2, a.data(), a.size()), NandArray::OpResult::Ok);
  EXPECT_EQ(nand.State(3, 2), NandArray::PageState::Programmed);
  ASSERT_NE(nand.Bytes(3, 2), nullptr);
  EXPECT_EQ(*nand.Bytes(3, 2), a);

  // The same image again (pages written twice on purpose) stays readable.
  ASSERT_EQ(nand.ProgramBytes(3, 2, a.data(), a.size()), NandArray::OpResult::Ok);
  EXPECT_EQ(nand.State(3, 2), NandArray::PageState::Programmed);
  // Overwriting with other bytes still reports Ok; the damage shows only in the page state and in
  // the missing bytes.
  ASSERT_EQ(nand.ProgramBytes(3, 2, b.data(), b.size()), NandArray::OpResult::Ok);
  EXPECT_EQ(nand.State(3, 2), NandArray::PageState::Corrupted);
  EXPECT_EQ(nand.Bytes(3, 2), nullptr);

  // A pattern program (a scan) over a kept page corrupts it too.
  ASSERT_EQ(nand.ProgramBytes(3, 3, a.data(), a.size()), NandArray::OpResult::Ok);
  ASSERT_EQ(nand.Program(3, 3, 0x1111), NandArray::OpResult::Ok);
  EXPECT_EQ(nand.State(3, 3), NandArray::PageState::Corrupted);

  // The erase works on the whole block, and it makes even a corrupted page programmable again.
  ASSERT_EQ(nand.Erase(3), NandArray::OpResult::Ok);
  EXPECT_EQ(nand.State(3, 2), NandArray::PageState::Erased);
  EXPECT_EQ(nand.Bytes(3, 2), nullptr);
  ASSERT_EQ(nand.ProgramBytes(3, 2, b.data(), b.size()), NandArray::OpResult::Ok);
  EXPECT_EQ(*nand.Bytes(3, 2), b);

  // Program pages count block by block inside a chip.
  std::uint32_t block = 0;
  int page = 0;
  // Page 46 of chip 1 is block 46 / 8 = 5, page 6; the block number returned counts over both
  // chips, hence 16 + 5 = 21.
  ASSERT_TRUE(nand.Locate(1, 8 * 5 + 6, &block, &page));
  EXPECT_EQ(block, 16u + 5u);
  EXPECT_EQ(page, 6);
  // Page 128 is the first one past a chip's 16 blocks of 8 pages, and chip 2 is past the two chips
  // 0 and 1.
  EXPECT_FALSE(nand.Locate(1, 8 * 16, &block, &page));
  EXPECT_FALSE(nand.Locate(2, 0, &block, &page));
}

TEST(TablePages, StateSurvivesSaveAndLoadAndDamagedStateIsRefused) {
  NandArray nand = SmallArray();
  const std::vector<std::uint8_t> a = Record(0, 0x0080, 0xFFFFFF, std::vector<std::uint8_t>(128, 0x11));
  // Block 20 belongs to the second chip and block 4 to the first, so the saved state has to cover
  // both.
  ASSERT_EQ(nand.ProgramBytes(20, 1, a.data(), a.size()), NandArray::OpResult::Ok);
  // Unlike ProgramBytes with equal bytes, the same pattern programmed twice corrupts the page.
  ASSERT_EQ(nand.Program(4, 0, 0x4242), NandArray::OpResult::Ok);
  ASSERT_EQ(nand.Program(4, 0, 0x4242), NandArray::OpResult::Ok);  // corrupt
  const std::vector<std::uint8_t> state = nand.SaveState();

  NandArray after = SmallArray();  // the same flash after a power cycle
  ASSERT_TRUE(after.LoadState(state));
  EXPECT_EQ(after.State(20, 1), NandArray::PageState::Programmed);
  ASSERT_NE(after.Bytes(20, 1), nullptr);
  EXPECT_EQ(*after.Bytes(20, 1), a);
  EXPECT_EQ(after.State(4, 0), NandArray::PageState::Corrupted);
  EXPECT_EQ(after.State(5, 0), NandArray::PageState::Erased);
  // Saving the loaded array gives the same bytes again, so the round trip loses nothing that the
  // state holds.
  EXPECT_EQ(after.SaveState(), state);

  // Truncated, padded, another geometry: refused, the array unchanged.
  NandConfig other;
  other.blocksPerBank = 32;
  other.pages = 8;
  NandArray bigger;
  bigger.Reset(other, 2, 7, {});
  EXPECT_FALSE(bigger.LoadState(state));
  std::vector<std::uint8_t> damaged = state;
  damaged.pop_back();
  EXPECT_FALSE(after.LoadState(damaged));
  damaged = state;
  damaged.push_back(0);
  EXPECT_FALSE(after.LoadState(damaged));
  damaged = state;
  // The length is right here and only the first byte differs, so a size check alone would not
  // refuse it.
  damaged[0] = 'X';
  EXPECT_FALSE(after.LoadState(damaged));
  EXPECT_FALSE(after.LoadState({}));
  // The earlier page is still there after four refused loads: a load must not change the array
  // before it has accepted the state.
  EXPECT_EQ(*after.Bytes(20, 1), a);
}

TEST(TablePages, ImagesSplitIntoRecordsAndOversizedRecordsAreRefused) {
  std::vector<std::uint8_t> image = Record(0, 0x0080, 0x1000108, std::vector<std::uint8_t>(128, 1));
  // The word 0x8102 has its top bit set, which makes this a record without IsData; its low part
  // 0x102 gives the 258 bytes.
  const std::vector<std::uint8_t> fill = Record(264, 0x8102, 0, std::vector<std::uint8_t>(258, 2));
  image.insert(image.end(), fill.begin(), fill.end());
  std::vector<TableRecord> records;
  std::string why;
  ASSERT_TRUE(ParseTableImage(image.data(), image.size(), &records, &why));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].IsData());
  EXPECT_EQ(records[0].link, 0x1000108u);
  EXPECT_EQ(records[0].data.size(), 128u);
  EXPECT_FALSE(records[1].IsData());
  EXPECT_EQ(records[1].slot, 264);
  EXPECT_EQ(records[1].data.size(), 258u);

  // 700 bytes end inside the second record, which runs from 512 to 1023; an empty image is refused
  // as well.
  EXPECT_FALSE(ParseTableImage(image.data(), 700, &records, &why));
  EXPECT_FALSE(ParseTableImage(image.data(), 0, &records, &why));
  // The second record's length word lies at 512 + 2. As 0x01F0 it asks for 496 bytes, 4 more than
  // fit behind the 20 bytes before the data.
  image[514] = 0x01;  // second record: 0x0102 -> 0x01F2 bytes is past its 492
  image[515] = 0xF0;
  EXPECT_FALSE(ParseTableImage(image.data(), image.size(), &records, &why));
  // The list was filled by the successful parse above, so a refusal must also clear old records.
  EXPECT_TRUE(records.empty());
}

TEST(TablePages, BootCandidatesFollowTheFixedList) {
  // The 256 candidates are shared out evenly among the chips, so the expected order is j / (256 /
  // chips): 128 / 128 = 1 for two chips, 255 / 32 = 7 for eight. A page of 0 means that the row
  // does not check the page.
  struct Case {
    int chips, j, order;
    std::uint32_t page;
  } cases[] = {
      {1, 0, 0, 640}, {1, 1, 0, 2017}, {1, 2, 0, 3394}, {1, 100, 0, 150597}, {2, 1, 0, 3394}, {2, 128, 1, 2017},
      {8, 255, 7, 0},
  };
  for (const Case& c : cases) {
    int order = -1;
    std::uint32_t page = 0;
    ASSERT_TRUE(BootCandidate(c.chips, c.j, &order, &page)) << c.chips << "/" << c.j;
    EXPECT_EQ(order, c.order);
    if (c.page != 0) {
      EXPECT_EQ(page, c.page) << c.chips << "/" << c.j;
    }
  }
  int order = 0;
  std::uint32_t page = 0;
  // Three chips are not a supported count, and 256 is one past the last candidate, 255.
  EXPECT_FALSE(BootCandidate(3, 0, &order, &page));
  EXPECT_FALSE(BootCandidate(1, 256, &order, &page));
}

TEST(TablePages, ReplyFaultRulesTakeAPageAndAValue) {
  // A page of -1 stands for a rule without "@". The page may be decimal or 0x-prefixed, while the
  // values after "=" are hexadecimal without a prefix. A poke keeps its offset in link and its
  // byte in status, so 200/1 means offset 512, just past a 512-byte sector. In refused rows only
  // text and ok count.
  struct Case {
    const char* text;
    bool ok;
    FaultKind kind;
    std::int64_t page;
    std::uint8_t status;
    std::uint32_t link;
  } cases[] = {
      {"vendor:A6@0x280:flip:1", true, FaultKind::Flip, 0x280, 2, 0},
      {"vendor:AA@1234:cycle", true, FaultKind::Cycle, 1234, 2, 0},
      {"vendor:AA:ecc=3f", true, FaultKind::Ecc, -1, 0x3F, 0},
      {"vendor:AA:link=1000000:1:2", true, FaultKind::Link, -1, 2, 0x1000000},
      {"vendor:A3@7:flip", true, FaultKind::Flip, 7, 2, 0},
      {"vendor:AA:length=3ff9", true, FaultKind::Length, -1, 2, 0x3FF9},
      {"vendor:A6:ecc=0", false, FaultKind::Fail, -1, 0, 0},
      {"vendor:A6@x:flip", false, FaultKind::Fail, -1, 0, 0},
      {"vendor:A6@5:fail", false, FaultKind::Fail, -1, 0, 0},  // a page selects reply faults only
      {"vendor:AA:link=zz", false, FaultKind::Fail, -1, 0, 0},
      {"scsi:28@2048:poke=5f/7f", true, FaultKind::Poke, 2048, 0x7F, 0x5F},
      {"scsi:28:poke=5f/7f", false, FaultKind::Fail, -1, 0, 0},       // no sector
      {"vendor:AA@3:poke=5f/7f", false, FaultKind::Fail, -1, 0, 0},   // not a sector read
      {"scsi:28@9:poke=200/1", false, FaultKind::Fail, -1, 0, 0},     // past the sector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FaultRule rule;
    std::string error;
    ASSERT_EQ(ParseFaultRule(c.text, &rule, &error), c.ok) << error;
    if (!c.ok) continue;
    EXPECT_EQ(rule.kind, c.kind);
    EXPECT_TRUE(IsReplyFault(rule.kind));
    EXPECT_EQ(rule.page, c.page);
    // Only these two kinds carry a value in status; the 2 in the other rows is not compared.
    if (c.kind == FaultKind::Ecc || c.kind == FaultKind::Poke) {
      EXPECT_EQ(rule.status, c.status);
    }
    EXPECT_EQ(rule.link, c.link);
  }
}
