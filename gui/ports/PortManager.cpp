/*
 * Turns drive arrivals, removals and the engine's callbacks into slot contents, runs and display
 * records. One worker thread handles them: sources queue a DeviceEvent, engine callbacks post a
 * WorkerMessage through the hub, and Handle routes each message to its method. A device being
 * detected or ejected is claimed in m_inProgress; its later events wait in m_deferred until
 * FinishDetection replays one. m_portLock guards slots, events, claims and records, and is
 * recursive because methods that hold it call one another. Results leave as records that
 * PopDisplayRecord hands out.
 */
#include "gui/ports/PortManager.h"

#include <chrono>
#include <cstdio>

#include "engine/settings/UserSetting.h"
#include "engine/support/ProfileFile.h"
#include "gui/ports/ProductionLog.h"
#include "platform/arrivals/DeviceEventSource.h"
#include "platform/text/Ascii.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"

namespace ports {
namespace {

// The manager that the engine's callbacks post to. Only one lives at a time;
// the engine stays here after it goes, so that an entry a late callback
// brings can still be deleted.
struct Hub {
  // Held for the whole of a post, so the destructor cannot take the queue away in the middle of
  // one.
  std::mutex lock;
  CPortManager* manager = nullptr;
  WorkerQueue* queue = nullptr;
  std::shared_ptr<IEngine> engine;
};
Hub& TheHub() {
  static Hub hub;
  return hub;
}

// Posts to the living manager's worker; false when there is none.
bool PostToWorker(WorkerMessage m) {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> hold(hub.lock);
  if (hub.queue == nullptr) return false;
  hub.queue->Post(std::move(m));
  return true;
}

// Deletes an entry that no slot will take over. The engine is copied out under the hub's lock but
// called without it: the mutex is not recursive, and a callback raised meanwhile must still be
// able to post.
void DeleteUnclaimed(void* entry) {
  std::shared_ptr<IEngine> engine;
  {
    std::lock_guard<std::mutex> hold(TheHub().lock);
    engine = TheHub().engine;
  }
  if (engine && entry != nullptr) engine->DelEntryObj(entry);
}

bool IsLetter(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ValidPort(int port) { return port >= 0 && port < kPortCount; }

}  // namespace

// Registers the queue with the hub, so callbacks may post from here on; their messages wait until
// StartWorker has run.
CPortManager::CPortManager(std::shared_ptr<IEngine> engine, IPortUiSink* sink, PortManagerConfig config)
    : m_engine(std::move(engine)), m_sink(sink), m_config(std::move(config)) {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> hold(hub.lock);
  hub.manager = this;
  hub.queue = &m_queue;
  hub.engine = m_engine;
}

// Shuts down in a fixed order: the source is stopped, the worker stops the runs and is joined, the
// hub forgets the queue, and then the leftovers are deleted. Clearing the hub earlier would lose
// the run ends the worker waits for; draining the queue before clearing the hub could miss an
// entry posted in between.
CPortManager::~CPortManager() {
  m_closing.store(true);
  if (m_source != nullptr) m_source->Stop();
  if (m_worker.joinable()) {
    Post({ThreadMessage::Quit});
    m_worker.join();
  }
  {
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> hold(hub.lock);
    if (hub.manager == this) {
      hub.manager = nullptr;
      hub.queue = nullptr;
    }
  }
  // Entries that detections brought after the worker ended.
  for (WorkerMessage& m : m_queue.TakeAll(std::chrono::steady_clock::now()))
    if (m.id == ThreadMessage::DetectDone && m.entry != nullptr) m_engine->DelEntryObj(m.entry);
  // Moved out under the lock and destroyed after it, so the port lock is not held while engine
  // jobs are joined.
  std::vector<std::unique_ptr<IEntryHandle>> handles;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    for (Slot& s : m_slots) {
      ClearRunning(s);
      if (s.handle) handles.push_back(std::move(s.handle));
    }
  }
  handles.clear();  // each stops and joins its engine jobs
}

// A second call is ignored while a worker exists. Without a source nothing is scanned or watched,
// and events come only through the queue functions.
void CPortManager::StartWorker(arrivals::IDeviceEventSource* source) {
  if (m_worker.joinable()) return;
  m_source = source;
  m_worker = std::thread([this] { PortWorkerThread(); });
}

// Stored as well as posted, because a worker started later reads the stored value first. Index 0
// is English, any other number Simplified Chinese.
void CPortManager::SetUiLanguage(int index) {
  m_language.store(index);
  Post({ThreadMessage::SetUiLanguage, index});
}

void CPortManager::PortWorkerThread() {
  strings::SetUiLanguage(m_language.load() == 0 ? strings::UiLanguage::English : strings::UiLanguage::SimplifiedChinese);
  EnumerateUsbStorage();
  EnumerateDriveLetters();
  if (m_source != nullptr)
    m_source->Watch([this](const arrivals::DeviceNotice& n) {
      if (n.arrival)
        QueueArrivalByPath(n.path);
      else
        QueueRemovalByPath(n.path);
    });
  std::chrono::steady_clock::time_point quitBy{};
  for (;;) {
    std::deque<WorkerMessage> messages =
        m_quitting ? m_queue.TakeAll(quitBy) : m_queue.TakeAll();
    for (WorkerMessage& m : messages) {
      if (m.id == ThreadMessage::Quit && !m_quitting) {
        // Running jobs are stopped; their ends still come through here.
        m_quitting = true;
        quitBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::lock_guard<std::recursive_mutex> hold(m_portLock);
        for (Slot& s : m_slots)
          if (s.handle && s.running) s.handle->Stop();
        continue;
      }
      Handle(m);
    }
    // Leaves when the last run has ended or quitBy has passed, so a run that never reports its end
    // cannot keep the destructor's join waiting for good. The test follows the batch, so messages
    // taken together with Quit are still handled.
    if (m_quitting && (m_runningCount.load() == 0 || std::chrono::steady_clock::now() >= quitBy)) break;
  }
}

// First scan, paths: the units present, and once the first node that cannot
// be opened, so that the operator learns why detections fail.
void CPortManager::EnumerateUsbStorage() {
  if (m_source == nullptr) return;
  bool reported = false;
  for (const std::string& path : m_source->PresentUnits()) {
    QueueArrivalByPath(path);
    if (reported) continue;
    const std::string problem = m_source->AccessProblem(path);
    if (!problem.empty()) {
      reported = true;
      if (Sinks()) m_sink->DeviceAccessProblem(problem);
    }
  }
}

// First scan, letters: Linux has no drive letters, so there are none to
// queue; letter events come only through QueueArrivalByLetter.
void CPortManager::EnumerateDriveLetters() {}

// Routes one message. What first and second hold depends on the id: first is a port, a detection
// index, a letter or a language; second is a percentage, a capacity, an error code or two packed
// 16-bit halves, for which low and high are split here.
void CPortManager::Handle(WorkerMessage& m) {
  const int port = static_cast<int>(m.first);
  const int low = static_cast<int>(m.second & 0xFFFF);
  const int high = static_cast<int>((m.second >> 16) & 0xFFFF);
  switch (m.id) {
    case ThreadMessage::Quit: break;
    case ThreadMessage::DeviceEvent: OnDeviceEvent(); break;
    case ThreadMessage::DetectDone:
      // The entry in the message has no owner yet, so during shutdown it is deleted instead of
      // being given a slot.
      if (m_quitting)
        m_engine->DelEntryObj(m.entry);
      else
        OnDetectDone(port, m.entry);
      break;
    case ThreadMessage::DetectFailed: {
      std::lock_guard<std::recursive_mutex> hold(m_portLock);
      OnDetectFailed(m.text ? &*m.text : nullptr, static_cast<unsigned char>(m.first), m_inProgress);
      break;
    }
    case ThreadMessage::PortProgress: OnPortProgress(port, static_cast<int>(m.second)); break;
    case ThreadMessage::PortPass:
    case ThreadMessage::PortPassSsd:
    case ThreadMessage::PortFail:
    case ThreadMessage::PortCleared: OnPortResult(port, m.id, static_cast<int>(m.second)); break;
    case ThreadMessage::PortEjected:
      if (low != 0) OnPortEjected(port);
      break;
    case ThreadMessage::PortRefreshed: OnPortRefreshed(port, low, high); break;
    case ThreadMessage::SetUiLanguage:
      strings::SetUiLanguage(m.first == 0 ? strings::UiLanguage::English : strings::UiLanguage::SimplifiedChinese);
      break;
    case ThreadMessage::Rebind: {
      // Notes the wish and stops the runs. While a run is still going TryRebind returns at once;
      // handling a result or an eject calls it again.
      m_rebindPending = true;
      std::lock_guard<std::recursive_mutex> hold(m_portLock);
      for (Slot& s : m_slots)
        if (s.handle && s.running) s.handle->Stop();
      TryRebind();
      break;
    }
  }
}

// Queue functions.

bool CPortManager::QueueEvent(DeviceEvent e) {
  // The limit includes a terminator, so a path of exactly kDevicePathUnits units is refused too.
  if (e.hasPath && text::Utf16Length(e.devicePath) >= kDevicePathUnits) return false;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    m_events.push_back(std::move(e));
  }
  // Posted after the push; the other way round the worker could wake, find the list empty and
  // leave the event lying.
  Post({ThreadMessage::DeviceEvent});
  return true;
}

