// One command block sent to a drive of a station, as the platform backend
// sends it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/Station.h"

namespace simtest {

sim::CommandResult Send(sim::Station& station, int drive, int lun, const std::uint8_t* cdb, int cdbLength,
                        std::vector<std::uint8_t>& data, bool in);

// The default station with its disks in plain files (disk units that work
// without a production).
std::unique_ptr<sim::Station> PlainDiskStation();

}  // namespace simtest
