// Log.txt byte for byte: UTF-16LE without a byte-order mark, CRLF, appended.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "gui/ports/ProductionLog.h"
#include "platform/text/Utf.h"
#include "tests/support/TempFolder.h"

namespace {

// Expected bytes are built without a byte-order mark, so comparing a whole file against them also
// proves that none is written between appended lines.
std::string Utf16Le(const std::string& s) { return text::ToUtf16Le(text::ToUtf16(s)); }

TEST(ProductionLog, LinesOfAPassAndAFailureAppendedInUtf16) {
  // Port and level count from 0 and are written from 1: port 2 becomes channel 3, level 1 becomes
  // 2.
  const ports::LogTime t{2026, 3, 7, 9, 5, 2};
  const std::string pass = ports::PassLogLine(t, 2, 1, 4066, "00:01:05");
  const std::string fail = ports::FailLogLine(t, 2, 1, 8);
  EXPECT_EQ(pass, "2026-03-07 09:05:02\tChannelNo:3 \tScanLevel:2\tCapacity:4066   \tTime:00:01:05\r\n");
  EXPECT_EQ(fail, "2026-03-07 09:05:02\tChannelNo:3 \tScanLevel:2\tFail(8)!\r\n");
  // Values that fill their columns, two characters for the channel and eight for the capacity, get
  // no padding.
  EXPECT_EQ(ports::PassLogLine(t, 15, 0, 12345678, "01:00:00"),
            "2026-03-07 09:05:02\tChannelNo:16\tScanLevel:1\tCapacity:12345678\tTime:01:00:00\r\n");

  tandreltest::TempFolder folder;
  const std::string file = folder.File("Log.txt");
  ASSERT_TRUE(ports::AppendLogLine(file, pass));
  ASSERT_TRUE(ports::AppendLogLine(file, fail));
  const std::string bytes = folder.Read("Log.txt");
  EXPECT_EQ(bytes, Utf16Le(pass) + Utf16Le(fail));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("2\0", 2)) << "no byte-order mark";
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
}

TEST(ProductionLog, UnopenableFileIsSkipped) {
  tandreltest::TempFolder folder;
  // A missing folder is not created; the call only returns false, so a log that cannot be written
  // does not throw.
  EXPECT_FALSE(ports::AppendLogLine(folder.File("missing/Log.txt"), "line\r\n"));
  // A folder in the file's place.
  ASSERT_EQ(mkdir(folder.File("Log.txt").c_str(), 0755), 0);
  EXPECT_FALSE(ports::AppendLogLine(folder.File("Log.txt"), "line\r\n"));
}

}  // namespace
