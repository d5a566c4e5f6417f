// The formatting library on a disk of crafted sectors: the volume probe,
// the free-space walk and the read/write check, the tree read of the
// comparison (ordinal 5) and the folder copy (ordinal 4).
//
// Input: a 4-byte little-endian capacity in sectors (kept to 1 .. 128 Ki),
// one byte of operations (bit 0 the check, bit 1 the tree read, bit 2 the
// copy; FAT volumes pass through mtools, so the cheap paths can be chosen),
// then records of a 4-byte sector number, a 2-byte count and 512 bytes that
// fill `count` sectors (0 counts as 1) from there. Every other sector reads
// as zeros.
//
// Besides crashes the target checks where the library writes: nothing while
// reading the tree, only the volume during the copy, and only the volume's
// data area during the check.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/format/Build.h"
#include "platform/format/Operations.h"
#include "platform/format/Tools.h"
#include "platform/format/Volume.h"

namespace {

using format::TargetStatus;
constexpr std::uint64_t kMaxCapacity = 1u << 17;
constexpr std::size_t kRecord = 4 + 2 + 512;

class CraftedDisk : public format::ISectorTarget {
 public:
  CraftedDisk(const std::uint8_t* data, std::size_t size) {
    m_capacity = 1;
    if (size >= 4) m_capacity = std::min<std::uint64_t>(std::max<std::uint32_t>(1, Le32(data)), kMaxCapacity);
    for (std::size_t at = 5; at + kRecord <= size; at += kRecord) {
      const std::uint32_t lba = Le32(data + at);
      const unsigned count = std::max(1, data[at + 4] | data[at + 5] << 8);
      for (unsigned k = 0; k < count && lba + std::uint64_t{k} < m_capacity; ++k)
        m_base[lba + k].assign(data + at + 6, data + at + kRecord);
    }
  }
  static std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }

  // Writes allowed in [first, end); none when first == end.
  void AllowWrites(std::uint64_t first, std::uint64_t end) {
    m_first = first;
    m_end = end;
    m_written.clear();
  }

  TargetStatus ReadCapacity(std::uint64_t* sectors) override {
    *sectors = m_capacity;
    return TargetStatus::Ok;
  }
  TargetStatus Read(std::uint64_t lba, std::uint32_t count, void* out) override {
    if (lba > m_capacity || count > m_capacity - lba) return TargetStatus::OutOfRange;
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::vector<std::uint8_t>* s = Find(lba + k);
      if (s == nullptr)
        std::memset(bytes + std::size_t{k} * 512, 0, 512);
      else
        std::memcpy(bytes + std::size_t{k} * 512, s->data(), 512);
    }
    return TargetStatus::Ok;
  }
  TargetStatus Write(std::uint64_t lba, std::uint32_t count, const void* data) override {
    if (lba > m_capacity || count > m_capacity - lba) return TargetStatus::OutOfRange;
    if (lba < m_first || lba + count > m_end) {
      std::fprintf(stderr, "write of %u sectors at %llu outside [%llu, %llu)\n", count,
                   static_cast<unsigned long long>(lba), static_cast<unsigned long long>(m_first),
                   static_cast<unsigned long long>(m_end));
      std::abort();
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t k = 0; k < count; ++k)
      m_written[lba + k].assign(bytes + std::size_t{k} * 512, bytes + std::size_t{k + 1} * 512);
    return TargetStatus::Ok;
  }
  TargetStatus Sync() override { return TargetStatus::Ok; }

 private:
  const std::vector<std::uint8_t>* Find(std::uint64_t lba) const {
    auto w = m_written.find(lba);
    if (w != m_written.end()) return &w->second;
    auto b = m_base.find(lba);
    return b != m_base.end() ? &b->second : nullptr;
  }

  std::uint64_t m_capacity = 1;
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_base, m_written;
  std::uint64_t m_first = 0, m_end = 0;
};

