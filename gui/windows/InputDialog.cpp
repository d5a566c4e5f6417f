/*
 * Asks the operator for a line of text or shows a message box for callers on any thread. The free
 * functions build and run their window inside a lambda handed to OnUiThread and then read locals
 * which that lambda fills. Those locals start out as the no-answer result, since at shut-down the
 * lambda may not run. CInputDialog lays out its controls from a constant template.
 */
#include "gui/windows/InputDialog.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QThread>

#include <functional>

#include "gui/controls/CustomEdit.h"
#include "gui/layout/UiLanguage.h"
#include "gui/windows/UiThread.h"
#include "platform/text/Utf.h"

namespace {

using layout::ControlSpec;
using layout::Kind;

constexpr ControlSpec kInputControls[] = {
    {CInputDialog::kPromptId, Kind::Static, 15, 11, 273, 8, {0, "Static", "静态"}},
    {CInputDialog::kEditId, Kind::Edit, 16, 25, 266, 14, {}},
    {layout::IDOK, Kind::Button, 163, 50, 56, 17, {0, "OK", "确定"}},
    {layout::IDCANCEL, Kind::Button, 227, 50, 56, 17, {0, "Cancel", "取消"}},
};
constexpr layout::DialogTemplate kInputTemplate{
    CInputDialog::kTemplateId, {0, "Input", "输入"}, "Courier New", 9, layout::kCourierNew9, 295, 79, 0,
    kInputControls};

// Runs fn on the user-interface thread and waits for it (the program's one
// marshalling layer; released with no answer at shut-down).
void OnUiThread(const std::function<void()>& fn) { ui::CallOnUiThread(fn); }

}  // namespace

CInputDialog::CInputDialog(const std::string& prompt, const std::string& text, QWidget* parent)
    : CCustomDialog(kInputTemplate, parent), m_strPrompt(prompt), m_strText(text) {
  m_edit = layout::Control<CCustomEdit>(ClientArea(), kEditId);
  // The prompt is the caller's text, not the template's.
  auto* label = layout::Control<QLabel>(ClientArea(), kPromptId);
  // An invalid QVariant removes the dynamic property, so the label keeps no textId beside a text
  // that is not the template's.
  label->setProperty("textId", QVariant());
  label->setText(QString::fromStdString(m_strPrompt));
  m_edit->setText(QString::fromStdString(m_strText));
}

// Copies the edit's text before accept ends exec, so Text() gives the entered text after OK but
// still the initial text after a cancel.
void CInputDialog::OnOK() {
  m_strText = m_edit->text().toStdString();
  accept();
}

// Takes the initial text first, unlike the constructor and AskEngineInput, which take the prompt
// first. An empty result can mean a cancel, an OK on an empty edit or a shut-down.
std::string AskInputText(const char* initialText, const char* prompt, QWidget* parent) {
  std::string result;
  OnUiThread([&] {
    CInputDialog dlg(prompt ? prompt : "", initialText ? initialText : "", parent);
    if (dlg.exec() == QDialog::Accepted) result = dlg.Text();
  });
  return result;
}

int AskEngineInput(const char* prompt, char* outText, std::size_t outCapacity, const char* initialText) {
  bool ok = false;
  std::string text;
  OnUiThread([&] {
    CInputDialog dlg(prompt ? prompt : "", initialText ? initialText : "");
    ok = dlg.exec() == QDialog::Accepted;
    text = dlg.Text();
  });
  // After a cancel text holds the initial text again, so ok and not the text tells the cases
  // apart.
  if (!ok) return 2;
  if (outText && outCapacity > 0) text::CopyToBuffer(text, outText, outCapacity);
  return 1;
}

int ShowEngineMessage(const char* text, const char* /*caption*/, unsigned flags) {
  using B = QMessageBox::StandardButton;
  // Indexed by the low four flag bits, so the order is fixed: flags 0x24 give kind 4, Yes and No,
  // with the question icon. Kinds from 6 up fall back to a lone OK.
  static const QMessageBox::StandardButtons kButtons[] = {
      B::Ok, B::Ok | B::Cancel, B::Abort | B::Retry | B::Ignore, B::Yes | B::No | B::Cancel,
      B::Yes | B::No, B::Retry | B::Cancel};
  const unsigned kind = flags & 0xF;
  const QMessageBox::StandardButtons buttons = kind < 6 ? kButtons[kind] : B::Ok;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (flags & 0xF0) {
    case 0x10: icon = QMessageBox::Critical; break;
    case 0x20: icon = QMessageBox::Question; break;
    case 0x30: icon = QMessageBox::Warning; break;
    case 0x40: icon = QMessageBox::Information; break;
    default: break;
  }
  int answer = 2;
  OnUiThread([&] {
    layout::InstallQtTranslation();
    QMessageBox box(icon, QStringLiteral("Tandrel"), QString::fromUtf8(text ? text : ""), buttons);
    layout::SetStandardButtonTexts(box);
    switch (box.exec()) {
      case B::Ok: answer = 1; break;
      case B::Cancel: answer = 2; break;
      case B::Abort: answer = 3; break;
      case B::Retry: answer = 4; break;
      case B::Ignore: answer = 5; break;
      case B::Yes: answer = 6; break;
      case B::No: answer = 7; break;
      default: answer = (buttons & B::Cancel) ? 2 : 1; break;
    }
  });
  return answer;
}
