// The station folder, whole-file reads, replacing writes and folder sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/support/FileHelpers.h"
#include "engine/tests/support/StoreTestFiles.h"
#include "tests/support/TempFolder.h"

namespace {

using tandreltest::TempFolder;

void WriteBytes(const std::string& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'b');
}

TEST(FileHelpers, AppDirectoryFollowsStationHome) {
  TempFolder dir;
  // TempFolder's path ends in a slash. Removing it here shows that GetAppDirectory adds the slash
  // itself.
  const std::string home = dir.Path().substr(0, dir.Path().size() - 1);  // without the slash
  setenv("TANDREL_HOME", home.c_str(), 1);
  EXPECT_EQ(GetAppDirectory(), dir.Path());
  // Without the variable the function falls back to a folder of its own choice, which must still
  // end in a slash because callers append file names directly.
  unsetenv("TANDREL_HOME");
  const std::string own = GetAppDirectory();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back(), '/');
}

TEST(FileHelpers, ReadFileToBuffer) {
  TempFolder dir;
  WriteBytes(dir.File("f.bin"), 1000);
  // A null buffer pointer asks for the size only.
  EXPECT_EQ(ReadFileToBuffer(nullptr, dir.File("f.bin")), 1000);
  uint8_t* data = nullptr;
  ASSERT_EQ(ReadFileToBuffer(&data, dir.File("f.bin")), 1000);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[999], 'b');
  // The buffer belongs to the caller and is released with std::free, not delete.
  std::free(data);

  data = nullptr;
  // A missing file reads as 0 bytes and an unreadable path as -1. Neither allocates, so the caller
  // has nothing to free.
  EXPECT_EQ(ReadFileToBuffer(&data, dir.File("missing.bin")), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(ReadFileToBuffer(&data, dir.Path()), -1);  // a folder cannot be read as a file
  EXPECT_EQ(data, nullptr);
}

TEST(FileHelpers, WriteFileReplacing) {
  TempFolder dir;
  const uint8_t bytes[] = {1, 2, 3};
  std::string error;
  ASSERT_TRUE(WriteFileReplacing(dir.File("x.bin"), bytes, 3, &error)) << error;
  // The second write is shorter on purpose: a leftover third byte would show that the old content
  // was overwritten in place instead of replaced.
  ASSERT_TRUE(WriteFileReplacing(dir.File("x.bin"), bytes, 2, &error)) << error;
  EXPECT_EQ(storetest::ReadRaw(dir.File("x.bin")), (std::vector<uint8_t>{1, 2}));
  // The parent folder is not created, and the error text must name the path that failed.
  EXPECT_FALSE(WriteFileReplacing(dir.File("none/x.bin"), bytes, 3, &error));
  EXPECT_NE(error.find("none/x.bin"), std::string::npos);
  EXPECT_FALSE(WriteFileReplacing("", bytes, 3, &error));
  // Replacing a folder fails and leaves it.
  std::filesystem::create_directory(dir.File("sub"));
  EXPECT_FALSE(WriteFileReplacing(dir.File("sub"), bytes, 3, &error));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("sub")));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST(FileHelpers, FolderSizeCountsEntriesLikeTheEnumeration) {
  TempFolder dir;
  WriteBytes(dir.File("a.bin"), 1000);
  WriteBytes(dir.File("b.bin"), 24);
  std::filesystem::create_directory(dir.File("sub"));
  WriteBytes(dir.File("sub/c.bin"), 3000);
  std::filesystem::create_directory_symlink(dir.Path(), dir.File("loop"));  // never followed
  int entries = 0;
  // Only file bytes add up: 1000 + 24 + 3000 = 4024. Folders and the link add entries but no
  // bytes.
  EXPECT_EQ(GetFolderSize(dir.Path(), &entries), 4024u);
  // Top: ".", "..", a, b, sub, loop (6) + itself; sub: ".", "..", c (3) + itself.
  EXPECT_EQ(entries, 6 + 1 + 3 + 1);
  EXPECT_EQ(GetFolderSize(dir.Path(), nullptr), 4024u);

  int none = 0;
  EXPECT_EQ(GetFolderSize(dir.File("absent"), &none), 0u);
  // Even a folder that does not exist is counted as one entry, itself.
  EXPECT_EQ(none, 1);
}

TEST(FileHelpers, EstimateFolderSectors) {
  TempFolder dir;
  // An empty folder: 3 entries.
  EXPECT_EQ(EstimateFolderSectors(dir.Path()), 4096u + 3 * 64 + 16384 + 8192);
  WriteBytes(dir.File("big.bin"), 512 * 100 + 7);
  // The file has 51207 bytes, which is 100 whole sectors; the remaining 7 bytes are dropped. It
  // also raises the entries from 3 to 4, at 64 sectors each, on top of the fixed amounts.
  EXPECT_EQ(EstimateFolderSectors(dir.Path()), 100u + 4096 + 4 * 64 + 16384 + 8192);
}

}  // namespace
