#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/store/IniStore.h"
#include "engine/settings/FlashSetting.h"
#include "engine/tests/support/StationHome.h"
#include "engine/settings/FlashList.h"
#include "platform/text/Utf.h"

namespace {

// Two flash sections, in this order on purpose (not sorted), and a name too
// long for the record's flash-ID field.
const char kFlashFile[] =
    "[98DE9493]\r\n"
    "Name=TLC 64G\r\n"
    "Name2=TLC 128G\r\n"
    "CellNum=3\r\n"
    "ValidBlockOfBank=1000\r\n"
    "ErasePageOfBlock=258\r\n"
    "ValidPageOfBlock=256\r\n"
    "SectorOfPage=32\r\n"
    "PageBytes=18336\r\n"
    "NandFlashFlag=0x48\r\n"
    "NandEnableInfo=48\r\n"
    "RWCycleIndex=\r\n"
    "CmdTimeOut=12ab\r\n"
    "Factory_Page0=5\r\n"
    "Factory_Page2=7\r\n"
    "RetryRowAddr=1FFFFFFFF\r\n"
    "ExtFlag=80000\r\n"
    "MpCodeFileName=abc.bin\r\n"
    "[ADD7]\r\n"
    "ErasePageOfBlock=192\r\n"
    "ValidPageOfBlock=128\r\n"
    "PlaneOfBank=300\r\n"
    "[0123456789ABCDEF0123456789ABCDE]\r\n"  // 31 characters: the field's limit
    // 30 characters of 3 bytes each in UTF-8: within the limit, counted in characters
    "[\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98"
    "\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98"
    "\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98\xE9\x97\xAA\xE5\xAD\x98]\r\n"
    "[0123456789ABCDEF0123456789ABCDEF]\r\n";

class FlashListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.WriteProtectedFile("config/flash.bin", kFlashFile);
    ASSERT_TRUE(list.Load(home.Path() + "config/flash.bin"));
    ASSERT_TRUE(list.BuildList());
  }
  StationHome home;
  CFlashList list;
};

}  // namespace

TEST_F(FlashListTest, ListKeepsFileOrderAndSkipsNamesTooLongForTheRecord) {
  std::string wide;
  for (int i = 0; i < 15; ++i) wide += "\xE9\x97\xAA\xE5\xAD\x98";
  EXPECT_EQ(list.GetFlashIds(),
            (std::vector<std::string>{"98DE9493", "ADD7", "0123456789ABCDEF0123456789ABCDE", wide}));
}

