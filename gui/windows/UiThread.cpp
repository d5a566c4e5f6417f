/*
 * Hands functions to the application's thread as queued calls, which run when its event loop gets
 * to them. Both the caller's side and the queued part test g_closing, because shut-down may begin
 * in between. A blocking caller and its queued part share a Call, held by both, and meet through
 * g_lock and g_changed.
 */
#include "gui/windows/UiThread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace ui {
namespace {

struct Call {
  std::function<void()> fn;
  bool done = false;  // under g_lock
  // Needs no lock of its own: it is written before done is set under g_lock and read after done is
  // seen there.
  bool ran = false;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::atomic<bool> g_closing{false};

}  // namespace

bool UiShuttingDown() { return g_closing.load(); }

bool CallOnUiThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  if (g_closing.load()) return false;
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  QMetaObject::invokeMethod(
      app,
      [call] {
        {
          std::lock_guard<std::mutex> hold(g_lock);
          if (call->done) return;  // its caller was released meanwhile
        }
        if (!g_closing.load()) {
          call->fn();
          call->ran = true;
        }
        std::lock_guard<std::mutex> hold(g_lock);
        call->done = true;
        g_changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> hold(g_lock);
  // The condition is tested before sleeping, so a call that finished before this wait is not
  // missed.
  g_changed.wait(hold, [&] { return call->done || g_closing.load(); });
  if (!call->done) {
    call->done = true;  // released: the queued part will not run fn
    return false;
  }
  return call->ran;
}

void PostToUiThread(std::function<void()> fn, QObject* receiver) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || g_closing.load()) return;
  QPointer<QObject> guard(receiver);
  // A null QPointer alone could mean either no receiver or a destroyed one.
  const bool guarded = receiver != nullptr;
  QMetaObject::invokeMethod(
      app,
      [guard, guarded, fn = std::move(fn)] {
        if (g_closing.load() || (guarded && guard.isNull())) return;
        fn();
      },
      Qt::QueuedConnection);
}

void BeginUiShutdown() {
  // The lock is needed although g_closing is atomic: otherwise the store and the notify could fall
  // between a waiter's test and its sleep, and it would not wake.
  std::lock_guard<std::mutex> hold(g_lock);
  g_closing.store(true);
  g_changed.notify_all();
}

void ResetUiShutdown() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_closing.store(false);
}

}  // namespace ui