bool CPortManager::QueueArrivalByLetter(unsigned char letter) {
  if (!IsLetter(letter)) return false;
  return QueueEvent({false, letter, {}, true});
}
bool CPortManager::QueueArrivalByPath(const std::string& path) {
  if (path.empty()) return false;
  return QueueEvent({true, 0, path, true});
}
bool CPortManager::QueueRemovalByPath(const std::string& path) {
  if (path.empty()) return false;
  return QueueEvent({true, 0, path, false});
}

// Device events.

void CPortManager::OnDeviceEvent() {
  // Every waiting event, not one per wake-up: an event never waits behind a
  // later one.
  for (;;) {
    DeviceEvent e;
    {
      std::lock_guard<std::recursive_mutex> hold(m_portLock);
      if (m_events.empty()) return;
      e = std::move(m_events.front());
      m_events.pop_front();
    }
    // The loop goes on, so events still waiting at shutdown are taken out and dropped.
    if (m_quitting) continue;
    // A claimed device is not handled twice at once: an arrival during its eject, for example,
    // goes to m_deferred. Only the worker touches that list, so it needs no lock.
    bool busy = false;
    {
      std::lock_guard<std::recursive_mutex> hold(m_portLock);
      for (const DeviceEvent& p : m_inProgress) busy = busy || IsSameDevice(p, e);
    }
    if (busy)
      m_deferred.push_back(std::move(e));
    else
      HandleDeviceEvent(e);
  }
}

