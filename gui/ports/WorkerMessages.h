// The port worker's thread messages and its queue. The queue exists with the
// port manager, before the worker starts, so nothing posted early is lost.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace ports {

enum class ThreadMessage : int {
  Quit = 8025,
  DeviceEvent = 8026,
  DetectDone = 8027,
  DetectFailed = 8028,
  PortProgress = 8029,
  PortPass = 8030,
  PortFail = 8031,
  PortEjected = 8032,
  PortRefreshed = 8033,
  SetUiLanguage = 8034,
  PortCleared = 8035,
  PortPassSsd = 8036,
  // The program's own: a re-binding that waits for running jobs.
  Rebind = 8037,
};

struct WorkerMessage {
  ThreadMessage id = ThreadMessage::Quit;
  std::int64_t first = 0;   // port, letter, index or language
  std::int64_t second = 0;  // percent, capacity, code, or ok | (state << 16)
  void* entry = nullptr;    // DetectDone: the engine entry
  std::optional<std::string> text{};  // DetectFailed: the link name or path (none when the engine gave none)
};

class WorkerQueue {
 public:
  void Post(WorkerMessage message) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_messages.push_back(std::move(message));
    }
    m_wake.notify_one();
  }
  // Every message queued, waiting until there is one (or until `until`).
  std::deque<WorkerMessage> TakeAll(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (until)
      m_wake.wait_until(hold, *until, [this] { return !m_messages.empty(); });
    else
      m_wake.wait(hold, [this] { return !m_messages.empty(); });
    std::deque<WorkerMessage> all;
    all.swap(m_messages);
    return all;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<WorkerMessage> m_messages;
};

}  // namespace ports
