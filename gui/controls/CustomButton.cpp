/*
 * Paints a push button entirely by itself and leaves the click logic to QPushButton. Enter and
 * leave events store the hover flag and ask for a repaint; paintEvent then picks ground and text
 * colour from that flag and the button's own state.
 */
#include "gui/controls/CustomButton.h"

#include <QKeyEvent>
#include <QPainter>

#include "gui/skin/SkinQt.h"

CCustomButton::CCustomButton(QWidget* parent) : CCustomButton(QString(), parent) {}

CCustomButton::CCustomButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  // Qt makes push buttons inside a dialog auto-default, which would let them take Enter from other
  // controls.
  setAutoDefault(false);
  setDefault(false);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
}

void CCustomButton::SetFramed(bool framed) {
  m_bFramed = framed;
  update();
}

void CCustomButton::paintEvent(QPaintEvent*) {
  using namespace skin;
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, FromColorRef(kGround));
  if (m_bFramed) {
    p.setFont(font());
    FrameRect(p, r, FromColorRef(g_clrSkin));
  } else {
    p.setFont(SkinFont());
    FrameRect(p, r, FromColorRef(g_clrSkinLight));
    FrameRect(p, r.adjusted(1, 1, -1, -1), FromColorRef(g_clrSkin));
  }
  const QRect inner = r.adjusted(2, 2, -2, -2);
  QColor text;
  // The first matching state wins: disabled, pressed, then hover or focus. The fill starts two
  // pixels in, so the frames stay visible in each state.
  if (!isEnabled()) {
    p.fillRect(inner, FromColorRef(kGroundDisabled));
    text = FromColorRef(kTextDisabled);
  } else if (isDown()) {
    p.fillRect(inner, FromColorRef(g_clrSkin));
    text = FromColorRef(kGround);
  } else if (m_bHover || hasFocus()) {
    p.fillRect(inner, FromColorRef(g_clrSkinLight));
    text = FromColorRef(g_clrSkinDeep);
  } else {
    text = FromColorRef(g_clrSkin);
  }
  p.setPen(text);
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, this->text());
}

void CCustomButton::enterEvent(QEnterEvent* event) {
  m_bHover = true;
  update();
  QPushButton::enterEvent(event);
}

void CCustomButton::leaveEvent(QEvent* event) {
  m_bHover = false;
  update();
  QPushButton::leaveEvent(event);
}

void CCustomButton::keyPressEvent(QKeyEvent* event) {
  // With auto-default off, QPushButton does not click on Enter itself, so it is done here.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    click();
    event->accept();
    return;
  }
  QPushButton::keyPressEvent(event);
}
