#include <gtest/gtest.h>

#include <memory>

#include "engine/store/IniStore.h"
#include "gui/skin/SkinPalette.h"

TEST(SkinPalette, DefaultBaseGivesTheKnownShades) {
  EXPECT_NEAR(RgbToHsv(kDefaultSkinColor), 206.01f, 0.01f);
  BuildSkinPalette(nullptr, 0);
  EXPECT_EQ(g_clrSkin, 0xC97E1Cu);
  EXPECT_EQ(g_clrSkinLight, 0xDCBF9Au);
  EXPECT_EQ(g_clrSkinPale, 0xF0E5D8u);
  // Red of the deep shade: 180 x (1 - 0.8) in single precision is just below
  // 36 and truncates to 35.
  EXPECT_EQ(g_clrSkinDeep, 0xB47523u);
  EXPECT_EQ(g_argbSkin, 0xFF1C7EC9u);
}

TEST(SkinPalette, BlackAndGreyBasesFallIntoFixedSectors) {
  EXPECT_EQ(RgbToHsv(0), -1.0f);
  // Black: hue -1 takes the last sector (V, p, q).
  EXPECT_EQ(ShadeColor(0, 0.3f, 220), 220u | 154u << 8 | 155u << 16);
  // Grey has no hue; it is taken as 0 (V, t, p), never a division by zero.
  EXPECT_EQ(RgbToHsv(0x808080), 0.0f);
  EXPECT_EQ(ShadeColor(0x808080, 0.3f, 220), 220u | 154u << 8 | 154u << 16);
  // Saturation and value not above 0 mean 0.1 and 240.
  EXPECT_EQ(ShadeColor(kDefaultSkinColor, 0, 0), ShadeColor(kDefaultSkinColor, 0.1f, 240));
  EXPECT_EQ(ShadeColor(kDefaultSkinColor, -1, -5), ShadeColor(kDefaultSkinColor, 0.1f, 240));
}

TEST(SkinPalette, BaseComesFromTheSkinSectionOfTheStore) {
  CIniStore store;
  store.SetString("Skin", "SkinIndex2", "0000ff");
  BuildSkinPalette(&store, 2);
  EXPECT_EQ(g_clrSkin, 0x0000FFu);
  EXPECT_EQ(g_argbSkin, 0xFFFF0000u);
  BuildSkinPalette(&store, 1);  // no such key: the default
  EXPECT_EQ(g_clrSkin, kDefaultSkinColor);
}
