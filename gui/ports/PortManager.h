// The program's side of the device engine: one engine handle per port slot,
// device arrivals and removals turned into detections and ejects, every
// detected drive placed into a slot, runs started, stopped and refreshed on
// the operator's command, the production log, and a display record for every
// engine event, which the main window takes out on its timer.
//
// Every engine callback only posts to the port worker (PortWorkerThread, a
// std::thread with its own message queue); the worker owns the handling and
// never touches a window. Toolkit-free: the window side is an IPortUiSink.
//
// Threads: the window's thread calls the queue functions, Start, Stop,
// Refresh, RebindPorts, the text queries and PopDisplayRecord; the worker
// runs every handler; engine threads only post. The port lock (re-entrant)
// guards the event and display queues and every use of the slots, so a
// slot's handle is never deleted while a caller uses it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/ports/EngineApi.h"
#include "gui/ports/PortDisplayRecord.h"
#include "gui/ports/PortUiSink.h"
#include "gui/ports/WorkerMessages.h"

class CEntry;

namespace arrivals {
class IDeviceEventSource;
}

namespace ports {

inline constexpr int kPortCount = 16;
// Longest device path an event takes (a Windows path field's 260 units
// with its terminator); a longer one is refused.
inline constexpr std::size_t kDevicePathUnits = 260;

struct DeviceEvent {
  bool hasPath = false;
  unsigned char driveLetter = 0;  // 'A'..'Z' for a letter event
  std::string devicePath;
  bool arrival = true;
};

struct PortManagerConfig {
  const UserSetting* setting = nullptr;  // the program's record; lives as long as the manager
  std::string logFile;       // Log.txt of the station folder
  std::string uiConfigFile;  // config/UIConfig.ini
  std::uint32_t buttonFace = 0xF0F0F0;
  std::function<std::string(unsigned id)> text;  // the string table; LoadResString when empty
};

class CPortManager {
 public:
  CPortManager(std::shared_ptr<IEngine> engine, IPortUiSink* sink, PortManagerConfig config);
  // Stops running jobs and waits for their end, ends the worker (TM_QUIT,
  // join) and deletes every handle with its engine entry. The sink is not
  // called any more once the destructor has begun.
  ~CPortManager();
  CPortManager(const CPortManager&) = delete;
  CPortManager& operator=(const CPortManager&) = delete;

  // Starts the worker: its first scan takes the present units of `source`
  // (which may be null) and reports once a node that cannot be used; then
  // the source's notices become arrivals and removals. The source must
  // outlive the manager or be stopped first.
  void StartWorker(arrivals::IDeviceEventSource* source);

  void SetUiLanguage(int index);  // 0 English, 1 Simplified, 2 Traditional Chinese
  void SetAutoStart(bool on) { m_autoStart.store(on); }

  // Queue functions (any thread). A path longer than kDevicePathUnits - 1
  // units is refused (false).
  bool QueueArrivalByLetter(unsigned char letter);
  bool QueueArrivalByPath(const std::string& path);
  bool QueueRemovalByPath(const std::string& path);

  // One port, or every occupied one for -1.
  void Start(int port);
  void Stop(int port);
  void Refresh(int port, int mode);
  // After a change of the port-lock mode: stops running jobs, and once they
  // have ended drops every slot and queues its drive again.
  void RebindPorts();

  bool PopDisplayRecord(PortDisplayRecord& out);
  std::string GetFullErrorMsg(int port);
  std::string GetDetailInfo(int port, std::size_t units = 8192);
  std::string GetInformationText(int port);
  std::string GetFlashId();
  // The interface path of the slot's drive; empty for an empty slot.
  std::string GetLinkName(int port);

  int RunningCount() const { return m_runningCount.load(); }
  bool IsPortRunning(int port);
  bool IsPortOccupied(int port);

  // The engine's callbacks: they only post to the worker of the manager
  // that lives now (and delete what nobody can take any more).
  static void DetectDoneProc(int driveLetter, const char* linkName, int ok, CEntry* entry, int portIndex);
  static void ProgressProc(int port, int percent, int reserved);
  static void MpEndProc(int port, int result, int capacityMb, int extra);
  static void EjectEndProc(int port, int ok, int reserved);
  static void RefreshEndProc(int port, int ok, int state);

 private:
  struct Slot {
    std::unique_ptr<IEntryHandle> handle;
    bool running = false;
  };

  void PortWorkerThread();
  void EnumerateUsbStorage();
  void EnumerateDriveLetters();
  void Handle(WorkerMessage& m);
  void Post(WorkerMessage m) { m_queue.Post(std::move(m)); }
  bool QueueEvent(DeviceEvent e);

  void OnDeviceEvent();
  void HandleDeviceEvent(const DeviceEvent& e);
  void OnDetectDone(int index, void* entry, int movedFrom = -1, int depth = 0);
  void MoveEntry(int slot, int depth);
  void OnDetectFailed(const std::string* path, unsigned char letter, std::deque<DeviceEvent>& list);
  void FinishDetection(unsigned char letter, const std::string* path);
  void OnPortProgress(int port, int percent);
  void OnPortResult(int port, ThreadMessage kind, int value);
  void OnPortEjected(int port);
  void OnPortRefreshed(int port, int ok, int state);
  void StartPorts(int port);
  void TryRebind();

  bool IsSameDevice(const DeviceEvent& a, const DeviceEvent& b);
  bool MatchesDevice(unsigned char letter, const std::string* path, const DeviceEvent& e);
  int FindPort(const std::string* path, unsigned char letter);
  int LowestEmptySlot() const;
  void ClearRunning(Slot& slot);
  void QueueRecord(PortDisplayRecord r);
  RecordContext Context() const;
  void WriteLog(bool pass, int port, int value, std::uint32_t mpTimeMs);
  bool Sinks() const { return m_sink != nullptr && !m_closing.load(); }

  const std::shared_ptr<IEngine> m_engine;
  IPortUiSink* const m_sink;
  const PortManagerConfig m_config;
  WorkerQueue m_queue;
  std::thread m_worker;
  arrivals::IDeviceEventSource* m_source = nullptr;

  std::recursive_mutex m_portLock;
  std::deque<DeviceEvent> m_events;      // under the port lock
  std::deque<DeviceEvent> m_inProgress;  // removals under the port lock
  std::deque<DeviceEvent> m_deferred;    // the worker's
  std::array<Slot, kPortCount> m_slots;  // under the port lock
  std::deque<PortDisplayRecord> m_records;  // under the port lock

  std::atomic<int> m_runningCount{0};
  std::atomic<bool> m_autoStart{false};
  bool m_indexMissingShown = false;  // the worker's
  bool m_rebindPending = false;      // the worker's
  bool m_quitting = false;           // the worker's
  std::atomic<bool> m_closing{false};
  std::atomic<int> m_language{0};
};

}  // namespace ports
