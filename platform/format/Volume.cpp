#include "platform/format/Volume.h"

#include <cstring>

#include "platform/text/Utf.h"

namespace format {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | (std::uint32_t{Le16(p + 2)} << 16); }
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | (std::uint64_t{Le32(p + 4)} << 32); }
void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  PutLe16(p, static_cast<std::uint16_t>(v));
  PutLe16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  PutLe32(p, static_cast<std::uint32_t>(v));
  PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

namespace {

bool PowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string TrimLabel(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s == "NO NAME" ? std::string() : s;
}

// A FAT boot sector: a jump, 512-byte sectors, a power-of-two cluster, one
// or two FATs and a size.
bool ParseFat(const std::uint8_t* b, VolumeInfo* v) {
  if (b[0] != 0xEB && b[0] != 0xE9) return false;
  if (Le16(b + 11) != kSectorSize || !PowerOfTwo(b[13]) || Le16(b + 14) == 0) return false;
  if (b[16] < 1 || b[16] > 2) return false;
  const std::uint32_t total = Le16(b + 19) != 0 ? Le16(b + 19) : Le32(b + 32);
  const std::uint32_t fat = Le16(b + 22) != 0 ? Le16(b + 22) : Le32(b + 36);
  if (total == 0 || fat == 0) return false;
  v->clusterSectors = b[13];
  v->reserved = Le16(b + 14);
  v->fatCount = b[16];
  v->rootEntries = Le16(b + 17);
  v->fatSectors = fat;
  v->sectors = total;
  const std::uint32_t rootSectors = (v->rootEntries * 32 + kSectorSize - 1) / kSectorSize;
  v->dataStart = v->reserved + std::uint64_t{v->fatCount} * fat + rootSectors;
  if (v->dataStart >= total) return false;
  v->clusters = static_cast<std::uint32_t>((total - v->dataStart) / v->clusterSectors);
  v->kind = v->clusters < 4085 ? FsKind::Fat12 : v->clusters < 65525 ? FsKind::Fat16 : FsKind::Fat32;
  if (v->kind == FsKind::Fat32) {
    v->rootCluster = Le32(b + 44);
    v->label = b[66] == 0x29 ? TrimLabel(b + 71, 11) : std::string();
  } else {
    v->label = b[38] == 0x29 ? TrimLabel(b + 43, 11) : std::string();
  }
  return true;
}

bool ParseExFat(const std::uint8_t* b, VolumeInfo* v) {
  if (std::memcmp(b + 3, "EXFAT   ", 8) != 0 || b[108] != 9 || b[109] > 16) return false;
  v->kind = FsKind::ExFat;
  v->sectors = Le64(b + 72);
  v->fatOffset = Le32(b + 80);
  v->fatLength = Le32(b + 84);
  v->dataStart = Le32(b + 88);
  v->clusters = Le32(b + 92);
  v->rootCluster = Le32(b + 96);
  v->clusterSectors = 1u << b[109];
  v->fatCount = b[110];
  return v->dataStart < v->sectors && v->rootCluster >= 2;
}

bool ParseNtfs(const std::uint8_t* b, VolumeInfo* v) {
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0 || Le16(b + 11) != kSectorSize) return false;
  v->kind = FsKind::Ntfs;
  v->sectors = Le64(b + 40) + 1;  // the backup boot sector follows the counted sectors
  v->clusterSectors = b[13];
  v->dataStart = 0;
  return true;
}

bool ParseAny(const std::uint8_t* b, VolumeInfo* v) {
  if (Le16(b + 510) != 0xAA55) return false;
  return ParseExFat(b, v) || ParseNtfs(b, v) || ParseFat(b, v);
}

ProbeResult FromStatus(TargetStatus s, std::string* error) {
  *error = StatusText(s);
  return s == TargetStatus::NotReady ? ProbeResult::NotReady : ProbeResult::Failed;
}

// exFAT keeps its label in the root directory (entry 0x83).
void ReadExFatLabel(ISectorTarget& t, VolumeInfo* v) {
  std::vector<std::uint8_t> cluster(std::size_t{v->clusterSectors} * kSectorSize);
  const std::uint64_t lba = v->dataStart + std::uint64_t{v->rootCluster - 2} * v->clusterSectors;
  if (ReadVolume(t, *v, lba, v->clusterSectors, cluster.data()) != TargetStatus::Ok) return;
  for (std::size_t at = 0; at + 32 <= cluster.size(); at += 32) {
    const std::uint8_t type = cluster[at];
    if (type == 0) break;
    if (type != 0x83) continue;
    const std::size_t n = std::min<std::size_t>(cluster[at + 1], 11);
    v->label = text::ToUtf8(text::FromUtf16Le(&cluster[at + 2], n * 2));
    return;
  }
}

}  // namespace

TargetStatus ReadVolume(ISectorTarget& t, const VolumeInfo& v, std::uint64_t lba, std::uint32_t count, void* out) {
  if (lba + count > v.sectors) return TargetStatus::OutOfRange;
  return t.Read(v.start + lba, count, out);
}

