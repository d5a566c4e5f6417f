// The simulated station's builder: the station's USB tree (sim/UsbTree.h)
// described to the port library like a sysfs tree, so a drive's interface
// path from the simulated backend finds its node. Each root hub of the
// station is its own host controller ("HCD<n>").
//
// A static library of its own (PortLatchSim): the owner of the station
// installs it with portlatch::SetTreeBuilder(MakeSimTreeBuilder(station)).
#pragma once
#include <memory>

#include "portlatch/PortTreeBuilder.h"

namespace sim {
class Station;
struct UsbTree;
}

namespace portlatch {

// The snapshot of a station USB tree.
UsbSnapshot SnapshotOfSimTree(const sim::UsbTree& tree);

// A builder that reads the station's tree afresh on every Collect, so
// unplugged drives leave the next snapshot.
std::shared_ptr<IPortTreeBuilder> MakeSimTreeBuilder(std::shared_ptr<const sim::Station> station);

}  // namespace portlatch
