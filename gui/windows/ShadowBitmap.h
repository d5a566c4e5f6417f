// The picture of a window's drop shadow: premultiplied ARGB pixels
// (0xAARRGGBB, alpha in the top byte, colour channels already multiplied by
// alpha / 255), rows from the top, for a window of W x H pixels plus the
// spread on every side. Toolkit-free, so the rules are tested without
// windows.
#pragma once
#include <cstdint>
#include <vector>

namespace shadow {

struct ShadowParams {
  std::uint8_t alpha = 150;  // opacity of the solid part
  std::uint8_t blur = 5;     // width of the soft edge
  std::int8_t spread = 0;    // reach beyond the window's edges
  std::int8_t offsetX = 5;
  std::int8_t offsetY = 5;
  std::uint32_t color = 0;   // 0x00BBGGRR
};

// One row of a window's shape: pixels left .. right - 1; empty when
// left >= right.
struct RowSpan {
  int left, right;
};

// The rows of a rectangular window.
std::vector<RowSpan> RectangleShape(int width, int height);

struct ShadowImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // width x height
  std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Builds the shadow of a window of width x height whose shape has one span
// per row (shape.size() == height; anything else means the full rectangle).
// The shape is shrunk (blur - spread) times when the blur is wider than the
// spread, its edges are stamped with a round kernel of radius max(blur,
// spread), its inside is solid, and the window's own area, at (spread -
// offsetX, spread - offsetY), is cleared, so the shadow never shows under
// the window. Every write is clipped to the picture, whatever the spread
// and offsets. A negative size gives an empty picture.
ShadowImage BuildShadowBitmap(int width, int height, const std::vector<RowSpan>& shape,
                              const ShadowParams& params);

}  // namespace shadow
