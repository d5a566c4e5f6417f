#include "gui/layout/UiLanguage.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWidget>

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

void SwitchUiLanguage(strings::UiLanguage language) {
  strings::SetUiLanguage(language);
  InstallQtTranslation();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window, &change);
  }
}

}  // namespace layout
