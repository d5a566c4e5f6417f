/*
 * Builds Qt's file, folder and message dialogs with texts in the program's language and wraps them
 * as replaceable functions for the settings code. CurrentPrompts hands out one shared set, filled
 * at first use with lambdas that make a dialog, run it modally and reduce the answer to a path or
 * nothing. The Make functions only construct, so a dialog can be examined without being run. They
 * install the Qt translation before creating the dialog and put their own button texts on it
 * afterwards.
 */
#include "gui/settings/SettingsPrompts.h"

#include <QFileDialog>
#include <QMessageBox>

#include "gui/layout/DialogTable.h"
#include "gui/layout/UiLanguage.h"

namespace settings {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The ampersand marks the keyboard mnemonic; the Chinese texts carry a Latin letter in brackets
// for it.
constexpr layout::ControlText kOpen{0, "&Open", "打开(&O)"};
constexpr layout::ControlText kSave{0, "&Save", "保存(&S)"};
constexpr layout::ControlText kChoose{0, "&Choose", "选择(&C)"};
constexpr layout::ControlText kCancel{0, "Cancel", "取消"};
constexpr layout::ControlText kLookIn{0, "Look in:", "查找范围:"};
constexpr layout::ControlText kFileName{0, "File name:", "文件名:"};
constexpr layout::ControlText kFolderName{0, "Folder:", "文件夹:"};
constexpr layout::ControlText kFileType{0, "Files of type:", "文件类型:"};

// Cancelling and accepting with nothing selected both come back as nothing, so callers have a
// single "no answer" case. Only the first selected path is returned.
std::optional<std::string> Run(QFileDialog& dlg) {
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
  return dlg.selectedFiles().first().toStdString();
}

Prompts QtPrompts() {
  Prompts p;
  // The dialog is owned by a temporary that lives until Run has returned, and by then the path is
  // already copied into a string.
  p.openFile = [](QWidget* parent, const FileRequest& r) { return Run(*MakeFileDialog(parent, r, false)); };
  p.saveFile = [](QWidget* parent, const FileRequest& r) { return Run(*MakeFileDialog(parent, r, true)); };
  p.chooseFolder = [](QWidget* parent, const std::string& title, const std::string& start) {
    return Run(*MakeFolderDialog(parent, title, start));
  };
  p.message = [](QWidget* parent, const std::string& text, MessageIcon icon) {
    MakeMessageBox(parent, text, icon)->exec();
  };
  return p;
}

// The texts a file dialog shows in the program's language (Qt's own texts
// of the dialog come from its translations, when installed).
void Label(QFileDialog& dlg, const layout::ControlText& accept, const layout::ControlText& name) {
  // Qt's own widget dialog is used because a native one need not show the labels set below.
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setLabelText(QFileDialog::LookIn, layout::TextOf(kLookIn));
  dlg.setLabelText(QFileDialog::FileName, layout::TextOf(name));
  dlg.setLabelText(QFileDialog::FileType, layout::TextOf(kFileType));
  dlg.setLabelText(QFileDialog::Accept, layout::TextOf(accept));
  dlg.setLabelText(QFileDialog::Reject, layout::TextOf(kCancel));
}

}  // namespace

std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, const FileRequest& request, bool save) {
  layout::InstallQtTranslation();
  // The initial name or path travels in the constructor's directory argument. The title is left
  // empty here, unlike in the folder dialog.
  auto dlg = std::make_unique<QFileDialog>(parent, QString(), Q(request.fileName), Q(request.filter));
  dlg->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Saving must accept a name that does not exist yet, while opening insists on an existing file.
  dlg->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dlg->setDefaultSuffix(Q(request.defaultSuffix));
  // The option is a negative one: it is set for opening and cleared for saving, so saving over a
  // file asks first.
  dlg->setOption(QFileDialog::DontConfirmOverwrite, !save);
  Label(*dlg, save ? kSave : kOpen, kFileName);
  return dlg;
}

std::unique_ptr<QFileDialog> MakeFolderDialog(QWidget* parent, const std::string& title, const std::string& start) {
  layout::InstallQtTranslation();
  auto dlg = std::make_unique<QFileDialog>(parent, Q(title), Q(start));
  dlg->setFileMode(QFileDialog::Directory);
  dlg->setOption(QFileDialog::ShowDirsOnly);
  Label(*dlg, kChoose, kFolderName);
  return dlg;
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const std::string& text, MessageIcon icon) {
  layout::InstallQtTranslation();
  // Icons other than the three tested here, None included, end in a box without an icon.
  const QMessageBox::Icon kind = icon == MessageIcon::Error         ? QMessageBox::Critical
                                 : icon == MessageIcon::Warning     ? QMessageBox::Warning
                                 : icon == MessageIcon::Information ? QMessageBox::Information
                                                                    : QMessageBox::NoIcon;
  auto box = std::make_unique<QMessageBox>(kind, QStringLiteral("Tandrel"), Q(text), QMessageBox::Ok, parent);
  layout::SetStandardButtonTexts(*box);
  return box;
}

Prompts& CurrentPrompts() {
  // Built once on the first call and returned by reference, so assigning to a member changes what
  // later callers use.
  static Prompts prompts = QtPrompts();
  return prompts;
}

}  // namespace settings
