// The device-time model of a simulated drive: what a real controller with
// raw NAND behind a USB 2.0 high-speed link would take for each command.
// Every command advances the drive's virtual clock; nothing sleeps unless
// the station paces wall time to it (a demonstration mode).
#pragma once
#include <cstdint>

namespace sim {

struct DeviceTiming {
  // NAND array times per operation (one multi-plane operation overlaps the
  // planes it binds).
  std::uint32_t readNs = 50000;
  std::uint32_t programNs = 750000;
  std::uint32_t eraseNs = 3000000;
  // Command and status phases of one command (a few microframes).
  std::uint32_t commandNs = 150000;
  // Bulk data over USB 2.0 high speed, about 38 MB/s in practice.
  std::uint32_t usbBytesPerSecond = 38000000;
  // Page data between the controller and the NAND over the flash bus that
  // every chip shares (200 MT/s, 8 bits): a page moves in before it is
  // programmed and out after it is read. While the bus moves one chip's
  // data the other chips' arrays go on working.
  std::uint32_t busBytesPerSecond = 200000000;

  // Defaults for a cell kind: 1 SLC, 2 MLC, 3 (and above) TLC.
  static DeviceTiming ForCells(int cellNum);
  std::uint64_t TransferNs(std::uint64_t bytes) const {
    return usbBytesPerSecond == 0 ? 0 : bytes * 1000000000ull / usbBytesPerSecond;
  }
  std::uint64_t BusNs(std::uint64_t bytes) const {
    return busBytesPerSecond == 0 ? 0 : bytes * 1000000000ull / busBytesPerSecond;
  }
};

inline DeviceTiming DeviceTiming::ForCells(int cellNum) {
  DeviceTiming t;
  if (cellNum <= 1) {
    t.readNs = 25000;
    t.programNs = 250000;
    t.eraseNs = 1750000;
  } else if (cellNum >= 3) {
    t.readNs = 75000;
    t.programNs = 1100000;
    t.eraseNs = 4500000;
  }
  return t;
}

}  // namespace sim
