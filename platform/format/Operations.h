// The per-file-system work behind the folder ordinals, readiness and the
// read/write check, on a volume found on a target (Volume.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/format/SectorTarget.h"
#include "platform/format/Volume.h"

namespace device {
class IStorageHandle;
}

namespace format {

// Copies the contents of the host folder `source` into the volume's root.
bool CopyFolderIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error);
// Writes the volume's whole tree below the (empty) host folder `destination`.
bool ExtractTree(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error);

// FAT family through mtools on a snapshot image (FatCopy.cpp).
bool FatCopyIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error);
bool FatExtract(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error);
// exFAT by our own directory writer and reader (ExFat.cpp).
bool ExFatCopyIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error);
bool ExFatExtract(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error);
// NTFS through libntfs-3g on the target itself (Ntfs.cpp).
bool NtfsCopyIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error);
bool NtfsExtract(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error);
bool NtfsLabel(ISectorTarget& target, const VolumeInfo& volume, std::string* label, std::string* error);
bool NtfsFreeRuns(ISectorTarget& target, const VolumeInfo& volume,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs, std::string* error);

// True when every file and folder below `source` is below `copy` with the
// same bytes (TreeCompare.cpp); `error` names the first difference.
bool SameTree(const std::string& source, const std::string& copy, std::string* error);

// The unit bound to a drive letter, opened; null when the letter is unbound
// or its unit is gone (Letters.cpp).
std::unique_ptr<device::IStorageHandle> OpenLetter(unsigned char letter, std::string* error);

// The read/write check over the free data area (ReadWriteCheck.cpp).
struct CheckOutcome {
  bool passed = false;
  std::uint64_t testedSectors = 0;
  std::uint64_t badSectors = 0;
  std::uint64_t firstBad = 0;   // sector on the target
  std::string error;            // a failure that stopped the check
};
CheckOutcome RunReadWriteCheck(ISectorTarget& target, const VolumeInfo& volume, int percent, bool write);

}  // namespace format
