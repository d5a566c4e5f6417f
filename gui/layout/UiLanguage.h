// Switching the program's language at run time: the string table's
// language changes, then every window is told (QEvent::LanguageChange) and
// relabels its controls by id.
#pragma once
#include "strings/StringTable.h"

namespace layout {

void SwitchUiLanguage(strings::UiLanguage language);

}  // namespace layout
