// The program-side store members: setters, copies, section removal, section
// names and saving.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "engine/store/IniStore.h"
#include "engine/tests/support/StoreTestFiles.h"
#include "tests/support/TempFolder.h"

namespace {

using tandreltest::TempFolder;

// Skips the first two bytes of the image and keeps the low byte of each two-byte unit after them,
// so only ASCII text comes through whole.
std::string PlainText(const CIniStore& store) {
  const std::vector<uint8_t> image = store.BuildPlainImage();
  std::string out;
  // Testing i + 1 against the size, rather than i against size - 1, copes with an empty image,
  // where the unsigned subtraction would wrap, and leaves out an odd last byte.
  for (size_t i = 2; i + 1 < image.size(); i += 2) out += static_cast<char>(image[i]);  // ASCII tests
  return out;
}

// Writes the text as in.bin and loads it into the caller's store, which keeps that path for a
// later SaveFile(""). The folder therefore has to outlive the saves. EXPECT is used because
// gtest's ASSERT macros do not compile in a function that returns a value.
CIniStore& Loaded(CIniStore& store, const TempFolder& dir, const std::string& text) {
  storetest::WriteProtected(dir.File("in.bin"), text);
  EXPECT_TRUE(store.LoadFile(dir.File("in.bin")));
  return store;
}

TEST(StoreSet, NewKeyGoesToTheEndOfItsSectionNewSectionToTheEnd) {
  TempFolder dir;
  CIniStore store;
  Loaded(store, dir, "[Config]\r\nScanLevel=1\r\n[Bin]\r\nCapacity0=8000\r\n");
  EXPECT_FALSE(store.IsModified());
  // Section names match without regard to case: "config" finds [Config], and the key lands after
  // ScanLevel, before the [Bin] header.
  EXPECT_TRUE(store.SetString("config", "NewKey", "v"));
  EXPECT_TRUE(store.IsModified());
  store.SetInt("Cycle", "AD3A", 5);
  // An existing key is rewritten where it stands and keeps the file's spelling: the expected line
  // is ScanLevel=4, not scanlevel=4.
  store.SetString("CONFIG", "scanlevel", "4");
  // Hex values are stored without prefix or leading zeros, so 0x0123 becomes 123.
  store.SetHex("Config", "PID", 0x0123);
  EXPECT_EQ(PlainText(store),
            "[Config]\r\nScanLevel=4\r\nNewKey=v\r\nPID=123\r\n[Bin]\r\nCapacity0=8000\r\n[Cycle]\r\nAD3A=5\r\n");
  store.SetInt("Bin", "Neg", -7);
  EXPECT_EQ(store.GetString("Bin", "Neg", ""), "-7");
}

TEST(StoreSet, NullValueRemovesKeyNullKeyRemovesSection) {
  TempFolder dir;
  CIniStore store;
  // The line top=1 stands before any header and belongs to no named section. It has to survive
  // both kinds of removal.
  Loaded(store, dir, "top=1\r\n[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n");
  store.SetString("a", "X", nullptr);
  // Removing a key that does not exist leaves the text as it was.
  store.SetString("A", "missing", nullptr);
  EXPECT_EQ(PlainText(store), "top=1\r\n[A]\r\ny=2\r\n[B]\r\nz=3\r\n");
  // With a null key the header goes too, along with the lines below it up to the next header.
  store.SetString("a", nullptr, nullptr);
  EXPECT_EQ(PlainText(store), "top=1\r\n[B]\r\nz=3\r\n");
  EXPECT_EQ(store.GetSectionNameList(), (std::list<std::string>{"B"}));
  store.DeleteSection("nothing");
  EXPECT_EQ(PlainText(store), "top=1\r\n[B]\r\nz=3\r\n");
}

TEST(StoreCopy, DeepAndUnmodified) {
  TempFolder dir;
  CIniStore source;
  Loaded(source, dir, "[A]\r\nk=1\r\nfree text\r\n[b]\r\nm=2\r\n");
  // Marks the source as modified, so the check on the copy shows that the flag is not carried over
  // with the lines.
  source.SetString("A", "k", "2");
  CIniStore copy;
  copy.CopyFrom(source);
  EXPECT_FALSE(copy.IsModified());
  EXPECT_EQ(copy.GetPath(), source.GetPath());
  EXPECT_EQ(PlainText(copy), PlainText(source));
  // Lines point into the copy's own names.
  for (const IniLine& line : copy.GetLines()) {
    ASSERT_NE(line.Section, nullptr);
    bool own = false;
    // Compares addresses, not text: a line still pointing at the source's equal name would fail.
    // This works only because the list returned is the store's own and not a temporary.
    for (const std::string& name : copy.GetSectionNameList()) own |= (&name == line.Section);
    EXPECT_TRUE(own);
  }
  // The copy is changed after copying and the source is read again, which would show any line or
  // value the two stores shared.
  copy.SetString("A", "k", "3");
  copy.DeleteSection("B");
  EXPECT_EQ(source.GetString("A", "k", ""), "2");
  EXPECT_EQ(source.GetString("b", "m", ""), "2");
}

TEST(StoreSectionNames, ListAndRoom) {
  CIniStore store;
  store.SetString("A", "k", "1");
  store.SetString("B", "k", "1");
  // The filler makes bytes that the call did not write stand out from terminators.
  std::vector<char> buffer(CIniStore::kSectionNamesBytes, 'X');
  // Each name takes its length plus a NUL and one more NUL closes the list: 2 + 2 + 1 = 5.
  EXPECT_EQ(store.GetSectionNames(buffer.data()), 5);
  EXPECT_EQ(std::string(buffer.data(), 5), std::string("A\0B\0\0", 5));

  // Names that would make the list reach the buffer's size are left out.
  CIniStore big;
  // With its digit and NUL each long name takes 30,002 characters, 60,004 for both. The tail name
  // adds 5,531 and the closing NUL 1, which makes 65,536.
  const std::string name(30000, 'n');
  big.SetString(name + "1", "k", "1");
  big.SetString(name + "2", "k", "1");
  big.SetString("tail" + std::string(5526, 't'), "k", "1");  // the list would reach exactly 65,536
  // This name would still fit after the two long ones, so its absence shows that the list ends at
  // the first name that does not fit.
  big.SetString("x", "k", "1");
  const int n = big.GetSectionNames(buffer.data());
  EXPECT_EQ(n, 2 * 30002 + 1);
  EXPECT_EQ(buffer[n - 1], '\0');
  EXPECT_EQ(buffer[n - 2], '\0');
}

TEST(StoreSectionNames, RoomIsCountedInCharactersNotBytes) {
  // Two names of 30,000 Chinese characters (90,000 bytes each) make a list
  // of 60,003 characters: both fit. A third name of 5,532 characters would
  // make it reach 65,536 and ends the list; a one-character name after it
  // is not written either.
  const std::string han = "\xE5\x90\x8D";  // 名
  std::string name;
  for (int i = 0; i < 30000; ++i) name += han;
  CIniStore store;
  store.SetString(name + "1", "k", "1");
  store.SetString(name + "2", "k", "1");
  std::string third;
  for (int i = 0; i < 5532; ++i) third += han;
  store.SetString(third, "k", "1");
  store.SetString("x", "k", "1");
  std::vector<char> buffer(CIniStore::kSectionNamesBytes, 'X');
  const int n = store.GetSectionNames(buffer.data());
  // The result is in bytes although the limit is in characters: 90,000 + 1 digit + 1 NUL for each
  // name and a closing NUL give 180,005. A limit of 65,536 bytes would have shut out even the
  // first name.
  EXPECT_EQ(n, 2 * (90000 + 2) + 1);
  EXPECT_EQ(std::string(buffer.data(), 90002), name + "1" + std::string(1, '\0'));
  EXPECT_EQ(buffer[n - 1], '\0');
  EXPECT_EQ(buffer[n - 2], '\0');
  // The byte after the list still holds the filler, so nothing was written past the returned
  // length.
  EXPECT_EQ(buffer[n], 'X');
}

TEST(StoreSave, EmptyPathWritesTheLoadedFileAndNothingElseChanges) {
  TempFolder dir;
  CIniStore store;
  Loaded(store, dir, "[Config]\r\nScanLevel=1\r\n");
  store.SetString("Config", "ScanLevel", "2");
  ASSERT_TRUE(store.SaveFile(""));
  // Saving does not clear the modified flag.
  EXPECT_TRUE(store.IsModified());
  EXPECT_EQ(store.GetPath(), dir.File("in.bin"));
  EXPECT_EQ(storetest::ReadProtectedText(dir.File("in.bin")), "[Config]\r\nScanLevel=2\r\n");
  // Only the target is left in the folder: the temporary file is gone.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);

  CIniStore again;
  ASSERT_TRUE(again.LoadFile(dir.File("in.bin")));
  EXPECT_EQ(again.GetInt("config", "scanlevel", 0), 2);
  // A missing folder makes the save return false; it is not created.
  EXPECT_FALSE(store.SaveFile(dir.File("no/such/folder/x.bin")));
}

TEST(StoreSave, SaveThatFailsHalfWayLeavesTheOldFileReadable) {
  TempFolder dir;
  const std::string path = dir.File("config.bin");
  storetest::WriteProtected(path, "[Config]\r\nScanLevel=1\r\n");
  // Raw bytes are kept so that the old file can be compared exactly, not just by its decoded text.
  const std::vector<uint8_t> before = storetest::ReadRaw(path);

  CIniStore store;
  ASSERT_TRUE(store.LoadFile(path));
  // The 200 lines come to 2,180 characters, or 4,360 bytes in the two-byte plain image, well above
  // the 1,024-byte limit set below.
  for (int i = 0; i < 200; ++i) store.SetInt("Config", "Key" + std::to_string(i), i);

  // A file-size limit makes the write fail part of the way through.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error instead, so
  // this has to come before the limit is lowered.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; an unprivileged process may raise it again up to the hard
  // limit.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = store.SaveFile("");
  // Limit and handler are restored before the result is checked, so a failing check cannot leave
  // them in force for later tests. That is why the result waits in a variable.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(storetest::ReadRaw(path), before);
  CIniStore reread;
  ASSERT_TRUE(reread.LoadFile(path));
  EXPECT_EQ(reread.GetInt("Config", "ScanLevel", 0), 1);
  // A failed save has to remove its temporary file as well, so one file remains.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(StoreSave, KeepsTheFilePermissions) {
  TempFolder dir;
  const std::string path = dir.File("config.bin");
  storetest::WriteProtected(path, "[A]\r\n");
  // Bits that neither a private temporary (0600) nor a new file under the
  // usual umask (0644) would have.
  namespace fs = std::filesystem;
  // This is 0640: group read sets it apart from 0600, and the lack of read for others from 0644.
  const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(path, kept);
  CIniStore store;
  ASSERT_TRUE(store.LoadFile(path));
  store.SetString("A", "k", "v");
  ASSERT_TRUE(store.SaveFile(""));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, kept);
  CIniStore reread;
  ASSERT_TRUE(reread.LoadFile(path));
  EXPECT_EQ(reread.GetString("A", "k", ""), "v");
}

}  // namespace
