// The buyer's check of a finished drive: a distinct pattern written to
// every sector of a disk unit, everything read back, and what did not come
// back counted, as a capacity checker does for a drive that may claim more
// than it holds. Works through the storage contract alone, so it checks
// real drives and simulated ones alike.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/device/StorageBackend.h"

namespace buyercheck {

struct UnitReport {
  std::string path;
  bool checked = false;      // the unit answered READ CAPACITY and took the writes
  std::string error;         // why it was not checked
  std::uint64_t sectors = 0;  // the capacity it claims
  std::uint64_t wrong = 0;       // read back with other data
  std::uint64_t unreadable = 0;  // the read failed
  std::uint64_t unwritable = 0;  // the write failed
  // The highest sector that holds its own data (-1: none) and the first
  // that does not (sectors when all do).
  std::int64_t highestIntact = -1;
  std::uint64_t firstLost = 0;
  bool Passed() const { return checked && wrong == 0 && unreadable == 0 && unwritable == 0; }
};

// The 512 bytes sector `lba` of a check with `seed` holds.
void PatternOf(std::uint32_t seed, std::uint64_t lba, std::uint8_t* out);

// Writes and reads back every sector of the unit, `chunk` sectors a command
// (at most 128); with `write` false only reads and compares (the second
// half of a check across a power cycle).
UnitReport CheckUnit(device::IStorageHandle& unit, std::uint32_t seed, bool write = true, std::uint32_t chunk = 128);

// The disk units of the backend, grouped by drive (their paths without the
// logical-unit number), in enumeration order.
std::vector<std::vector<std::string>> DiskUnitsByDrive(device::IStorageBackend& backend);

// One line per unit for the operator.
std::string Describe(const UnitReport& report);

}  // namespace buyercheck