// Compares path with path, ignoring case, and letter with letter. For a mixed pair the engine
// names the path behind the letter; a letter without a path matches no path.
bool CPortManager::IsSameDevice(const DeviceEvent& a, const DeviceEvent& b) {
  if (a.hasPath && b.hasPath) return text::EqualsNoCase(a.devicePath, b.devicePath);
  if (!a.hasPath && !b.hasPath) return a.driveLetter == b.driveLetter;
  const DeviceEvent& byLetter = a.hasPath ? b : a;
  const DeviceEvent& byPath = a.hasPath ? a : b;
  const std::string link = m_engine->LinkNameOfLetter(byLetter.driveLetter);
  return !link.empty() && text::EqualsNoCase(link, byPath.devicePath);
}

// With a path given, the letter argument is ignored and a letter event is compared through the
// engine's path for its own letter. Without a path only letter events can match.
bool CPortManager::MatchesDevice(unsigned char letter, const std::string* path, const DeviceEvent& e) {
  if (path == nullptr) return !e.hasPath && e.driveLetter == letter;
  if (e.hasPath) return text::EqualsNoCase(*path, e.devicePath);
  const std::string link = m_engine->LinkNameOfLetter(e.driveLetter);
  return !link.empty() && text::EqualsNoCase(link, *path);
}

