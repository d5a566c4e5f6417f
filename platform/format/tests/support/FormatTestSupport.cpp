/*
 * Prepares disk images, single-volume copies and sample folders for tests, and passes tool command
 * lines on. A volume copy starts as a sparse file of its final size and then receives just the
 * data ranges of the disk, so the rest stays holes that read as zeros. A failed ASSERT ends the
 * helper it stands in, not the calling test.
 */
#include "platform/format/tests/support/FormatTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace formattest {

void MakeSparse(const std::string& path, std::uint64_t sectors) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
  ::close(fd);
}

void ExtractVolume(const std::string& disk, std::uint64_t start, std::uint64_t count, const std::string& volume) {
  MakeSparse(volume, count);
  const int in = ::open(disk.c_str(), O_RDONLY);
  const int out = ::open(volume.c_str(), O_RDWR);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // Byte offsets on the disk. Writing at `at - first` makes the volume begin at 0: with start
  // 2048, disk byte 1048576 becomes volume byte 0.
  const off_t first = static_cast<off_t>(start * 512), end = static_cast<off_t>((start + count) * 512);
  std::vector<char> buffer(1 << 20);
  for (off_t pos = first; pos < end;) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    // lseek returns -1 when no data follows `pos`; data from `end` on belongs to what lies after
    // the volume.
    if (data < 0 || data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole > end) hole = end;
    for (off_t at = data; at < hole;) {
      const ssize_t n = ::pread(in, buffer.data(), static_cast<std::size_t>(std::min<off_t>(hole - at, 1 << 20)), at);
      ASSERT_GT(n, 0);
      ASSERT_EQ(::pwrite(out, buffer.data(), static_cast<std::size_t>(n), at - first), n);
      at += n;
    }
    pos = hole;
  }
  ::close(in);
  ::close(out);
}

format::ToolResult Tool(std::initializer_list<std::string> argv) { return format::RunTool(std::vector<std::string>(argv)); }

void WriteSampleTree(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/Docs/Empty Folder");
  std::ofstream(root + "/empty.txt");
  std::ofstream(root + "/one.bin") << 'x';
  std::string big(70000, '\0');
  // The low byte of i * 131 repeats every 256 bytes; mixing in i >> 8 makes neighbouring blocks
  // differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 8));
  std::ofstream(root + "/Docs/big.bin", std::ios::binary) << big;
  std::ofstream(root + "/A Long Mixed-Case File Name, over thirty chars.txt") << "long name\n";
}

}  // namespace formattest