std::string g_source;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A disk as the target's input: its capacity, all operations, and a record
// for each run of non-zero sectors of the same bytes.
std::string AsInput(CraftedDisk& disk, std::uint64_t sectors) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(sectors >> (8 * i)));
  out.push_back('\x07');
  std::vector<std::uint8_t> sector(512), previous;
  std::size_t countAt = 0;
  unsigned count = 0;
  for (std::uint64_t lba = 0; lba < sectors; ++lba) {
    disk.Read(lba, 1, sector.data());
    if (std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; })) {
      previous.clear();
      continue;
    }
    if (sector == previous && count < 0xFFFF) {  // one more sector of the same bytes
      ++count;
      out[countAt] = static_cast<char>(count & 0xFF);
      out[countAt + 1] = static_cast<char>(count >> 8);
      continue;
    }
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(lba >> (8 * i)));
    countAt = out.size();
    count = 1;
    out.append("\x01\x00", 2);
    out.append(reinterpret_cast<const char*>(sector.data()), 512);
    previous = sector;
  }
  return out;
}

// Seeds: each file system laid out by the library on a small disk, with a
// small tree copied in; FAT32 and exFAT also empty, so the copy succeeds.
void WriteSeeds(const std::string& folder) {
  struct Seed {
    const char* name;
    const char* fs;
    std::uint64_t sectors;
  };
  const Seed seeds[] = {{"fat12", "FAT12", 4 * 2048}, {"fat16", "FAT16", 24 * 2048}, {"fat32", "FAT32", 64 * 2048},
                        {"exfat", "ExFat", 16 * 2048}, {"ntfs", "NTFS", 8 * 2048}};
  for (const Seed& s : seeds) {
    std::vector<std::uint8_t> capacity(4);
    for (int i = 0; i < 4; ++i) capacity[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s.sectors >> (8 * i));
    CraftedDisk disk(capacity.data(), capacity.size());
    disk.AllowWrites(0, s.sectors);
    format::Layout layout;
    std::string error;
    format::VolumeInfo volume;
    if (!format::FormatTarget(disk, 0, 0, s.fs, "SEED", &layout, &error) ||
        format::ProbeVolume(disk, &volume, &error) != format::ProbeResult::Found) {
      std::fprintf(stderr, "%s: %s\n", s.name, error.c_str());
      continue;
    }
    if (volume.kind == format::FsKind::Fat32 || volume.kind == format::FsKind::ExFat)
      WriteFile(folder + "/seed-" + s.name + "-empty", AsInput(disk, s.sectors));
    if (!format::CopyFolderIn(disk, volume, g_source, &error)) {
      std::fprintf(stderr, "%s: %s\n", s.name, error.c_str());
      continue;
    }
    WriteFile(folder + "/seed-" + s.name, AsInput(disk, s.sectors));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static format::WorkFolder work;
  g_source = work.File("source");
  std::filesystem::create_directories(g_source + "/Folder");
  WriteFile(g_source + "/a.txt", "copied onto the drive\n");
  WriteFile(g_source + "/Folder/b.bin", std::string(1500, 'b'));
  if (const char* seeds = std::getenv("TANDREL_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int operations = size > 4 ? data[4] : 7;
  CraftedDisk disk(data, size);
  format::VolumeInfo volume;
  std::string error;
  if (format::ProbeVolume(disk, &volume, &error) != format::ProbeResult::Found) return 0;
  const std::uint64_t end = volume.start + volume.sectors;
  if (operations & 1) {
    disk.AllowWrites(volume.start + volume.dataStart, end);
    format::RunReadWriteCheck(disk, volume, 1, true);
  }
  if (operations & 2) {
    disk.AllowWrites(0, 0);
    format::WorkFolder work;
    format::ExtractTree(disk, volume, work.File("tree"), &error);
  }
  if (operations & 4) {
    disk.AllowWrites(volume.start, end);
    format::CopyFolderIn(disk, volume, g_source, &error);
  }
  return 0;
}