// Searches by path when there is one, otherwise by letter, and returns the lowest matching port or
// -1. The port can change once the lock is gone, so callers that go on to use the slot hold the
// lock themselves.
int CPortManager::FindPort(const std::string* path, unsigned char letter) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  for (int i = 0; i < kPortCount; ++i) {
    IEntryHandle* h = m_slots[i].handle.get();
    if (h == nullptr) continue;
    if (path != nullptr ? text::EqualsNoCase(h->LinkName(), *path) : h->GetDriver() == letter) return i;
  }
  return -1;
}

// Takes no lock itself; the caller must hold m_portLock.
int CPortManager::LowestEmptySlot() const {
  for (int i = 0; i < kPortCount; ++i)
    if (!m_slots[i].handle) return i;
  return -1;
}

void CPortManager::HandleDeviceEvent(const DeviceEvent& e) {
  if (!e.arrival) {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    const int port = e.hasPath ? FindPort(&e.devicePath, 0) : -1;
    if (port < 0) return;
    // Claims the device until OnPortEjected releases it, so that an arrival of the same drive
    // meanwhile is deferred rather than dismissed as attached already.
    m_inProgress.push_back(e);
    Slot& s = m_slots[port];
    // A drive pulled during its run: the run is stopped first, so the eject
    // (which waits for the run) and the panel's removal follow at once.
    if (s.running) s.handle->Stop();
    s.handle->Eject();
    return;
  }
  if (!e.hasPath) {
    const std::string link = m_engine->LinkNameOfLetter(e.driveLetter);
    if (!link.empty()) {
      std::lock_guard<std::recursive_mutex> hold(m_portLock);
      const int port = FindPort(&link, 0);
      // The drive already has a slot and has merely gained a letter, so no detection is needed.
      // One waiting event for the same letter is dropped from m_events, as it would bring the same
      // news.
      if (port >= 0) {
        OnDetectFailed(nullptr, e.driveLetter, m_events);
        m_slots[port].handle->SetDriver(e.driveLetter);
        QueueRecord(LetterChangedRecord(port, e.driveLetter));
        return;
      }
    }
  } else if (FindPort(&e.devicePath, 0) >= 0) {
    return;  // attached already
  }
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    m_inProgress.push_back(e);
  }
  if (e.hasPath)
    m_engine->DetectDevice(255, e.devicePath.c_str(), &CPortManager::DetectDoneProc);
  else
    m_engine->DetectDevice(e.driveLetter, nullptr, &CPortManager::DetectDoneProc);
}

// Erases the first match in the given list and nothing more. Despite the name it also releases
// claims after a success, an eject or a rebind, and drops waiting events from m_events.
void CPortManager::OnDetectFailed(const std::string* path, unsigned char letter, std::deque<DeviceEvent>& list) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  for (auto it = list.begin(); it != list.end(); ++it)
    if (MatchesDevice(letter, path, *it)) {
      list.erase(it);
      return;
    }
}

// Releases the device's claim and replays its oldest deferred event, one per call. Handling that
// event may claim the device again, and any further ones wait for the end of that.
void CPortManager::FinishDetection(unsigned char letter, const std::string* path) {
  OnDetectFailed(path, letter, m_inProgress);
  for (auto it = m_deferred.begin(); it != m_deferred.end(); ++it)
    if (MatchesDevice(letter, path, *it)) {
      const DeviceEvent next = std::move(*it);
      m_deferred.erase(it);
      HandleDeviceEvent(next);
      return;
    }
}

