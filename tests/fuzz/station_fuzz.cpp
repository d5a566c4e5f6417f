// The station file of the simulated station: parsed and built into a
// station (hubs, drives, their NAND and disks).
#include <cstdint>
#include <string>

#include "sim/Station.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::unique_ptr<sim::Station> station = sim::Station::FromText(text, &error);
  if (station) station->Units();
  return 0;
}
