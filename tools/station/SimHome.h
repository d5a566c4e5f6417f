// The station folder of the simulated station: what identification reads
// from it (the controller families' boot code, a flash file that lists the
// station's flash ids, the operator's settings), written when it is missing.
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