// Puts a detected entry into a slot. The wanted index comes first; a negative one, one past the
// slots, or a slot whose drive is running or holds its port falls back to the lowest empty slot.
// Any other occupant is moved on through MoveEntry, which calls back here with movedFrom and depth
// set. With index 3, an idle drive in slot 3 and slot 0 the lowest empty, that drive goes to its
// own next index, or to 0 if that is negative, and the new one gets 3.
void CPortManager::OnDetectDone(int index, void* entry, int movedFrom, int depth) {
  std::unique_ptr<IEntryHandle> handle = m_engine->Wrap(entry);
  const std::string link = handle->LinkName();
  const unsigned char letter = handle->GetDriver();
  // Skipped for a moved drive: its old slot still holds the same path and would be taken for a
  // duplicate.
  if (movedFrom < 0) {
    std::unique_lock<std::recursive_mutex> hold(m_portLock);
    const int existing = FindPort(&link, 0);
    if (existing >= 0) {
      // Found twice (by path and by letter): the slot keeps its entry.
      OnDetectFailed(&link, letter, m_inProgress);
      if (IsLetter(letter)) m_slots[existing].handle->SetDriver(letter);
      // Released first, because deleting the duplicate and replaying a deferred event both call
      // into the engine.
      hold.unlock();
      handle.reset();
      FinishDetection(letter, &link);
      return;
    }
  }
  bool tellMissing = false;
  int slot = -1;
  EntrySnapshot snapshot;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    // Index -2 is reported to the sink the first time only, and is then treated like any other
    // negative index.
    if (index == -2 && !m_indexMissingShown) {
      m_indexMissingShown = true;
      tellMissing = true;
    }
    int at = index;
    // No chain of moves back to where it started, and no index past the slots.
    if (at >= kPortCount || at == movedFrom || depth > kPortCount) at = -1;
    if (at < 0) {
      slot = LowestEmptySlot();
    } else if (!m_slots[at].handle) {
      slot = at;
    } else if (m_slots[at].handle->IsLockPortOK() != 0 || m_slots[at].running) {
      // A running drive is never moved away from under its run.
      slot = LowestEmptySlot();
    } else {
      MoveEntry(at, depth);
      slot = at;
    }
    if (slot >= 0) {
      // Index and callbacks are set before the handle enters the slot, so a run cannot start there
      // without them. The snapshot is taken here because the handle is moved away on the next
      // line.
      handle->SetIndex(slot);
      handle->RegisterProc(&CPortManager::ProgressProc, &CPortManager::MpEndProc, &CPortManager::EjectEndProc,
                           &CPortManager::RefreshEndProc);
      snapshot = handle->Snapshot();
      m_slots[slot].handle = std::move(handle);
      m_slots[slot].running = false;
    }
  }
  if (tellMissing && Sinks()) m_sink->PortIndexMissing();
  if (slot < 0) {
    OnDetectFailed(&link, letter, m_inProgress);
    handle.reset();  // no slot free: the drive is deleted without a word
    return;
  }
  // Receives the wanted index, not the slot found: a negative one shows as a lock failure when
  // LockPort is set.
  QueueRecord(AttachedRecord(slot, snapshot, Context(), index, letter));
  OnDetectFailed(&link, letter, m_inProgress);
  FinishDetection(letter, &link);
}

// Moves an idle occupant out of its slot; the caller holds the lock. For a while two handles hold
// one entry, the new one made in OnDetectDone and the old one here. ClearEntryPtr makes the old
// one let go, or its destructor would delete an entry that is no longer its own. The old slot is
// emptied last, so the search for a free slot cannot pick it.
void CPortManager::MoveEntry(int slot, int depth) {
  Slot& s = m_slots[slot];
  int next = s.handle->GetNextPortIndex();
  if (next < 0) next = LowestEmptySlot();
  void* entry = s.handle->EntryPtr();
  OnDetectDone(next, entry, slot, depth + 1);
  s.handle->ClearEntryPtr();
  s.handle.reset();
  // The counter needs no change, since a running occupant does not get this far.
  s.running = false;
}

// Runs.

void CPortManager::ClearRunning(Slot& slot) {
  // Keeps m_runningCount equal to the number of running slots. A result followed by an eject must
  // not count the same run down twice, as the worker's shutdown relies on the count.
  if (!slot.running) return;
  slot.running = false;
  m_runningCount.fetch_sub(1);
}

