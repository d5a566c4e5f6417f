// Painting helpers over the skin palette for Qt: colour conversions, the
// skin fonts, the one-pixel frames of the Windows look.
#pragma once
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRect>

#include "gui/skin/SkinPalette.h"

namespace skin {

// Fixed ground colours of the skinned controls.
inline constexpr COLORREF kGround = 0xF0F0F0;
inline constexpr COLORREF kGroundDisabled = 0xE1E1E1;
inline constexpr COLORREF kTextDisabled = 0xC0C0C0;

inline QColor FromColorRef(COLORREF c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
inline QColor FromArgb(std::uint32_t argb) { return QColor::fromRgba(argb); }
inline COLORREF ToColorRef(const QColor& c) {
  return static_cast<COLORREF>(c.red()) | static_cast<COLORREF>(c.green()) << 8 |
         static_cast<COLORREF>(c.blue()) << 16;
}

// A one-pixel frame on the border pixels of r (r's right and bottom
// columns included, as a Windows frame on a rectangle that excludes them
// would paint on r + 1).
void FrameRect(QPainter& p, const QRect& r, const QColor& color);

// Fonts by the names the windows ask for; the font set-up of the program
// (InstallFontSubstitutes) maps them to the installed families. Sizes are
// Windows points at 96 dots per inch, turned into fixed pixel sizes so the
// layout does not follow the screen.
QFont PointFont(const char* family, double points);
// "微软雅黑" at 10 points, "宋体" when the first has no installed family.
QFont SkinFont();

// Maps the Windows family names the windows use to installed fonts: the CJK
// face for "微软雅黑" and "宋体", metric-compatible Latin faces for
// "Courier New", "MS Shell Dlg" and "Arial". Idempotent.
void InstallFontSubstitutes();

}  // namespace skin
