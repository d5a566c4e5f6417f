// The read/write check after production: a pattern that differs per sector
// and per pass is written over the free data area (files stay untouched),
// then everything written is read back and compared, so a sector that
// answers wrong data or an address that aliases another is found.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/format/Operations.h"

namespace format {
namespace {

constexpr std::uint32_t kChunk = 128;

void FillPattern(std::uint8_t* data, std::uint64_t lba, std::uint32_t count, int pass) {
  for (std::uint32_t s = 0; s < count; ++s) {
    std::uint64_t x = (lba + s) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(pass + 1) << 56);
    for (std::uint32_t w = 0; w < kSectorSize / 8; ++w) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(data + std::size_t{s} * kSectorSize + w * 8, &x, 8);
    }
  }
}

struct Span {
  std::uint64_t lba;  // on the target
  std::uint32_t count;
};

}  // namespace

CheckOutcome RunReadWriteCheck(ISectorTarget& target, const VolumeInfo& volume, int percent, bool write) {
  CheckOutcome out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  const bool listed = volume.kind == FsKind::Ntfs ? NtfsFreeRuns(target, volume, &runs, &out.error)
                                                  : FreeRuns(target, volume, &runs, &out.error);
  if (!listed) return out;
  // Whatever the file system's fields said, the check writes inside its
  // volume's data area only.
  for (const auto& r : runs)
    if (r.first < volume.dataStart || r.first > volume.sectors || r.second > volume.sectors - r.first) {
      out.error = "free space past the volume's end";
      return out;
    }
  percent = std::clamp(percent, 1, 500);
  std::uint64_t freeSectors = 0;
  for (const auto& r : runs) freeSectors += r.second;
  std::uint64_t left = freeSectors * static_cast<std::uint64_t>(percent) / 100;

  auto bad = [&](std::uint64_t lba, std::uint64_t n) {
    if (out.badSectors == 0) out.firstBad = lba;
    out.badSectors += n;
  };
  std::vector<std::uint8_t> expected(std::size_t{kChunk} * kSectorSize), actual(expected.size());
  for (int pass = 0; left > 0 && freeSectors > 0; ++pass) {
    std::vector<Span> spans;
    for (const auto& r : runs)
      for (std::uint64_t at = 0; at < r.second && left > 0;) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>({r.second - at, kChunk, left}));
        spans.push_back({volume.start + r.first + at, n});
        at += n;
        left -= n;
      }
    if (write)
      for (const Span& s : spans) {
        FillPattern(expected.data(), s.lba, s.count, pass);
        if (target.Write(s.lba, s.count, expected.data()) != TargetStatus::Ok) bad(s.lba, s.count);
      }
    if (write && target.Sync() != TargetStatus::Ok) {
      out.error = "sync failed";
      return out;
    }
    for (const Span& s : spans) {
      out.testedSectors += s.count;
      if (target.Read(s.lba, s.count, actual.data()) != TargetStatus::Ok) {
        bad(s.lba, s.count);
        continue;
      }
      if (!write) continue;
      FillPattern(expected.data(), s.lba, s.count, pass);
      for (std::uint32_t k = 0; k < s.count; ++k)
        if (std::memcmp(&expected[std::size_t{k} * kSectorSize], &actual[std::size_t{k} * kSectorSize], kSectorSize) != 0)
          bad(s.lba + k, 1);
    }
  }
  out.passed = out.badSectors == 0;
  return out;
}

}  // namespace format