// Starts one port, or with -1 each occupied port that is idle. The settings go to the handle
// before Start, because a job keeps those it began with. Sink and records are served after the
// lock is released.
void CPortManager::StartPorts(int port) {
  std::vector<int> started;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    for (int i = 0; i < kPortCount; ++i) {
      if ((port != -1 && i != port) || !m_slots[i].handle || m_slots[i].running) continue;
      IEntryHandle& h = *m_slots[i].handle;
      if (m_config.setting != nullptr) h.ResetUserSetting(*m_config.setting);
      if (h.Start() == 1) {
        // Set under the same lock as Start. The worker needs that lock to clear the flag, so the
        // end of a very short run cannot be handled before the flag is set.
        m_slots[i].running = true;
        m_runningCount.fetch_add(1);
        started.push_back(i);
      }
    }
  }
  const RecordContext ctx = Context();
  for (int p : started) {
    if (Sinks()) m_sink->PortStarted(p);
    QueueRecord(StartedRecord(p, ctx));
  }
}

void CPortManager::Start(int port) { StartPorts(port); }

// Only asks for the stop. The slot stays marked as running until the worker handles the run's end
// or the eject.
void CPortManager::Stop(int port) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  for (int i = 0; i < kPortCount; ++i)
    if ((port == -1 || i == port) && m_slots[i].handle) m_slots[i].handle->Stop();
}

void CPortManager::Refresh(int port, int mode) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  for (int i = 0; i < kPortCount; ++i) {
    if ((port != -1 && i != port) || !m_slots[i].handle) continue;
    // A running job keeps the settings it started with.
    if (!m_slots[i].running && m_config.setting != nullptr) m_slots[i].handle->ResetUserSetting(*m_config.setting);
    m_slots[i].handle->Refresh(mode);
  }
}

void CPortManager::OnPortProgress(int port, int percent) {
  if (ValidPort(port)) QueueRecord(ProgressRecord(port, percent));
}

// Closes a run: snapshot, log line, running flag, sink, record, then a pending rebind. A failure
// is reported even for an empty slot, with a default snapshot; a pass or a clear without a drive
// is dropped. value is the capacity in MB for a pass and the error code for a failure.
void CPortManager::OnPortResult(int port, ThreadMessage kind, int value) {
  if (!ValidPort(port)) return;
  bool occupied = false;
  EntrySnapshot snapshot;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    if (m_slots[port].handle) {
      occupied = true;
      snapshot = m_slots[port].handle->Snapshot();
    }
  }
  if (!occupied && kind != ThreadMessage::PortFail) return;
  const bool pass = kind == ThreadMessage::PortPass || kind == ThreadMessage::PortPassSsd;
  if (pass || kind == ThreadMessage::PortFail) WriteLog(pass, port, value, snapshot.mpTimeMs);
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    // Cleared before PortFinished, so a sink that asks IsPortRunning during that call gets false.
    ClearRunning(m_slots[port]);
  }
  const RecordContext ctx = Context();
  PortDisplayRecord record;
  if (pass)
    record = PassRecord(port, snapshot, static_cast<std::uint32_t>(value), kind == ThreadMessage::PortPassSsd, ctx);
  else if (kind == ThreadMessage::PortCleared)
    record = ClearedRecord(port, snapshot, ctx);
  else
    record = FailRecord(port, value, ctx);
  if (Sinks()) m_sink->PortFinished(port);
  QueueRecord(std::move(record));
  TryRebind();
}

void CPortManager::OnPortEjected(int port) {
  if (!ValidPort(port)) return;
  std::unique_ptr<IEntryHandle> gone;
  std::string link;
  unsigned char letter = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    Slot& s = m_slots[port];
    if (!s.handle) return;
    ClearRunning(s);
    gone = std::move(s.handle);
    // Read while the handle still exists; FinishDetection needs both after it is deleted to find
    // the deferred event.
    link = gone->LinkName();
    letter = gone->GetDriver();
    OnDetectFailed(&link, letter, m_inProgress);
  }
  // Deleted before anything else of the device is handled, so a drive
  // plugged in again meanwhile finds its claim released.
  gone.reset();
  QueueRecord(RemovedRecord(port));
  FinishDetection(letter, &link);
  TryRebind();
}

