// Switching the program's language at run time: the string table's
// language changes, Qt's own texts (standard buttons, file dialogs) follow
// through its translations when they are installed, then every window is
// told (QEvent::LanguageChange) and relabels its controls by id.
#pragma once
#include "strings/StringTable.h"

namespace layout {

void SwitchUiLanguage(strings::UiLanguage language);

// Loads Qt's translation of its own texts for the current language (none
// for English); idempotent. False when the translation is not installed.
bool InstallQtTranslation();

}  // namespace layout
