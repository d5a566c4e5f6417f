// Loading a protected file and the getters, over one fixture file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/store/IniStore.h"
#include "engine/tests/support/StoreTestFiles.h"
#include "tests/support/TempFolder.h"

namespace {

// The text holds the awkward cases on purpose: a key before any section, blanks round a name, a
// second [config] that differs only in case, text after a closing bracket, and free text between
// values. Line numbers used in the tests count from 0 and leave out the empty line.
const char kFixture[] =
    "; before any section\r\n"
    "loose=1\r\n"
    "[Config]\r\n"
    "ScanLevel=3\r\n"
    "  Name = abc \r\n"
    "\r\n"
    "Neg=-5x\r\n"
    "Num=12abc\r\n"
    "Blank=   42\r\n"
    "Hex=0x1F\r\n"
    "Hex2=  ff zz\r\n"
    "NotNum=abc\r\n"
    "Huge=99999999999\r\n"
    "Text=héllo wörld\r\n"
    "just text\r\n"
    "[config]\r\n"
    "scanlevel=9\r\n"
    "[Sec]x\r\n"
    "A=1\r\n"
    "B=22\r\n";

class StoreLookup : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so every test loads its own file into a fresh
  // store. A failed ASSERT here keeps the test body from running on an empty store.
  void SetUp() override {
    path = dir.File("fixture.bin");
    storetest::WriteProtected(path, kFixture);
    ASSERT_TRUE(store.LoadFile(path));
  }
  tandreltest::TempFolder dir;
  std::string path;
  CIniStore store;
};

TEST_F(StoreLookup, LinesAndSectionsInFileOrder) {
  const auto& lines = store.GetLines();
  ASSERT_EQ(lines.size(), 19u);  // the empty line is skipped
  EXPECT_EQ(lines[0].Kind, INI_LINE_OTHER);
  EXPECT_EQ(lines[0].Section, nullptr);
  EXPECT_EQ(lines[1].Kind, INI_LINE_VALUE);
  EXPECT_EQ(lines[1].Section, nullptr);
  EXPECT_EQ(lines[2].Kind, INI_LINE_SECTION);
  ASSERT_NE(lines[2].Section, nullptr);
  EXPECT_EQ(*lines[2].Section, "Config");
  // Compares pointers, not text: a value line shares the name object of its section line. Lines
  // before the first section hold null, so Section must be checked before it is read.
  EXPECT_EQ(lines[3].Section, lines[2].Section);
  EXPECT_EQ(lines[13].Kind, INI_LINE_OTHER);
  EXPECT_EQ(*lines[13].Value, "just text");
  // Names that differ only in case stay separate entries here, although lookups treat them as
  // equal.
  EXPECT_EQ(store.GetSectionNameList(), (std::list<std::string>{"Config", "config", "Sec"}));
  EXPECT_EQ(store.GetPath(), path);
  // Loading a file does not count as a change.
  EXPECT_FALSE(store.IsModified());
}

TEST_F(StoreLookup, StringsFirstMatchWithoutCase) {
  // [config] also has a scanlevel, 9, but the first match in file order wins and gives 3.
  EXPECT_EQ(store.GetString("CONFIG", "scanLEVEL", "d"), "3");
  // Blanks before the name are dropped, while the one before '=' stays part of the key. "Name"
  // without it is another key and gets the default.
  EXPECT_EQ(store.GetString("Config", "Name ", ""), "abc ");
  EXPECT_EQ(store.GetString("Config", "Name", "none"), "none");
  EXPECT_EQ(store.GetString("Config", "Text", ""), "héllo wörld");
  EXPECT_EQ(store.GetString("Sec", "B", ""), "22");
  EXPECT_EQ(store.GetString("Missing", "A", "dflt"), "dflt");
  // Lines before the first section belong to no section.
  EXPECT_EQ(store.GetString("", "loose", "no"), "no");
}

TEST_F(StoreLookup, NumbersAsTheGettersReadThem) {
  struct Case { const char* key; int asInt; uint32_t asHex; };
  // Each value is read up to the first character that does not fit its base: "12abc" is 12 as a
  // number but 0x12ABC as hex, and "0x1F" is 0 as a number because it stops at the x. Values too
  // large stop at the limit of the type. "abc" gives 0 and not 77: the default is for missing
  // keys, not for unreadable values.
  const Case cases[] = {
      {"Neg", -5, 0}, {"Num", 12, 0x12ABC}, {"Blank", 42, 0x42}, {"Hex", 0, 0x1F},
      {"Hex2", 0, 0xFF}, {"NotNum", 0, 0xABC}, {"Huge", 2147483647, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.GetInt("Config", c.key, 77), c.asInt) << c.key;
    EXPECT_EQ(store.GetHex("Config", c.key, 77), c.asHex) << c.key;
  }
  EXPECT_EQ(store.GetInt("Config", "Missing", -5), -5);
  EXPECT_EQ(store.GetHex("Config", "Missing", 0xBEEF), 0xBEEFu);
}