void CPortManager::OnPortRefreshed(int port, int ok, int state) {
  if (!ValidPort(port)) return;
  EntrySnapshot snapshot;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    IEntryHandle* h = m_slots[port].handle.get();
    if (h == nullptr) return;
    // A successful refresh with state 0 leaves the panel as it is while the handle reports
    // completion, so the result stays readable. Any other refresh resets that mark and shows the
    // drive anew.
    if (state == 0 && ok != 0 && h->IsMPComplete() != 0) return;
    h->SetMPComplete(0);
    snapshot = h->Snapshot();
  }
  QueueRecord(RefreshedRecord(port, snapshot, Context()));
  // Automatic start needs a successful refresh with state 1. StartPorts passes over a port that is
  // already running.
  if (ok != 0 && state == 1 && m_autoStart.load()) StartPorts(port);
}

void CPortManager::RebindPorts() { Post({ThreadMessage::Rebind}); }

// Empties the slots and has their drives detected afresh. As long as one run is left it returns
// with the pending flag still set, and the next result or eject tries again. The engine's load
// index is reset before the new detections are queued.
void CPortManager::TryRebind() {
  if (!m_rebindPending) return;
  struct Dropped {
    int port;
    unsigned char letter;
    std::string link;
  };
  std::vector<Dropped> dropped;
  std::vector<std::unique_ptr<IEntryHandle>> handles;
  {
    std::lock_guard<std::recursive_mutex> hold(m_portLock);
    for (const Slot& s : m_slots)
      if (s.handle && s.running) return;  // their ends come first
    m_rebindPending = false;
    m_engine->ResetLoadIndex();
    for (int i = 0; i < kPortCount; ++i) {
      Slot& s = m_slots[i];
      if (!s.handle) continue;
      Dropped d{i, s.handle->GetDriver(), s.handle->LinkName()};
      OnDetectFailed(&d.link, d.letter, m_inProgress);
      handles.push_back(std::move(s.handle));
      dropped.push_back(std::move(d));
    }
  }
  // Deleted outside the port lock and before the arrivals below, because a drive still in a slot
  // would be dismissed as attached already.
  handles.clear();
  for (const Dropped& d : dropped) {
    QueueRecord(RemovedRecord(d.port));
    FinishDetection(d.letter, &d.link);
  }
  // Drives with a letter are queued first, the others after them by path, each group in port
  // order. With a letter on port 1 only, ports 0, 1 and 2 come back in the order 1, 0, 2.
  for (const Dropped& d : dropped)
    if (IsLetter(d.letter)) QueueArrivalByLetter(d.letter);
  for (const Dropped& d : dropped)
    if (!IsLetter(d.letter)) QueueArrivalByPath(d.link);
}

// Records, log and queries.

RecordContext CPortManager::Context() const {
  RecordContext ctx;
  // Points at the shared settings rather than copying them, so they must outlive the context.
  ctx.setting = m_config.setting;
  ctx.showFixedCap =
      !m_config.uiConfigFile.empty() && GetProfileInt(m_config.uiConfigFile, "Config", "ShowFixedCap", 0) != 0;
  ctx.buttonFace = m_config.buttonFace;
  ctx.text = m_config.text ? m_config.text : [](unsigned id) { return LoadResString(id); };
  return ctx;
}

void CPortManager::QueueRecord(PortDisplayRecord r) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  m_records.push_back(std::move(r));
}

// Hands out the oldest record; when there is none, out is left untouched. The order matters to the
// panels, since an empty text or an unset flag keeps what earlier records have shown.
bool CPortManager::PopDisplayRecord(PortDisplayRecord& out) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  if (m_records.empty()) return false;
  out = std::move(m_records.front());
  m_records.pop_front();
  return true;
}

// Does nothing without a log file name. value is the capacity for a pass and the error code for a
// failure; the run time goes into pass lines only.
void CPortManager::WriteLog(bool pass, int port, int value, std::uint32_t mpTimeMs) {
  if (m_config.logFile.empty()) return;
  const int scanLevel = m_config.setting != nullptr ? m_config.setting->ScanLevel : 0;
  const LogTime now = LocalLogTime();
  const std::string line = pass ? PassLogLine(now, port, scanLevel, value, RunTimeText(mpTimeMs))
                                : FailLogLine(now, port, scanLevel, value);
  AppendLogLine(m_config.logFile, line);  // a file that cannot be opened loses the line quietly
}

