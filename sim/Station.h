// The simulated station: drives with USB-to-NAND controllers on a USB tree.
// It answers the vendor command set and the standard SCSI commands by decoding
// each command block itself, keeps a trace of every command and applies the
// faults of its drives. Deterministic for one seed. Thread-safe: each drive
// has its own lock, so commands to different drives run in parallel; the
// station's own state (drive list, USB tree) never changes after construction.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/Drive.h"
#include "sim/StationFile.h"
#include "sim/Trace.h"
#include "sim/UsbTree.h"

namespace sim {

struct CommandRequest {
  int drive = -1;
  int lun = 0;
  const std::uint8_t* cdb = nullptr;
  int cdbLength = 0;
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  bool dataIn = false;
  bool buffered = false;
  int timeoutSeconds = 0;
};

struct CommandResult {
  Outcome outcome = Outcome::Failed;
  std::uint8_t status = 0;
  std::uint32_t transferred = 0;
};

// One storage interface (logical unit) of a present drive.
struct StorageUnit {
  std::string path;            // interface path in the USBSTOR grammar
  int drive = -1;
  int lun = 0;
  LunType type = LunType::Disk;
  std::uint32_t deviceNumber = 0;  // unique per unit, never 0
};

class Station {
 public:
  // With the file's keepstate=1 each drive takes back the state saved in the
  // state folder (DriveState.h), and the destructor saves it again.
  explicit Station(StationConfig config);
  ~Station();

  static std::unique_ptr<Station> Default();
  // From station text or a station file; null with a reason in `error`.
  static std::unique_ptr<Station> FromText(const std::string& text, std::string* error);
  static std::unique_ptr<Station> FromFile(const std::string& path, std::string* error);

  int DriveCount() const;
  // Storage units of the present drives, drive by drive, unit by unit.
  std::vector<StorageUnit> Units() const;
  UsbTree GetUsbTree() const;

  CommandResult Execute(const CommandRequest& request);

  // Faults and presence.
  void AddFault(int drive, const FaultRule& rule);
  void Unplug(int drive);
  void Replug(int drive);  // the drive comes back with its state as it was
  // Power off and on: the drive's state goes to the state folder, the drive
  // is built again from its description (RAM, loaded code and no-medium
  // state are gone) and takes back what a flash keeps. False with a reason
  // when the state cannot be saved or loaded.
  bool PowerCycle(int drive, std::string* error = nullptr);
  bool IsPresent(int drive) const;
  void CountDismount(int drive);

  // The trace of every drive, in command order (each drive keeps its last
  // kTraceLimit records). Data phases are kept only while SetTraceData(true),
  // at most kTracedDataLimit bytes a record and kTracedDataBudget a drive
  // (older records lose theirs first).
  static constexpr std::size_t kTraceLimit = 8192;
  static constexpr std::size_t kTracedDataLimit = 1u << 20;
  static constexpr std::size_t kTracedDataBudget = 16u << 20;
  std::vector<TraceRecord> Trace() const;
  void ClearTrace();
  void SetTraceData(bool on) { m_traceData.store(on); }

  // Virtual device time of a drive since the station was built (0 for no
  // such drive), and the sum over every drive.
  std::uint64_t DeviceTimeNs(int drive) const;
  // Host time the station spent simulating a drive's commands (monotonic
  // time inside the calls, on whichever threads sent them: their CPU time
  // unless a thread was preempted there).
  std::uint64_t HostNs(int drive) const;
  // A drive's device time so far, split into what bounds it: the command
  // phases and USB transfers, and the NAND work done one operation after
  // another; `units` planes (chips x banks x planes) can work at once, so
  // overhead + serial / units is the time with every plane busy.
  struct DeviceWork {
    std::uint64_t deviceNs = 0, overheadNs = 0, serialArrayNs = 0;
    int units = 1;
    std::uint64_t ParallelLimitNs() const { return overheadNs + serialArrayNs / static_cast<std::uint64_t>(units); }
  };
  DeviceWork Work(int drive) const;
  // Pacing: after each command wall time waits until it has caught up with
  // the drive's device time (for demonstrations; off by default), or with
  // the device time divided by `scale` (a benchmark of long runs).
  void SetPacing(bool on, unsigned scale = 1) {
    m_paceScale.store(scale == 0 ? 1 : scale);
    m_pacing.store(on);
  }

  // Runs `fn` on one drive's state under that drive's lock (for tests and
  // for the platform backend); false when there is no such drive.
  bool WithDrive(int drive, const std::function<void(SimDrive&)>& fn);

  std::uint32_t Seed() const { return m_config.seed; }

 private:
  struct Slot {
    mutable std::mutex lock;
    SimDrive drive;
    std::string instance;  // instance part of the drive's paths; fixed by the station file
    std::uint32_t seed = 0;  // of the drive's generator, for a rebuild after a power cycle
    std::deque<TraceRecord> trace;
    std::size_t tracedBytes = 0;
    std::uint64_t hostNs = 0;
    std::chrono::steady_clock::time_point paceStart = std::chrono::steady_clock::now();
  };
  CommandResult ExecuteLocked(const CommandRequest& request, SimDrive& drive, std::string* note,
                              std::uint64_t* arrayNs, std::uint64_t* serialNs);
  void Record(Slot& slot, TraceRecord rec);
  std::string UnitPath(const Slot& slot, int lun) const;

  StationConfig m_config;
  std::vector<std::unique_ptr<Slot>> m_slots;
  std::atomic<std::uint64_t> m_sequence{0};
  std::atomic<bool> m_traceData{false};
  std::atomic<bool> m_pacing{false};
  std::atomic<unsigned> m_paceScale{1};
};

}  // namespace sim
