// What the formatting library writes to and reads from: the sectors of the
// drive's current unit. Two targets: a storage handle (the SCSI commands
// READ CAPACITY(10), READ(10), WRITE(10) and SYNCHRONIZE CACHE, the same on a
// Linux drive through SG_IO and on the simulated station) and a plain image
// file (tests and tools). Sectors are 512 bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace device {
class IStorageHandle;
}

namespace format {

inline constexpr std::uint32_t kSectorSize = 512;

enum class TargetStatus {
  Ok,
  NotReady,        // the unit reports it is not ready (no medium, becoming ready)
  WriteProtected,  // DATA PROTECT
  MediumError,     // an unreadable or unwritable sector
  OutOfRange,      // the range passes the end of the unit
  Failed,          // any other failure of the command or the transport
};
const char* StatusText(TargetStatus status);

class ISectorTarget {
 public:
  virtual ~ISectorTarget() = default;
  virtual TargetStatus ReadCapacity(std::uint64_t* sectors) = 0;
  virtual TargetStatus Read(std::uint64_t lba, std::uint32_t count, void* out) = 0;
  virtual TargetStatus Write(std::uint64_t lba, std::uint32_t count, const void* data) = 0;
  virtual TargetStatus Sync() = 0;
};

// Commands on an open storage handle (not owned; it must outlive the target).
// Transfers are split into commands of at most 128 sectors.
std::unique_ptr<ISectorTarget> MakeStorageTarget(device::IStorageHandle* handle);
// The same over an owned handle.
std::unique_ptr<ISectorTarget> MakeOwningStorageTarget(std::unique_ptr<device::IStorageHandle> handle);

// An existing image file; its size in whole sectors is the capacity. Null
// when the file cannot be opened for reading and writing.
std::unique_ptr<ISectorTarget> OpenImageTarget(const std::string& path);

}  // namespace format
