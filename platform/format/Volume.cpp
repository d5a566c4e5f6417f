/*
 * Turns the raw sectors of a target into a description of its volume and lists which clusters are
 * in use or free. ProbeVolume parses sector 0, or else the first sector of the first partition,
 * into a VolumeInfo. ClusterRuns takes that description, checks the cluster area again and walks
 * the FAT or the exFAT bitmap in chunks, feeding the states in cluster order to a RunCollector.
 * Reads made with a filled description go through ReadVolume, which holds them to the volume's
 * bounds.
 */
#include "platform/format/Volume.h"

#include <algorithm>
#include <cstring>

#include "platform/text/Utf.h"

namespace format {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift; as a promoted int, a value from 0x8000 up would not
// fit after shifting by 16.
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

// v & (v - 1) clears the lowest set bit: 8 & 7 gives 0, 12 & 11 gives 8. Zero is refused
// separately, so ParseFat can divide by the cluster size.
bool PowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Cluster numbers start at 2, so the last one is at most 0x0FFFFFF6, just below the bad-cluster
// mark 0x0FFFFFF7. The exFAT limit follows the same way from 0xFFFFFFF7.
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
constexpr std::uint32_t kMaxExFatClusters = 0xFFFFFFF5;
constexpr std::uint32_t kChunkSectors = 128;

std::string TrimLabel(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  // Compared after trimming, since the field is padded to 11 bytes; this text is what FAT stores
  // for a volume without a label.
  return s == "NO NAME" ? std::string() : s;
}

// A FAT boot sector: a jump, 512-byte sectors, a power-of-two cluster, one
// or two FATs and a size.
bool ParseFat(const std::uint8_t* b, VolumeInfo* v) {
  if (b[0] != 0xEB && b[0] != 0xE9) return false;
  if (Le16(b + 11) != kSectorSize || !PowerOfTwo(b[13]) || Le16(b + 14) == 0) return false;
  if (b[16] < 1 || b[16] > 2) return false;
  // The 16-bit field counts when it is not zero, otherwise the 32-bit one; the FAT size below
  // follows the same rule.
  const std::uint32_t total = Le16(b + 19) != 0 ? Le16(b + 19) : Le32(b + 32);
  const std::uint32_t fat = Le16(b + 22) != 0 ? Le16(b + 22) : Le32(b + 36);
  if (total == 0 || fat == 0) return false;
  v->clusterSectors = b[13];
  v->reserved = Le16(b + 14);
  v->fatCount = b[16];
  v->rootEntries = Le16(b + 17);
  v->fatSectors = fat;
  v->sectors = total;
  // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors, and 0 entries, as on
  // FAT32, take none.
  const std::uint32_t rootSectors = (v->rootEntries * 32 + kSectorSize - 1) / kSectorSize;
  v->dataStart = v->reserved + std::uint64_t{v->fatCount} * fat + rootSectors;
  // Also keeps the unsigned subtraction in the next step from wrapping.
  if (v->dataStart >= total) return false;
  v->clusters = static_cast<std::uint32_t>((total - v->dataStart) / v->clusterSectors);
  // The cluster count alone decides the kind: 4084 is FAT12, 4085 and 65524 are FAT16, 65525 is
  // FAT32.
  v->kind = v->clusters < 4085 ? FsKind::Fat12 : v->clusters < 65525 ? FsKind::Fat16 : FsKind::Fat32;
  if (v->kind == FsKind::Fat32) {
    // The FAT32 header is 28 bytes longer, so the label mark and the label move from 38 and 43 to
    // 66 and 71.
    v->rootCluster = Le32(b + 44);
    v->label = b[66] == 0x29 ? TrimLabel(b + 71, 11) : std::string();
  } else {
    v->label = b[38] == 0x29 ? TrimLabel(b + 43, 11) : std::string();
  }
  return true;
}

// Every region the boot sector names must lie inside the volume and in its
// order (boot regions, FAT, cluster heap), so nothing later reads or
// writes outside it whatever the fields say.
bool ParseExFat(const std::uint8_t* b, VolumeInfo* v) {
  if (std::memcmp(b + 3, "EXFAT   ", 8) != 0 || b[108] != 9 || b[109] > 16) return false;
  const std::uint64_t sectors = Le64(b + 72);
  // Held in 64 bits although the fields have 32, so the sums and products checked below cannot
  // wrap.
  const std::uint64_t fatOffset = Le32(b + 80), fatLength = Le32(b + 84);
  const std::uint64_t dataStart = Le32(b + 88), clusters = Le32(b + 92);
  const std::uint32_t rootCluster = Le32(b + 96);
  const std::uint64_t clusterSectors = std::uint64_t{1} << b[109];
  const std::uint8_t fats = b[110];
  if (fats < 1 || fats > 2 || fatOffset < 24 || clusters == 0 || clusters > kMaxExFatClusters) return false;
  if (fatOffset + fatLength * fats > dataStart) return false;
  // The FAT needs 4 bytes a cluster plus two reserved entries: 1000 clusters need 4008 bytes, so 8
  // sectors suffice and 7 do not.
  if (fatLength * kSectorSize < (clusters + 2) * 4) return false;
  // The first test must come first, or the subtraction in the second could wrap.
  if (dataStart > sectors || clusters * clusterSectors > sectors - dataStart) return false;
  // Valid numbers run from 2 to clusters + 1.
  if (rootCluster < 2 || rootCluster - 2 >= clusters) return false;
  v->kind = FsKind::ExFat;
  v->sectors = sectors;
  v->fatOffset = static_cast<std::uint32_t>(fatOffset);
  v->fatLength = static_cast<std::uint32_t>(fatLength);
  v->dataStart = dataStart;
  v->clusters = static_cast<std::uint32_t>(clusters);
  v->rootCluster = rootCluster;
  v->clusterSectors = static_cast<std::uint32_t>(clusterSectors);
  v->fatCount = fats;
  return true;
}

bool ParseNtfs(const std::uint8_t* b, VolumeInfo* v) {
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0 || Le16(b + 11) != kSectorSize) return false;
  // Adding 1 to this value below would wrap the size to 0.
  if (Le64(b + 40) == UINT64_MAX) return false;
  v->kind = FsKind::Ntfs;
  v->sectors = Le64(b + 40) + 1;  // the backup boot sector follows the counted sectors
  v->clusterSectors = b[13];
  v->dataStart = 0;
  return true;
}

