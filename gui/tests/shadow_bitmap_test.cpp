#include <gtest/gtest.h>

#include "gui/windows/ShadowBitmap.h"

using namespace shadow;

namespace {
unsigned Alpha(const ShadowImage& img, int x, int y) { return img.At(x, y) >> 24; }
ShadowParams DialogParams() {
  ShadowParams p;
  p.spread = 3;
  p.offsetX = 0;
  p.offsetY = 0;
  return p;
}
}  // namespace

TEST(ShadowBitmap, RectangularWindowGetsAThreePixelRimFadingOutwards) {
  const int W = 40, H = 30;
  const ShadowImage img = BuildShadowBitmap(W, H, {}, DialogParams());
  ASSERT_EQ(img.width, W + 6);
  ASSERT_EQ(img.height, H + 6);
  // Under the window everything is clear.
  for (int y = 3; y < H + 3; ++y)
    for (int x = 3; x < W + 3; ++x) ASSERT_EQ(img.At(x, y), 0u) << x << "," << y;
  // Across the left rim, half-way down: alpha rises towards the window and
  // stays below the solid 150.
  const int mid = img.height / 2;
  EXPECT_GT(Alpha(img, 0, mid), 0u);
  EXPECT_LT(Alpha(img, 0, mid), Alpha(img, 1, mid));
  EXPECT_LT(Alpha(img, 1, mid), Alpha(img, 2, mid));
  EXPECT_LE(Alpha(img, 2, mid), 150u);
  // The same on the right and bottom rims (the shadow is symmetric).
  EXPECT_EQ(Alpha(img, img.width - 1, mid), Alpha(img, 0, mid));
  EXPECT_EQ(Alpha(img, img.width / 2, img.height - 1), Alpha(img, img.width / 2, 0));
  // Black shadow: premultiplied colour channels stay 0.
  EXPECT_EQ(img.At(0, mid) & 0xFFFFFF, 0u);
}

TEST(ShadowBitmap, ColourIsPremultipliedAndShapeRowsAreFollowed) {
  ShadowParams p = DialogParams();
  p.color = 0x0000FF;  // red
  // A window whose first two rows are empty (a notch on top).
  std::vector<RowSpan> shape = RectangleShape(20, 20);
  shape[0] = {0, 0};
  shape[1] = {5, 5};
  const ShadowImage img = BuildShadowBitmap(20, 20, shape, p);
  const std::uint32_t px = img.At(0, img.height / 2);
  const unsigned a = px >> 24;
  ASSERT_GT(a, 0u);
  EXPECT_EQ((px >> 16) & 0xFF, 255u * a / 255u);  // red channel = alpha
  EXPECT_EQ(px & 0xFFFF, 0u);
  // Above the notch nothing is shadowed except what the kernel spills.
  EXPECT_EQ(img.At(img.width / 2, 0), 0u);
}

TEST(ShadowBitmap, OffsetsAndSpreadsOutsideTheBitmapAreClipped) {
  // Class defaults: spread 0 and offsets 5 put the window's area at (-5, -5).
  const ShadowImage defaults = BuildShadowBitmap(30, 20, {}, ShadowParams{});
  ASSERT_EQ(defaults.width, 30);
  EXPECT_EQ(defaults.At(0, 0), 0u);
  // The shape shrinks to (5, 5)-(25, 15); right of the window's area the
  // stamped edge shows.
  EXPECT_NE(defaults.At(26, 10), 0u);
  EXPECT_EQ(defaults.At(24, 10), 0u);
  ShadowParams wide;
  wide.spread = -8;
  wide.offsetX = -40;
  wide.blur = 2;
  EXPECT_EQ(BuildShadowBitmap(30, 20, {}, wide).width, 14);
  wide.spread = -20;
  EXPECT_EQ(BuildShadowBitmap(30, 20, {}, wide).width, 0);
}
