// File-system fields read from a drive are checked before anything is read,
// allocated or written by them: a crafted boot sector, bitmap entry or FAT
// gives an error, never a crash, a huge allocation or a write outside the
// volume. Also the time limit of the file-system tools.
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/format/Build.h"
#include "platform/format/Operations.h"
#include "platform/format/Tools.h"
#include "platform/format/Volume.h"
#include "tests/support/TempFolder.h"

namespace {

using format::TargetStatus;

// Sectors in memory, zero where nothing was written; the capacity may be far
// larger than what is held.
class MemTarget : public format::ISectorTarget {
 public:
  explicit MemTarget(std::uint64_t capacity) : m_capacity(capacity) {}
  TargetStatus ReadCapacity(std::uint64_t* sectors) override {
    *sectors = m_capacity;
    return TargetStatus::Ok;
  }
  TargetStatus Read(std::uint64_t lba, std::uint32_t count, void* out) override {
    // Counts calls, not sectors, and includes refused ones; the looping-chain test puts a bound on
    // it.
    ++reads;
    // A read past the capacity fails instead of returning zeros, so code that leaves the disk does
    // not go unnoticed.
    if (lba + count > m_capacity) return TargetStatus::OutOfRange;
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::uint32_t k = 0; k < count; ++k) {
      const auto it = m_sectors.find(lba + k);
      if (it == m_sectors.end())
        std::memset(bytes + k * 512, 0, 512);
      else
        std::memcpy(bytes + k * 512, it->second.data(), 512);
    }
    return TargetStatus::Ok;
  }
  TargetStatus Write(std::uint64_t lba, std::uint32_t count, const void* data) override {
    if (lba + count > m_capacity) return TargetStatus::OutOfRange;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t k = 0; k < count; ++k) m_sectors[lba + k].assign(bytes + k * 512, bytes + (k + 1) * 512);
    return TargetStatus::Ok;
  }
  TargetStatus Sync() override { return TargetStatus::Ok; }

  std::vector<std::uint8_t> Sector(std::uint64_t lba) {
    std::vector<std::uint8_t> s(512);
    Read(lba, 1, s.data());
    return s;
  }
  void Put(std::uint64_t lba, const std::vector<std::uint8_t>& s) { Write(lba, 1, s.data()); }

  int reads = 0;

 private:
  std::uint64_t m_capacity;
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_sectors;
};

// A 64 MiB exFAT disk made by the formatting library itself.
struct ExFatDisk {
  // 2048 sectors of 512 bytes are 1 MiB.
  MemTarget target{64 * 2048};
  format::VolumeInfo volume;

  ExFatDisk() {
    format::Layout layout;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(format::FormatTarget(target, 0, 0, "ExFat", "Fields", &layout, &error)) << error;
    EXPECT_EQ(format::ProbeVolume(target, &volume, &error), format::ProbeResult::Found) << error;
  }
  std::uint64_t Boot() const { return volume.start; }
  // Absolute sector on the target: the volume's start is added because MemTarget, unlike
  // ReadVolume, knows nothing of volumes.
  std::uint64_t Root() const {
    return volume.start + volume.dataStart + std::uint64_t{volume.rootCluster - 2} * volume.clusterSectors;
  }
  // The root directory's entry of `type` (first sector of the root holds them).
  void PatchRootEntry(std::uint8_t type, std::size_t at, std::uint64_t value, int bytes) {
    std::vector<std::uint8_t> root = target.Sector(Root());
    std::size_t e = 0;
    while (e < 512 && root[e] != type) e += 32;
    // Stops a missing entry from being patched past the sector's end. The assertion leaves just
    // this helper; the calling test goes on.
    ASSERT_LT(e, 512u) << "no entry " << int{type};
    if (bytes == 8)
      format::PutLe64(&root[e + at], value);
    else
      format::PutLe32(&root[e + at], static_cast<std::uint32_t>(value));
    target.Put(Root(), root);
  }
};

