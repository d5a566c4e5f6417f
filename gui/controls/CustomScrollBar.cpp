/*
 * Turns mouse input into actions on the Qt scroll bar's own value and paints the bar from the same
 * geometry. A press is hit-tested into a part: the thumb starts a drag, while an arrow or the
 * track steps once and starts m_delay, which hands over to m_repeat. Moves and the release then
 * act on m_bDragging or m_nPressedPart, whichever the press set. Info() supplies the range and
 * position to hit test, drag and painting alike, so a part is hit where it is drawn.
 */
#include "gui/controls/CustomScrollBar.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include "gui/skin/SkinQt.h"

using namespace scrollbar;

CCustomScrollBar::CCustomScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {
  setContextMenuPolicy(Qt::NoContextMenu);
  setMouseTracking(true);
  m_delay.setSingleShot(true);
  m_delay.setInterval(500);
  m_repeat.setInterval(100);
  // The repeat timer must start before the step: RepeatStep may stop it at once when nothing is
  // left to scroll, and in the other order it would run on.
  connect(&m_delay, &QTimer::timeout, this, [this] {
    m_repeat.start();
    RepeatStep();
  });
  connect(&m_repeat, &QTimer::timeout, this, &CCustomScrollBar::RepeatStep);
}

void CCustomScrollBar::SetThickness(int pixels) {
  m_nThickness = pixels;
  updateGeometry();
  update();
}

QSize CCustomScrollBar::sizeHint() const {
  // Along the bar the hint leaves room for the two arrows only, 16 x 32 pixels for a vertical bar
  // of thickness 16, so the track may shrink to nothing.
  return orientation() == Qt::Vertical ? QSize(m_nThickness, 2 * m_nThickness)
                                       : QSize(2 * m_nThickness, m_nThickness);
}

QSize CCustomScrollBar::minimumSizeHint() const { return sizeHint(); }

ScrollInfo CCustomScrollBar::Info() const {
  ScrollInfo si = FromQt({minimum(), maximum(), pageStep(), value()});
  si.nTrackPos = m_bDragging ? m_nTrackPos : -1;
  return si;
}

void CCustomScrollBar::SetScrollInfo(const ScrollInfo& info) {
  const QtRange qt = ToQt(info);
  // The range goes first because Qt limits a value to the range in force; a new position beyond
  // the old maximum would otherwise be cut.
  setRange(qt.minimum, qt.maximum);
  setPageStep(qt.pageStep);
  setValue(qt.value);
  update();
}

int CCustomScrollBar::Length() const { return orientation() == Qt::Vertical ? height() : width(); }

int CCustomScrollBar::Along(const QPoint& pos) const {
  return orientation() == Qt::Vertical ? pos.y() : pos.x();
}

QRect CCustomScrollBar::PartRect(int part) const {
  const Span s = GetPartRect(Info(), m_nThickness, Length(), part);
  // Span ends are exclusive but QRect corners are inclusive, hence the - 1. A span with equal ends
  // becomes a QRect of height 0, which isEmpty() reports.
  if (orientation() == Qt::Vertical) return QRect(QPoint(s.left, s.top), QPoint(s.right - 1, s.bottom - 1));
  return QRect(QPoint(s.top, s.left), QPoint(s.bottom - 1, s.right - 1));
}

int CCustomScrollBar::PartAt(const QPoint& pos) const {
  const bool vertical = orientation() == Qt::Vertical;
  return HitTest(Info(), m_nThickness, Length(), vertical ? pos.x() : pos.y(), vertical ? pos.y() : pos.x());
}

void CCustomScrollBar::SendPart(int part) {
  switch (part) {
    case kLineUp: triggerAction(SliderSingleStepSub); break;
    case kLineDown: triggerAction(SliderSingleStepAdd); break;
    case kPageUp: triggerAction(SliderPageStepSub); break;
    case kPageDown: triggerAction(SliderPageStepAdd); break;
    default: break;
  }
}

void CCustomScrollBar::RepeatStep() {
  // With the mouse off the part the step is skipped but the timer keeps running, so stepping
  // resumes when the mouse comes back.
  if (m_nPressedPart < 0 || m_bOutside) return;
  bool send = false;
  switch (m_nPressedPart) {
    case kLineUp: send = value() > minimum(); break;
    case kLineDown: send = value() < maximum(); break;
    case kPageUp:
    // The part is looked up again on each tick, because paging moves the thumb even while the
    // mouse rests.
    case kPageDown: send = PartAt(m_ptMouse) != kThumb; break;
    default: break;
  }
  if (send)
    SendPart(m_nPressedPart);
  else
    m_repeat.stop();
}

void CCustomScrollBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  m_ptMouse = event->position().toPoint();
  const int part = PartAt(m_ptMouse);
  if (part == kThumb) {
    m_ptDragStart = m_ptMouse;
    m_bDragging = true;
    // The start value stays fixed for the whole drag and each move is measured from it, so
    // rounding does not add up and returning to the starting point restores the old position.
    m_nDragStartPos = m_nTrackPos = value();
    setSliderDown(true);
    update();
  } else if (part != kNone) {
    m_nPressedPart = part;
    m_bOutside = false;
    SendPart(part);
    m_delay.start();
  }
  event->accept();
}

void CCustomScrollBar::mouseMoveEvent(QMouseEvent* event) {
  m_ptMouse = event->position().toPoint();
  if (m_bDragging) {
    const int p = DragPosition(Info(), m_nThickness, Length(), m_nDragStartPos,
                               Along(m_ptMouse) - Along(m_ptDragStart));
    if (p != m_nTrackPos) {
      m_nTrackPos = p;
      // With Qt's default tracking this changes value() at once, so the control scrolls during the
      // drag and not only at its end.
      setSliderPosition(p);
      update();
    }
  } else if (m_nPressedPart >= 0) {
    // The rectangle is computed anew on each move, since a track part grows or shrinks with the
    // thumb.
    m_bOutside = !PartRect(m_nPressedPart).contains(m_ptMouse);
  }
  event->accept();
}

void CCustomScrollBar::mouseReleaseEvent(QMouseEvent* event) {
  if (m_bDragging) {
    // Cleared before setSliderDown, which emits sliderReleased: slots connected to it already get
    // an Info() without a track position.
    m_bDragging = false;
    setSliderDown(false);
    m_nTrackPos = -1;
    update();
  } else if (m_nPressedPart >= 0) {
    m_delay.stop();
    m_repeat.stop();
    m_nPressedPart = -1;
  }
  event->accept();
}

// Qt sends the second press of a fast pair here, and QWidget's default would treat it as an
// ordinary press; accepting it means that it makes no step.
void CCustomScrollBar::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void CCustomScrollBar::contextMenuEvent(QContextMenuEvent*) {}

void CCustomScrollBar::paintEvent(QPaintEvent*) {
  using namespace skin;
  QPainter p(this);
  const QRect r = rect();
  // A disabled bar, or one with nothing to scroll, is left as plain ground without arrows or
  // thumb.
  if (!isEnabled() || maximum() <= minimum()) {
    p.fillRect(r, FromColorRef(kGround));
    return;
  }
  p.fillRect(r, FromColorRef(g_clrSkinPale));
  const bool vertical = orientation() == Qt::Vertical;
  const QColor skin = FromColorRef(g_clrSkin);
  for (int part : {kLineUp, kLineDown}) {
    const QRect a = PartRect(part);
    FrameRect(p, a, skin);
    // Integer centre of the arrow's rectangle, right and bottom exclusive.
    const int cx = a.left() + (a.width()) / 2, cy = a.top() + (a.height()) / 2;
    QPolygon tri;
    if (vertical && part == kLineUp)
      tri << QPoint(cx, cy - 2) << QPoint(cx - 4, cy + 3) << QPoint(cx + 4, cy + 3);
    else if (vertical)
      tri << QPoint(cx - 3, cy - 2) << QPoint(cx + 4, cy - 2) << QPoint(cx, cy + 2);
    else if (part == kLineUp)
      tri << QPoint(cx - 2, cy) << QPoint(cx + 3, cy - 5) << QPoint(cx + 3, cy + 5);
    else
      tri << QPoint(cx - 2, cy - 5) << QPoint(cx - 2, cy + 5) << QPoint(cx + 3, cy);
    // Only the triangle's slanted sides are smoothed; the hint is switched off again before the
    // next frame is drawn.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(FromArgb(g_argbSkin));
    p.drawPolygon(tri);
    p.setRenderHint(QPainter::Antialiasing, false);
  }
  const QRect thumb = PartRect(kThumb);
  if (!thumb.isEmpty()) {
    p.fillRect(thumb, FromColorRef(m_bDragging ? g_clrSkin : g_clrSkinLight));
    FrameRect(p, thumb, skin);
  }
}

// The bars need no parent here: the scroll area takes ownership, copies the old bar's range and
// value to the new one and deletes the old bar.
void SkinWindowScrollBars(int thickness, QAbstractScrollArea* control) {
  auto* vertical = new CCustomScrollBar(Qt::Vertical);
  vertical->SetThickness(thickness);
  control->setVerticalScrollBar(vertical);
  auto* horizontal = new CCustomScrollBar(Qt::Horizontal);
  horizontal->SetThickness(thickness);
  control->setHorizontalScrollBar(horizontal);
}
