// The run's error object: codes, detail entries, warning and system error,
// read from other threads while the run writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/faultbook/ErrorEx.h"

namespace {

// Starts from an object with zero codes and empty texts, then sets each part and reads it back as
// code and as text.
TEST(Faultbook, FreshObjectAndTexts) {
  CErrorEx error;
  EXPECT_EQ(error.GetLastError(), 0);
  EXPECT_EQ(error.HasWarning(), 0);
  EXPECT_EQ(error.GetLastSysError(), 0);
  EXPECT_EQ(error.GetErrorList(), "");
  EXPECT_EQ(error.GetSysErrorMsg(), "");

  error.SetError(13);
  error.AddError(".\\Entry:1", "first");
  // A null text leaves out the ": " after the location; the entry still ends with CR LF.
  error.AddError(".\\Entry:2", nullptr);
  error.SetWarningCode(5);
  error.SetSysError(2);
  EXPECT_EQ(error.GetLastError(), 13);
  EXPECT_EQ(error.GetErrorMsg(), "Flash id not in the flash list");
  EXPECT_EQ(error.GetErrorList(), ".\\Entry:1: first\r\n.\\Entry:2\r\n");
  EXPECT_EQ(error.HasWarning(), 1);
  EXPECT_EQ(error.GetWarningMsg(), CErrorEx::WarningText(5));
  EXPECT_NE(error.GetWarningMsg().find("removable disk"), std::string::npos);
  EXPECT_EQ(error.GetLastSysError(), 2);
  EXPECT_FALSE(error.GetSysErrorMsg().empty());
  for (int code = 2; code <= 13; ++code) EXPECT_EQ(CErrorEx::ErrorText(code).find("Unknown"), std::string::npos) << code;
  for (int code = 1; code <= 5; ++code) EXPECT_FALSE(CErrorEx::WarningText(code).empty()) << code;
}

// The main thread keeps reading while the other writes, until `done` is set after the last write.
TEST(FaultbookThreads, ReadersWhileTheRunWrites) {
  CErrorEx error;
  std::atomic<bool> done{false};
  std::thread run([&] {
    for (int i = 0; i < 500; ++i) {
      error.AddError(".\\Entry:1", "step");
      // Runs through codes 1 to 13, and the next line through warnings 0 to 5, so readers meet
      // changing texts.
      error.SetError(i % 13 + 1);
      error.SetWarningCode(i % 6);
    }
    done = true;
  });
  size_t longest = 0;
  while (!done) {
    // Entries are added and none removed, so no list seen on the way may be longer than the final
    // one.
    longest = std::max(longest, error.GetErrorList().size());
    error.GetWarningMsg();
    error.GetErrorMsg();
  }
  // The join comes before the final count, which must show all 500 entries.
  run.join();
  EXPECT_EQ(error.GetErrorCount(), 500);
  EXPECT_LE(longest, error.GetErrorList().size());
}

}  // namespace