TEST(VolumeFields, ExFatBootSectorsWhoseRegionsLeaveTheVolumeAreRefused) {
  struct Case {
    const char* what;
    std::size_t at;
    int bytes;
    // A function, because some bad values depend on the geometry, which is known once the disk has
    // been formatted.
    std::uint64_t (*value)(const format::VolumeInfo&);
  };
  const Case cases[] = {
      {"more clusters than the volume holds", 92, 4, [](const format::VolumeInfo& v) { return std::uint64_t{v.clusters} * 4; }},
      {"a cluster count that wraps a 32-bit bitmap size", 92, 4, [](const format::VolumeInfo&) { return std::uint64_t{0xFFFFFFFF}; }},
      {"a FAT that runs into the cluster heap", 84, 4, [](const format::VolumeInfo& v) { return v.dataStart; }},
      {"a FAT too short for its clusters", 84, 4, [](const format::VolumeInfo&) { return std::uint64_t{1}; }},
      {"a cluster heap past the volume", 88, 4, [](const format::VolumeInfo& v) { return v.sectors - 8; }},
      {"a root directory past the heap", 96, 4, [](const format::VolumeInfo& v) { return std::uint64_t{v.clusters} + 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh disk for each case, so that one damaged field is tested at a time.
    ExFatDisk disk;
    std::vector<std::uint8_t> boot = disk.target.Sector(disk.Boot());
    // The boot checksum is not brought up to date; ProbeVolume does not look at it, so the refusal
    // comes from the field itself.
    format::PutLe32(&boot[c.at], static_cast<std::uint32_t>(c.value(disk.volume)));
    disk.target.Put(disk.Boot(), boot);
    format::VolumeInfo v;
    std::string error;
    // Unknown and not Failed: the sectors were read without error, but their content was refused.
    EXPECT_EQ(format::ProbeVolume(disk.target, &v, &error), format::ProbeResult::Unknown);
  }
}

TEST(VolumeFields, ClustersPastTheVolumeGiveNoFreeRuns) {
  // Fields that did not come through the probe are checked again.
  ExFatDisk disk;
  format::VolumeInfo v = disk.volume;
  // Four times the clusters no longer fit behind dataStart, so FreeRuns stops in CheckClusterArea
  // before it reads a sector.
  v.clusters *= 4;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::string error;
  EXPECT_FALSE(format::FreeRuns(disk.target, v, &runs, &error));
  EXPECT_EQ(error, "cluster count larger than the volume");
  const format::CheckOutcome check = format::RunReadWriteCheck(disk.target, v, 100, true);
  EXPECT_FALSE(check.passed);
  EXPECT_EQ(check.testedSectors, 0u);
}

TEST(VolumeFields, BitmapAndUpcaseEntriesAreCheckedBeforeTheyAreRead) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::size_t at;
    int bytes;
    std::uint64_t value;
    bool usable;  // the volume still works (an up-case table is optional)
  };
  // Offset 20 of an entry is the first cluster and offset 24 the length in bytes. A length of 2^41
  // + 512 is 2^32 + 1 sectors, which cut to 32 bits would look like 1; the lengths near 2^64 would
  // wrap if rounded up by addition.
  const Case cases[] = {
      {"a 1 TiB bitmap", 0x81, 24, 8, 1ull << 40, false},
      {"a bitmap whose sector count is cut to 32 bits", 0x81, 24, 8, (1ull << 41) + 512, false},
      {"a bitmap length near 2^64", 0x81, 24, 8, 0xFFFFFFFFFFFFFF00ull, false},
      {"a bitmap past the heap", 0x81, 20, 4, 0xFFFFFFF0ull, false},
      {"an up-case table length near 2^64", 0x82, 24, 8, 0xFFFFFFFFFFFFFFFFull, true},
      {"an up-case table past the heap", 0x82, 20, 4, 0xFFFFFFF0ull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExFatDisk disk;
    disk.PatchRootEntry(c.type, c.at, c.value, c.bytes);
    tandreltest::TempFolder dir;
    std::string error;
    // The volume was probed before the entry was damaged, so the bad value is met by the
    // extraction and the check, not by the probe.
    EXPECT_EQ(format::ExtractTree(disk.target, disk.volume, dir.File("tree"), &error), c.usable) << error;
    const format::CheckOutcome check = format::RunReadWriteCheck(disk.target, disk.volume, 1, true);
    EXPECT_EQ(check.passed, c.usable) << check.error;
    if (!c.usable) {
      // Matches both refusals of ExFatClusterRuns, the missing bitmap and the one outside the
      // heap.
      EXPECT_NE(check.error.find("allocation bitmap"), std::string::npos) << check.error;
      EXPECT_EQ(check.testedSectors, 0u);
    }
  }
}

TEST(VolumeFields, ALoopingClusterChainEndsAtOnce) {
  ExFatDisk disk;
  // A FAT sector holds 128 entries of 4 bytes: cluster 130 would be in the FAT's second sector, at
  // byte 8.
  const std::uint64_t fatSector = disk.volume.start + disk.volume.fatOffset + disk.volume.rootCluster / 128;
  std::vector<std::uint8_t> fat = disk.target.Sector(fatSector);
  format::PutLe32(&fat[(disk.volume.rootCluster % 128) * 4], disk.volume.rootCluster);  // the root follows itself
  disk.target.Put(fatSector, fat);
  tandreltest::TempFolder dir;
  std::string error;
  // Formatting and probing have already counted reads, so the counter starts again for the
  // extraction alone.
  disk.target.reads = 0;
  EXPECT_FALSE(format::ExtractTree(disk.target, disk.volume, dir.File("tree"), &error));
  EXPECT_EQ(error, "broken cluster chain");
  EXPECT_LT(disk.target.reads, 50);  // not a read per cluster of the volume
}

// A FAT32 boot sector by hand: 64 KiB clusters, one FAT of `fatSectors`.
std::vector<std::uint8_t> Fat32Boot(std::uint32_t totalSectors, std::uint32_t fatSectors) {
  // The zeros matter: without 16-bit sizes ParseFat takes the 32-bit ones, and without root
  // entries the data starts right after the FAT.
  std::vector<std::uint8_t> b(512, 0);
  b[0] = 0xEB;
  format::PutLe16(&b[11], 512);
  b[13] = 128;
  format::PutLe16(&b[14], 32);
  b[16] = 1;
  format::PutLe32(&b[32], totalSectors);
  format::PutLe32(&b[36], fatSectors);
  format::PutLe32(&b[44], 2);
  format::PutLe16(&b[510], 0xAA55);
  return b;
}

TEST(VolumeFields, AFat32FatOfTwoBillionSectorsIsReadOnlyAsFarAsItsClusters) {
  // A 2 TiB disk whose FAT claims 1 TiB: only the 16 million clusters' entries are read.
  MemTarget target(1ull << 32);
  // Data starts at 32 + 2^31, which leaves 16,777,215 clusters of 128 sectors. Their entries and
  // the two reserved ones take about 64 MiB of the FAT.
  target.Put(0, Fat32Boot(0xFFFFFFFF, 0x80000000u));
  format::VolumeInfo v;
  std::string error;
  ASSERT_EQ(format::ProbeVolume(target, &v, &error), format::ProbeResult::Found) << error;
  ASSERT_EQ(v.kind, format::FsKind::Fat32);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  ASSERT_TRUE(format::FreeRuns(target, v, &runs, &error)) << error;
  // The FAT was never written and reads as zeros, so every cluster is free and they join into a
  // single run.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, v.dataStart);
  EXPECT_EQ(runs[0].second, std::uint64_t{v.clusters} * 128);
  EXPECT_LE(v.dataStart + runs[0].second, v.sectors);
}

TEST(VolumeFields, AFatTooSmallForItsClustersIsRefused) {
  // 60,000 clusters of FAT16 need 235 sectors of FAT; the boot sector gives 1.
  MemTarget target(70000);
  // Starts from the FAT32 sector with both sizes zero; the lines below set the fields that make it
  // FAT16.
  std::vector<std::uint8_t> b = Fat32Boot(0, 0);
  b[13] = 1;
  format::PutLe16(&b[17], 512);
  // 32 reserved sectors, 1 of FAT and 32 for the 512 root entries come before the data, which
  // leaves exactly 60,000 clusters of one sector.
  format::PutLe32(&b[32], 60000 + 32 + 1 + 32);
  format::PutLe16(&b[22], 1);
  target.Put(0, b);
  format::VolumeInfo v;
  std::string error;
  // The probe accepts this volume; the size of the FAT is compared with the cluster count when the
  // runs are collected.
  ASSERT_EQ(format::ProbeVolume(target, &v, &error), format::ProbeResult::Found) << error;
  ASSERT_EQ(v.kind, format::FsKind::Fat16);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  EXPECT_FALSE(format::FreeRuns(target, v, &runs, &error));
  EXPECT_EQ(error, "FAT smaller than the data area");
}

TEST(Tools, AToolThatHangsIsStoppedAtItsTimeLimit) {
  // Also when it leaves a child behind that keeps its output open.
  const std::vector<std::vector<std::string>> hung = {{"sleep", "30"}, {"sh", "-c", "sleep 30 & echo started"}};
  for (const auto& argv : hung) {
    SCOPED_TRACE(argv.back());
    const auto start = std::chrono::steady_clock::now();
    const format::ToolResult r = format::RunTool(argv, 300);
    // Far above the 300 ms limit to allow for a slow machine, yet well below the 30 seconds of the
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_NE(r.output.find("stopped"), std::string::npos) << r.output;
  }
  // The counterpart: a tool that ends in time keeps its own exit code, and nothing is added to its
  // output.
  const format::ToolResult quick = format::RunTool({"sh", "-c", "echo done; exit 3"}, 5000);
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.exitCode, 3);
  EXPECT_EQ(quick.output, "done\n");
}

}  // namespace