// FAT comes last because it has no name to match, just plausible fields. ParseFat can leave v
// partly filled when it refuses, so v counts only after true.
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
  // A failed read leaves the label empty, and the volume still counts as found.
  if (ReadVolume(t, *v, lba, v->clusterSectors, cluster.data()) != TargetStatus::Ok) return;
  for (std::size_t at = 0; at + 32 <= cluster.size(); at += 32) {
    const std::uint8_t type = cluster[at];
    if (type == 0) break;
    if (type != 0x83) continue;
    // The length byte comes from the disk; capped at 11 UTF-16 units, the text ends at byte 24 of
    // the 32-byte entry.
    const std::size_t n = std::min<std::size_t>(cluster[at + 1], 11);
    v->label = text::ToUtf8(text::FromUtf16Le(&cluster[at + 2], n * 2));
    return;
  }
}

}  // namespace

TargetStatus ReadVolume(ISectorTarget& t, const VolumeInfo& v, std::uint64_t lba, std::uint32_t count, void* out) {
  // Written without lba + count, which could wrap for a huge lba. With 100 sectors and a count of
  // 8, the last lba accepted is 92.
  if (count > v.sectors || lba > v.sectors - count) return TargetStatus::OutOfRange;
  return t.Read(v.start + lba, count, out);
}

// Fills info just on Found; any other result leaves the caller's structure as it was. A null error
// is allowed.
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
    // The first 16-byte partition entry starts at byte 446, with its type at offset 4 and its
    // first sector at offset 8.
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

