/*
 * Skinned single-line and script editors that share one palette set-up. Qt draws the text; the
 * classes add the ground, the frame and the Tab handling.
 */
#include "gui/controls/CustomEdit.h"

#include <QKeyEvent>
#include <QPainter>

#include "gui/skin/SkinQt.h"

void ApplyEditGrounds(QWidget* edit) {
  using namespace skin;
  QPalette pal = edit->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    pal.setColor(group, QPalette::Base, FromColorRef(kGround));
    pal.setColor(group, QPalette::Text, Qt::black);
  }
  pal.setColor(QPalette::Disabled, QPalette::Base, FromColorRef(kGroundDisabled));
  edit->setPalette(pal);
}

CCustomEdit::CCustomEdit(QWidget* parent) : QLineEdit(parent) {
  setFrame(false);
  setTextMargins(2, 0, 2, 0);
  ApplyEditGrounds(this);
}

void CCustomEdit::paintEvent(QPaintEvent* event) {
  {
    // This painter must end before the base class opens its own on the same widget, hence the
    // inner block. The frame comes last so the base painting cannot cover it.
    QPainter p(this);
    p.fillRect(rect(), skin::FromColorRef(isEnabled() ? skin::kGround : skin::kGroundDisabled));
  }
  QLineEdit::paintEvent(event);
  QPainter p(this);
  skin::FrameRect(p, rect(), skin::FromColorRef(g_clrSkin));
}

CScriptEdit::CScriptEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setFrameShape(QFrame::NoFrame);
  setTabChangesFocus(false);
  ApplyEditGrounds(this);
}

void CScriptEdit::keyPressEvent(QKeyEvent* event) {
  // Shift+Tab usually arrives as Backtab; both forms are swallowed, so they neither insert text
  // nor move the focus.
  if (event->key() == Qt::Key_Backtab || (event->key() == Qt::Key_Tab && (event->modifiers() & Qt::ShiftModifier))) {
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Tab) {
    textCursor().insertText(QStringLiteral("    "));
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}
