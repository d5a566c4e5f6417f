// Finding and reading the volume on a target: the partition table or a
// volume from sector 0, the boot sector of FAT12/16/32, exFAT or NTFS, the
// label, and the FAT-family allocation (which clusters are in use).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/format/Layout.h"
#include "platform/format/SectorTarget.h"

namespace format {

struct VolumeInfo {
  FsKind kind = FsKind::Fat32;
  std::uint64_t start = 0;          // first sector on the target
  std::uint64_t sectors = 0;
  std::string label;                // FAT and exFAT from the boot structures; NTFS filled by the NTFS layer
  std::uint32_t clusterSectors = 1;
  std::uint64_t dataStart = 0;      // cluster 2 (FAT) / cluster heap (exFAT), relative to start
  std::uint32_t clusters = 0;       // clusters of the data area
  // FAT family.
  std::uint32_t reserved = 0, fatCount = 0, fatSectors = 0, rootEntries = 0, rootCluster = 0;
  // exFAT.
  std::uint32_t fatOffset = 0, fatLength = 0;
};

enum class ProbeResult { Found, NotReady, Unknown, Failed };

// Reads sector 0 (and the partition's first sector). `error` names the
// cause of anything but Found.
ProbeResult ProbeVolume(ISectorTarget& target, VolumeInfo* info, std::string* error);

// Reads `count` sectors relative to the volume's start.
TargetStatus ReadVolume(ISectorTarget& t, const VolumeInfo& v, std::uint64_t lba, std::uint32_t count, void* out);

// False with a reason when the clusters the volume names do not fit in it.
bool CheckClusterArea(const VolumeInfo& v, std::string* error);

// (first cluster, clusters) with cluster 2 counted as 0.
using ClusterRunList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Runs of the clusters in use (`used`) or free, from the FAT or the exFAT
// allocation bitmap, read a chunk at a time. False with a reason when the
// allocation data is missing, unreadable or lies outside the volume.
bool ClusterRuns(ISectorTarget& t, const VolumeInfo& v, bool used, ClusterRunList* runs, std::string* error);

// Free runs of the data area as (sector relative to the volume, sectors),
// for the FAT family and exFAT.
bool FreeRuns(ISectorTarget& t, const VolumeInfo& v, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs,
              std::string* error);

std::uint16_t Le16(const std::uint8_t* p);
std::uint32_t Le32(const std::uint8_t* p);
std::uint64_t Le64(const std::uint8_t* p);
void PutLe16(std::uint8_t* p, std::uint16_t v);
void PutLe32(std::uint8_t* p, std::uint32_t v);
void PutLe64(std::uint8_t* p, std::uint64_t v);

}  // namespace format