std::string CPortManager::GetFullErrorMsg(int port) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  if (!ValidPort(port) || !m_slots[port].handle) return {};
  return CutToUnits(m_slots[port].handle->GetFullErrorMsg(), 8192);
}

std::string CPortManager::GetDetailInfo(int port, std::size_t units) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  if (!ValidPort(port) || !m_slots[port].handle) return {};
  return CutToUnits(m_slots[port].handle->GetDetailInfo(), units);
}

std::string CPortManager::GetInformationText(int port) {
  char head[32];
  // Ports count from 0 in the code and from 1 in the text, so port 0 reads "Device  1". An empty
  // or invalid port still gets this line and nothing else.
  std::snprintf(head, sizeof head, "Device  %d\r\n", port + 1);
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  if (!ValidPort(port) || !m_slots[port].handle) return head;
  IEntryHandle& h = *m_slots[port].handle;
  return head + CutToUnits(h.GetDetailInfo(), 65536) + CutToUnits(h.GetMpInfoStr(), 327680);
}

// Answers for the lowest occupied port; the text is empty when no port has a drive.
std::string CPortManager::GetFlashId() {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  for (const Slot& s : m_slots)
    if (s.handle) return s.handle->GetFlashId();
  return {};
}

std::string CPortManager::GetLinkName(int port) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  if (!ValidPort(port) || !m_slots[port].handle) return {};
  return m_slots[port].handle->LinkName();
}

bool CPortManager::IsPortRunning(int port) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  return ValidPort(port) && m_slots[port].handle && m_slots[port].running;
}

bool CPortManager::IsPortOccupied(int port) {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  return ValidPort(port) && m_slots[port].handle != nullptr;
}

// Engine callbacks: a post each, and for a failed detection one small copy.

void CPortManager::DetectDoneProc(int driveLetter, const char* linkName, int ok, CEntry* entry, int portIndex) {
  // On success the message carries the entry and the worker takes it over. If no manager accepts
  // the post, the entry is deleted here, since nobody else would own it.
  if (ok != 0) {
    if (!PostToWorker({ThreadMessage::DetectDone, portIndex, 0, entry})) DeleteUnclaimed(entry);
    return;
  }
  // The message is read later on the worker, so the name is copied, and before the entry is
  // deleted. A null or empty name sends no text, and the claim is then looked up by letter.
  std::optional<std::string> copy;
  if (linkName != nullptr && *linkName != '\0') copy = linkName;
  DeleteUnclaimed(entry);
  PostToWorker({ThreadMessage::DetectFailed, driveLetter & 0xFF, 0, nullptr, std::move(copy)});
}

void CPortManager::ProgressProc(int port, int percent, int) { PostToWorker({ThreadMessage::PortProgress, port, percent}); }

// Result 0 is a failure with its error code in extra, 1 a pass in which a non-zero extra means
// SSD, and 2 a cleared drive. Other results post nothing.
void CPortManager::MpEndProc(int port, int result, int capacityMb, int extra) {
  switch (result) {
    case 0: PostToWorker({ThreadMessage::PortFail, port, extra}); break;
    case 1: PostToWorker({extra != 0 ? ThreadMessage::PortPassSsd : ThreadMessage::PortPass, port, capacityMb}); break;
    case 2: PostToWorker({ThreadMessage::PortCleared, port, capacityMb}); break;
    default: break;
  }
}

// Packs two 16-bit values into one number: ok 1 and reserved 2 give 0x00020001, which Handle
// splits into low 1 and high 2. An ok of -1 arrives as 65535 and still counts as non-zero.
void CPortManager::EjectEndProc(int port, int ok, int reserved) {
  PostToWorker({ThreadMessage::PortEjected, port, (ok & 0xFFFF) | (static_cast<std::int64_t>(reserved & 0xFFFF) << 16)});
}

void CPortManager::RefreshEndProc(int port, int ok, int state) {
  PostToWorker({ThreadMessage::PortRefreshed, port, (ok & 0xFFFF) | (static_cast<std::int64_t>(state & 0xFFFF) << 16)});
}

}  // namespace ports
