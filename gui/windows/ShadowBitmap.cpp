/*
 * Computes a drop shadow from one span per row of the window's shape. The spans are moved into
 * picture coordinates, shrunk if the blur exceeds the spread, and stamped along their edges with a
 * fading round kernel. The order of the last steps matters: stamps keep the larger value, the
 * solid fill overwrites them, and clearing the window's area overwrites both.
 */
#include "gui/windows/ShadowBitmap.h"

#include <algorithm>
#include <cmath>

namespace shadow {
namespace {

// The colour has red in its low byte and the pixel has blue there, so the channels swap: 0x0000FF
// at alpha 128 becomes 0x80800000.
std::uint32_t Premul(std::uint32_t color, int alpha) {
  alpha = std::clamp(alpha, 0, 255);
  const std::uint32_t a = static_cast<std::uint32_t>(alpha);
  const std::uint32_t r = (color & 0xFF) * a / 255;
  const std::uint32_t g = ((color >> 8) & 0xFF) * a / 255;
  const std::uint32_t b = ((color >> 16) & 0xFF) * a / 255;
  return a << 24 | r << 16 | g << 8 | b;
}

}  // namespace

std::vector<RowSpan> RectangleShape(int width, int height) {
  return std::vector<RowSpan>(static_cast<std::size_t>(std::max(height, 0)), RowSpan{0, width});
}

ShadowImage BuildShadowBitmap(int W, int H, const std::vector<RowSpan>& shapeIn, const ShadowParams& prm) {
  ShadowImage out;
  const int Z = prm.spread, S = prm.blur, X = prm.offsetX, Y = prm.offsetY, A = prm.alpha;
  if (W <= 0 || H <= 0) return out;
  const int bw = W + 2 * Z, bh = H + 2 * Z;
  // A negative spread can use up the whole picture: a width of 10 with spread -5 leaves 0.
  if (bw <= 0 || bh <= 0) return out;
  out.width = bw;
  out.height = bh;
  out.pixels.assign(static_cast<std::size_t>(bw) * bh, 0);

  const std::vector<RowSpan> shape =
      shapeIn.size() == static_cast<std::size_t>(H) ? shapeIn : RectangleShape(W, H);
  // Empty rows are (huge, -huge), so the neighbour rules of shrinking and
  // stamping treat them as holding nothing.
  constexpr int kEmptyLeft = 1 << 28, kEmptyRight = -(1 << 28);
  auto normal = [&](RowSpan s) {
    return s.left < s.right ? s : RowSpan{kEmptyLeft, kEmptyRight};
  };

  // Bitmap-coordinate spans, with one empty row above and below so every
  // row has two neighbours.
  std::vector<RowSpan> rows(static_cast<std::size_t>(bh) + 2, RowSpan{kEmptyLeft, kEmptyRight});
  for (int y = 0; y < H; ++y) {
    const int by = y + Z;
    if (by < 0 || by >= bh) continue;
    RowSpan s = normal(shape[y]);
    if (s.left < s.right) s = {s.left + Z, s.right + Z};
    rows[by + 1] = s;
  }
  // Each pass takes a pixel off both ends of a row and empties rows next to an empty one. With
  // blur 5 and spread 0, a span 0..100 ends as 5..95 and the top and bottom five rows are empty.
  for (int pass = 0; pass < S - Z; ++pass) {
    std::vector<RowSpan> next = rows;
    for (int i = 1; i <= bh; ++i) {
      next[i].left = std::max({rows[i - 1].left, rows[i].left, rows[i + 1].left}) + 1;
      next[i].right = std::min({rows[i - 1].right, rows[i].right, rows[i + 1].right}) - 1;
    }
    rows.swap(next);
  }
  auto row = [&](int y) -> const RowSpan& { return rows[y + 1]; };

  // Kernel of radius R with a solid core of G.
  const int R = std::max(S, Z), G = std::max(0, Z - S);
  const int K = 2 * R + 1;
  std::vector<std::uint32_t> kernel(static_cast<std::size_t>(K) * K, 0);
  for (int ky = 0; ky < K; ++ky)
    for (int kx = 0; kx < K; ++kx) {
      // Alpha falls linearly from the core outwards: with alpha 150, blur 5 and spread 0, a
      // distance of 3 gives 150 * (1 - 3/6) = 75. The + 1 also avoids a division by zero at blur
      // 0.
      const double d = std::sqrt(double((ky - R) * (ky - R) + (kx - R) * (kx - R)));
      std::uint32_t v = 0;
      if (d < G)
        v = Premul(prm.color, A);
      else if (d <= R)
        v = Premul(prm.color, static_cast<int>(A * (1.0 - (d - G) / (S + 1))));
      kernel[static_cast<std::size_t>(ky) * K + kx] = v;
    }

  // Stamps share one colour and alpha is the top byte, so the larger value is the more opaque
  // pixel.
  auto put = [&](int x, int y, std::uint32_t v, bool keepLarger) {
    if (x < 0 || y < 0 || x >= bw || y >= bh) return;
    std::uint32_t& px = out.pixels[static_cast<std::size_t>(y) * bw + x];
    px = keepLarger ? std::max(px, v) : v;
  };
  auto stamp = [&](int cx, int cy) {
    for (int ky = 0; ky < K; ++ky)
      for (int kx = 0; kx < K; ++kx) put(cx - R + kx, cy - R + ky, kernel[ky * K + kx], true);
  };

  // Edges: the pixels of a row that its two neighbours do not both cover.
  for (int y = R; y < bh - R; ++y) {
    const RowSpan& s = row(y);
    if (s.left >= s.right) continue;
    const RowSpan &up = row(y - 1), &down = row(y + 1);
    int x = s.left;
    // If a row and both neighbours span 5..95, only pixels 5 and 94 are stamped. Beside an empty
    // row, leftEnd becomes s.right and the whole row is stamped.
    const int leftEnd = std::min(std::max(up.left, down.left) + 1, s.right);
    for (; x < leftEnd; ++x) stamp(x, y);
    for (x = std::max(x, std::min(up.right, down.right) - 1); x < s.right; ++x) stamp(x, y);
  }

  // Inside: solid, then the window's own area cleared.
  const std::uint32_t solid = Premul(prm.color, A);
  for (int y = 0; y < bh; ++y) {
    const RowSpan& s = row(y);
    for (int x = std::max(s.left, 0); x < std::min(s.right, bw); ++x) put(x, y, solid, false);
  }
  // Uses the unshrunk shape. With spread 0 and offsets of 5 the cleared area starts at (-5, -5),
  // which leaves a five-pixel strip at the right and bottom.
  for (int y = 0; y < H; ++y) {
    const RowSpan s = normal(shape[y]);
    for (int x = s.left; x < s.right; ++x) put(x + Z - X, y + Z - Y, 0, false);
  }
  return out;
}

}  // namespace shadow
