// The storage-device contract between the engine's device access and the
// system below it. Two backends implement it: Linux (sysfs enumeration and
// SG_IO pass-through, linux_sysfs.cpp / linux_sg.cpp) and the simulated
// station (sim_station.cpp). Nothing above this layer sees a system header.
//
// Every operation may be called from several threads at once; a backend
// guards its own state. No operation throws.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/InterfacePath.h"

namespace device {

// One present storage interface (a logical unit of a USB mass-storage drive).
struct StorageInterface {
  std::string path;   // interface path in the USBSTOR grammar
  std::uint64_t node = 0;  // backend's id of the device node; never 0 for a listed interface
};

// Storage device number of an interface or volume: the device type (the
// class of the unit) and a number unique among present units, never 0.
struct StorageNumber {
  InterfaceClass type = InterfaceClass::Disk;
  std::uint32_t number = 0;
};

enum class PassThroughOutcome {
  Completed,  // the request reached the device and ended; `status` is valid
  TimedOut,   // the device did not answer within the time-out
  Failed,     // any other failure (gone device, transport error, bad request)
};

struct ScsiRequest {
  const std::uint8_t* cdb = nullptr;  // never null when passed to a backend
  int cdbLength = 0;                  // 6 to 16
  void* data = nullptr;               // data phase; null only when length is 0
  std::uint32_t length = 0;
  bool dataIn = false;                // true: data from the device
  int timeoutSeconds = 20;
  // The caller asks for the buffered request (the data copied through a
  // request-owned area of at most kBufferedLimit bytes) instead of the
  // direct one (the device works on the caller's buffer).
  bool buffered = false;
};
inline constexpr std::uint32_t kBufferedLimit = 1024;

struct ScsiResult {
  PassThroughOutcome outcome = PassThroughOutcome::Failed;
  std::uint8_t status = 0;       // SCSI status byte when Completed
  int systemError = 0;           // errno-style reason when not Completed
};

// An opened storage interface.
class IStorageHandle {
 public:
  virtual ~IStorageHandle() = default;
  // Sends one command. Returns Failed without touching the device for a
  // request the contract does not allow (null cdb, data null with a length).
  virtual ScsiResult PassThrough(const ScsiRequest& request) = 0;
  // The unit's storage number; number 0 when it cannot be read.
  virtual StorageNumber Number() const = 0;
  virtual std::string Path() const = 0;
};

class IStorageBackend {
 public:
  virtual ~IStorageBackend() = default;

  // A line for the operator: which backend and what it sits on.
  virtual std::string Describe() const = 0;

  // The present interfaces of one class, in a stable order.
  virtual std::vector<StorageInterface> Enumerate(InterfaceClass cls) = 0;

  // Opens an interface for pass-through; null when it is not present or
  // cannot be opened. Opening claims nothing: claims are the caller's.
  virtual std::unique_ptr<IStorageHandle> Open(const std::string& path) = 0;

  // Storage number of an interface path; number 0 when not present.
  virtual StorageNumber NumberOf(const std::string& path) = 0;

  // The volume of a unit (the name a drive letter is bound to); empty when
  // the unit has none. NumberOfVolume maps it back (number 0 when unknown).
  virtual std::string VolumeOf(std::uint32_t deviceNumber) = 0;
  virtual StorageNumber NumberOfVolume(const std::string& volume) = 0;

  // Makes the system read the volume afresh (its file system and partition
  // table). True when done.
  virtual bool DismountVolume(const std::string& volume) = 0;

  // One eject attempt of the interface's device: START STOP UNIT (eject),
  // then the removal of the device from the system. True when the device is
  // gone afterwards.
  virtual bool RequestEject(const std::string& path, std::uint64_t node) = 0;
};

// The backend of this process: chosen on first use from TANDREL_STATION
// (unset or empty: Linux; "sim": the built-in simulated station;
// "sim:<station file>": the station of that file).
std::shared_ptr<IStorageBackend> ActiveBackend();
// Replaces the process's backend (tests, tools); null goes back to the
// environment's choice on next use. Handles opened before stay on the
// backend that opened them.
void SetActiveBackend(std::shared_ptr<IStorageBackend> backend);
// The environment's choice, built anew; `error` explains a station file that
// could not be loaded (the backend is then an empty simulated station).
std::shared_ptr<IStorageBackend> BackendFromEnvironment(std::string* error);

}  // namespace device
