// The simulated station: drives with USB-to-NAND controllers on a USB tree.
// It answers the vendor command set and the standard SCSI commands by decoding
// each command block itself, keeps a trace of every command and applies the
// faults of its drives. Deterministic for one seed. Thread-safe: every command
// runs under the station's lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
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
  explicit Station(StationConfig config);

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
  bool IsPresent(int drive) const;
  void CountDismount(int drive);

  // The trace (oldest first; the oldest records are dropped past kTraceLimit).
  static constexpr std::size_t kTraceLimit = 8192;
  std::vector<TraceRecord> Trace() const;
  void ClearTrace();

  // Runs `fn` on one drive's state under the station's lock (for tests and
  // for the platform backend); false when there is no such drive.
  bool WithDrive(int drive, const std::function<void(SimDrive&)>& fn);

  std::uint32_t Seed() const { return m_config.seed; }

 private:
  CommandResult ExecuteLocked(const CommandRequest& request, SimDrive& drive);
  std::string UnitPath(const SimDrive& drive, int lun) const;

  StationConfig m_config;
  mutable std::mutex m_lock;
  std::vector<SimDrive> m_drives;
  std::vector<TraceRecord> m_trace;
};

}  // namespace sim
