// One job at a time per drive: a job (run, eject, refresh) takes the
// turnstile before it starts and releases it when done. Waiting for it and
// taking it are one atomic step, so two jobs that wait at once never both
// run.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

class CJobTurnstile {
 public:
  // Waits until the turnstile is free and takes it.
  void Take() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_free.wait(hold, [this] { return !m_taken; });
    m_taken = true;
  }
  // Takes it when free within `timeout`; false otherwise.
  bool TakeFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_free.wait_for(hold, timeout, [this] { return !m_taken; })) return false;
    m_taken = true;
    return true;
  }
  bool TryTake() { return TakeFor(std::chrono::milliseconds(0)); }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_taken = false;
    }
    m_free.notify_one();
  }
  bool IsFree() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_taken;
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_free;
  bool m_taken = false;  // created free
};
