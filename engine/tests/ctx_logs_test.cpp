#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/tests/support/StationHome.h"
#include "engine/variant/Variant.h"

namespace {

LogTime FixedTime() { return LogTime{9, 5, 3, 7}; }

std::vector<std::pair<int, int>> g_reports;  // (port, percent)
void Record(int port, int percent, int reserved) {
  EXPECT_EQ(reserved, 0);
  g_reports.emplace_back(port, percent);
}

}  // namespace

TEST(LogFile, StampedAndContinuationLinesAppendToTheFile) {
  StationHome home;
  CLogFile log(home.Path() + "log.txt", FixedTime);
  log.WriteLine("first", 1);
  log.WriteLine("second", 0);
  LogFormat(&log, 1, "%s=%d", "n", 5);
  LogFormat(&log, 0, "%s", "");  // an empty text still writes its prefix
  const std::string blank(14, ' ');
  EXPECT_EQ(home.Read("log.txt"), "09:05:03.007  \tfirst\r\n" + blank + "\tsecond\r\n" +
                                          "09:05:03.007  \tn=5\r\n" + blank + "\t\r\n");

  // A file that cannot be opened loses the line quietly.
  CLogFile lost(home.Path() + "missing/folder/log.txt", FixedTime);
  lost.WriteLine("gone", 1);
  EXPECT_EQ(home.Read("missing/folder/log.txt"), "");

  // Long texts are not cut.
  const std::string longText(3000, 'x');
  CLogFile big(home.Path() + "big.txt", FixedTime);
  LogFormat(&big, 0, "%s", longText.c_str());
  EXPECT_EQ(home.Read("big.txt"), blank + "\t" + longText + "\r\n");
}

TEST(LogFile, EntryLogsWriteOnlyOnceOpenedAndNeverEmptyLines) {
  StationHome home;
  CEntry entry;
  entry.SetPortIndex(2);
  LogMp(&entry, 0, "before the run");  // no log yet: nothing, no crash
  entry.OpenLogs();
  if (!CVariant::This().KeepsTextLogs()) {
    // The variant build opens no logs and makes no debug folders: lines go
    // nowhere.
    EXPECT_EQ(entry.GetMpLog(), nullptr);
    EXPECT_EQ(entry.GetCodeLog(), nullptr);
    LogMp(&entry, 0, "scan %d", 1);
    EXPECT_NE(access((home.Path() + "debug").c_str(), F_OK), 0);
    return;
  }
  ASSERT_NE(entry.GetMpLog(), nullptr);
  EXPECT_EQ(entry.GetMpLog()->GetPath(), home.Path() + "debug/03/MPLog.txt");
  LogMp(&entry, 0, "%s", "");
  LogMp(&entry, 0, "scan %d", 1);
  LogCode(&entry, 0, "code");
  const std::string blank(14, ' ');
  EXPECT_EQ(home.Read("debug/03/MPLog.txt"), blank + "\tscan 1\r\n");
  EXPECT_EQ(home.Read("debug/03/CodeLog.txt"), blank + "\tcode\r\n");
  EXPECT_EQ(access((home.Path() + "debug/03/TableData").c_str(), F_OK), 0);
  // The next run's start brings back folders removed in between.
  ASSERT_EQ(rmdir((home.Path() + "debug/03/TableData").c_str()), 0);
  entry.OpenLogs();
  EXPECT_EQ(access((home.Path() + "debug/03/TableData").c_str(), F_OK), 0);
  LogMp(nullptr, 1, "no entry");
}

TEST(WriteBinaryFile, ReportsEveryFailure) {
  StationHome home;
  const std::string bytes("\x01\x00\x02\r\n", 5);
  EXPECT_EQ(WriteBinaryFile(bytes.data(), 5, home.Path() + "dump.bin"), 1);
  EXPECT_EQ(home.Read("dump.bin"), bytes);  // no text translation
  EXPECT_EQ(WriteBinaryFile(bytes.data(), 0, home.Path() + "dump.bin"), 1);
  EXPECT_EQ(home.Read("dump.bin"), "");  // truncated
  EXPECT_EQ(WriteBinaryFile(bytes.data(), 5, home.Path() + "no/such/dump.bin"), 0);
  EXPECT_EQ(WriteBinaryFile(nullptr, 5, home.Path() + "dump.bin"), 0);
  EXPECT_EQ(WriteBinaryFile(bytes.data(), -1, home.Path() + "dump.bin"), 0);
  // A device that takes no bytes: the write fails and is reported.
  if (::access("/dev/full", W_OK) == 0) {
    const std::vector<char> block(1 << 16, 'z');
    EXPECT_EQ(WriteBinaryFile(block.data(), static_cast<int>(block.size()), "/dev/full"), 0);
  }
}

TEST(ProgressReporter, StepsMapIntoTheRange) {
  g_reports.clear();
  CProgressReporter progress(Record, 4);
  progress.SetRange(20, 60);
  progress.SetTotal(200);
  progress.ReportStep(50);
  progress.ReportStep(200);
  progress.ReportStep(0);
  progress.ReportStep(4000);  // more steps than announced: the range's end
  progress.ReportStep(-5);
  progress.SetRange(0, 100);
  progress.SetTotal(3);
  progress.ReportStep(1);  // 33.33 -> 33
  progress.ReportStep(2);  // 66.67 -> 67
  EXPECT_EQ(g_reports,
            (std::vector<std::pair<int, int>>{{4, 30}, {4, 60}, {4, 20}, {4, 60}, {4, 20}, {4, 33}, {4, 67}}));
}

TEST(ProgressReporter, DisabledStepsAndAnEmptyPhase) {
  g_reports.clear();
  CProgressReporter progress(Record, 1);
  progress.SetRange(10, 50);
  progress.SetEnabled(0);
  progress.SetTotal(7);  // ignored while disabled
  progress.ReportStep(3);
  progress.ReportPercent(42);
  progress.SetEnabled(1);
  EXPECT_EQ(progress.GetTotal(), 100);
  progress.ReportStep(50);
  progress.SetTotal(0);  // no steps: the phase counts as complete, no division
  progress.ReportStep(0);
  progress.ReportStep(9);
  EXPECT_EQ(g_reports, (std::vector<std::pair<int, int>>{{1, 42}, {1, 30}, {1, 50}, {1, 50}}));

  CProgressReporter silent(nullptr, 0);
  silent.ReportStep(1);
  silent.ReportPercent(1);
}