TEST_F(StoreLookup, CopyStringCutsAndTerminates) {
  char16_t units[4];
  // Room 4 holds three units and the terminator, and the result does not count the terminator.
  EXPECT_EQ(store.CopyString("Config", "Text", "", units, 4), 3);
  EXPECT_EQ(std::u16string(units), u"hél");
  char bytes[4];
  // Here the room is in bytes, so the same room of 4 holds one character fewer than in the wide
  // form above.
  EXPECT_EQ(store.CopyString("Config", "Text", "", bytes, 4), 3);  // "hé" is 3 bytes
  EXPECT_STREQ(bytes, "h\xc3\xa9");
  // With no room at all there is no place for a terminator either, and the result is 0.
  EXPECT_EQ(store.CopyString("Config", "Text", "", bytes, 0), 0);
}

TEST_F(StoreLookup, SectionListAndItsRoomRule) {
  char buffer[64];
  std::memset(buffer, 'X', sizeof buffer);
  // "A=1" and its zero are 4 bytes, "B=22" and its zero 5, together 9.
  EXPECT_EQ(store.GetSection("sec", buffer, sizeof buffer, sizeof buffer), 9);
  EXPECT_EQ(std::string(buffer, 9), std::string("A=1\0B=22\0", 9));
  EXPECT_EQ(buffer[9], 'X');  // no extra final zero

  // "A=1" needs 4: with room 8 the second item (need 6) ends the list.
  std::memset(buffer, 'X', sizeof buffer);
  // The result is the 4 bytes of the first item plus one final zero. That extra zero appears only
  // when the list is cut short.
  EXPECT_EQ(store.GetSection("Sec", buffer, 8, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), std::string("A=1\0\0", 5));
  // An item must leave the total below the room, not equal to it: "A=1" needs 4, so a room of 4
  // refuses even the first item and leaves the final zero alone.
  EXPECT_EQ(store.GetSection("Sec", buffer, 4, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(store.GetSection("nowhere", buffer, 8, sizeof buffer), 0);
}

TEST(StoreSection, RoomIsCountedInCharactersNotBytes) {
  CIniStore store;
  // "名=值值" needs 5 characters (11 bytes), "k=v" 4 more.
  store.SetString("S", "\xE5\x90\x8D", "\xE5\x80\xBC\xE5\x80\xBC");
  store.SetString("S", "k", "v");
  char buffer[64];
  std::memset(buffer, 'X', sizeof buffer);
  // The room is given in characters but the result is in bytes. 5 + 4 = 9 characters stay below
  // 10, so both items fit, and they take 11 + 4 = 15 bytes. The last argument is the buffer's real
  // size in bytes.
  EXPECT_EQ(store.GetSection("S", buffer, 10, sizeof buffer), 15);
  EXPECT_EQ(std::string(buffer, 15), std::string("\xE5\x90\x8D=\xE5\x80\xBC\xE5\x80\xBC\0k=v\0", 15));
  // Room 9: the second item (written 5 + need 4) reaches it.
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(store.GetSection("S", buffer, 9, sizeof buffer), 12);
  EXPECT_EQ(std::string(buffer, 12), std::string("\xE5\x90\x8D=\xE5\x80\xBC\xE5\x80\xBC\0\0", 12));
  EXPECT_EQ(buffer[12], 'X');
}

TEST_F(StoreLookup, OtherTextCountsTowardsTheRoomButIsNotWritten) {
  char buffer[256];
  const int n = store.GetSection("Config", buffer, sizeof buffer, sizeof buffer);
  const std::string list(buffer, static_cast<size_t>(n));
  EXPECT_EQ(list.find("just text"), std::string::npos);
  // The length 12 includes the zero after "ScanLevel=3", so this also checks that the item is
  // terminated.
  EXPECT_NE(list.find(std::string("ScanLevel=3\0", 12)), std::string::npos);
}

TEST(StoreLoad, MissingFileKeepsOnlyThePath) {
  tandreltest::TempFolder dir;
  CIniStore store;
  EXPECT_FALSE(store.LoadFile(dir.File("absent.bin")));
  // The path is set even when the load fails, so a path in the store does not prove that a file
  // was read.
  EXPECT_EQ(store.GetPath(), dir.File("absent.bin"));
  EXPECT_TRUE(store.GetLines().empty());
  EXPECT_FALSE(store.LoadFile(dir.Path()));  // a folder is no file
}

}  // namespace
