// Static text that paints itself in its own colours, with the status mark-up
// of gui/controls/ColorTextMarkup.h: marked-up lines are drawn in equal
// bands, grey lines and ">" marks, and lines that blink, toggling at every
// paint (owners set the text again every second).
#pragma once
#include <QFont>
#include <QMargins>
#include <QWidget>

#include <optional>
#include <string>

#include "gui/skin/SkinPalette.h"

class CColorText : public QWidget {
  Q_OBJECT
 public:
  // The system's button face, the default ground.
  static constexpr COLORREF kButtonFace = 0xF0F0F0;

  explicit CColorText(QWidget* parent = nullptr);

  void SetWindowText(const std::string& text);
  const std::string& GetWindowText() const { return m_strText; }

  COLORREF m_clrBack = kButtonFace;
  COLORREF m_clrText = 0;
  QMargins m_rcMargin{3, 3, 3, 3};
  std::optional<QFont> m_font;  // none: the window's font
  Qt::Alignment m_align = Qt::AlignLeft;

  bool IsMarkup() const { return m_bMarkup; }
  bool IsBlink() const { return m_bBlink; }
  bool Phase() const { return m_bPhase; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string m_strText;
  bool m_bBlink = false;
  bool m_bMarkup = false;
  bool m_bPhase = false;
};

struct UserSetting;

// The three disk cells of the disk settings page, drawn from a settings
// record the owner keeps (not owned; set before each repaint).
class CDiskStatic : public QWidget {
  Q_OBJECT
 public:
  explicit CDiskStatic(QWidget* parent = nullptr);
  void SetSetting(const UserSetting* setting);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const UserSetting* m_pSetting = nullptr;
};

// The round progress gauge: the picture image (an id of gui/skin/PngImages.h)
// in rect, covered by the background (at alpha 200) except a sector that
// grows clockwise from 125 degrees with percent, and the percentage in the
// middle. percent is limited to 0..100.
struct PieGauge {
  QRect rect;
  unsigned nImage = 143;
};
class QPainter;
void PaintBusyPie(const PieGauge& gauge, float percent, QPainter& painter, COLORREF background);
