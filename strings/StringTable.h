// The program's string table: text id -> English and Simplified Chinese
// text (UTF-8). No toolkit types, so the engine can read the few texts it
// takes from the program by id, and the program's windows relabel their
// controls from it when the language changes at run time.
//
// The language is process-wide: every thread (the user-interface thread, the
// port worker, the engine's job threads) reads texts in the same language.
#pragma once
#include <string>
#include <string_view>

namespace strings {

enum class UiLanguage { English = 1033, SimplifiedChinese = 2052 };

// English for an English locale name ("en", "en_US.UTF-8", "C" is not
// English), Simplified Chinese for every other one, the empty name included.
UiLanguage LanguageOfLocale(std::string_view localeName);

// The language of the user's locale: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG.
UiLanguage DefaultUiLanguage();

// The process-wide language; starts as DefaultUiLanguage().
void SetUiLanguage(UiLanguage language);
UiLanguage GetUiLanguage();

// The text of id in language, or null when the table has no such id. A text
// that exists only in English is given in English for both languages.
const char* FindString(unsigned id, UiLanguage language);

}  // namespace strings

// The text of id in the current language; empty when the table lacks the id.
std::string LoadResString(unsigned id);
