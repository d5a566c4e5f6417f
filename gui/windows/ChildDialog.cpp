/*
 * Builds pages from control tables and passes the operator's decisions outwards. Control commands
 * and the Enter and Escape keys meet in OnOK and OnCancel, which by default click the parent's
 * button of the same id, while other ids leave through the command signal. The frame variant
 * shifts its hosted page up by the scroll bar's value and refits both whenever its own size
 * changes.
 */
#include "gui/windows/ChildDialog.h"

#include <QAbstractButton>
#include <QKeyEvent>

#include "gui/controls/CustomScrollBar.h"
#include "gui/skin/SkinQt.h"

namespace {

constexpr layout::ControlSpec kFrameControls[] = {
    {CFrameDialog::kScrollBarId, layout::Kind::VScrollBar, 306, 0, 10, 182, {}},
};
constexpr layout::DialogTemplate kFrameTemplate{
    CFrameDialog::kTemplateId, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 316, 183, 0, kFrameControls};

}  // namespace

CChildDialog::CChildDialog(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, skin::FromColorRef(skin::kGround));
  pal.setColor(QPalette::WindowText, Qt::black);
  setPalette(pal);
}

CChildDialog::CChildDialog(const layout::DialogTemplate& tpl, QWidget* parent) : CChildDialog(parent) {
  resize(layout::ClientSize(tpl));
  // The lambda calls the virtual OnCommand when a control is used, not now, so a subclass's
  // override receives it although the controls are made in the base constructor.
  layout::BuildControls(this, tpl, [this](int id) { OnCommand(id); });
}

void CChildDialog::OnCommand(int id) {
  if (id == layout::IDOK) return OnOK();
  if (id == layout::IDCANCEL) return OnCancel();
  emit command(id);
}

void CChildDialog::PressParentButton(int id) {
  QWidget* parent = parentWidget();
  if (!parent) return;
  // Only the parent's direct children are searched. A deeper search could find this page's own OK
  // button, whose click would lead through OnOK back to here without end.
  for (QAbstractButton* b : parent->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
    if (layout::ControlId(b) == id) {
      b->click();
      return;
    }
}

void CChildDialog::OnOK() { PressParentButton(layout::IDOK); }
void CChildDialog::OnCancel() { PressParentButton(layout::IDCANCEL); }

void CChildDialog::keyPressEvent(QKeyEvent* event) {
  // Enter on the numeric pad carries KeypadModifier, so it has to be let through as well.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      OnOK();
      return event->accept();
    }
    if (event->key() == Qt::Key_Escape) {
      OnCancel();
      return event->accept();
    }
  }
  QWidget::keyPressEvent(event);
}

void CChildDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) layout::RelabelControls(this);
  QWidget::changeEvent(event);
}

CFrameDialog::CFrameDialog(QWidget* parent) : CChildDialog(kFrameTemplate, parent) {
  m_scrollBar = layout::Control<CCustomScrollBar>(this, kScrollBarId);
  m_scrollBar->setSingleStep(kLineStep);
  connect(m_scrollBar, &QScrollBar::valueChanged, this, &CFrameDialog::Scrolled);
}

void CFrameDialog::SetScrollInfo(const scrollbar::ScrollInfo& info) { m_scrollBar->SetScrollInfo(info); }

scrollbar::ScrollInfo CFrameDialog::GetScrollInfo() const { return m_scrollBar->Info(); }

QWidget* CFrameDialog::Page() const {
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (w != m_scrollBar) return w;
  return nullptr;
}

void CFrameDialog::Scrolled(int position) {
  if (QWidget* page = Page()) page->move(0, -position);
}

void CFrameDialog::resizeEvent(QResizeEvent* event) {
  CChildDialog::resizeEvent(event);
  if (!m_scrollBar) return;
  m_scrollBar->setGeometry(width() - m_scrollBar->width(), 0, m_scrollBar->width(), height());
  // The page takes the frame's width less 15 pixels and keeps its own height, which is what the
  // bar scrolls through.
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (w != m_scrollBar) w->resize(width() - kPageInset, w->height());
}
