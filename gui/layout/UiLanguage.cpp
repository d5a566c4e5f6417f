#include "gui/layout/UiLanguage.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace layout {

void SwitchUiLanguage(strings::UiLanguage language) {
  strings::SetUiLanguage(language);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window, &change);
  }
}

}  // namespace layout
