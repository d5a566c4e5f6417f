/*
 * Translates the simulated station's USB nodes into the records that the port tree is assembled
 * from. Collect fetches the station's tree on each call and passes it to SnapshotOfSimTree, which
 * turns each node's parent index into the parent's name.
 */
#include "portlatch/sim/SimTreeBuilder.h"

#include "sim/Station.h"
#include "sim/UsbTree.h"

namespace portlatch {
namespace {

class SimTreeBuilder : public IPortTreeBuilder {
 public:
  explicit SimTreeBuilder(std::shared_ptr<const sim::Station> station) : m_station(std::move(station)) {}

  bool Collect(UsbSnapshot& out) override {
    if (!m_station) return false;
    out = SnapshotOfSimTree(m_station->GetUsbTree());
    return true;
  }

 private:
  std::shared_ptr<const sim::Station> m_station;
};

}  // namespace

UsbSnapshot SnapshotOfSimTree(const sim::UsbTree& tree) {
  UsbSnapshot snapshot;
  for (const sim::UsbNode& n : tree.nodes) {
    UsbDeviceRecord r;
    r.sysName = n.name;
    // The parent is an index into tree.nodes: with five nodes 0 to 4 are valid, and -1 or 5 must
    // not be looked up.
    const bool valid = n.parent >= 0 && static_cast<std::size_t>(n.parent) < tree.nodes.size();
    // A root hub keeps an empty parent and port 0; the empty parent is what makes the assembler
    // treat it as a root.
    if (n.kind != sim::UsbNodeKind::RootHub) {
      if (!valid) continue;  // a node that hangs nowhere is not on the tree
      r.parent = tree.nodes[static_cast<std::size_t>(n.parent)].name;
      r.port = n.port;
    }
    r.hub = n.kind != sim::UsbNodeKind::Device;
    r.portCount = r.hub ? n.portCount : -1;
    r.speed = n.speed;
    r.vendorId = n.vendorId;
    r.productId = n.productId;
    r.serial = n.serial;
    r.storage = n.massStorage;
    r.instanceId = n.instanceId;
    snapshot.devices.push_back(std::move(r));
  }
  return snapshot;
}

std::shared_ptr<IPortTreeBuilder> MakeSimTreeBuilder(std::shared_ptr<const sim::Station> station) {
  return std::make_shared<SimTreeBuilder>(std::move(station));
}

}  // namespace portlatch
