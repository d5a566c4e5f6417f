// The one marshalling layer: a call from another thread runs on the
// user-interface thread and its caller waits; one made on that thread runs
// at once; shut-down releases a waiting caller with no answer; a posted
// call to a window that has gone does not run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

#include "gui/tests/support/QtApp.h"
#include "gui/windows/UiThread.h"

namespace {

void PumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(UiThread, BlockingCallRunsOnTheUiThreadAndInlineThere) {
  guitest::App();
  ui::ResetUiShutdown();
  std::atomic<bool> returned{false};
  QThread* ranOn = nullptr;
  bool result = false;
  std::thread caller([&] {
    result = ui::CallOnUiThread([&] { ranOn = QThread::currentThread(); });
    returned = true;
  });
  PumpUntil([&] { return returned.load(); });
  caller.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
  int inline_ = 0;
  EXPECT_TRUE(ui::CallOnUiThread([&] { ++inline_; }));
  EXPECT_EQ(inline_, 1) << "no wait for itself";
}

TEST(UiThread, ShutdownReleasesAWaitingCallerAndDropsPostsToGoneWindows) {
  guitest::App();
  ui::ResetUiShutdown();
  std::atomic<bool> returned{false};
  bool ran = false, result = true;
  std::thread caller([&] {
    result = ui::CallOnUiThread([&] { ran = true; });
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the caller waits; nothing is pumped
  ui::BeginUiShutdown();
  caller.join();  // returns without the user-interface thread's help
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran) << "a released call never runs";
  ui::ResetUiShutdown();

  int count = 0;
  auto* window = new QWidget;
  ui::PostToUiThread([&] { ++count; }, window);
  delete window;
  auto* kept = new QWidget;
  ui::PostToUiThread([&] { count += 10; }, kept);
  PumpUntil([&] { return count != 0; });
  EXPECT_EQ(count, 10) << "only the living window's call ran";
  delete kept;
}

}  // namespace
