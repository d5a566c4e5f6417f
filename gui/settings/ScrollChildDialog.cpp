/*
 * Places a settings page in its parent, directly or inside a scrolling frame, and gives the
 * derived pages helpers that read and set controls by number. Create has to run first, as it makes
 * the frame that MoveWindow, ShowWindow and the wheel code then work with. Wheel events come in
 * through a filter on the whole application and reach ScrollByWheel when they belong to the page.
 * The helpers for checks, edits and combos skip a control that is not found.
 */
#include "gui/settings/ScrollChildDialog.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWheelEvent>

#include "gui/controls/CustomComboBox.h"
#include "gui/controls/CustomScrollBar.h"
#include "gui/settings/SettingsRules.h"
#include "strings/StringTable.h"

CScrollChildDialog::CScrollChildDialog(const layout::DialogTemplate& tpl) : CChildDialog(tpl, nullptr) {}

CScrollChildDialog::~CScrollChildDialog() {
  qApp->removeEventFilter(this);
  if (m_pFrame) {
    CFrameDialog* frame = m_pFrame;
    m_pFrame = nullptr;
    // The frame is the page's parent and deletes its children, so the page detaches first;
    // otherwise its destructor would be entered a second time.
    setParent(nullptr);
    delete frame;
  }
}

bool CScrollChildDialog::Create(QWidget* parent, bool withFrame) {
  if (withFrame) {
    m_pFrame = new CFrameDialog(parent);
    setParent(m_pFrame);
    // The page became a child after the bar and would cover it.
    m_pFrame->ScrollBar()->raise();
  } else {
    setParent(parent);
  }
  // Filters the application because a wheel event goes to the widget under the mouse, which can be
  // a control on the page.
  qApp->installEventFilter(this);
  return true;
}

void CScrollChildDialog::MoveWindow(const QRect& rect) {
  if (!m_pFrame) return setGeometry(rect);
  m_pFrame->setGeometry(rect);
  move(0, 0);
  resize(rect.width() - CFrameDialog::kPageInset, height());
  // A page 300 high in an area of 200 gives a range of 0 to 180 with a page of 80, so the last
  // position is 180 - 80 + 1 = 101, enough to reach the bottom.
  m_pFrame->SetScrollInfo({0, height() - rect.height() + kFramePage, kFramePage, 0, -1});
}

void CScrollChildDialog::ShowWindow(bool show) {
  if (m_pFrame) m_pFrame->setVisible(show);
  setVisible(show);
}

bool CScrollChildDialog::ScrollByWheel(int delta) {
  if (!m_pFrame) return true;
  scrollbar::ScrollInfo si = m_pFrame->GetScrollInfo();
  if (delta < 0) {
    // Stops at the last position: with a range end of 180 and a page of 80, a step from 90 gives
    // 101, not 110.
    if (si.nPos < si.nMax) si.nPos = std::min(si.nPos + kWheelStep, si.nMax - si.nPage + 1);
  } else if (si.nPos > si.nMin) {
    si.nPos = std::max(si.nPos - kWheelStep, si.nMin);
  }
  m_pFrame->SetScrollInfo(si);
  // Reads the position back from the bar, so page and bar agree even if the bar adjusted it.
  move(0, -m_pFrame->ScrollBar()->value());
  return true;
}

bool CScrollChildDialog::InScrollingList(const QWidget* w) const {
  // A list on the page that has rows out of sight (the bin list) scrolls
  // itself; every other wheel turn scrolls the page.
  for (; w && w != this; w = w->parentWidget())
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(w)) {
      const QScrollBar* bar = area->verticalScrollBar();
      // The nearest scroll area above the widget decides; one with nothing to scroll hands the
      // wheel to the page.
      return bar && bar->maximum() > bar->minimum();
    }
  return false;
}

bool CScrollChildDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && (w == this || isAncestorOf(w)) && isVisible() && !InScrollingList(w)) {
      ScrollByWheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
      // Consumes the event, so a combo or slider under the mouse does not change its value when
      // the user scrolls the page.
      return true;
    }
  }
  return CChildDialog::eventFilter(watched, event);
}

