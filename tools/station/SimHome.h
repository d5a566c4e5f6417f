// The station folder of the simulated station: what a production run reads
// from it (the controller families' boot, scan and formatting code, a flash
// file with the geometry of each of the station's flash ids, the operator's
// settings with the stored page masks of every flash and one disk), written
// when it is missing.
#pragma once
#include <string>
#include <vector>

namespace sim {
class Station;
}

namespace stationtool {

// Writes every missing file below `folder` (a path ending in '/'); files
// that exist are kept. The names of the files written go to `written`.
// False with a reason in `error` when a file cannot be written.
bool PrepareSimHome(const std::string& folder, sim::Station& station, std::vector<std::string>& written,
                    std::string& error);

}  // namespace stationtool
