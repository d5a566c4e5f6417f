/*
 * Stands in for the production engine so a test can decide when and how each detection ends.
 * DetectDevice only queues a request; Complete later turns a queued request into a FakeEntry and
 * runs its callback. The code under test then reaches the entry through the FakeHandle that Wrap
 * returns, while the test inspects or alters the same entry through With and Calls. The engine's
 * one lock guards the entries, the queue and the counters, and since std::mutex is not recursive,
 * nothing that runs under it may call back into the engine or a handle.
 */
#include "gui/ports/tests/support/FakeEngine.h"

#include "gui/ports/PortManager.h"

namespace portstest {

// Owns the engine's interest in one entry: destroying the handle reports the entry as deleted,
// unless ClearEntryPtr gave it up first. After ClearEntryPtr the accessors must not be used,
// because they dereference the entry pointer.
class FakeHandle : public ports::IEntryHandle {
  // Runs f on the entry under the engine's lock. The auto return type drops references, so the
  // caller gets a copy made while the lock was held.
  template <typename F>
  auto Get(F f) {
    std::lock_guard<std::mutex> hold(m_engine.lock);
    return f(*m_entry);
  }
  template <typename F>
  void Do(F f) {
    std::lock_guard<std::mutex> hold(m_engine.lock);
    f(*m_entry);
  }

 public:
  FakeHandle(FakeEngine& engine, FakeEntry* entry) : m_engine(engine), m_entry(entry) {}
  ~FakeHandle() override {
    if (m_entry != nullptr) m_engine.DelEntryObj(m_entry);
  }
  void* EntryPtr() const override { return m_entry; }
  void ClearEntryPtr() override { m_entry = nullptr; }
  std::string LinkName() override { return Get([](FakeEntry& e) { return e.link; }); }
  unsigned char GetDriver() override { return Get([](FakeEntry& e) { return e.letter; }); }
  void SetDriver(unsigned char letter) override { Do([&](FakeEntry& e) { e.letter = letter; }); }
  void SetIndex(int index) override { Do([&](FakeEntry& e) { e.index = index; }); }
  void RegisterProc(ProgressCallback, MpEndCallback, EjectEndCallback, RefreshEndCallback) override {
    Do([](FakeEntry& e) { e.registered = true; });
  }
  int IsLockPortOK() override { return Get([](FakeEntry& e) { return e.lockPortOK; }); }
  int GetNextPortIndex() override { return Get([](FakeEntry& e) { return e.nextPort; }); }
  int Start() override {
    return Get([](FakeEntry& e) {
      e.calls.push_back("Start");
      // A failed start does not end a run already under way: with startResult 0, running stays
      // true if it was true and stays false if it was false.
      e.running = e.running || e.startResult == 1;
      return e.startResult;
    });
  }
  void Stop() override {
    // Stays -1 unless this stop ends a run on an entry that has been given a port index.
    int endedPort = -1;
    Do([&](FakeEntry& e) {
      e.calls.push_back("Stop");
      if (e.running && e.endsOnStop) {
        e.running = false;
        endedPort = e.index;
      }
    });
    // Called after Do has released the lock, since the manager's end handling would deadlock if it
    // used a handle of this engine. An entry whose index is still -1 stops running without this
    // notice.
    if (endedPort >= 0) ports::CPortManager::MpEndProc(endedPort, 0, 0, 8);
  }
  void Eject() override { Do([](FakeEntry& e) { e.calls.push_back("Eject"); }); }
  int Refresh(int mode) override {
    return Get([&](FakeEntry& e) { e.calls.push_back("Refresh " + std::to_string(mode)); return 1; });
  }
  void ResetUserSetting(const UserSetting&) override { Do([](FakeEntry& e) { ++e.settingCopies; }); }
  int IsMPComplete() override { return Get([](FakeEntry& e) { return e.mpComplete; }); }
  void SetMPComplete(int c) override { Do([&](FakeEntry& e) { e.mpComplete = c; }); }
  std::string GetFlashId() override { return Get([](FakeEntry& e) { return e.snapshot.flashId; }); }
  std::string GetFullErrorMsg() override { return Get([](FakeEntry& e) { return e.fullError; }); }
  std::string GetDetailInfo() override { return Get([](FakeEntry& e) { return e.detail; }); }
  std::string GetMpInfoStr() override { return Get([](FakeEntry& e) { return e.mpInfo; }); }
  ports::EntrySnapshot Snapshot() override { return Get([](FakeEntry& e) { return e.snapshot; }); }

