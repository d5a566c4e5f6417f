/*
 * Computes where a file system's parts lie on a disk of a given size, by arithmetic alone and
 * without touching a device. ComputeLayout turns the name into a kind, fixes the volume's start,
 * size and alignment, and then lets FatLayout or ExFatLayout derive cluster size, FAT size and
 * data start from them; NTFS is settled in place. ShortenCount calls it repeatedly to find how
 * many sectors to drop for an aligned data area. Sizes are in 512-byte sectors, and volumeStart
 * and dataStart count from the start of the disk.
 */
#include "platform/format/Layout.h"

#include <strings.h>

#include <algorithm>

namespace format {
namespace {

constexpr std::uint64_t kMiB = 2048;  // sectors

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
// `a` need not be a power of two but must not be 0: 24 aligned to 2048 gives 2048, aligned to 8 it
// stays 24.
std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return CeilDiv(v, a) * a; }

bool KindOfName(const char* name, std::uint64_t sectors, FsKind* kind) {
  if (name == nullptr) {
    *kind = FsKind::Fat32;
    return true;
  }
  // The choice goes by the size of the whole disk, limits included: 16384 sectors (8 MiB) are
  // FAT12, one more makes FAT16. NTFS is never chosen by size, only by name.
  if (*name == '\0') {
    *kind = sectors <= 8 * kMiB     ? FsKind::Fat12
            : sectors <= 512 * kMiB ? FsKind::Fat16
            : sectors <= 32768 * kMiB ? FsKind::Fat32
                                      : FsKind::ExFat;
    return true;
  }
  struct Named {
    const char* text;
    FsKind kind;
  };
  static const Named kNames[] = {{"FAT12", FsKind::Fat12}, {"FAT16", FsKind::Fat16}, {"FAT32", FsKind::Fat32},
                                 {"EXFAT", FsKind::ExFat}, {"NTFS", FsKind::Ntfs}};
  for (const Named& n : kNames)
    if (strcasecmp(name, n.text) == 0) {
      *kind = n.kind;
      return true;
    }
  return false;
}

std::uint32_t AlignmentOf(std::uint64_t sectors) {
  if (sectors <= 8 * kMiB) return 8;
  return sectors < 1024 * kMiB ? static_cast<std::uint32_t>(kMiB) : static_cast<std::uint32_t>(4 * kMiB);
}

// Needs kind, volume start and size, alignment and the floppy flag set beforehand. Slack from
// aligning the data area goes into the reserved area, ahead of the FATs.
bool FatLayout(Layout* l, std::string* error) {
  const std::uint64_t v = l->volumeSectors;
  // Counting in nibbles keeps the 12-bit FAT entry whole; a sector holds 1024 of them. 4000
  // clusters of FAT12 need 4002 * 3 = 12006 nibbles, so 12 sectors.
  const int entryNibbles = l->kind == FsKind::Fat12 ? 3 : l->kind == FsKind::Fat16 ? 4 : 8;
  std::uint64_t minClusters = 1, maxClusters = 4084;
  std::uint32_t spc = 1;
  if (l->kind == FsKind::Fat12) {
    while (v / spc > 4000 && spc < 64) spc *= 2;
  } else if (l->kind == FsKind::Fat16) {
    // Drivers tell the FAT type from the cluster count alone, so a count outside these limits
    // would be read as another type and is refused below.
    minClusters = 4085;
    maxClusters = 65524;
    spc = v <= 32 * kMiB    ? 1
          : v <= 64 * kMiB  ? 2
          : v <= 128 * kMiB ? 4
          : v <= 256 * kMiB ? 8
          : v <= 512 * kMiB ? 16
          : v <= 1024 * kMiB ? 32
                             : 64;
  } else {
    minClusters = 65525;
    maxClusters = 0x0FFFFFF5;
    spc = v <= 260 * kMiB ? 1 : v <= 8192 * kMiB ? 8 : v <= 16384 * kMiB ? 16 : v <= 32768 * kMiB ? 32 : 64;
  }
  l->clusterSectors = spc;
  l->minReserved = l->kind == FsKind::Fat32 ? 32 : 1;
  // 512 entries of 32 bytes take 32 sectors; the floppy keeps its 224, which take 14. FAT32 has no
  // fixed root area, its root lies in clusters.
  if (l->rootEntries == 0 && l->kind != FsKind::Fat32) l->rootEntries = 512;
  const std::uint64_t rootSectors = CeilDiv(std::uint64_t{l->rootEntries} * 32, 512);
  // Every sector could be a cluster: an upper bound of the FAT the tool makes.
  l->fatSectors = CeilDiv((v / spc + 2) * entryNibbles, 2 * 512);
  if (l->floppy) l->fatSectors = 9;
  // Example with two FATs: a FAT32 volume at 8192 with 2041 sectors per FAT and alignment 8192
  // gives 8192 + 32 + 4082 = 12306, rounded up to 16384. The reserved area then grows to 4110
  // sectors.
  l->dataStart = AlignUp(l->volumeStart + l->minReserved + l->fatCount * l->fatSectors + rootSectors, l->alignment);
  // The boot sector stores the reserved sector count in 16 bits.
  if (l->dataStart - l->volumeStart - l->fatCount * l->fatSectors - rootSectors > 0xFFFF) {
    *error = "reserved area too large";
    return false;
  }
  // Must precede the cluster count, whose unsigned subtraction would wrap around if the data area
  // began past the end.
  if (l->dataStart >= l->volumeStart + v) {
    *error = "disk too small for " + std::string(FsKindName(l->kind));
    return false;
  }
  const std::uint64_t clusters = (l->volumeStart + v - l->dataStart) / spc;
  if (clusters < minClusters || clusters > maxClusters) {
    *error = "disk size does not fit " + std::string(FsKindName(l->kind)) + " (" + std::to_string(clusters) +
             " clusters)";
    return false;
  }
  if (l->volumeSectors > 0xFFFFFFFFull) {
    *error = "disk too large for FAT";
    return false;
  }
  l->media = l->floppy ? 0xF0 : 0xF8;
  l->partitionType = l->kind == FsKind::Fat12 ? 0x01 : l->kind == FsKind::Fat16 ? 0x06 : 0x0C;
  return true;
}

bool ExFatLayout(Layout* l, std::string* error) {
  const std::uint64_t v = l->volumeSectors;
  if (v < 16 * kMiB / 8) {
    *error = "disk too small for exFAT";
    return false;
  }
  l->clusterSectors = v <= 256 * kMiB ? 8 : v <= 32768 * kMiB ? 64 : 256;
  // The FAT follows the two boot regions (12 sectors each) on a boundary; the
  // tool sizes it for every cluster of the volume and puts the cluster heap
  // on the next boundary.
  l->minReserved = static_cast<std::uint32_t>(AlignUp(24, l->alignment));  // FAT offset
  l->fatCount = 1;
  l->fatSectors = CeilDiv(v / l->clusterSectors * 4, 512);
  // The heap is aligned relative to the volume. A volume of 2088960 sectors at 8192 has 32640
  // clusters and a FAT of 255 sectors; 8192 + 255 rounds up to 16384, so the data starts at disk
  // sector 24576.
  l->dataStart = l->volumeStart + AlignUp(l->minReserved + l->fatSectors, l->alignment);
  if (l->dataStart >= l->volumeStart + v) {
    *error = "disk too small for exFAT";
    return false;
  }
  l->partitionType = 0x07;
  return true;
}

}  // namespace

