#include "gui/controls/ColorText.h"

#include <QPainter>

#include <algorithm>

#include "gui/controls/ColorTextMarkup.h"
#include "gui/controls/DiskViewText.h"
#include "engine/settings/UserSetting.h"
#include "gui/skin/PngImages.h"
#include "gui/skin/SkinQt.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
constexpr COLORREF kGreyLine = 0xCCCCCC;
constexpr int kDiskLineBand = 20;

// One line of the disk view in its band, never wrapped: wrapped, a long line
// spilled half-cut glyphs over the next band or lost its end below it. The
// baseline lies one ascent of the view's font below the band's top, so rows
// whose Chinese glyphs come from another face stand as evenly as Latin ones;
// a line wider than the band is narrowed to fit it.
void DrawBandLine(QPainter& p, const QRect& band, const QString& text) {
  const QFontMetrics metrics(p.font());
  const int width = metrics.horizontalAdvance(text);
  const int baseline = band.top() + metrics.ascent();
  p.save();
  p.setClipRect(band);
  p.translate(band.left(), baseline);
  if (width > band.width()) p.scale(static_cast<qreal>(band.width()) / width, 1.0);
  p.drawText(QPoint(0, 0), text);
  p.restore();
}
}  // namespace

CColorText::CColorText(QWidget* parent) : QWidget(parent) {}

void CColorText::SetWindowText(const std::string& text) {
  m_strText = text;
  const ColorTextMode mode = ClassifyColorText(text);
  m_bMarkup = mode.markup;
  m_bBlink = mode.blink;
  update();
}

void CColorText::paintEvent(QPaintEvent*) {
  using namespace skin;
  m_bPhase = !m_bPhase;
  QPainter p(this);
  p.fillRect(rect(), FromColorRef(m_clrBack));
  p.setFont(m_font ? *m_font : font());
  // A ground other than the button face draws the text on button-face
  // boxes, as the original view does.
  const bool opaque = m_clrBack != kButtonFace;
  if (opaque) {
    p.setBackgroundMode(Qt::OpaqueMode);
    p.setBackground(FromColorRef(kButtonFace));
  }
  QRect r = rect().marginsRemoved(m_rcMargin);
  const int horizontal = (m_align & Qt::AlignHCenter) ? Qt::AlignHCenter
                         : (m_align & Qt::AlignRight) ? Qt::AlignRight
                                                      : Qt::AlignLeft;
  p.setPen(FromColorRef(m_clrText));
  if (!m_bMarkup) {
    p.drawText(r, horizontal | Qt::AlignTop | Qt::TextWordWrap, Q(m_strText));
    return;
  }
  const std::vector<ColorTextLine> lines = ColorTextLines(m_strText, m_bPhase);
  if (lines.empty()) return;
  r.setLeft(r.left() + 10);
  const int band = r.height() / static_cast<int>(lines.size());
  const int lineFlags = (horizontal == Qt::AlignHCenter ? Qt::AlignLeft : horizontal) | Qt::AlignTop | Qt::TextWordWrap;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ColorTextLine& line = lines[i];
    if (!line.visible) continue;
    const QRect bandRect(r.left(), r.top() + static_cast<int>(i) * band, r.width(), band);
    p.setPen(FromColorRef(line.grey ? kGreyLine : m_clrText));
    p.drawText(bandRect, lineFlags, Q(line.text));
    if (line.mark) p.drawText(QRect(2, bandRect.top(), 10, band), Qt::AlignLeft | Qt::AlignTop, QStringLiteral(">"));
  }
}

CDiskStatic::CDiskStatic(QWidget* parent) : QWidget(parent) {}

void CDiskStatic::SetSetting(const UserSetting* setting) {
  m_pSetting = setting;
  update();
}

void CDiskStatic::paintEvent(QPaintEvent*) {
  using namespace skin;
  QPainter p(this);
  if (parentWidget()) p.setFont(parentWidget()->font());
  const QRect client = rect();
  p.fillRect(client, FromColorRef(0xC8C8C8));
  FrameRect(p, client, FromColorRef(0x404040));
  if (!m_pSetting) return;
  const int w = client.width() / 3;
  for (int i = 0; i < 3; ++i) {
    const int left = i * w;
    const int right = i == 2 ? client.width() : (i + 1) * w + 1;  // exclusive
    const QRect cell(left, 0, right - left, client.height());
    const DiskCellText text = DiskCellTextOf(*m_pSetting, i);
    p.fillRect(cell, FromColorRef(text.used ? 0xFFFFFF : 0xDCDCDC));
    FrameRect(p, cell, FromColorRef(0x404040));
    QRect band = cell.adjusted(10, 10, -10, 0);
    band.setHeight(kDiskLineBand);
    p.setPen(FromColorRef(0xFF0000));
    DrawBandLine(p, band, Q(text.title));
    p.setPen(Qt::black);
    for (const std::string& s : text.lines) {
      band.translate(0, kDiskLineBand);
      DrawBandLine(p, band, Q(s));
    }
  }
}

void PaintBusyPie(const PieGauge& gauge, float percent, QPainter& p, COLORREF background) {
  using namespace skin;
  percent = std::clamp(percent, 0.0f, 100.0f);
  const QColor ground = FromColorRef(background);
  p.save();
  p.fillRect(gauge.rect, ground);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  if (const QImage* img = GetPngImage(gauge.nImage)) p.drawImage(gauge.rect.adjusted(1, 1, -1, -1), *img);
  const int d = static_cast<int>(percent * 360 / 100);
  // Clockwise angles from the positive x axis, as Qt counts them the other
  // way round and in sixteenths.
  QColor veil = ground;
  veil.setAlpha(200);
  p.setPen(Qt::NoPen);
  p.setBrush(veil);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (d < 360) p.drawPie(gauge.rect, -(d + 125) * 16, -(360 - d) * 16);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::black);
  p.setFont(SkinFont());
  p.drawText(gauge.rect, Qt::AlignCenter | Qt::TextSingleLine, QString::number(static_cast<int>(percent)));
  p.restore();
}
