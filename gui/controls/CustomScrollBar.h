// Painted scroll bar for the skinned controls: arrows framed in the skin
// colour, a pale track and a light thumb. It drives the Qt scroll bar's own
// value, so every control it is set on keeps its own scrolling. Geometry and
// drag rules: gui/controls/ScrollGeometry.h.
//
// A press on an arrow or the track makes one step at once, then after 500 ms
// one step every 100 ms while the mouse stays over the part: an arrow stops
// at its end, the track once the thumb has come under the mouse. A drag moves
// the value only when the position changes.
#pragma once
#include <QScrollBar>
#include <QTimer>

#include "gui/controls/ScrollGeometry.h"

class CCustomScrollBar : public QScrollBar {
  Q_OBJECT
 public:
  explicit CCustomScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

  // Size across the bar, in pixels (16 by default).
  void SetThickness(int pixels);
  int Thickness() const { return m_nThickness; }

  // The bar's state in Windows terms, the drag's track position included.
  scrollbar::ScrollInfo Info() const;
  // Sets minimum, maximum, page and position given in Windows terms.
  void SetScrollInfo(const scrollbar::ScrollInfo& info);

  // A part's rectangle in widget coordinates, and the part at a point.
  QRect PartRect(int part) const;
  int PartAt(const QPoint& pos) const;

  bool IsDragging() const { return m_bDragging; }
  int PressedPart() const { return m_nPressedPart; }
  bool IsRepeating() const { return m_repeat.isActive(); }
  // One step of the auto-repeat (run by the timers).
  void RepeatStep();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  int Length() const;
  int Along(const QPoint& pos) const;
  void SendPart(int part);

  int m_nThickness = 16;
  bool m_bDragging = false;
  QPoint m_ptDragStart;
  int m_nDragStartPos = 0;
  int m_nTrackPos = -1;
  int m_nPressedPart = -1;
  bool m_bOutside = false;
  QPoint m_ptMouse{-1, -1};
  QTimer m_delay;   // the 500 ms before repeating
  QTimer m_repeat;  // one step every 100 ms
};

// Gives a scrolling control (list, text edit, list view) painted bars of the
// given thickness in place of its own; the control keeps its scrolling.
void SkinWindowScrollBars(int thickness, class QAbstractScrollArea* control);
