// The one way from another thread to the user-interface thread: everything
// the engine or the port worker asks of the operator's windows goes through
// here. A blocking call runs on the user-interface thread while its caller
// waits; a posted one runs later and the caller goes on.
//
// Deadlock-free by construction: a call made on the user-interface thread
// runs at once; and once shut-down has begun (the window side is about to
// wait for the worker and the engine's threads) no caller waits any more:
// calls in flight are released with their default answer and later ones
// return it at once.
#pragma once
#include <functional>

class QObject;

namespace ui {

// Runs fn on the user-interface thread and waits for it to end. True when
// fn ran; false when shut-down began before it could (fn then never runs).
// Without an application fn runs on the calling thread.
bool CallOnUiThread(std::function<void()> fn);

// Queues fn to run on the user-interface thread. With a receiver, fn runs
// only while the receiver still exists (a window closed meanwhile gets
// nothing); without one it runs while the application does.
void PostToUiThread(std::function<void()> fn, QObject* receiver = nullptr);

// Releases every waiting caller and makes later blocking calls return
// false at once; posted calls are dropped. Called by the user-interface
// thread before it waits for other threads.
void BeginUiShutdown();
// For tests that run several windows in one process.
void ResetUiShutdown();
bool UiShuttingDown();

}  // namespace ui
