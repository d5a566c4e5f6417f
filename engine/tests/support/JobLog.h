// The callbacks of a drive's jobs, recorded in order (one process-wide log,
// since the callbacks are plain functions), with hooks that run on the job
// threads.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace jobtest {

struct Event {
  char kind;  // 'p' progress, 'm' run end, 'e' eject end, 'r' refresh end
  int port, a, b, c;
  bool operator==(const Event&) const = default;
};

class JobLog {
 public:
  static void Progress(int port, int percent, int zero) { Add({'p', port, percent, zero, 0}); }
  static void MpEnd(int port, int result, int mb, int extra) {
    Add({'m', port, result, mb, extra});
    if (onMpEnd) onMpEnd();
  }
  static void EjectEnd(int port, int ok, int zero) { Add({'e', port, ok, zero, 0}); }
  static void RefreshEnd(int port, int ok, int state) { Add({'r', port, ok, state, 0}); }
  // Waits (at most 30 s) until `count` events of `kind` arrived; all events so far.
  static std::vector<Event> Until(char kind, std::size_t count = 1) {
    std::unique_lock<std::mutex> hold(lock);
    arrived.wait_for(hold, std::chrono::seconds(30), [&] {
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                     [&](const Event& e) { return e.kind == kind; })) >= count;
    });
    return std::exchange(events, {});
  }
  static inline std::function<void(int)> onProgress;
  static inline std::function<void()> onMpEnd;

 private:
  static void Add(Event e) {
    if (e.kind == 'p' && onProgress) onProgress(e.a);
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(e);
    arrived.notify_all();
  }
  static inline std::mutex lock;
  static inline std::condition_variable arrived;
  static inline std::vector<Event> events;
};

}  // namespace jobtest
