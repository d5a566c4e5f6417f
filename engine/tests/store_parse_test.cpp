// Line classification and the memory text file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/store/IniStore.h"
#include "engine/store/MemStdioFile.h"

namespace {

// One line of text with the kind, key and value that ParseLine should give for it.
struct ParseCase {
  const char* line;
  int kind;
  const char* key;
  const char* value;
};

TEST(ParseLine, Table) {
  // A '=' with at least one character before it makes a value line, and this is tested before the
  // brackets, so "[a=b]" is no section. In "=a=b" the first '=' cannot separate, so the second
  // does. Otherwise the text from the first '[' to the last ']' is the section name: " [A]b]"
  // gives "A]b". An empty name, as in "[]", leaves the line as other text.
  const ParseCase cases[] = {
      {"  Name = abc ", INI_LINE_VALUE, "Name ", "abc "},
      // A value may hold '=': what the writer wrote as key "a" and value "b=c"
      // reads back so.
      {"a=b=c", INI_LINE_VALUE, "a", "b=c"},
      {"DiskPass0=pa=ss==", INI_LINE_VALUE, "DiskPass0", "pa=ss=="},
      {"=a=b", INI_LINE_VALUE, "=a", "b"},
      {"key=", INI_LINE_VALUE, "key", ""},
      {"k=\t \tv\t", INI_LINE_VALUE, "k", "v\t"},
      {"\tTab\t=1", INI_LINE_VALUE, "Tab\t", "1"},
      {"[a=b]", INI_LINE_VALUE, "[a", "b]"},
      {"  =x", INI_LINE_VALUE, " ", "x"},  // only blanks before '=': the last blank is the key
      {"=x", INI_LINE_OTHER, "", "=x"},
      {"[Sec]x", INI_LINE_SECTION, "", "Sec"},
      {"x [Sec]", INI_LINE_SECTION, "", "Sec"},
      {" [A]b]", INI_LINE_SECTION, "", "A]b"},
      {"[[x]", INI_LINE_SECTION, "", "[x"},
      {"[]", INI_LINE_OTHER, "", "[]"},
      {"[]]", INI_LINE_SECTION, "", "]"},
      {"; comment", INI_LINE_OTHER, "", "; comment"},
      {"]x[", INI_LINE_OTHER, "", "]x["},
      {"名前=値", INI_LINE_VALUE, "名前", "値"},
  };
  for (const ParseCase& c : cases) {
    // The old text shows that both outputs are overwritten for every kind of line, even where the
    // expected key is empty.
    std::string key = "stale", value = "stale";
    EXPECT_EQ(CIniStore::ParseLine(c.line, key, value), c.kind) << c.line;
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

// Writes the low byte first, whatever the byte order of the machine, and adds no byte order mark.
std::vector<uint8_t> Utf16Le(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t u : s) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

TEST(MemStdioFile, ReadsLinesEndedByCrLf) {
  std::vector<uint8_t> bytes = Utf16Le(u"one\r\n\r\ntwo\rx\nthree\n\r\nlast");
  bytes.push_back(0x41);  // an odd last byte is never read
  CMemStdioFile file(bytes.data(), bytes.size(), 0);
  std::u16string line;
  std::vector<std::u16string> lines;
  std::vector<bool> results;
  // The loop goes by position, not by the result: ReadString also returns false for an empty line,
  // so a loop ending on false would stop after "one" and lose the rest.
  while (file.GetPosition() < file.GetLength()) {
    results.push_back(file.ReadString(line));
    lines.push_back(line);
  }
  // A lone "\r" or "\n" stays in the line. In "three\n\r\nlast" only the pair ends it.
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"one", u"", u"two\rx\nthree", u"last"}));
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, true}));
  // At the end the result is false again, the same as for an empty line.
  EXPECT_FALSE(file.ReadString(line));
}

TEST(MemStdioFile, CrLfAcrossAnyPieceBoundaryEndsTheLine) {
  // 8,191 units, then "\r\n": the pair straddles the old 8,192-unit pieces.
  std::u16string longLine(8191, u'x');
  std::vector<uint8_t> bytes = Utf16Le(longLine + u"\r\nnext");
  CMemStdioFile file(bytes.data(), bytes.size(), 0);
  std::u16string line;
  ASSERT_TRUE(file.ReadString(line));
  EXPECT_EQ(line, longLine);
  ASSERT_TRUE(file.ReadString(line));
  EXPECT_EQ(line, u"next");
}

TEST(MemStdioFile, BoundedReadStopsAtLineEndOrRoom) {
  std::vector<uint8_t> bytes = Utf16Le(u"ab\r\ncdefgh");
  CMemStdioFile file(bytes.data(), bytes.size(), 0);
  // Five units hold four characters and the terminator.
  char16_t buffer[5];
  EXPECT_EQ(std::u16string(file.ReadString(buffer, 5)), u"ab");
  // The position counts bytes: "ab\r\n" is 4 units, or 8 bytes. The line end is consumed but not
  // returned.
  EXPECT_EQ(file.GetPosition(), 8u);
  // The room runs out inside the line. Nothing is lost: the next read goes on with "gh".
  EXPECT_EQ(std::u16string(file.ReadString(buffer, 5)), u"cdef");
  EXPECT_EQ(std::u16string(file.ReadString(buffer, 5)), u"gh");
  EXPECT_EQ(file.ReadString(buffer, 0), nullptr);
}

TEST(MemStdioFile, FixedBufferRefusesToGrowOwnBufferGrows) {
  // Four bytes hold exactly two units, so the first write fits only because no terminator is
  // stored.
  uint8_t room[4] = {};
  CMemStdioFile fixed(room, sizeof room, 0);
  EXPECT_TRUE(fixed.WriteString(u"ab"));
  // A buffer passed in by the caller keeps its size, so a write past its end is refused.
  EXPECT_FALSE(fixed.WriteString(u"c"));
  EXPECT_EQ(room[0], 'a');

  CMemStdioFile grown(16);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(grown.WriteString(u"xyz"));
  // 100 writes of 3 units at 2 bytes each make 600 bytes. The last unit starts at 598, where its
  // low byte, 'z', is checked next.
  EXPECT_EQ(grown.GetLength(), 600u);
  EXPECT_EQ(grown.GetData()[598], 'z');
}

}  // namespace
