/*
 * Changes the language of the running interface: the string table first, then Qt's own translator,
 * then the open windows. SwitchUiLanguage drives that sequence. InstallQtTranslation keeps the one
 * loaded translator in unguarded statics, so both belong on the application's thread.
 * SetStandardButtonTexts stands apart and works on one message box.
 */
#include "gui/layout/UiLanguage.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTranslator>
#include <QWidget>

#include "gui/layout/DialogTable.h"

namespace layout {

bool InstallQtTranslation() {
  static QTranslator* installed = nullptr;
  static strings::UiLanguage installedFor = strings::UiLanguage::English;
  const strings::UiLanguage language = strings::GetUiLanguage();
  if (installed && installedFor == language) return true;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  // No translator is installed at this point, which is all English needs; another language without
  // an application object gives false.
  if (language == strings::UiLanguage::English || !qApp) return language == strings::UiLanguage::English;
  auto* translator = new QTranslator(qApp);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  installedFor = language;
  return true;
}

void SetStandardButtonTexts(QMessageBox& box) {
  static const struct {
    QMessageBox::StandardButton button;
    ControlText text;
  } kTexts[] = {
      {QMessageBox::Ok, {0, "OK", "确定"}},         {QMessageBox::Cancel, {0, "Cancel", "取消"}},
      {QMessageBox::Abort, {0, "&Abort", "中止(&A)"}}, {QMessageBox::Retry, {0, "&Retry", "重试(&R)"}},
      {QMessageBox::Ignore, {0, "&Ignore", "忽略(&I)"}}, {QMessageBox::Yes, {0, "&Yes", "是(&Y)"}},
      {QMessageBox::No, {0, "&No", "否(&N)"}},
  };
  // A button the box does not have comes back null and is skipped, so buttons must be added before
  // this call.
  for (const auto& t : kTexts)
    if (QAbstractButton* b = box.button(t.button)) b->setText(TextOf(t.text));
}

void SwitchUiLanguage(strings::UiLanguage language) {
  strings::SetUiLanguage(language);
  // Comes after the string table, whose language it reads. Its result is ignored, because the
  // windows are told either way.
  InstallQtTranslation();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window, &change);
  }
}

}  // namespace layout
