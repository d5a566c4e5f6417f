// The one layout function behind formatting (ordinal 9) and the layout
// queries (ordinals 6 and 8): where the volume starts on the disk, its
// cluster size and where its data area begins. The layout depends only on
// (disk sectors, layout flag, file-system name), so the data start that a
// query reports is the one a format writes.
//
// Layout flag 0: a partition table in sector 0 with one partition starting
// at the alignment (1 MiB, 4 MiB on disks of 1 GiB and more). Flag 1 (the
// upgraded capacity): no partition table, the volume takes the whole disk
// from sector 0. The floppy is always without a partition table.
//
// Names: "FAT12", "FAT16", "FAT32", "ExFat", "NTFS" (any case); a null name
// is FAT32; an empty name chooses by size: FAT12 up to 8 MiB, FAT16 up to
// 512 MiB, FAT32 up to 32 GiB, exFAT above.
//
// The floppy: FAT12 on a disk of 2,880 or 2,879 sectors is the 1.44 MB
// floppy layout, and its volume is always 2,879 sectors: a 2,880-sector disk
// keeps its last sector out of the volume.
#pragma once
#include <cstdint>
#include <string>

namespace format {

enum class FsKind { Fat12, Fat16, Fat32, ExFat, Ntfs };
const char* FsKindName(FsKind kind);

inline constexpr std::uint64_t kFloppyDiskSectors = 2880;
inline constexpr std::uint64_t kFloppyVolumeSectors = 2879;

struct Layout {
  FsKind kind = FsKind::Fat32;
  bool floppy = false;
  bool partitioned = false;          // sector 0 holds a partition table
  std::uint64_t diskSectors = 0;
  std::uint64_t volumeStart = 0;     // first sector of the volume on the disk
  std::uint64_t volumeSectors = 0;
  std::uint32_t alignment = 1;       // the data start is a multiple of it
  std::uint32_t clusterSectors = 1;
  // FAT: reserved sectors at least, FAT copies, FAT size (an upper bound of
  // what the tool needs; the reserved sectors take up the difference), root
  // entries of FAT12/16. exFAT: FAT offset (the first boundary after the
  // boot regions) and FAT length.
  std::uint32_t minReserved = 0;
  std::uint32_t fatCount = 2;
  std::uint64_t fatSectors = 0;
  std::uint32_t rootEntries = 0;
  std::uint8_t media = 0xF8;
  std::uint8_t partitionType = 0;
  // First sector of the data area on the disk (cluster 2 of FAT and exFAT,
  // the volume's first sector for NTFS).
  std::uint64_t dataStart = 0;
};

// False with a reason for an unknown name or a size the file system cannot
// hold.
bool ComputeLayout(std::uint64_t diskSectors, int layoutFlag, const char* fsName, Layout* out, std::string* error);

// The sectors by which to shorten a disk so that its data area is a whole
// number of `groupSectors` (block sectors, else page sectors); the count is
// searched so that the shortened disk's own layout meets it. At most 0xFFFF;
// 0 when no shortening is needed or possible.
std::uint32_t ShortenCount(std::uint64_t diskSectors, int layoutFlag, const char* fsName, std::uint32_t groupSectors);

}  // namespace format
