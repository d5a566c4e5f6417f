/*
 * Paints the caption button strips, the caption decoration and the gauge picture with QPainter
 * instead of loading them. GetPngImage is the only way in: it looks in a cache, and on a miss lets
 * Draw choose the painting function for the id. The finished image stays in the cache, so callers
 * receive a pointer they do not own and must not delete.
 */
#include "gui/skin/PngImages.h"

#include <QConicalGradient>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <memory>

namespace skin {
namespace {

constexpr int kFrameW = 32, kFrameH = 20, kFrames = 4;

enum class Glyph { Close, Minimize, Maximize, Restore };

// Coordinates are offsets from the box centre, so a glyph sits alike in each frame. In frame 1 the
// box starts at x 32 and its centre is (48, 10), which puts the first stroke of the cross from
// (44, 6) to (52, 14).
void DrawGlyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& color) {
  p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  p.setBrush(Qt::NoBrush);
  const QPointF c = box.center();
  switch (glyph) {
    case Glyph::Close:
      p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
      p.drawLine(c + QPointF(-4, 4), c + QPointF(4, -4));
      break;
    case Glyph::Minimize:
      p.drawLine(c + QPointF(-5, 3.5), c + QPointF(5, 3.5));
      break;
    case Glyph::Maximize:
      p.drawRect(QRectF(c.x() - 5, c.y() - 4.5, 10, 9));
      // A second line one pixel below the top edge thickens it into a title bar.
      p.drawLine(c + QPointF(-5, -3.5), c + QPointF(5, -3.5));
      break;
    case Glyph::Restore:
      p.drawRect(QRectF(c.x() - 5, c.y() - 2, 7, 6.5));
      // The front window is a full rectangle; of the one behind it only the uncovered edges are
      // drawn, ending at the front window's right side.
      p.drawLine(c + QPointF(-2, -2), c + QPointF(-2, -4.5));
      p.drawLine(c + QPointF(-2, -4.5), c + QPointF(5, -4.5));
      p.drawLine(c + QPointF(5, -4.5), c + QPointF(5, 1.5));
      p.drawLine(c + QPointF(5, 1.5), c + QPointF(2, 1.5));
      break;
  }
}

// Normal: the glyph alone on a clear ground; hover: a light veil (red for
// close); pressed: a darker veil; fourth frame: a dimmed glyph.
QImage CaptionStrip(Glyph glyph) {
  QImage img(kFrameW * kFrames, kFrameH, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so it must be cleared before translucent painting.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  for (int f = 0; f < kFrames; ++f) {
    const QRectF box(f * kFrameW, 0, kFrameW, kFrameH);
    // The veil goes down before the glyph, which therefore stays fully white on top of it.
    if (f == 1) p.fillRect(box, glyph == Glyph::Close ? QColor(232, 17, 35, 230) : QColor(255, 255, 255, 70));
    if (f == 2) p.fillRect(box, glyph == Glyph::Close ? QColor(160, 10, 20, 240) : QColor(0, 0, 0, 70));
    DrawGlyph(p, glyph, box, f == 3 ? QColor(255, 255, 255, 110) : QColor(255, 255, 255));
  }
  return img;
}

// Soft translucent swirls that fade out towards the left, laid on the right
// end of the caption band.
QImage CaptionDecoration() {
  QImage img(795, 73, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The five curves share their start at (250, 73) and end on the right edge at y 6, 17, 28, 39
  // and 50. Pen widths fall from 9 to 5 and the end opacity from 60 to 28.
  for (int i = 0; i < 5; ++i) {
    QPainterPath path;
    const double y = 6 + i * 11;
    path.moveTo(250, 73);
    path.cubicTo(420, y + 40, 560, y - 20, 795, y);
    // The gradient covers the same x range as the curves, so each stroke begins invisible and is
    // strongest at the right edge.
    QLinearGradient fade(250, 0, 795, 0);
    fade.setColorAt(0, QColor(255, 255, 255, 0));
    fade.setColorAt(1, QColor(255, 255, 255, 60 - i * 8));
    p.setPen(QPen(QBrush(fade), 9 - i));
    p.drawPath(path);
  }
  QRadialGradient glow(700, 10, 160);
  glow.setColorAt(0, QColor(255, 255, 255, 55));
  glow.setColorAt(1, QColor(255, 255, 255, 0));
  // Beyond its radius of 160 the gradient continues with its last, fully transparent stop, so
  // filling the whole image changes only the area of the glow.
  p.fillRect(img.rect(), glow);
  return img;
}

// A ring with a colour sweep around a light centre: the picture that the
// progress pie uncovers.
QImage Gauge() {
  QImage img(178, 178, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QConicalGradient sweep(89, 89, -125);
  sweep.setColorAt(0.0, QColor(0x2E, 0xA0, 0x4F));
  sweep.setColorAt(0.5, QColor(0x1C, 0x7E, 0xC9));
  // The last stop repeats the first colour, which closes the sweep without a visible seam.
  sweep.setColorAt(1.0, QColor(0x2E, 0xA0, 0x4F));
  p.setPen(Qt::NoPen);
  p.setBrush(sweep);
  p.drawEllipse(QRectF(1, 1, 176, 176));
  p.setBrush(QColor(0xFA, 0xFA, 0xFA));
  // The centre disc has radius 64 against 88 outside, leaving a ring 24 pixels wide.
  p.drawEllipse(QRectF(25, 25, 128, 128));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 160), 2));
  p.drawEllipse(QRectF(24, 24, 130, 130));
  return img;
}

std::unique_ptr<QImage> Draw(unsigned id) {
  switch (id) {
    case kPngClose: return std::make_unique<QImage>(CaptionStrip(Glyph::Close));
    case kPngMinimize: return std::make_unique<QImage>(CaptionStrip(Glyph::Minimize));
    case kPngMaximize: return std::make_unique<QImage>(CaptionStrip(Glyph::Maximize));
    case kPngRestore: return std::make_unique<QImage>(CaptionStrip(Glyph::Restore));
    case kPngCaption: return std::make_unique<QImage>(CaptionDecoration());
    case kPngGauge: return std::make_unique<QImage>(Gauge());
    default: return nullptr;
  }
}

}  // namespace

const QImage* GetPngImage(unsigned id) {
  // The hash stores pointers, so an insertion may move its entries but not the images, and
  // pointers given out earlier stay valid.
  static QHash<unsigned, std::shared_ptr<QImage>> cache;
  auto it = cache.find(id);
  if (it != cache.end()) return it->get();
  std::shared_ptr<QImage> img = Draw(id);
  // Unknown ids are not cached; asking again merely runs the switch in Draw once more.
  if (!img) return nullptr;
  cache.insert(id, img);
  return img.get();
}

}  // namespace skin
