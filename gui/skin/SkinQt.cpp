/*
 * Supplies the skinned controls with frames and fonts that keep Windows proportions under Qt. Font
 * requests use Windows family names, which InstallFontSubstitutes maps to other families through
 * Qt's substitution table. SkinFont consults that table once, so the substitutes have to be
 * installed before its first call.
 */
#include "gui/skin/SkinQt.h"

#include <QFontDatabase>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace skin {

void FrameRect(QPainter& p, const QRect& r, const QColor& color) {
  // QRect's right and bottom are the last pixels inside it, so the four strips stay within r; an
  // empty r has no border to paint.
  if (r.width() <= 0 || r.height() <= 0) return;
  p.fillRect(QRect(r.left(), r.top(), r.width(), 1), color);
  p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), color);
  p.fillRect(QRect(r.left(), r.top(), 1, r.height()), color);
  p.fillRect(QRect(r.right(), r.top(), 1, r.height()), color);
}

// 10 points become 13.33 and so 13 pixels, and 8.6 points become 11. The minimum of 1 is there
// because Qt rejects a pixel size of 0.
QFont PointFont(const char* family, double points) {
  QFont font(QString::fromUtf8(family));
  // Windows rounds the height at 96 dpi to whole pixels (MulDiv).
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(points * 96.0 / 72.0))));
  return font;
}

static bool HasFamily(const QString& family) {
  if (QFontDatabase::families().contains(family, Qt::CaseInsensitive)) return true;
  // A substitution entry may name a font that is not installed, so each substitute is checked too.
  for (const QString& sub : QFont::substitutes(family))
    if (QFontDatabase::families().contains(sub, Qt::CaseInsensitive)) return true;
  return false;
}

QFont SkinFont() {
  // The answer is kept for the process, and fonts or substitutes added later do not change it.
  static const bool yahei = HasFamily(QStringLiteral("微软雅黑"));
  return PointFont(yahei ? "微软雅黑" : "宋体", 10);
}

void InstallFontSubstitutes() {
  const QString sansCjk = QStringLiteral("Noto Sans CJK SC");
  const QString serifCjk = QStringLiteral("Noto Serif CJK SC");
  QFont::insertSubstitutions(QStringLiteral("微软雅黑"), {sansCjk});
  // Qt tries substitutes in list order, so the sans face serves only where the serif one is
  // absent.
  QFont::insertSubstitutions(QStringLiteral("宋体"), {serifCjk, sansCjk});
  QFont::insertSubstitutions(QStringLiteral("Courier New"), {QStringLiteral("Liberation Mono"), sansCjk});
  QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg"), {QStringLiteral("Liberation Sans"), sansCjk});
  QFont::insertSubstitutions(QStringLiteral("Arial"), {QStringLiteral("Liberation Sans"), sansCjk});
}

}  // namespace skin
