/*
 * Fills a disk unit with data that depends on a seed and the sector number, reads it back and
 * counts the sectors that differ or fail. CheckUnit first waits for the unit and reads its
 * capacity, then makes one full write pass and one full read pass; both passes get their data from
 * PatternOf, so nothing has to be stored between them. A later call with the same seed and no
 * writing can therefore check what an earlier one wrote. SCSI commands go through one helper that
 * reduces the result to success or failure.
 */
#include "tools/buyercheck/BuyerCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace buyercheck {
namespace {

constexpr std::uint32_t kSector = 512;

bool Command(device::IStorageHandle& unit, const std::uint8_t* cdb, int cdbLength, void* data, std::uint32_t length,
             bool in) {
  device::ScsiRequest request;
  request.cdb = cdb;
  request.cdbLength = cdbLength;
  request.data = length > 0 ? data : nullptr;
  request.length = length;
  request.dataIn = in;
  request.timeoutSeconds = 60;
  const device::ScsiResult result = unit.PassThrough(request);
  // Both are needed: the request got through, and the device answered with status 0 (GOOD).
  return result.outcome == device::PassThroughOutcome::Completed && result.status == 0;
}

void Rw10(std::uint8_t* cdb, std::uint8_t opcode, std::uint32_t lba, std::uint32_t count) {
  std::memset(cdb, 0, 10);
  cdb[0] = opcode;
  // SCSI fields are big-endian: sector 0x01020304 puts 01 02 03 04 into bytes 2 to 5. The count
  // has only the 16 bits of bytes 7 and 8.
  for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<std::uint8_t>(lba >> (24 - 8 * i));
  cdb[7] = static_cast<std::uint8_t>(count >> 8);
  cdb[8] = static_cast<std::uint8_t>(count);
}

bool Write(device::IStorageHandle& unit, std::uint32_t lba, std::uint32_t count, std::uint8_t* data) {
  std::uint8_t cdb[10];
  Rw10(cdb, 0x2A, lba, count);
  return Command(unit, cdb, 10, data, count * kSector, false);
}

bool Read(device::IStorageHandle& unit, std::uint32_t lba, std::uint32_t count, std::uint8_t* data) {
  std::uint8_t cdb[10];
  Rw10(cdb, 0x28, lba, count);
  return Command(unit, cdb, 10, data, count * kSector, true);
}

}  // namespace

void PatternOf(std::uint32_t seed, std::uint64_t lba, std::uint8_t* out) {
  // The sector number first, then a stream seeded by it: every sector
  // differs, and a sector found at another place names where it belongs.
  std::uint64_t x = (lba + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} << 32 | seed);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(lba >> (8 * i));
  for (std::uint32_t at = 8; at < kSector; at += 8) {
    // One xorshift step yields the next 8 bytes; 63 steps fill the 504 bytes after the sector
    // number.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out + at, &x, 8);
  }
}

