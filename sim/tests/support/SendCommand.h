// One command block sent to a drive of a station, as the platform backend
// sends it.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/Station.h"

namespace simtest {

sim::CommandResult Send(sim::Station& station, int drive, int lun, const std::uint8_t* cdb, int cdbLength,
                        std::vector<std::uint8_t>& data, bool in);

}  // namespace simtest
