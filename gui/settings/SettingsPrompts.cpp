#include "gui/settings/SettingsPrompts.h"

#include <QFileDialog>
#include <QMessageBox>

namespace settings {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::optional<std::string> AskFile(QWidget* parent, const FileRequest& request, bool save) {
  QFileDialog dlg(parent, QString(), Q(request.fileName), Q(request.filter));
  dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dlg.setDefaultSuffix(Q(request.defaultSuffix));
  dlg.setOption(QFileDialog::DontConfirmOverwrite, !save);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
  return dlg.selectedFiles().first().toStdString();
}

Prompts QtPrompts() {
  Prompts p;
  p.openFile = [](QWidget* parent, const FileRequest& r) { return AskFile(parent, r, false); };
  p.saveFile = [](QWidget* parent, const FileRequest& r) { return AskFile(parent, r, true); };
  p.chooseFolder = [](QWidget* parent, const std::string& title,
                      const std::string& start) -> std::optional<std::string> {
    const QString dir = QFileDialog::getExistingDirectory(parent, Q(title), Q(start));
    if (dir.isEmpty()) return std::nullopt;
    return dir.toStdString();
  };
  p.message = [](QWidget* parent, const std::string& text, MessageIcon icon) {
    const QMessageBox::Icon kind = icon == MessageIcon::Error     ? QMessageBox::Critical
                                   : icon == MessageIcon::Warning ? QMessageBox::Warning
                                   : icon == MessageIcon::Information ? QMessageBox::Information
                                                                      : QMessageBox::NoIcon;
    QMessageBox box(kind, QStringLiteral("Tandrel"), Q(text), QMessageBox::Ok, parent);
    box.exec();
  };
  return p;
}

}  // namespace

Prompts& CurrentPrompts() {
  static Prompts prompts = QtPrompts();
  return prompts;
}

}  // namespace settings