UnitReport CheckUnit(device::IStorageHandle& unit, std::uint32_t seed, bool write, std::uint32_t chunk) {
  UnitReport report;
  report.path = unit.Path();
  // A chunk of 0 would keep the loops below from advancing. The upper limit makes a command at
  // most 64 KiB.
  chunk = std::clamp<std::uint32_t>(chunk, 1, 128);
  bool ready = false;
  // Repeated because a unit may answer the first commands after attaching with a pending unit
  // attention, which the next try no longer sees.
  for (int tries = 0; tries < 8 && !ready; ++tries) {
    const std::uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
    ready = Command(unit, tur, 6, nullptr, 0, false);
  }
  std::uint8_t capacity[8] = {};
  const std::uint8_t readCapacity[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!ready || !Command(unit, readCapacity, 10, capacity, sizeof capacity, true)) {
    report.error = ready ? "READ CAPACITY failed" : "not ready (no medium)";
    return report;
  }
  const std::uint32_t last = static_cast<std::uint32_t>(capacity[0]) << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3];
  const std::uint32_t blockBytes = static_cast<std::uint32_t>(capacity[4]) << 24 | capacity[5] << 16 | capacity[6] << 8 | capacity[7];
  // The pattern and the buffers are laid out for 512-byte sectors, so another size ends the check
  // before anything is written.
  if (blockBytes != kSector) {
    report.error = "sectors of " + std::to_string(blockBytes) + " bytes";
    return report;
  }
  // The reply names the last sector, not the count: 0x7FFF means 32768 sectors. Adding in 64 bits
  // keeps 0xFFFFFFFF from wrapping to 0.
  report.sectors = std::uint64_t{last} + 1;
  // One past the end stands for "none lost", and lost() only ever lowers it.
  report.firstLost = report.sectors;
  std::vector<std::uint8_t> buffer(std::size_t{chunk} * kSector), expected(kSector);
  // The whole unit is written before any of it is read. If a high sector lands on the storage of a
  // low one, the low one is already overwritten when it is compared.
  for (std::uint64_t lba = 0; write && lba < report.sectors; lba += chunk) {
    // The last command may be shorter: 300 sectors in chunks of 128 go as 128, 128 and 44.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, report.sectors - lba));
    for (std::uint32_t s = 0; s < n; ++s) PatternOf(seed, lba + s, buffer.data() + std::size_t{s} * kSector);
    if (Write(unit, static_cast<std::uint32_t>(lba), n, buffer.data())) continue;
    // One bad sector can fail the whole command, so the chunk is repeated sector by sector and
    // only those that fail alone are counted.
    for (std::uint32_t s = 0; s < n; ++s)
      if (!Write(unit, static_cast<std::uint32_t>(lba + s), 1, buffer.data() + std::size_t{s} * kSector)) ++report.unwritable;
  }
  auto lost = [&report](std::uint64_t lba) { report.firstLost = std::min(report.firstLost, lba); };
  for (std::uint64_t lba = 0; lba < report.sectors; lba += chunk) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, report.sectors - lba));
    std::vector<bool> readable(n, true);
    if (!Read(unit, static_cast<std::uint32_t>(lba), n, buffer.data())) {
      // The same retry for reading; sectors that fail again are marked so that stale buffer bytes
      // are not compared.
      for (std::uint32_t s = 0; s < n; ++s)
        readable[s] = Read(unit, static_cast<std::uint32_t>(lba + s), 1, buffer.data() + std::size_t{s} * kSector);
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (!readable[s]) {
        ++report.unreadable;
        lost(lba + s);
        continue;
      }
      PatternOf(seed, lba + s, expected.data());
      if (std::memcmp(expected.data(), buffer.data() + std::size_t{s} * kSector, kSector) != 0) {
        ++report.wrong;
        lost(lba + s);
      } else {
        // Sectors are visited in rising order, so the last assignment is the highest.
        report.highestIntact = static_cast<std::int64_t>(lba + s);
      }
    }
  }
  // Means the check ran to its end, even with losses; Passed() also looks at the counts.
  report.checked = true;
  return report;
}

std::vector<std::vector<std::string>> DiskUnitsByDrive(device::IStorageBackend& backend) {
  std::vector<std::vector<std::string>> drives;
  std::vector<std::string> keys;
  for (const device::StorageInterface& unit : backend.Enumerate(device::InterfaceClass::Disk)) {
    // "...#<serial>&<lun>#{class}": the drive is the path without the unit number.
    std::string key = unit.path;
    const std::size_t classAt = key.rfind('#');
    const std::size_t lunAt = classAt == std::string::npos ? std::string::npos : key.rfind('&', classAt);
    // Cuts from the last '&' before the final '#': "x#12&0#{c}" and "x#12&1#{c}" both become
    // "x#12#{c}". A path without these marks stays whole and forms its own group.
    if (lunAt != std::string::npos) key.erase(lunAt, classAt - lunAt);
    // keys and drives run in parallel, so the index of a key is also the index of its group.
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      keys.push_back(key);
      drives.push_back({unit.path});
    } else {
      drives[static_cast<std::size_t>(it - keys.begin())].push_back(unit.path);
    }
  }
  return drives;
}

std::string Describe(const UnitReport& r) {
  char line[512];
  if (!r.checked) {
    std::snprintf(line, sizeof line, "NOT CHECKED  %s: %s", r.path.c_str(), r.error.c_str());
    return line;
  }
  // snprintf cuts a line that is too long for the buffer. The MB figure counts 2048 sectors of 512
  // bytes each.
  std::snprintf(line, sizeof line,
                "%s  %s: %llu sectors (%llu MB), %llu wrong, %llu unreadable, %llu unwritable, highest sector holding "
                "its data %lld, first lost %llu",
                r.Passed() ? "OK  " : "LOST", r.path.c_str(), static_cast<unsigned long long>(r.sectors),
                static_cast<unsigned long long>(r.sectors / 2048), static_cast<unsigned long long>(r.wrong),
                static_cast<unsigned long long>(r.unreadable), static_cast<unsigned long long>(r.unwritable),
                static_cast<long long>(r.highestIntact), static_cast<unsigned long long>(r.firstLost));
  return line;
}

}  // namespace buyercheck
