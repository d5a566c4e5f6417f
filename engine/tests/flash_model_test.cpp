/*
 * Checks the arithmetic and queries of CFlash, a model built from a chip count, a FlashSetting and
 * optionally a UserSetting. The model keeps pointers to both records and reads fields at the time
 * of a query, so several tests change a field after construction and ask again; the records have
 * to outlive the model. SetChipInfo adds the controller's reply, and chip count, chip order and
 * block validity then follow its chip map. Page masks come from an ini store that the UserSetting
 * refers to, and the last test reaches the same model through the link an entry uses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/support/BitHelpers.h"
#include "engine/entry/EntryLinks.h"
#include "engine/store/IniStore.h"
#include "engine/settings/BinHelpers.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/tests/support/FlashFixtures.h"
#include "engine/settings/UserSetting.h"

namespace {

// An ordinary flash: 2 banks of 1024 blocks in 2 interleaved planes, 256
// pages of 32 sectors in 2 shapes.
FlashSetting Ordinary() {
  // The tests below rely on 18336 bytes a page and 1000 valid blocks a bank from this base. The id
  // set here is the one that refusal texts must name.
  FlashSetting s = flashtest::LargePageFlash();
  SetFlashText(s, kFlashIdText, "98DE9493");
  return s;
}

// A word-line (TLC) flash: 3 pages a word line, 384 valid pages rounded to
// 512, one bank of 1440 blocks in 4 contiguous planes, 16 sectors a page.
FlashSetting WordLine() {
  FlashSetting s{};
  SetFlashText(s, kFlashIdText, "2C84");
  s.CellNum = 3;
  s.BankOfChip = 1;
  s.PhysicBlockOfBank = 1440;
  s.ValidBlockOfBank = 1400;
  s.PlaneOfBank = 4;
  // 384 valid pages at 3 a word line make 128 word lines. The physical count is the next power of
  // two, 512, and page addresses step by it.
  s.ErasePageOfBlock = 384;
  s.ValidPageOfBlock = 384;
  s.PhysicPageOfBlock = 512;
  s.SectorOfPage = 16;
  // 16 sectors of 512 bytes are 8192 bytes of data, which leaves 1024 spare.
  s.PageBytes = 9216;
  s.ShapeCount = 1;
  s.NandFlashFlag = kNandFlagWordLine | kNandFlagContiguousPlanes;
  return s;
}

TEST(FlashModel, DerivedCountsOfTwoGeometries) {
  struct Case {
    const char* name;
    FlashSetting setting;
    int chips;
    int planeMaskBytes, pageMaskBytes, sectorMaskBytes, blocksPerChip, totalBlocks, sectorsPerBlock;
    int64_t pagesPerBank;
    int validSectorsPerBlock;
    int64_t validPagesPerBank;
    int totalPlanes, blocksPerPlane, shapePageSize, validBlocks;
    int64_t sectors, pages, blocks;
  };
  // The ordinary row: 2 chips x 2 banks x 2 planes are 8 planes, so one plane mask byte; 256 pages
  // need 32 bytes and 32 sectors need 4. Valid blocks are 2 x 2 x 1000 = 4000. In the word-line
  // row valid pages a bank are 384 x 1440 = 552960: valid pages, but physical blocks.
  const Case cases[] = {
      {"ordinary", Ordinary(), 2, 1, 32, 4, 2048, 4096, 8192, 262144, 8192, 262144, 8, 512, 9168, 4000,
       int64_t{4096} * 256 * 32, 4096 * 256, 4096},
      {"word line", WordLine(), 4, 2, 64, 2, 1440, 5760, 8192, 737280, 6144, 552960, 16, 360, 9216, 5600,
       int64_t{5760} * 512 * 16, 5760 * 512, 5760},
  };
  // The case is copied because the model takes a pointer to a setting it may write to, and the
  // table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    CFlash flash(c.chips, &c.setting);
    EXPECT_TRUE(flash.IsUsable()) << flash.GetSettingError();
    EXPECT_EQ(flash.m_chipCount, c.chips);
    EXPECT_EQ(flash.m_planeMaskBytes, c.planeMaskBytes);
    EXPECT_EQ(flash.m_pageMaskBytes, c.pageMaskBytes);
    EXPECT_EQ(flash.m_sectorMaskBytes, c.sectorMaskBytes);
    EXPECT_EQ(flash.m_blocksPerChip, c.blocksPerChip);
    EXPECT_EQ(flash.m_totalBlocks, c.totalBlocks);
    EXPECT_EQ(flash.m_sectorsPerBlock, c.sectorsPerBlock);
    EXPECT_EQ(flash.m_pagesPerBank, c.pagesPerBank);
    EXPECT_EQ(flash.m_validSectorsPerBlock, c.validSectorsPerBlock);
    EXPECT_EQ(flash.m_validPagesPerBank, c.validPagesPerBank);
    EXPECT_EQ(flash.m_totalPlanes, c.totalPlanes);
    EXPECT_EQ(flash.m_blocksPerPlane, c.blocksPerPlane);
    EXPECT_EQ(flash.m_nShapePageSize, c.shapePageSize);
    EXPECT_EQ(flash.GetValidBlockCount(), c.validBlocks);
    // The argument picks the unit: 0 for sectors, 1 for pages, 2 for blocks. Values outside that
    // range give -1.
    EXPECT_EQ(flash.GetTotalCount(0), c.sectors);
    EXPECT_EQ(flash.GetTotalCount(1), c.pages);
    EXPECT_EQ(flash.GetTotalCount(2), c.blocks);
    EXPECT_EQ(flash.GetTotalCount(3), -1);
    EXPECT_EQ(flash.GetTotalCount(-1), -1);
    // The model holds the caller's own setting and not a copy, which is why later changes to it
    // take effect.
    EXPECT_EQ(flash.m_pSetting, &c.setting);
    EXPECT_TRUE(flash.m_pageOrderMap.empty());
    for (uint8_t b : flash.m_chipInfo) EXPECT_EQ(b, 0);
  }
}

TEST(FlashModel, LargeFlashTotalsDoNotWrap) {
  // 8 chips x 4 banks x 32768 blocks x 2048 pages x 32 sectors = 2^36 sectors.
  FlashSetting s = Ordinary();
  s.BankOfChip = 4;
  s.PhysicBlockOfBank = 32768;
  s.PhysicPageOfBlock = 2048;
  s.ErasePageOfBlock = s.ValidPageOfBlock = 2048;
  CFlash flash(8, &s);
  EXPECT_EQ(flash.GetTotalCount(0), int64_t{1} << 36);
  // The page count alone is 2^31, one more than a signed 32-bit int can hold, so it has to be
  // computed in 64 bits from the start.
  EXPECT_EQ(flash.GetTotalCount(1), int64_t{1} << 31);
  EXPECT_EQ(flash.m_pagesPerBank, int64_t{2048} * 32768);
  EXPECT_EQ(flash.m_totalBlocks, 8 * 4 * 32768);
}

TEST(FlashModel, GeometryThatWouldDivideByZeroIsRefused) {
  struct Case {
    const char* key;
    void (*spoil)(FlashSetting&);
    int chips;
  };
  // Besides plain zeros, two rows fail by integer division: 1 block over 2 planes and 128 pages
  // over 255 shapes both give 0. The last two rows lie just outside the accepted chip counts of 1
  // to 8.
  const Case cases[] = {
      {"PlaneOfBank", [](FlashSetting& s) { s.PlaneOfBank = 0; }, 1},
      {"SectorOfPage", [](FlashSetting& s) { s.SectorOfPage = 0; }, 1},
      {"PhysicBlockOfBank", [](FlashSetting& s) { s.PhysicBlockOfBank = 0; }, 1},
      {"ShapeCount", [](FlashSetting& s) { s.ShapeCount = 0; }, 1},
      {"CellNum", [](FlashSetting& s) { s.CellNum = 0; }, 1},
      {"BankOfChip", [](FlashSetting& s) { s.BankOfChip = 0; }, 1},
      {"ValidPageOfBlock", [](FlashSetting& s) { s.PhysicPageOfBlock = s.ErasePageOfBlock = s.ValidPageOfBlock = 0; }, 1},
      {"PlaneOfBank is larger", [](FlashSetting& s) { s.PhysicBlockOfBank = 1; }, 1},
      {"ShapeCount is larger", [](FlashSetting& s) { s.ShapeCount = 255; s.PhysicPageOfBlock = 128; }, 1},
      {"chip count", [](FlashSetting&) {}, 0},
      {"chip count", [](FlashSetting&) {}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    FlashSetting s = Ordinary();
    c.spoil(s);
    CFlash flash(c.chips, &s);
    EXPECT_FALSE(flash.IsUsable());
    // The refusal has to name both the offending key and the flash id, so the user can find the
    // entry in the flash file.
    EXPECT_NE(flash.GetSettingError().find(c.key), std::string::npos) << flash.GetSettingError();
    EXPECT_NE(flash.GetSettingError().find("98DE9493"), std::string::npos);
    // The model stays safe to query.
    EXPECT_FALSE(flash.IsBlockValid(5));
    // The results are dropped on purpose; what counts is that these calls return on a zero
    // geometry instead of dividing by it.
    flash.GetSparePerFrame(2);
    flash.GetFrameCount(1);
  }
}

TEST(FlashModel, GeometryBeyondTheModelsArithmeticIsRefused) {
  // The flash file's "PageBytes=10123456789" reads as 2^31 - 1, and "-5"
  // wraps to almost 2^32; page bits (eight a byte) no longer fit 32 bits.
  CIniStore file;
  file.SetString("98DE9493", "PageBytes", "10123456789");
  FlashSetting read{};
  ReadFlashSetting(file, "98DE9493", &read);
  const uint32_t fromFile = read.PageBytes;  // a packed field: read by value
  ASSERT_EQ(fromFile, 0x7FFFFFFFu);
  // 0x10000000 bytes are 2^28; at eight bits a byte that is 2^31, the first value past a signed
  // 32-bit int. 0xFFFFFFFB is the wrapped -5.
  for (const uint32_t pageBytes : {fromFile, 0xFFFFFFFBu, 0x10000000u}) {
    SCOPED_TRACE(pageBytes);
    FlashSetting s = Ordinary();
    s.PageBytes = pageBytes;
    CFlash flash(2, &s);
    EXPECT_FALSE(flash.IsUsable());
    EXPECT_NE(flash.GetSettingError().find("PageBytes"), std::string::npos) << flash.GetSettingError();
    EXPECT_NE(flash.GetSettingError().find("98DE9493"), std::string::npos);
    // Queries of the refused model stay defined and never go negative.
    EXPECT_GE(flash.GetSparePerFrame(32), 0);
    EXPECT_GE(flash.GetErrorBitLimit(4, 32, false), 0);
    EXPECT_GE(flash.m_nShapePageSize, 0);
  }
  // The largest pages of real flash stay far inside.
  FlashSetting big = Ordinary();
  // 73344 bytes are 586752 bits, far below the limit.
  big.PageBytes = 18336 * 4;
  EXPECT_TRUE(CFlash(2, &big).IsUsable());
}

TEST(FlashModel, FrameQueries) {
  FlashSetting s = Ordinary();  // 18336 bytes, 32 sectors: r = 8
  CFlash flash(1, &s);
  // 1944 bytes are left after data and reserve. Shared by 16 frames of 2 sectors they give 121
  // each, and by 32 frames 60, both rounded down.
  EXPECT_EQ(flash.GetSparePerFrame(2), (18336 - 16384 - 8) / 16);
  EXPECT_EQ(flash.GetSparePerFrame(1), (18336 - 16384 - 8) / 32);
  // Frames of no sectors, or of more sectors than the page has, get no spare instead of a division
  // by zero.
  EXPECT_EQ(flash.GetSparePerFrame(0), 0);
  EXPECT_EQ(flash.GetSparePerFrame(64), 0);
  // No new model is needed: the next query reads the changed field through the kept pointer.
  s.PageBytes = 16000;  // less than the data: no spare rather than a wrapped count
  EXPECT_EQ(flash.GetSparePerFrame(2), 0);

  // Pages of up to 16 sectors keep 4 bytes beside their data, larger ones 8.
  struct SpareCase {
    uint8_t sectors;
    uint32_t pageBytes;
    int perFrame, spare;
  } spares[] = {
      {4, 2112, 2, 30},   // (2112 - 2048 - 4) / 2
      {16, 8640, 2, 55},  // (8640 - 8192 - 4) / 8
      {17, 9000, 1, 16},  // (9000 - 8704 - 8) / 17
      {32, 18336, 4, 243},  // (18336 - 16384 - 8) / 8
  };
  for (const SpareCase& c : spares) {
    FlashSetting g = Ordinary();
    g.SectorOfPage = c.sectors;
    g.PageBytes = c.pageBytes;
    EXPECT_EQ(CFlash(1, &g).GetSparePerFrame(c.perFrame), c.spare) << int(c.sectors);
  }

  struct FrameCase {
    int sectors, shapes, perFrame, frames;
  };
  // Frames of one sector come out fewer than the sectors on large pages: 15 for 16 and 30 for 32,
  // while frames of two give the plain 16. The last row asks for 16 sectors a frame on an 8-sector
  // page and still gets 2, the shape count.
  const FrameCase frames[] = {{16, 1, 1, 15}, {32, 1, 1, 30}, {32, 2, 1, 30}, {32, 1, 2, 16},
                              {4, 4, 1, 4},   {8, 1, 8, 1},   {8, 2, 16, 2}};
  for (const FrameCase& f : frames) {
    FlashSetting g = Ordinary();
    g.SectorOfPage = static_cast<uint8_t>(f.sectors);
    g.ShapeCount = static_cast<uint8_t>(f.shapes);
    CFlash model(1, &g);
    EXPECT_EQ(model.GetFrameCount(f.perFrame), f.frames) << f.sectors << " sectors, " << f.shapes << " shapes";
  }

  EXPECT_EQ(CalcDoubledCount(15, 2), 28);
  EXPECT_EQ(CalcDoubledCount(15, 1), 28);
  EXPECT_EQ(CalcDoubledCount(8, 0), 15);

  // Spare 121 bytes of a 2-sector frame: ECC level 69 (121 x 8 / 14 = 69,
  // from 64 on (968 + 7) / 14 = 69); 69 x 0.06 x 10 = 41.
  s.PageBytes = 18336;
  EXPECT_EQ(flash.GetErrorBitLimit(10, 2, false), CalcErrorBitLimit(69, 10, 0, 2));
  EXPECT_EQ(flash.GetErrorBitLimit(10, 2, false), 41);
  s.CellNum = 3;  // TLC with the flag: x 0.02
  // 69 x 0.02 x 10 is 13.8, and the limit is cut down to 13, not rounded.
  EXPECT_EQ(flash.GetErrorBitLimit(10, 2, true), 13);
}

TEST(FlashModel, ChipInfoReply) {
  FlashSetting s = Ordinary();
  s.ESLCAccessCmd = 0xA2;
  s.NandFlashFlag = 0x0200;
  CFlash flash(4, &s);
  uint8_t reply[200] = {};
  // Bit n stands for chip n, so binary 1101 leaves out chip 1. That gap is what the order and
  // block checks below depend on.
  reply[8] = 0b00001101;  // chips 0, 2 and 3 answer
  reply[9] = 3;
  reply[12] = 2;           // toggle, chip type 2
  reply[13] = 0xDA;        // the controller's SLC access command
  // Each chip has a 16-byte record from offset 16 on, with the flag in its byte 10. For chip 1
  // that is offset 42.
  reply[16 + 16 * 1 + 10] = 0x02;  // chip 1 carries the flag but does not answer
  reply[160] = 0x77;       // beyond the reply: not copied

  // The last argument decides whether the reply is also written into the setting. With false only
  // the model's own copy changes.
  flash.SetChipInfo(reply, 0, false);
  EXPECT_EQ(std::memcmp(flash.m_chipInfo, reply, 160), 0);
  // The plus sign makes a temporary value, because the test macro binds references and a packed
  // field cannot be bound to one.
  EXPECT_EQ(+s.NandFlashFlag, 0x0200);  // not applied
  EXPECT_EQ(+s.ESLCAccessCmd, 0xA2);

  flash.SetChipInfo(reply, 0, true);   // IC version 0 keeps the setting's command
  EXPECT_EQ(+s.NandFlashFlag, kNandFlagChipType2);
  EXPECT_EQ(+s.ESLCAccessCmd, 0xA2);
  // With a nonzero IC version the command from the reply replaces the one in the setting.
  flash.SetChipInfo(reply, 3, true);
  EXPECT_EQ(+s.ESLCAccessCmd, 0xDA);

  EXPECT_TRUE(flash.IsToggleFlash());
  // The count comes from the chip map of the reply, not from the 4 given to the constructor.
  EXPECT_EQ(flash.GetChipCount(), 3);
  EXPECT_EQ(flash.GetChipByOrder(0), 0);
  EXPECT_EQ(flash.GetChipByOrder(1), 2);
  EXPECT_EQ(flash.GetChipByOrder(2), 3);
  // 255 means there is no chip at that position, below zero as well as past the last one.
  EXPECT_EQ(flash.GetChipByOrder(3), 255);
  EXPECT_EQ(flash.GetChipByOrder(-1), 255);
  // Chip 1's flag is ignored because the chip does not answer. Setting the same bit for chip 3,
  // which does, turns the result.
  EXPECT_FALSE(flash.HasChipInfoFlag());
  reply[16 + 16 * 3 + 10] = 0x02;
  flash.SetChipInfo(reply, 3, false);
  EXPECT_TRUE(flash.HasChipInfoFlag());

  // Blocks: valid part of a bank (1000 of 1024) on an answering chip.
  const unsigned perChip = 2048;
  struct BlockCase {
    unsigned block;
    bool valid;
  };
  // A block number splits into chip, bank and block in the bank. 3 x 2048 + 1023 is on answering
  // chip 3, but 1023 is past the 1000 valid blocks of its bank; 8 x 2048 belongs to a chip 8 that
  // does not exist.
  const BlockCase blocks[] = {{0, true},
                              {999, true},
                              {1000, false},
                              {1024 + 999, true},
                              {perChip + 5, false},  // chip 1 is not in the map
                              {2 * perChip + 5, true},
                              {3 * perChip + 1023, false},
                              {8 * perChip, false}};
  for (const BlockCase& b : blocks) EXPECT_EQ(flash.IsBlockValid(b.block), b.valid) << b.block;

  // Without a chip type in the reply the setting decides.
  reply[12] = 0;
  // Passing false leaves the flags in the setting alone, so the two checks below differ by the
  // toggle flag only.
  flash.SetChipInfo(reply, 3, false);
  EXPECT_FALSE(flash.IsToggleFlash());
  s.NandFlashFlag |= kNandFlagToggle;
  EXPECT_TRUE(flash.IsToggleFlash());
}

TEST(FlashModel, ShapePagesAndLimits) {
  FlashSetting s = Ordinary();  // 256 pages, 2 shapes of 128
  CFlash flash(1, &s);
  // The base page is the page modulo 128 within its block. Page 456 is page 200 of block 1, so it
  // becomes 256 + 72.
  EXPECT_EQ(flash.GetShapeBasePage(130), 2);
  EXPECT_EQ(flash.GetShapeBasePage(256 + 200), 256 + 72);
  // The reverse way adds 128 for each shape. A page that already lies in another shape is first
  // brought to its base, so 130 in shape 0 is 2.
  EXPECT_EQ(flash.GetShapePage(5, 1), 133);
  EXPECT_EQ(flash.GetShapePage(256 + 5, 1), 256 + 133);
  EXPECT_EQ(flash.GetShapePage(256 + 130, 0), 256 + 2);

  std::vector<uint8_t> values(256, 50);
  std::vector<uint8_t> mask(32, 0);
  values[9] = 3;
  EXPECT_FALSE(flash.HasPageWithinLimit(values.data(), 1, mask.data(), 10));  // page 9 not in the mask
  // Bit 1 of byte 1 is page 9, whose value 3 lies within limit 10 but not within limit 2.
  mask[1] = 0x02;
  EXPECT_TRUE(flash.HasPageWithinLimit(values.data(), 1, mask.data(), 10));
  EXPECT_FALSE(flash.HasPageWithinLimit(values.data(), 1, mask.data(), 2));
  // With two values a page, page 9 owns values 18 and 19, both 50. So limit 10 fails and limit 50
  // passes.
  EXPECT_FALSE(flash.HasPageWithinLimit(values.data(), 2, mask.data(), 10));
  EXPECT_TRUE(flash.HasPageWithinLimit(values.data(), 2, mask.data(), 50));
  EXPECT_FALSE(flash.HasPageWithinLimit(values.data(), 0, mask.data(), 255));
  EXPECT_EQ(flash.CountPageMaskBits(mask.data()), 1);

  s.ScanRetry = 1;
  // The field alone is not enough; the flag has to be set too.
  EXPECT_FALSE(flash.IsScanRetry());
  s.NandFlashFlag |= kNandFlagScanRetry;
  EXPECT_TRUE(flash.IsScanRetry());
  for (int t = 0; t < 5; ++t) {
    s.RetryType = static_cast<uint8_t>(t);
    EXPECT_EQ(flash.IsRetryType23(), t == 2 || t == 3);
  }
}

// Supplies a setting in mask group 2 and a record with a registered ini store. Keys are built as
// PageMask, pages a block, group and index, so PageMask256_2_1 is setting 1 of group 2 for 256
// pages.
class PageMaskSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_unique<CIniStore>();
    // 256 pages, mask group 2.
    store->SetString("PageMask", std::string_view("PageMask256_2_0"), std::string_view("[s]FF0F"));
    store->SetString("PageMask", std::string_view("PageMask256_2_1"), std::string_view("00F0"));
    // An empty value is stored here, unlike a null value, which removes the key. Both have to
    // count as no setting.
    store->SetString("PageMask", std::string_view("PageMask256_2_2"), std::string_view(""));
    store->SetString("PageMask", std::string_view("PageMask128_2_3"), std::string_view("FF"));
    m_record = std::make_unique<UserSetting>();
    // The store itself moves into the registry; the record keeps only what is needed to find it
    // again.
    m_record->Store = RegisterIniStore(std::move(store));
    m_setting = Ordinary();
    m_setting.ScanMaskGroup = 2;
  }
  std::unique_ptr<UserSetting> m_record;
  FlashSetting m_setting;
};

TEST_F(PageMaskSettings, LookUpByPagesGroupAndIndex) {
  CFlash flash(1, &m_setting, m_record.get());
  // The fill of 0xAA shows that bytes past the end of the stored text are cleared and not left as
  // they were.
  std::vector<uint8_t> mask(32, 0xAA);
  bool special = false;
  // The [s] in front sets the special flag and is not part of the mask. FF0F then covers pages 0
  // to 11.
  ASSERT_TRUE(flash.LoadPageMaskSetting(0, mask.data(), &special));
  EXPECT_TRUE(special);
  std::vector<uint8_t> expected(32, 0);
  expected[0] = 0xFF;
  expected[1] = 0x0F;
  EXPECT_EQ(mask, expected);

  ASSERT_TRUE(flash.LoadPageMaskSetting(1, mask.data(), &special));
  EXPECT_FALSE(special);
  EXPECT_EQ(mask[0], 0x00);
  EXPECT_EQ(mask[1], 0xF0);
  EXPECT_TRUE(flash.LoadPageMaskSetting(1, mask.data(), nullptr));

  // Empty, missing, or stored for another page count: false, mask unchanged.
  std::vector<uint8_t> untouched(32, 0x5C);
  for (int index : {2, 3, 9}) {
    std::vector<uint8_t> m = untouched;
    EXPECT_FALSE(flash.LoadPageMaskSetting(index, m.data(), &special)) << index;
    EXPECT_EQ(m, untouched);
  }

  // Setting index + 1 = setting 1: pages 12 to 15 (bits 4-7 of byte 1).
  EXPECT_TRUE(flash.IsPageInMaskSetting(12, 0));
  // The page is reduced to its place in the block first: 271 is page 15 of block 1.
  EXPECT_TRUE(flash.IsPageInMaskSetting(256 + 15, 0));
  EXPECT_FALSE(flash.IsPageInMaskSetting(11, 0));
  EXPECT_FALSE(flash.IsPageInMaskSetting(12, 1));  // setting 2 is empty

  EXPECT_TRUE(flash.MatchesPageMaskSetting(0, expected.data()));
  // Adds page 248 alone. The comparison covers the whole mask, so this single bit breaks the
  // match.
  expected[31] = 1;
  EXPECT_FALSE(flash.MatchesPageMaskSetting(0, expected.data()));
  EXPECT_FALSE(flash.MatchesPageMaskSetting(5, expected.data()));
}

// The settings are parsed once, but a store set or loaded again, another
// mask group or another store is read afresh.
TEST_F(PageMaskSettings, ChangedStoreGroupOrRecordIsReadAgain) {
  CFlash flash(1, &m_setting, m_record.get());
  std::vector<uint8_t> mask(32, 0);
  // This first load parses the settings, so the checks below would see old masks if the parsed
  // result were not renewed.
  ASSERT_TRUE(flash.LoadPageMaskSetting(1, mask.data(), nullptr));
  EXPECT_EQ(mask[1], 0xF0);
  EXPECT_FALSE(flash.IsPageInMaskSetting(0, 0));

  CIniStore* store = GetUserSettingStore(m_record.get());
  ASSERT_NE(store, nullptr);
  store->SetString("PageMask", std::string_view("PageMask256_2_1"), std::string_view("01"));
  ASSERT_TRUE(flash.LoadPageMaskSetting(1, mask.data(), nullptr));
  EXPECT_EQ(mask[0], 0x01);
  EXPECT_EQ(mask[1], 0x00);
  EXPECT_TRUE(flash.IsPageInMaskSetting(0, 0));

  store->SetString("PageMask", "PageMask256_2_1", nullptr);  // removed
  EXPECT_FALSE(flash.LoadPageMaskSetting(1, mask.data(), nullptr));
  EXPECT_FALSE(flash.IsPageInMaskSetting(0, 0));

  store->SetString("PageMask", std::string_view("PageMask256_3_0"), std::string_view("80"));
  // The group is changed in the setting the model points to, without telling the model.
  m_setting.ScanMaskGroup = 3;
  ASSERT_TRUE(flash.LoadPageMaskSetting(0, mask.data(), nullptr));
  EXPECT_EQ(mask[0], 0x80);

  UserSetting other{};
  auto second = std::make_unique<CIniStore>();
  second->SetString("PageMask", std::string_view("PageMask256_3_0"), std::string_view("02"));
  other.Store = RegisterIniStore(std::move(second));
  flash.SetUserSetting(&other);
  ASSERT_TRUE(flash.LoadPageMaskSetting(0, mask.data(), nullptr));
  EXPECT_EQ(mask[0], 0x02);
  // The model goes back to the fixture's record before the second store is deleted, so it is not
  // left pointing at a record that is about to end.
  flash.SetUserSetting(m_record.get());
  DeleteIniStore(other);
}

TEST_F(PageMaskSettings, NoSettingsRecordMeansNoSetting) {
  CFlash flash(1, &m_setting);
  std::vector<uint8_t> mask(32, 1);
  EXPECT_FALSE(flash.LoadPageMaskSetting(0, mask.data(), nullptr));
  flash.SetUserSetting(m_record.get());
  EXPECT_TRUE(flash.LoadPageMaskSetting(0, mask.data(), nullptr));
}

TEST_F(PageMaskSettings, TheEntryReachesTheModelThroughItsLink) {
  auto owned = std::make_unique<CFlash>(2, &m_setting, m_record.get());
  // The plain pointer is taken before the move, because the link owns the model afterwards and
  // this test still wants to compare addresses.
  CFlash* flash = owned.get();
  uint8_t reply[CFlash::kChipInfoBytes] = {};
  reply[8] = 0x01;  // chip 0 only
  flash->SetChipInfo(reply, 0, true);
  std::unique_ptr<IFlashModelLink> link = MakeFlashModelLink(std::move(owned));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->GetFlash(), flash);
  // The link reports the 2 chips the model was built with, although only chip 0 answers. Block
  // validity does follow the map.
  EXPECT_EQ(link->GetChipCount(), 2);
  EXPECT_EQ(link->GetTotalBlocks(), 4096);
  EXPECT_EQ(link->GetPageMaskBytes(), 32);
  EXPECT_EQ(link->GetSectorMaskBytes(), 4);
  EXPECT_TRUE(link->IsBlockValid(10));
  EXPECT_FALSE(link->IsBlockValid(2048 + 10));
  EXPECT_FALSE(link->IsBlockValid(-1));
  // Block 3 of bank 1 on chip 1 lies in plane 1 of its bank. The 3 banks before it hold 2 planes
  // each, so the index is 1 + 6 = 7.
  EXPECT_EQ(link->GetPlaneIndex(2048 + 1024 + 3), 1 + (1 + 2 * 1) * 2);
  std::vector<uint8_t> mask(32, 0);
  EXPECT_TRUE(link->LoadPageMaskSetting(1, mask.data()));
  EXPECT_EQ(mask[1], 0xF0);
  EXPECT_FALSE(MakeFlashModelLink(nullptr));
}

}  // namespace
