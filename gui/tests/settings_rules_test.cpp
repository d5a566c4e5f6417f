/*
 * Checks the rules behind the settings pages as plain functions, without a widget or an
 * application. Tables of inputs and expected results cover the conversions between codes and texts
 * and the disk count and enabling decisions. Single calls cover unit assignment, folder paths and
 * reading a number from ini text.
 */
#include <gtest/gtest.h>

#include "gui/settings/SettingsRules.h"

using namespace settings;

TEST(SettingsRules, CyclesAndHexFields) {
  const std::pair<int, int> codes[] = {{25, 0x91}, {33, 0x51}, {40, 0x11}, {50, 0x92},
                                       {66, 0x52}, {75, 0x92}, {30, 0},    {0, 0}};
  for (auto [ns, code] : codes) EXPECT_EQ(CycleCodeOf(ns), code) << ns;
  EXPECT_EQ(CycleItemOfCode(0x92), 3);  // 75 ns shows back as 50 ns
  EXPECT_EQ(CycleItemOfCode(0x51), 1);
  // No item has this code, which is also what an unlisted time such as 30 ns is given.
  EXPECT_EQ(CycleItemOfCode(0), -1);

  const std::pair<const char*, std::optional<std::uint16_t>> hex[] = {
      {"1E3D", 0x1E3D}, {"1e3d", 0x1E3D}, {"0", 0}, {"ffff", 0xFFFF},
      {"12345", std::nullopt}, {"xyz", std::nullopt}, {"", std::nullopt}, {"1g", std::nullopt}};
  for (auto [text, value] : hex) EXPECT_EQ(ParseHex16(text), value) << text;
  EXPECT_EQ(ParseWholeNumber("650"), 650);
  EXPECT_EQ(ParseWholeNumber("99999999999"), std::nullopt);
  EXPECT_EQ(ParseWholeNumber("12a"), std::nullopt);

  // Four characters of ID and 22 spaces fill the 26 columns before the name; a longer ID is cut to
  // 26, with no gap left.
  EXPECT_EQ(FlashItemText("98DE", "Toggle"), std::string("98DE") + std::string(22, ' ') + "Toggle");
  EXPECT_EQ(FlashItemText(std::string(30, 'A'), "N"), std::string(26, 'A') + "N");
}

TEST(SettingsRules, DiskCountAndEnabling) {
  struct Case {
    int kind1, kind2, type1, count;
  } cases[] = {
      {kCapAuto, kCapAuto, kRemovable, 1},  {kCapSpec, kCapAuto, kRemovable, 2},
      {kCapSpec, kCapSpec, kRemovable, 3},  {kCapCopySize, kCapAuto, kEncrypt, 2},
      {kCapCopySize, kCapSpec, kEncrypt, 3}, {kCapSpec, kCapSpec, kEncrypt, 4},
      {kCapAuto, kCapAuto, kEncrypt, 2},
  };
  // The rows fit a start of 1, plus 1 for each kCapSpec and 1 for kEncrypt: 1 + 2 + 1 = 4 in the
  // sixth row. kCapCopySize adds nothing.
  for (const Case& c : cases) EXPECT_EQ(DiskCount(c.kind1, c.kind2, c.type1), c.count);
  EXPECT_FALSE(DiskGroupsFor(1)->disk2);
  EXPECT_TRUE(DiskGroupsFor(2)->disk2);
  EXPECT_FALSE(DiskGroupsFor(2)->disk3);
  EXPECT_TRUE(DiskGroupsFor(3)->disk3);
  // A count of 4 has no groups, so a caller must test the optional before using it.
  EXPECT_FALSE(DiskGroupsFor(4).has_value());

  struct Type {
    int type;
    Disk1Enabling e;
  } types[] = {
      {kRemovable, {true, true, true, true, false, false, false}},
      {kCdRom, {false, true, false, false, false, false, false}},
      {kEncrypt, {false, false, true, true, true, false, false}},
      {kBoot, {true, true, true, true, false, true, true}},
  };
  for (const Type& t : types) {
    const Disk1Enabling e = Disk1EnablingFor(t.type);
    EXPECT_EQ(std::make_tuple(e.readOnly, e.copyPath, e.volume, e.fileSystem, e.password, e.bootType, e.os),
              std::make_tuple(t.e.readOnly, t.e.copyPath, t.e.volume, t.e.fileSystem, t.e.password, t.e.bootType,
                              t.e.os))
        << t.type;
  }
}

TEST(SettingsRules, LunsFoldersAndProfiles) {
  // LUN 1 changed to "2" (index 1) while LUN 2 holds it: LUN 2 takes the
  // free one (0).
  EXPECT_EQ(ResolveLuns({1, 1, 2}, 0), (std::array<int, 3>{1, 0, 2}));
  // The second argument is the position just changed, which keeps its value; the other holder of
  // that value gives way.
  EXPECT_EQ(ResolveLuns({2, 1, 2}, 0), (std::array<int, 3>{2, 1, 0}));
  EXPECT_EQ(ResolveLuns({0, 0, 2}, 1), (std::array<int, 3>{1, 0, 2}));
  EXPECT_EQ(ResolveLuns({0, 1, 2}, 2), (std::array<int, 3>{0, 1, 2}));
  EXPECT_EQ(FolderWithSeparator("/data"), "/data/");
  EXPECT_EQ(FolderWithSeparator("/"), "/");
  // An empty path stays empty; a separator added to it would name the root folder.
  EXPECT_EQ(FolderWithSeparator(""), "");
  const char* ini = "; note\r\n[Other]\r\nShowUpGrade=7\r\n[config]\r\n showupgrade = 1x\r\n";
  // Section and key match without regard to case or leading spaces, the 7 under [Other] is passed
  // over, and 1x reads as 1.
  EXPECT_EQ(ProfileInt(ini, "Config", "ShowUpGrade", 0), 1);
  EXPECT_EQ(ProfileInt(ini, "Config", "Missing", 5), 5);
  EXPECT_EQ(ProfileInt("", "Config", "ShowUpGrade", 0), 0);
}