TEST_F(FlashListTest, FindFlashIdTakesTheLongestListedPrefixByWholeBytes) {
  struct Case {
    const char* id;
    const char* found;
  } cases[] = {
      {"98DE949376510000", "98DE9493"},
      {"98DE9493", "98DE9493"},
      {"ADD7901400000000", "ADD7"},
      {"ADD", ""},              // odd length: ADD7 is never a prefix tried
      {"98de949376510000", ""}, // case-sensitive
      {"EC00", ""},
      {"A", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(list.FindFlashId(c.id), c.found) << c.id;

  // With both a short and a long prefix listed, the long one wins; an odd
  // listed name is found only through an odd id text.
  home.WriteProtectedFile("config/two.bin", "[98DE94]\r\n[98DE9493]\r\n[ABC]\r\n");
  CFlashList other;
  ASSERT_TRUE(other.Load(home.Path() + "config/two.bin"));
  other.BuildList();
  EXPECT_EQ(other.FindFlashId("98DE949376"), "98DE9493");
  EXPECT_EQ(other.FindFlashId("98DE947600"), "98DE94");
  EXPECT_EQ(other.FindFlashId("ABCDE"), "ABC");
  EXPECT_EQ(other.FindFlashId("ABCD"), "");
}

TEST_F(FlashListTest, LoadFlashSettingReadsEveryKindWithItsDefault) {
  FlashSetting fs;
  ASSERT_EQ(list.LoadFlashSetting("98DE9493", &fs), 1);
  EXPECT_EQ(GetFlashText(fs, kFlashIdText), "98DE9493");
  EXPECT_EQ(GetFlashText(fs, kNameText), "TLC 64G");
  EXPECT_EQ(GetFlashText(fs, kName2Text), "TLC 128G");
  EXPECT_EQ(GetFlashText(fs, kName4Text), "");
  EXPECT_EQ(+fs.CellNum, 3);
  EXPECT_EQ(+fs.BankOfChip, 1);  // default
  EXPECT_EQ(+fs.ValidBlockOfBank, 1000);
  EXPECT_EQ(+fs.PhysicPageOfBlock, 512);  // 258 rounded up to a power of two
  EXPECT_EQ(+fs.PageBytes, 18336u);
  EXPECT_EQ(+fs.NandFlashFlag, 0x48);   // with prefix
  EXPECT_EQ(+fs.NandEnableInfo, 0x48);  // without prefix, still hexadecimal
  EXPECT_EQ(+fs.RWCycleIndex, 0);       // present but empty: 0, not the default 2
  EXPECT_EQ(+fs.CmdTimeOut, 12);        // leading digits
  EXPECT_EQ(+fs.Factory_Page[0], 5);
  EXPECT_EQ(+fs.Factory_Page[1], -1);   // missing: ends the list after page 0
  EXPECT_EQ(+fs.Factory_Page[2], 7);
  EXPECT_EQ(+fs.Factory_Page[3], -1);
  EXPECT_EQ(+fs.RetryRowAddr, 0xFFFFFFFFu);  // cut to the field's width
  EXPECT_EQ(+fs.ExtFlag, 0x80000u);
  EXPECT_EQ(GetFlashText(fs, kMpCodeFileNameText), "abc.bin");
  // Defaults of the table.
  EXPECT_EQ(+fs.RowCycle, 3);
  EXPECT_EQ(+fs.EraseConfirmCmd, 0xD0);
  EXPECT_EQ(+fs.CacheProgramCmd, 0x15);
  EXPECT_EQ(+fs.ThirdMultiPlaneCmd, 0x80);
  EXPECT_EQ(+fs.CopyBackReadCmd, 0x35);
  EXPECT_EQ(+fs.CopyBack1stCmd, 0x85);
  EXPECT_EQ(+fs.CopyBack2ndCmd, 0x85);
  EXPECT_EQ(+fs.EraseCnt, 1);
  EXPECT_EQ(+fs.ShapeCount, 1);
  EXPECT_EQ(+fs.Factory_DataLen, 1);
  EXPECT_EQ(+fs.IngoreImmReadData, 1);
  EXPECT_EQ(+fs.SlcEccPercent, 20);
  EXPECT_EQ(+fs.Bit01BlancePercent, 10);
  EXPECT_EQ(+fs.FullPagePercent, 75);
  EXPECT_EQ(+fs.AvgEccDiv, 2);

  ASSERT_EQ(list.LoadFlashSetting("ADD7", &fs), 1);
  EXPECT_EQ(+fs.PhysicPageOfBlock, 256);  // 192 and 128
  EXPECT_EQ(+fs.PlaneOfBank, 300 & 0xFF);
  EXPECT_EQ(GetFlashText(fs, kNameText), "");  // nothing left of the other section
  EXPECT_EQ(+fs.CellNum, 2);
}

TEST_F(FlashListTest, MissingSectionGivesDefaultsAndItsOwnName) {
  FlashSetting fs;
  ASSERT_EQ(list.LoadFlashSetting("EC00", &fs), 1);
  const FlashSetting defaults = DefaultFlashSetting("EC00");
  EXPECT_EQ(std::memcmp(&fs, &defaults, sizeof fs), 0);
  EXPECT_EQ(GetFlashText(fs, kFlashIdText), "EC00");
  EXPECT_EQ(+fs.PhysicPageOfBlock, 0);
  EXPECT_EQ(+fs.CmdTimeOut, 30);
}

TEST_F(FlashListTest, LongTextsAreCutToTheirFieldAndTerminated) {
  const std::string longName(100, 'N');
  home.WriteProtectedFile("config/long.bin", "[AA]\r\nName=" + longName + "\r\n");
  CFlashList other;
  ASSERT_TRUE(other.Load(home.Path() + "config/long.bin"));
  FlashSetting fs;
  memset(&fs, 0x55, sizeof fs);
  other.LoadFlashSetting("AA", &fs);
  EXPECT_EQ(GetFlashText(fs, kNameText), std::string(63, 'N'));
  EXPECT_EQ(GetFlashText(fs, kName2Text), "");  // the next field is untouched by the cut text
}

TEST_F(FlashListTest, CopyIsDeepAndReloadKeepsTheOldListUntilRebuilt) {
  CFlashList copy;
  copy.CopyFrom(list);
  ASSERT_NE(copy.GetStore(), nullptr);
  EXPECT_NE(copy.GetStore(), list.GetStore());
  EXPECT_EQ(copy.GetFlashIds(), list.GetFlashIds());
  copy.GetStore()->SetString("98DE9493", "Name", "changed");
  FlashSetting fs;
  list.LoadFlashSetting("98DE9493", &fs);
  EXPECT_EQ(GetFlashText(fs, kNameText), "TLC 64G");

  home.WriteProtectedFile("config/empty.bin", "");
  ASSERT_TRUE(list.Load(home.Path() + "config/empty.bin"));
  EXPECT_EQ(list.GetFlashIds().size(), 4u);  // not rebuilt yet
  list.BuildList();
  EXPECT_TRUE(list.GetFlashIds().empty());

  EXPECT_FALSE(list.Load(home.Path() + "config/missing.bin"));
  EXPECT_NE(list.GetStore(), nullptr);  // an empty store stays attached
  copy.Free();
  EXPECT_EQ(copy.GetStore(), nullptr);
  EXPECT_TRUE(copy.GetFlashIds().empty());
  EXPECT_EQ(copy.FindFlashId("98DE9493"), "");
}
