/*
 * Paints the tab row and puts a user's change of tab through Allowed() before it happens. Arrow
 * keys and the wheel use RequestCurrentIndex, which checks and then selects; a click is only
 * checked here, and QTabBar does the selecting.
 */
#include "gui/controls/CustomTabCtrl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "gui/skin/SkinQt.h"

CCustomTabCtrl::CCustomTabCtrl(QWidget* parent) : QTabBar(parent) {
  setDrawBase(false);
  setExpanding(false);
  setUsesScrollButtons(false);
  setElideMode(Qt::ElideNone);
}

bool CCustomTabCtrl::Allowed(int to) const {
  const int from = currentIndex();
  // Refusing these without calling the handler lets callers pass an index one beyond either end.
  if (to < 0 || to >= count() || to == from) return false;
  // With no tab selected yet there is no page to leave, so the handler is not asked.
  return !m_changing || from < 0 || m_changing(from, to);
}

bool CCustomTabCtrl::RequestCurrentIndex(int to) {
  if (!Allowed(to)) return false;
  setCurrentIndex(to);
  return true;
}

int CCustomTabCtrl::HeaderHeight() const { return count() > 0 ? tabRect(0).height() : kTabHeight; }

QSize CCustomTabCtrl::tabSizeHint(int index) const {
  return QSize(fontMetrics().horizontalAdvance(tabText(index)) + 16, kTabHeight);
}

void CCustomTabCtrl::paintEvent(QPaintEvent*) {
  using namespace skin;
  QPainter p(this);
  p.setFont(font());
  p.fillRect(rect(), FromColorRef(kGround));
  for (int i = 0; i < count(); ++i) {
    const QRect r = tabRect(i);
    const bool selected = i == currentIndex();
    p.fillRect(r, FromColorRef(selected ? g_clrSkin : g_clrSkinPale));
    if (!selected && i > 0) p.fillRect(QRect(r.left(), r.top(), 1, r.height()), FromColorRef(g_clrSkinLight));
    p.setPen(FromColorRef(selected ? kGround : g_clrSkin));
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, tabText(i));
  }
  if (count() > 0) p.fillRect(QRect(0, tabRect(count() - 1).bottom() + 1, width(), 1), FromColorRef(g_clrSkin));
}

void CCustomTabCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int to = tabAt(event->position().toPoint());
    // Allowed() is also false for the current tab and for a point on no tab; testing those first
    // lets such presses still reach QTabBar.
    if (to >= 0 && to != currentIndex() && !Allowed(to)) {
      event->accept();
      return;
    }
  }
  QTabBar::mousePressEvent(event);
}

void CCustomTabCtrl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
    const int step = event->key() == Qt::Key_Left ? -1 : 1;
    // Disabled tabs are stepped over. If none is left, to ends at -1 or count(), which
    // RequestCurrentIndex refuses.
    int to = currentIndex() + step;
    while (to >= 0 && to < count() && !isTabEnabled(to)) to += step;
    RequestCurrentIndex(to);
    event->accept();
    return;
  }
  QTabBar::keyPressEvent(event);
}

void CCustomTabCtrl::wheelEvent(QWheelEvent* event) {
  // A vertical turn takes precedence, a sideways one counts when there is none; a positive delta
  // selects the previous tab.
  const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
  if (delta != 0) RequestCurrentIndex(currentIndex() + (delta > 0 ? -1 : 1));
  event->accept();
}
