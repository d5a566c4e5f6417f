// Bad files given to the store: a clear result and no crash, and nothing
// stored is lost.
#include <gtest/gtest.h>

#include <random>

#include "engine/store/FileCipher.h"
#include "engine/store/IniStore.h"
#include "engine/tests/support/StoreTestFiles.h"
#include "platform/text/Utf.h"
#include "tests/support/TempFolder.h"
#include "engine/settings/UserSetting.h"

namespace {

using tandreltest::TempFolder;

const char kGood[] = "[Config]\r\nScanLevel=3\r\nVendorCode=Tandrel\r\n[Bin]\r\nCapacity0=8000\r\n";

TEST(StoreBadInput, TruncatedFileLoadsWhatSurvives) {
  TempFolder dir;
  storetest::WriteProtected(dir.File("full.bin"), kGood);
  std::vector<uint8_t> bytes = storetest::ReadRaw(dir.File("full.bin"));
  for (size_t keep : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{13}, bytes.size() - 3}) {
    storetest::WriteRaw(dir.File("cut.bin"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + keep));
    CIniStore store;
    EXPECT_TRUE(store.LoadFile(dir.File("cut.bin"))) << keep;
    // A cut that is not on a block boundary leaves the last part of the
    // deciphered blocks intact but the tail undeciphered: never more keys.
    EXPECT_LE(store.GetLines().size(), 5u) << keep;
  }
  // Cut just before the last block ends: the first lines still read.
  storetest::WriteRaw(dir.File("cut.bin"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 48));
  CIniStore store;
  ASSERT_TRUE(store.LoadFile(dir.File("cut.bin")));
  EXPECT_EQ(store.GetInt("Config", "ScanLevel", -1), 3);
}

TEST(StoreBadInput, ForeignKeyFileMatchesNothing) {
  TempFolder dir;
  storetest::WriteProtectedWithKey(dir.File("foreign.bin"), kGood, "otherkey");
  CIniStore store;
  ASSERT_TRUE(store.LoadFile(dir.File("foreign.bin")));
  EXPECT_EQ(store.GetInt("Config", "ScanLevel", -1), -1);
  EXPECT_EQ(store.GetString("Config", "VendorCode", "none"), "none");

  UserSetting r{};
  ASSERT_TRUE(LoadUserSetting(r, dir.File("foreign.bin")));
  EXPECT_EQ(r.ScanLevel, 0);
  EXPECT_EQ(r.BackupCount, 2);  // defaults, as for a file without keys
  DeleteIniStore(r);
}

TEST(StoreBadInput, VeryLongLine) {
  TempFolder dir;
  const std::string longValue(100000, 'x');
  storetest::WriteProtected(dir.File("long.bin"), "[A]\r\nlong=" + longValue + "\r\nafter=1\r\n" +
                                                      std::string(100000, '[') + "\r\n");
  CIniStore store;
  ASSERT_TRUE(store.LoadFile(dir.File("long.bin")));
  EXPECT_EQ(store.GetString("A", "long", "").size(), 8191u);  // GetString cuts to its buffer
  char16_t field[32];
  EXPECT_EQ(store.CopyString("A", "long", "", field, 32), 31);
  EXPECT_EQ(store.GetInt("A", "after", 0), 1);
  EXPECT_EQ(store.GetLines().size(), 4u);
  EXPECT_EQ(store.GetLines()[3].Kind, INI_LINE_OTHER);
  // A long value survives a save whole.
  ASSERT_TRUE(store.SaveFile(dir.File("again.bin")));
  CIniStore again;
  ASSERT_TRUE(again.LoadFile(dir.File("again.bin")));
  EXPECT_EQ(again.GetLines()[1].Value->size(), 100000u);
}

TEST(StoreBadInput, FilesThatAreNotUtf16) {
  TempFolder dir;
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(4097);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  const std::vector<std::vector<uint8_t>> files = {
      {},                                                     // empty
      {'x'},                                                  // one byte
      std::vector<uint8_t>(kGood, kGood + sizeof kGood - 1),  // plain ASCII, not enciphered
      noise,                                                  // random bytes, odd size
      {0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00, 0x3D, 0x00},       // a lone surrogate
  };
  for (size_t i = 0; i < files.size(); ++i) {
    storetest::WriteRaw(dir.File("bad.bin"), files[i]);
    CIniStore store;
    EXPECT_TRUE(store.LoadFile(dir.File("bad.bin"))) << i;
    EXPECT_EQ(store.GetInt("Config", "ScanLevel", -9), -9) << i;
    // Whatever was read can be written back and read again.
    EXPECT_TRUE(store.SaveFile(dir.File("out.bin"))) << i;
    CIniStore again;
    EXPECT_TRUE(again.LoadFile(dir.File("out.bin"))) << i;
    EXPECT_EQ(again.GetLines().size(), store.GetLines().size()) << i;
  }
}

TEST(StoreBadInput, UnpairedSurrogatesSurviveALoadAndSaveByteForByte) {
  TempFolder dir;
  // Lines as another tool may write them: lone high and low surrogates in a
  // key=value line, in free text, in a section name, two highs in a row and
  // one last in its line, beside a proper pair.
  const std::u16string text = u"[A\xDBFF]\r\nlone=a\xD800" u"b\r\nfree\xDC00text\r\n\xD801\xD802=v\r\n"
                              u"end=\xDBFF\r\n[B]\r\npair=\xD83D\xDE00\r\n";
  std::vector<uint8_t> image = {0xFF, 0xFE};
  const std::string le = text::ToUtf16Le(text);
  image.insert(image.end(), le.begin(), le.end());
  std::vector<uint8_t> stored = image;
  const int n = static_cast<int>(stored.size());
  EncipherBuffer(stored.data(), n, GetFileKey(), stored.data(), n);
  storetest::WriteRaw(dir.File("in.bin"), stored);

  CIniStore store;
  ASSERT_TRUE(store.LoadFile(dir.File("in.bin")));
  EXPECT_EQ(store.BuildPlainImage(), image);
  ASSERT_TRUE(store.SaveFile(dir.File("out.bin")));
  EXPECT_EQ(storetest::ReadRaw(dir.File("out.bin")), stored);
  // The program's own values beside them still read as text.
  EXPECT_EQ(store.GetString("B", "pair", ""), "\xF0\x9F\x98\x80");
  EXPECT_EQ(store.GetString("B", "missing", "d"), "d");
}

TEST(StoreBadInput, FileWithoutByteOrderMarkLosesOnlyItsFirstCharacter) {
  TempFolder dir;
  std::vector<uint8_t> image = storetest::PlainImage("[A]\r\nk=v\r\n");
  image.erase(image.begin(), image.begin() + 2);
  const int n = static_cast<int>(image.size());
  EncipherBuffer(image.data(), n, GetFileKey(), image.data(), n);
  storetest::WriteRaw(dir.File("nobom.bin"), image);
  CIniStore store;
  ASSERT_TRUE(store.LoadFile(dir.File("nobom.bin")));
  ASSERT_FALSE(store.GetLines().empty());
  EXPECT_EQ(*store.GetLines()[0].Value, "A]");
}

}  // namespace