// Repeats what the probe established, for descriptions changed or built elsewhere. With 1000
// sectors, data from sector 200 and 8 sectors a cluster, 100 clusters pass and 101 fail.
bool CheckClusterArea(const VolumeInfo& v, std::string* error) {
  if (v.clusterSectors == 0 || v.dataStart > v.sectors ||
      std::uint64_t{v.clusters} * v.clusterSectors > v.sectors - v.dataStart) {
    *error = "cluster count larger than the volume";
    return false;
  }
  return true;
}

namespace {

// Collects runs of clusters of one kind (in use or free) from the clusters'
// states given in order.
class RunCollector {
 public:
  RunCollector(bool used, ClusterRunList* runs) : m_used(used), m_runs(runs) { runs->clear(); }
  void Add(std::uint64_t cluster, bool used) {
    if (used != m_used) return;
    // Needs clusters in ascending order: wanted clusters 0, 1, 2 and 5 give the runs (0, 3) and
    // (5, 1).
    if (!m_runs->empty() && m_runs->back().first + m_runs->back().second == cluster)
      ++m_runs->back().second;
    else
      m_runs->emplace_back(cluster, 1);
  }

 private:
  bool m_used;
  ClusterRunList* m_runs;
};

// Reads `bytes` bytes from volume sector `lba` on, a chunk at a time.
template <typename Each>
bool ReadChunks(ISectorTarget& t, const VolumeInfo& v, std::uint64_t lba, std::uint64_t bytes, Each each) {
  std::vector<std::uint8_t> chunk(std::size_t{kChunkSectors} * kSectorSize);
  for (std::uint64_t done = 0; done < bytes; done += chunk.size()) {
    const std::uint64_t want = std::min<std::uint64_t>(bytes - done, chunk.size());
    // Whole sectors are read, but the callback sees just the bytes asked for: 70,000 bytes arrive
    // as 65,536 and then 4,464, the latter from 9 sectors.
    const auto sectors = static_cast<std::uint32_t>((want + kSectorSize - 1) / kSectorSize);
    if (ReadVolume(t, v, lba + done / kSectorSize, sectors, chunk.data()) != TargetStatus::Ok) return false;
    each(chunk.data(), static_cast<std::size_t>(want), done);
  }
  return true;
}

// The exFAT allocation bitmap: entry 0x81 of the root directory, one bit a
// cluster. Only the bits of the volume's clusters are read, and only once
// the bitmap's clusters are known to lie in the cluster heap.
bool ExFatClusterRuns(ISectorTarget& t, const VolumeInfo& v, RunCollector* runs, std::string* error) {
  std::vector<std::uint8_t> root(std::size_t{v.clusterSectors} * kSectorSize);
  if (v.rootCluster < 2 || v.rootCluster - 2 >= v.clusters ||
      ReadVolume(t, v, v.dataStart + std::uint64_t{v.rootCluster - 2} * v.clusterSectors, v.clusterSectors,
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
  const std::uint64_t needed = (std::uint64_t{v.clusters} + 7) / 8;
  const std::uint64_t clusterBytes = std::uint64_t{v.clusterSectors} * kSectorSize;
  // A first cluster of 0 also means that no bitmap entry was found in the root directory's first
  // cluster.
  if (first < 2 || length < needed) {
    *error = "no allocation bitmap";
    return false;
  }
  // Rounded up through the remainder, because adding clusterBytes - 1 to a length near 2^64 would
  // wrap to a small number.
  const std::uint64_t lengthClusters = length / clusterBytes + (length % clusterBytes != 0 ? 1 : 0);
  if (first - 2 >= v.clusters || lengthClusters > v.clusters - (first - 2)) {
    *error = "allocation bitmap outside the cluster heap";
    return false;
  }
  std::uint64_t cluster = 0;
  // Read as one contiguous run from its first cluster, without following the FAT.
  const bool read = ReadChunks(t, v, v.dataStart + std::uint64_t{first - 2} * v.clusterSectors, needed,
                               [&](const std::uint8_t* bytes, std::size_t n, std::uint64_t) {
                                 // Lowest bit first. The counter lives outside the callback, so
                                 // numbering carries on from chunk to chunk, and it stops at the
                                 // padding bits of the last byte.
                                 for (std::size_t i = 0; i < n; ++i)
                                   for (int bit = 0; bit < 8 && cluster < v.clusters; ++bit, ++cluster)
                                     runs->Add(cluster, (bytes[i] >> bit) & 1);
                               });
  if (!read) *error = "cannot read the allocation bitmap";
  return read;
}

// The FAT of a FAT-family volume: only the entries of the volume's clusters
// are read, and the FAT must hold them all.
bool FatClusterRuns(ISectorTarget& t, const VolumeInfo& v, RunCollector* runs, std::string* error) {
  const std::uint64_t entries = std::uint64_t{v.clusters} + 2;
  // FAT12 packs two entries in 3 bytes, rounded up: 7 entries take 11 bytes.
  const std::uint64_t bytes = v.kind == FsKind::Fat12 ? (entries * 3 + 1) / 2
                              : v.kind == FsKind::Fat16 ? entries * 2
                                                        : entries * 4;
  if (v.kind == FsKind::Fat32 && v.clusters > kMaxFat32Clusters) {
    *error = "more clusters than FAT32 can number";
    return false;
  }
  if (std::uint64_t{v.fatSectors} * kSectorSize < bytes) {
    *error = "FAT smaller than the data area";
    return false;
  }
  bool read = false;
  if (v.kind == FsKind::Fat32) {
    std::uint64_t entry = 0;
    read = ReadChunks(t, v, v.reserved, bytes, [&](const std::uint8_t* chunk, std::size_t n, std::uint64_t) {
      // A chunk is 64 KiB, a multiple of 4, so no entry is split. Entries 0 and 1 belong to no
      // cluster, and the top four bits are not part of the entry's value.
      for (std::size_t at = 0; at + 4 <= n; at += 4, ++entry)
        if (entry >= 2) runs->Add(entry - 2, (Le32(chunk + at) & 0x0FFFFFFF) != 0);
    });
  } else {
    // FAT12 and FAT16 hold at most 65,525 clusters: one buffer, and the
    // 12-bit entries may cross chunk boundaries.
    std::vector<std::uint8_t> fat(static_cast<std::size_t>(bytes) + 1, 0);
    read = ReadChunks(t, v, v.reserved, bytes, [&](const std::uint8_t* chunk, std::size_t n, std::uint64_t at) {
      std::memcpy(&fat[static_cast<std::size_t>(at)], chunk, n);
    });
    for (std::uint64_t c = 2; read && c < entries; ++c) {
      std::uint32_t e = 0;
      if (v.kind == FsKind::Fat12) {
        // Entry c starts at byte 1.5 * c: entry 2 is the low 12 bits of the word at byte 3, entry
        // 3 the high 12 bits of the word at byte 4.
        const std::uint16_t w = Le16(&fat[static_cast<std::size_t>(c + c / 2)]);
        e = (c & 1) ? (w >> 4) : (w & 0x0FFF);
      } else {
        e = Le16(&fat[static_cast<std::size_t>(c * 2)]);
      }
      runs->Add(c - 2, e != 0);
    }
  }
  if (!read) *error = "cannot read the FAT";
  return read;
}

}  // namespace

bool ClusterRuns(ISectorTarget& t, const VolumeInfo& v, bool used, ClusterRunList* runs, std::string* error) {
  // Built before the check because its constructor clears the list, so a refused volume leaves no
  // old runs behind.
  RunCollector collector(used, runs);
  if (!CheckClusterArea(v, error)) return false;
  if (v.kind == FsKind::ExFat) return ExFatClusterRuns(t, v, &collector, error);
  if (v.kind == FsKind::Ntfs) {
    *error = "not a FAT-family volume";
    return false;
  }
  return FatClusterRuns(t, v, &collector, error);
}

bool FreeRuns(ISectorTarget& t, const VolumeInfo& v, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs,
              std::string* error) {
  if (!ClusterRuns(t, v, false, runs, error)) return false;
  // Converts in place from clusters to sectors: with data from sector 100 and 8 sectors a cluster,
  // (10, 3) becomes (180, 24).
  for (auto& run : *runs) run = {v.dataStart + run.first * v.clusterSectors, run.second * v.clusterSectors};
  return true;
}

}  // namespace format
