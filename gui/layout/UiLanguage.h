// Switching the program's language at run time: the string table's
// language changes, Qt's own texts (standard buttons, file dialogs) follow
// through its translations when they are installed, then every window is
// told (QEvent::LanguageChange) and relabels its controls by id.
#pragma once
#include "strings/StringTable.h"

class QMessageBox;

namespace layout {

void SwitchUiLanguage(strings::UiLanguage language);

// Loads Qt's translation of its own texts for the current language (none
// for English); idempotent. False when the translation is not installed.
bool InstallQtTranslation();

// Gives a message box's standard buttons (OK, Cancel, Abort, Retry, Ignore,
// Yes, No) their texts in the current language, whether or not Qt's
// translation is installed.
void SetStandardButtonTexts(QMessageBox& box);

}  // namespace layout