 private:
  FakeEngine& m_engine;
  FakeEntry* m_entry;
};

int FakeEngine::DetectDevice(unsigned char letter, const char* path, DetectCallback callback) {
  std::lock_guard<std::mutex> hold(lock);
  // A null path is stored as an empty one, which Complete reads as a detection by letter. The
  // callback is kept and not run here.
  m_detections.push_back({letter, path != nullptr ? path : "", callback});
  return 1;
}

void FakeEngine::ResetLoadIndex() {
  std::lock_guard<std::mutex> hold(lock);
  ++m_resets;
}

// Marks the entry instead of freeing it. The storage stays in m_entries, so a test can still read
// a deleted entry and a second deletion can be noticed.
void FakeEngine::DelEntryObj(void* entry) {
  if (entry == nullptr) return;
  std::lock_guard<std::mutex> hold(lock);
  auto* e = static_cast<FakeEntry*>(entry);
  // EXPECT_FALSE does not stop the test, so a repeated deletion is reported and still counted
  // below.
  EXPECT_FALSE(e->deleted) << "an entry deleted twice: " << e->link;
  e->deleted = true;
  ++m_deleted;
}

std::string FakeEngine::LinkNameOfLetter(unsigned char letter) {
  std::lock_guard<std::mutex> hold(lock);
  const auto it = m_letters.find(letter);
  return it == m_letters.end() ? "" : it->second;
}

// Needs a non-null entry made by Complete. Each call makes a new handle, and each one reports the
// deletion when it goes, so an entry should have one owning handle at a time.
std::unique_ptr<ports::IEntryHandle> FakeEngine::Wrap(void* entry) {
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_FALSE(static_cast<FakeEntry*>(entry)->deleted) << "a deleted entry wrapped";
  }
  return std::make_unique<FakeHandle>(*this, static_cast<FakeEntry*>(entry));
}

void FakeEngine::SetLetterLink(unsigned char letter, const std::string& link) {
  std::lock_guard<std::mutex> hold(lock);
  m_letters[letter] = link;
}

FakeEntry* FakeEngine::Complete(std::size_t i, bool ok, int portIndex, const std::function<void(FakeEntry&)>& setup) {
  Detection d;
  FakeEntry* e = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    // An index beyond the queue throws std::out_of_range. The request stays queued, so completing
    // the same index again makes another entry.
    d = m_detections.at(i);
    m_entries.push_back(std::make_unique<FakeEntry>());
    e = m_entries.back().get();
    // A letter without a SetLetterLink gets an empty link, and the lookup adds that letter to the
    // map.
    e->link = d.path.empty() ? m_letters[d.letter] : d.path;
    e->letter = d.path.empty() ? d.letter : 255;
    e->snapshot.flashName = "F";
    e->snapshot.flashId = "ID" + std::to_string(i);
    e->snapshot.chipCount = 1;
    // Runs last, so it can override any default above, and before the callback, so the receiver
    // sees the finished entry. It holds the lock and must not call the engine.
    if (setup) setup(*e);
  }
  const std::string link = e->link;
  // The lock is free by now, so the callback may wrap or delete the entry. Joining means its work
  // on that thread is done when Complete returns. The port index goes to the callback alone; the
  // entry's own index is left as it is.
  std::thread([&] { d.callback(d.letter, link.c_str(), ok ? 1 : 0, reinterpret_cast<CEntry*>(e), portIndex); }).join();
  return e;
}

std::size_t FakeEngine::DetectionCount() {
  std::lock_guard<std::mutex> hold(lock);
  return m_detections.size();
}
FakeEngine::Detection FakeEngine::DetectionAt(std::size_t i) {
  std::lock_guard<std::mutex> hold(lock);
  return m_detections.at(i);
}
int FakeEngine::ResetCount() {
  std::lock_guard<std::mutex> hold(lock);
  return m_resets;
}
int FakeEngine::DeletedCount() {
  std::lock_guard<std::mutex> hold(lock);
  return m_deleted;
}
void FakeEngine::With(FakeEntry* e, const std::function<void(FakeEntry&)>& fn) {
  std::lock_guard<std::mutex> hold(lock);
  fn(*e);
}
std::vector<std::string> FakeEngine::Calls(FakeEntry* e) {
  std::lock_guard<std::mutex> hold(lock);
  return e->calls;
}

std::vector<std::string> RecordingSink::Events() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_events;
}
// Uses the sink's own mutex, so events can be added from a detection thread while the test thread
// copies the list.
void RecordingSink::Add(std::string s) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_events.push_back(std::move(s));
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the clock, so it is tried at least once even with 0 seconds,
  // and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace portstest