// A click on the page brings the focus into it, to a direct child that is enabled and accepts
// focus; focus already on the page stays put.
void CScrollChildDialog::mousePressEvent(QMouseEvent* event) {
  QWidget* focus = QApplication::focusWidget();
  if (!focus || !isAncestorOf(focus)) {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (child->focusPolicy() != Qt::NoFocus && child->isEnabled()) {
        child->setFocus();
        break;
      }
  }
  CChildDialog::mousePressEvent(event);
}

// Looks among direct children only, where the dialog's buttons sit beside the page or its frame.
// Returns right after the click, since OK can end in the dialog deleting the page that called.
static void PressButtonOf(QWidget* window, int id) {
  if (!window) return;
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
    if (layout::ControlId(b) == id) return b->click();
}

void CScrollChildDialog::OnOK() { PressButtonOf(m_pFrame ? m_pFrame->parentWidget() : parentWidget(), layout::IDOK); }

void CScrollChildDialog::OnCancel() {
  PressButtonOf(m_pFrame ? m_pFrame->parentWidget() : parentWidget(), layout::IDCANCEL);
}

void CScrollChildDialog::SetChecked(int id, bool checked) {
  if (auto* b = Ctl<QAbstractButton>(id)) b->setChecked(checked);
}

bool CScrollChildDialog::IsChecked(int id) const {
  auto* b = Ctl<QAbstractButton>(id);
  return b && b->isChecked();
}

// The position in ids is the stored value: {1025, 1026, 1027} with index 1 checks 1026.
void CScrollChildDialog::SetRadio(std::initializer_list<int> ids, int index) {
  int i = 0;
  for (int id : ids) SetChecked(id, i++ == index);
}

int CScrollChildDialog::GetRadio(std::initializer_list<int> ids) const {
  int i = 0;
  for (int id : ids) {
    if (IsChecked(id)) return i;
    ++i;
  }
  return -1;
}

void CScrollChildDialog::Enable(int id, bool enabled) {
  if (QWidget* w = layout::FindControl(this, id)) w->setEnabled(enabled);
}

void CScrollChildDialog::SetComboItems(int id, std::initializer_list<const char*> texts) {
  auto* combo = Ctl<CCustomComboBox>(id);
  if (!combo) return;
  combo->clear();
  for (const char* t : texts) combo->AddString(QString::fromUtf8(t));
}

void CScrollChildDialog::SetComboStrings(int id, unsigned firstStringId, int count) {
  auto* combo = Ctl<CCustomComboBox>(id);
  if (!combo) return;
  combo->clear();
  for (int i = 0; i < count; ++i) combo->AddString(QString::fromStdString(LoadResString(firstStringId + i)));
}

std::string CScrollChildDialog::EditText(int id) const {
  auto* e = Ctl<QLineEdit>(id);
  return e ? e->text().toStdString() : std::string();
}

void CScrollChildDialog::SetEditText(int id, const std::string& text) {
  if (auto* e = Ctl<QLineEdit>(id)) e->setText(QString::fromStdString(text));
}

void CScrollChildDialog::Message(const std::string& text, settings::MessageIcon icon) {
  if (settings::CurrentPrompts().message) settings::CurrentPrompts().message(window(), text, icon);
}

void CScrollChildDialog::FieldMessage(unsigned textId, const layout::ControlText& field) {
  std::string text = LoadResString(textId);
  if (const std::size_t at = text.find("%s"); at != std::string::npos)
    text.replace(at, 2, layout::TextOf(field).toStdString());
  Message(text, settings::MessageIcon::Warning);
}

std::optional<int> CScrollChildDialog::ReadNumber(int id, const layout::ControlText& field, int keep) {
  const std::optional<int> v = settings::ParseWholeNumber(EditText(id));
  const QWidget* edit = layout::FindControl(this, id);
  if (edit && !edit->isEnabled()) return v.value_or(keep);
  if (!v) FieldMessage(kWholeNumberText, field);
  return v;
}
