// The simulated station's source: the station's present units, compared
// with the last look every few milliseconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/arrivals/DeviceEventSource.h"
#include "sim/Station.h"

namespace arrivals {
namespace {

// Sort rank for the order PresentUnits promises; a type that is neither CD-ROM nor disk goes last.
int OrderOf(sim::LunType type) {
  switch (type) {
    case sim::LunType::CdRom: return 0;
    case sim::LunType::Disk: return 1;
    default: return 2;
  }
}

// Finds changes by comparing each look at the station with m_seen. PresentUnits fills that set, so
// units it has returned are not announced again; units first seen by the thread are reported as
// arrivals.
class SimArrivalSource : public IDeviceEventSource {
 public:
  SimArrivalSource(std::shared_ptr<sim::Station> station, int pollMs) : m_station(std::move(station)), m_pollMs(pollMs) {}
  ~SimArrivalSource() override { Stop(); }

  std::vector<std::string> PresentUnits() override {
    std::vector<std::string> paths = Look();
    std::lock_guard<std::mutex> hold(m_lock);
    // Only adds: a unit that has gone stays in the set until Run notices and reports its removal.
    m_seen.insert(paths.begin(), paths.end());
    return paths;
  }

  std::string AccessProblem(const std::string&) override { return {}; }

  void Watch(std::function<void(const DeviceNotice&)> notify) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_thread.joinable()) return;
    // Cleared again so that Watch works after an earlier Stop.
    m_stop = false;
    m_thread = std::thread([this, notify = std::move(notify)] { Run(notify); });
  }

  void Stop() override {
    std::thread thread;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
      // Taken out under the lock but joined outside it, because Run needs the lock to see the flag
      // and finish. A repeated Stop finds an empty thread and returns.
      thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  std::vector<std::string> Look() const {
    std::vector<sim::StorageUnit> units = m_station->Units();
    // Stable, so units of one type keep the station's order.
    std::stable_sort(units.begin(), units.end(),
                     [](const sim::StorageUnit& a, const sim::StorageUnit& b) { return OrderOf(a.type) < OrderOf(b.type); });
    std::vector<std::string> paths;
    for (const sim::StorageUnit& u : units) paths.push_back(u.path);
    return paths;
  }

  void Run(const std::function<void(const DeviceNotice&)>& notify) {
    std::unique_lock<std::mutex> hold(m_lock);
    while (!m_stop) {
      // Sleeps for one poll interval, or less when Stop sets the flag and wakes it.
      m_wake.wait_for(hold, std::chrono::milliseconds(m_pollMs), [this] { return m_stop; });
      if (m_stop) break;
      hold.unlock();
      const std::vector<std::string> now = Look();
      hold.lock();
      std::vector<DeviceNotice> changes;
      const std::set<std::string> present(now.begin(), now.end());
      // Walks a copy, because the loop erases from m_seen. With A and B seen and B and C present,
      // this reports A gone and the next loop reports C.
      for (const std::string& path : std::vector<std::string>(m_seen.begin(), m_seen.end()))
        if (present.count(path) == 0) {
          changes.push_back({path, false});
          m_seen.erase(path);
        }
      for (const std::string& path : now)
        if (m_seen.insert(path).second) changes.push_back({path, true});
      // Released so that notify may call PresentUnits, which takes the same lock.
      hold.unlock();
      for (const DeviceNotice& n : changes) notify(n);
      hold.lock();
    }
  }

  const std::shared_ptr<sim::Station> m_station;
  const int m_pollMs;
  std::mutex m_lock;  // the seen set, the stop flag and the thread
  std::condition_variable m_wake;
  std::set<std::string> m_seen;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace

std::unique_ptr<IDeviceEventSource> MakeSimArrivalSource(std::shared_ptr<sim::Station> station, int pollMs) {
  return std::make_unique<SimArrivalSource>(std::move(station), pollMs);
}

}  // namespace arrivals