const char* FsKindName(FsKind kind) {
  switch (kind) {
    case FsKind::Fat12: return "FAT12";
    case FsKind::Fat16: return "FAT16";
    case FsKind::Fat32: return "FAT32";
    case FsKind::ExFat: return "exFAT";
    case FsKind::Ntfs: return "NTFS";
  }
  return "?";
}

// `error` may be null, and `out` is written only on success.
bool ComputeLayout(std::uint64_t diskSectors, int layoutFlag, const char* fsName, Layout* out, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  Layout l;
  l.diskSectors = diskSectors;
  if (!KindOfName(fsName, diskSectors, &l.kind)) {
    *error = "unknown file system \"" + std::string(fsName) + "\"";
    return false;
  }
  // The upper limit keeps sector numbers within 32 bits, which GetDataStartSector relies on.
  if (diskSectors == 0 || diskSectors > 0xFFFFFFFFull) {
    *error = "disk size out of range";
    return false;
  }
  // Either floppy size leads to the same volume, and the layout flag is ignored for it.
  l.floppy = l.kind == FsKind::Fat12 && (diskSectors == kFloppyDiskSectors || diskSectors == kFloppyVolumeSectors);
  if (l.floppy) {
    l.volumeStart = 0;
    l.volumeSectors = kFloppyVolumeSectors;
    l.alignment = 1;
    l.rootEntries = 224;
  } else {
    l.alignment = AlignmentOf(diskSectors);
    l.partitioned = layoutFlag == 0;
    // With the small alignment of 8 the partition still starts no earlier than sector 64; larger
    // alignments are used as they are.
    l.volumeStart = l.partitioned ? std::max<std::uint64_t>(l.alignment, 64) : 0;
    if (l.volumeStart >= diskSectors) {
      *error = "disk too small";
      return false;
    }
    l.volumeSectors = diskSectors - l.volumeStart;
  }
  bool ok = true;
  switch (l.kind) {
    case FsKind::Fat12:
    case FsKind::Fat16:
    case FsKind::Fat32: ok = FatLayout(&l, error); break;
    case FsKind::ExFat: ok = ExFatLayout(&l, error); break;
    case FsKind::Ntfs:
      if (l.volumeSectors < 2 * kMiB) {
        *error = "disk too small for NTFS";
        ok = false;
      }
      l.clusterSectors = 8;
      l.partitionType = 0x07;
      l.dataStart = l.volumeStart;
      break;
  }
  if (!ok) return false;
  *out = l;
  return true;
}

// A shorter disk can get another layout, so each round recomputes it. NTFS on 2097252 sectors with
// flag 0 and groups of 1024 has its data at 8192 and 100 sectors left over; the second round, at
// 2097152, leaves none and returns 100.
std::uint32_t ShortenCount(std::uint64_t diskSectors, int layoutFlag, const char* fsName, std::uint32_t groupSectors) {
  if (groupSectors == 0) return 0;
  std::uint64_t cut = 0;
  for (int round = 0; round < 8; ++round) {
    Layout l;
    if (cut >= diskSectors || !ComputeLayout(diskSectors - cut, layoutFlag, fsName, &l, nullptr)) return 0;
    const std::uint64_t rest = (diskSectors - cut - l.dataStart) % groupSectors;
    // The result must fit 16 bits; a larger cut is reported as 0, as is a search that does not
    // settle in eight rounds.
    if (rest == 0) return cut > 0xFFFF ? 0 : static_cast<std::uint32_t>(cut);
    cut += rest;
  }
  return 0;
}

}  // namespace format