ProbeResult ProbeVolume(ISectorTarget& target, VolumeInfo* info, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  std::uint64_t capacity = 0;
  TargetStatus s = target.ReadCapacity(&capacity);
  if (s != TargetStatus::Ok) return FromStatus(s, error);
  std::uint8_t sector[kSectorSize];
  s = target.Read(0, 1, sector);
  if (s != TargetStatus::Ok) return FromStatus(s, error);
  VolumeInfo v;
  if (!ParseAny(sector, &v)) {
    // A partition table: the first entry with a type.
    if (Le16(sector + 510) != 0xAA55 || sector[446 + 4] == 0) {
      *error = "no file system found";
      return ProbeResult::Unknown;
    }
    v.start = Le32(sector + 446 + 8);
    if (v.start == 0 || v.start >= capacity) {
      *error = "partition table out of range";
      return ProbeResult::Unknown;
    }
    s = target.Read(v.start, 1, sector);
    if (s != TargetStatus::Ok) return FromStatus(s, error);
    const std::uint64_t start = v.start;
    if (!ParseAny(sector, &v)) {
      *error = "no file system found in the partition";
      return ProbeResult::Unknown;
    }
    v.start = start;
  }
  if (v.start + v.sectors > capacity) {
    *error = "volume larger than the disk";
    return ProbeResult::Unknown;
  }
  if (v.kind == FsKind::ExFat) ReadExFatLabel(target, &v);
  *info = v;
  return ProbeResult::Found;
}

bool ReadFatTable(ISectorTarget& t, const VolumeInfo& v, std::vector<std::uint32_t>* entries, std::string* error) {
  std::vector<std::uint8_t> fat(std::size_t{v.fatSectors} * kSectorSize);
  if (ReadVolume(t, v, v.reserved, v.fatSectors, fat.data()) != TargetStatus::Ok) {
    *error = "cannot read the FAT";
    return false;
  }
  const std::size_t n = std::size_t{v.clusters} + 2;
  entries->assign(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    std::uint32_t e = 0;
    if (v.kind == FsKind::Fat12) {
      const std::size_t at = c + c / 2;
      if (at + 1 >= fat.size()) break;
      const std::uint16_t w = Le16(&fat[at]);
      e = (c & 1) ? (w >> 4) : (w & 0x0FFF);
    } else if (v.kind == FsKind::Fat16) {
      if (c * 2 + 1 >= fat.size()) break;
      e = Le16(&fat[c * 2]);
    } else {
      if (c * 4 + 3 >= fat.size()) break;
      e = Le32(&fat[c * 4]) & 0x0FFFFFFF;
    }
    (*entries)[c] = e;
  }
  return true;
}

bool FreeRuns(ISectorTarget& t, const VolumeInfo& v, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs,
              std::string* error) {
  runs->clear();
  std::vector<bool> used(std::size_t{v.clusters}, false);
  if (v.kind == FsKind::ExFat) {
    // The allocation bitmap: entry 0x81 of the root directory.
    std::vector<std::uint8_t> root(std::size_t{v.clusterSectors} * kSectorSize);
    if (ReadVolume(t, v, v.dataStart + std::uint64_t{v.rootCluster - 2} * v.clusterSectors, v.clusterSectors,
                   root.data()) != TargetStatus::Ok) {
      *error = "cannot read the root directory";
      return false;
    }
    std::uint32_t first = 0;
    std::uint64_t length = 0;
    for (std::size_t at = 0; at + 32 <= root.size() && root[at] != 0; at += 32)
      if (root[at] == 0x81) {
        first = Le32(&root[at + 20]);
        length = Le64(&root[at + 24]);
        break;
      }
    if (first < 2 || length < (v.clusters + 7) / 8) {
      *error = "no allocation bitmap";
      return false;
    }
    const std::uint32_t sectors = static_cast<std::uint32_t>((length + kSectorSize - 1) / kSectorSize);
    std::vector<std::uint8_t> bitmap(std::size_t{sectors} * kSectorSize);
    if (ReadVolume(t, v, v.dataStart + std::uint64_t{first - 2} * v.clusterSectors, sectors, bitmap.data()) !=
        TargetStatus::Ok) {
      *error = "cannot read the allocation bitmap";
      return false;
    }
    for (std::uint32_t c = 0; c < v.clusters; ++c) used[c] = (bitmap[c / 8] >> (c % 8)) & 1;
  } else if (v.kind != FsKind::Ntfs) {
    std::vector<std::uint32_t> fat;
    if (!ReadFatTable(t, v, &fat, error)) return false;
    for (std::uint32_t c = 0; c < v.clusters; ++c) used[c] = fat[c + 2] != 0;
  } else {
    *error = "not a FAT-family volume";
    return false;
  }
  for (std::uint32_t c = 0; c < v.clusters;) {
    if (used[c]) {
      ++c;
      continue;
    }
    std::uint32_t end = c;
    while (end < v.clusters && !used[end]) ++end;
    runs->emplace_back(v.dataStart + std::uint64_t{c} * v.clusterSectors, std::uint64_t{end - c} * v.clusterSectors);
    c = end;
  }
  return true;
}

}  // namespace format
