/*
 * Checks lookups by id, the effect of switching the process-wide language, and the mapping from
 * locale names to a language.
 */
#include <gtest/gtest.h>

#include "strings/StringTable.h"

using strings::UiLanguage;

TEST(StringTable, TextsInBothLanguagesAndTheSwitch) {
  EXPECT_STREQ(strings::FindString(30020, UiLanguage::English), "Removeable disk");
  EXPECT_STREQ(strings::FindString(30020, UiLanguage::SimplifiedChinese), "可移动磁盘");
  EXPECT_STREQ(strings::FindString(30052, UiLanguage::SimplifiedChinese), "指定容量");
  // The ids the engine reads must stay.
  for (unsigned id : {20004u, 10006u, 10009u, 10010u, 10011u, 30001u, 30005u})
    EXPECT_NE(strings::FindString(id, UiLanguage::SimplifiedChinese), nullptr) << id;
  // This id falls in the gap between 30025 and 30035, so the search ends on a real entry with
  // another id.
  EXPECT_EQ(strings::FindString(30026, UiLanguage::English), nullptr);

  // The language outlives the test, so it is put back for tests that run later in the same
  // process.
  UiLanguage before = strings::GetUiLanguage();
  strings::SetUiLanguage(UiLanguage::English);
  EXPECT_EQ(LoadResString(30040), "Auto");
  strings::SetUiLanguage(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(LoadResString(30040), "自动");
  EXPECT_EQ(LoadResString(1), "");
  strings::SetUiLanguage(before);
}

TEST(StringTable, LanguageOfLocale) {
  struct Case {
    const char* name;
    UiLanguage expected;
  } cases[] = {
      {"en_US.UTF-8", UiLanguage::English}, {"en", UiLanguage::English},
      {"EN_GB", UiLanguage::English},       {"zh_CN.UTF-8", UiLanguage::SimplifiedChinese},
      {"zh_TW", UiLanguage::SimplifiedChinese}, {"C", UiLanguage::SimplifiedChinese},
      {"eng", UiLanguage::SimplifiedChinese},   {"", UiLanguage::SimplifiedChinese},
  };
  for (const Case& c : cases) EXPECT_EQ(strings::LanguageOfLocale(c.name), c.expected) << c.name;
}
