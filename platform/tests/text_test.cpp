/*
 * Checks text conversion, station paths and the error object through their public functions. The
 * conversion tests go from valid text through broken input to fixed-size buffers, where a cut must
 * fall between characters. The path tests cover how folders follow the environment variable and
 * which names are refused; the last test reads back codes, entries and warning.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"
#include "platform/text/Utf.h"

TEST(Utf, RoundTripsAllPlanes) {
  const std::string s = "ab\xC3\xA9\xE5\xBE\xAE\xE8\xBD\xAF\xF0\x9F\x98\x80";  // ab é 微软 😀
  const std::u16string u = text::ToUtf16(s);
  // Two letters, one accented letter, two ideographs, and a surrogate pair for the emoji: 7 units.
  EXPECT_EQ(u.size(), 2u + 1u + 2u + 2u);
  EXPECT_EQ(text::ToUtf8(u), s);
}

TEST(Utf, InvalidInputBecomesReplacement) {
  EXPECT_EQ(text::ToUtf16("\xC3"), std::u16string(1, u'\xFFFD'));
  // The three bytes together give one replacement character, not three.
  EXPECT_EQ(text::ToUtf16("\xED\xA0\x80"), std::u16string(1, u'\xFFFD'));  // encoded surrogate
  EXPECT_EQ(text::ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(Utf, KeepingSurrogatesGivesEveryUnitBack) {
  // The literal is split after \xD800 because the hex escape would otherwise take in the "b" as a
  // further digit.
  const std::u16string units = u"a\xD800" u"b\xDC00\xDBFF\xD83D\xDE00\xDFFF";
  const std::string kept = text::ToUtf8KeepingSurrogates(units);
  // Each lone surrogate becomes three bytes, while the true pair D83D DE00 becomes one four-byte
  // sequence. DBFF stays alone because no low surrogate follows it.
  EXPECT_EQ(kept, "a\xED\xA0\x80" "b\xED\xB0\x80\xED\xAF\xBF\xF0\x9F\x98\x80\xED\xBF\xBF");
  EXPECT_EQ(text::ToUtf16KeepingSurrogates(kept), units);
  EXPECT_EQ(text::Utf16Length(kept), units.size());
  EXPECT_EQ(text::Utf16Length("\xE5\x90\x8D\xC3"), 2u);  // a broken byte is one U+FFFD
  EXPECT_EQ(text::ToUtf16KeepingSurrogates("\xC3"), std::u16string(1, u'\xFFFD'));
}

TEST(Utf, FieldsAreCutAndTerminated) {
  char16_t field[4] = {u'x', u'x', u'x', u'x'};
  // Four units hold three characters and the terminator; false reports that the text was cut.
  EXPECT_FALSE(text::ToField("abcdef", field));
  EXPECT_EQ(text::FromField(field), "abc");
  EXPECT_EQ(field[3], u'\0');
  // A surrogate pair is never split at the cut.
  EXPECT_FALSE(text::ToField("ab\xF0\x9F\x98\x80", field));
  EXPECT_EQ(text::FromField(field), "ab");
  // A field without terminator is read up to its end only.
  char16_t full[2] = {u'h', u'i'};
  EXPECT_EQ(text::FromField(full), "hi");
}

TEST(Utf, CopyToBufferCutsAtCharacterBoundary) {
  char buf[4];
  // Beside the terminator there is room for three bytes: "a" and one two-byte letter. The second
  // letter is dropped whole.
  EXPECT_FALSE(text::CopyToBuffer("a\xC3\xA9\xC3\xA9", buf, sizeof buf));
  EXPECT_STREQ(buf, "a\xC3\xA9");
  // With size 0 not even a terminator fits, so the call must report failure.
  EXPECT_FALSE(text::CopyToBuffer("x", buf, 0));
}

TEST(StationPaths, FoldersComeFromTheStationHome) {
  setenv("TANDREL_HOME", "/srv/station", 1);
  EXPECT_EQ(station::AppDirectory(), "/srv/station/");
  EXPECT_EQ(station::FolderPath(station::Folder::Config), "/srv/station/config/");
  EXPECT_EQ(station::DebugPortFolder(0), "/srv/station/debug/01/");
  EXPECT_EQ(station::DebugTableFolder(11), "/srv/station/debug/12/TableData/");
  EXPECT_EQ(station::CodeFolder("F1"), "/srv/station/Code/F1/");
  unsetenv("TANDREL_HOME");
  // Without the variable the result depends on where the test runs, so just the closing '/' is
  // checked.
  EXPECT_EQ(station::AppDirectory().back(), '/');
}

// The ".." case under FileOnly holds no separator, so it is the check of the parts that refuses
// it.
TEST(StationPaths, NamesStayInsideTheirFolder) {
  struct Case {
    const char* name;
    station::NameRule rule;
    bool ok;
    const char* path;
  } cases[] = {
      {"page.lua", station::NameRule::FileOnly, true, "/b/page.lua"},
      {"sub/page.lua", station::NameRule::FileOnly, false, ""},
      {"sub\\page.lua", station::NameRule::FileOnly, false, ""},
      {"sub\\page.lua", station::NameRule::RelativePath, true, "/b/sub/page.lua"},
      {"../x", station::NameRule::RelativePath, false, ""},
      {"a/../../x", station::NameRule::RelativePath, false, ""},
      {"..", station::NameRule::FileOnly, false, ""},
      {"/etc/passwd", station::NameRule::RelativePath, false, ""},
      {"C:\\x", station::NameRule::RelativePath, false, ""},
      {"", station::NameRule::FileOnly, false, ""},
  };
  for (const Case& c : cases) {
    const station::Resolved r = station::ResolveInside("/b/", c.name, c.rule);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (c.ok) EXPECT_EQ(r.path, c.path) << c.name;
    else EXPECT_FALSE(r.error.empty()) << c.name;
  }
}

TEST(ErrorEx, KeepsCodeEntriesAndWarning) {
  CErrorEx e;
  EXPECT_EQ(e.GetLastError(), 0);
  EXPECT_EQ(e.HasWarning(), 0);
  e.SetError(2);
  // A later code replaces the earlier one, whereas the detail entries below add up in order.
  e.SetError(9);
  e.AddError(".\\Entry:1390", "first");
  e.AddError(".\\PreScan:183", nullptr);
  e.SetWarningCode(3);
  EXPECT_EQ(e.GetLastError(), 9);
  EXPECT_EQ(e.GetErrorList(), ".\\Entry:1390: first\r\n.\\PreScan:183\r\n");
  EXPECT_NE(e.HasWarning(), 0);
  EXPECT_FALSE(e.GetWarningMsg().empty());
  EXPECT_FALSE(e.GetErrorMsg().empty());
}
