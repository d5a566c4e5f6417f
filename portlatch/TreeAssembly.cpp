#include "portlatch/TreeAssembly.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "platform/device/InterfacePath.h"

namespace portlatch {
namespace {

// USB allows 7 tiers; anything deeper is a malformed snapshot.
constexpr int kMaxDepth = 16;

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string Bounded(std::string text) {
  if (text.size() > kMaxNodeText) text.resize(kMaxNodeText);
  return text;
}

// Leading whole number of a sysfs speed ("1.5" -> 1, "480" -> 480); -1 when none.
long SpeedMbit(std::string_view text) {
  long value = -1;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = (value < 0 ? 0 : value) * 10 + (c - '0');
    if (value > 1000000) break;
  }
  return value;
}

int BusOf(const std::string& rootHubName) {
  if (rootHubName.rfind("usb", 0) != 0) return -1;
  const long bus = SpeedMbit(std::string_view(rootHubName).substr(3));
  return bus < 0 || bus > 100000 ? -1 : static_cast<int>(bus);
}

const char* RootHubVersion(const UsbDeviceRecord& hub) {
  const long mbit = SpeedMbit(hub.speed);
  return mbit >= 5000 ? "30" : mbit >= 480 ? "20" : "";
}

// Where a hub sits, in a form that survives a reboot: bus numbers follow the
// order in which controllers come up, so a root hub is known by its
// controller and its kind ("0000:00:14.0-usb20"), a device below it by the
// port chain from there ("0000:00:14.0-usb20-1.4"), as udev's path ids do.
// Without a known controller nothing stable is known: the sysfs name.
struct Place {
  std::string key;
  bool root = false;
};

Place ChildPlace(const Place& hub, const UsbDeviceRecord& child, bool stable) {
  if (!stable) return {child.sysName, false};
  return {hub.key + (hub.root ? "-" : ".") + std::to_string(child.port), false};
}

std::string RootHubName(const UsbDeviceRecord& hub, const Place& place) {
  return "USB#ROOT_HUB" + std::string(RootHubVersion(hub)) + "#" + device::SyntheticInstanceId(place.key) + "#" +
         kHubInterfaceGuid;
}

// The position part of a device without serial number: the parent's
// synthetic id and the port, as the system spells ids of such devices.
std::string PositionId(const Place& parent, const UsbDeviceRecord& record) {
  return device::SyntheticInstanceId(parent.key) + "&" + std::to_string(record.port);
}

std::string ExternalHubName(const Place& parent, const UsbDeviceRecord& hub) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", hub.vendorId, hub.productId);
  return "USB#" + std::string(ids) + "#" + PositionId(parent, hub) + "#" + kHubInterfaceGuid;
}

class Assembler {
 public:
  Assembler(const UsbSnapshot& snapshot, CPortTree& tree) : m_tree(tree) {
    for (const UsbDeviceRecord& r : snapshot.devices) {
      if (r.parent.empty())
        m_rootHubs.push_back(&r);
      else
        m_children[r.parent].push_back(&r);
    }
    std::stable_sort(m_rootHubs.begin(), m_rootHubs.end(), [](const UsbDeviceRecord* a, const UsbDeviceRecord* b) {
      return BusOf(a->sysName) < BusOf(b->sysName);
    });
    // Storage devices that share a serial are named by their port, as
    // device access names their paths.
    std::map<std::string, std::set<std::string>> devicesWith;
    for (const UsbDeviceRecord& r : snapshot.devices)
      if (r.storage && !r.serial.empty()) devicesWith[device::SerialKey(r.serial)].insert(r.sysName);
    for (const auto& [key, devices] : devicesWith)
      if (devices.size() > 1) m_sharedSerials.insert(key);
  }

  void Run() {
    CPortNode* computer = m_tree.SetRoot({"Computer", "", PortNodeKind::Computer, 1, 1, kSpeedLow});
    std::map<std::string, CPortNode*> controllers;
    std::set<std::string> rootKeys;
    int count = 0;
    for (const UsbDeviceRecord* hub : m_rootHubs) {
      m_placed.insert(hub);
      CPortNode*& controller = controllers[hub->controller.empty() ? "\n" + hub->sysName : hub->controller];
      if (controller == nullptr) {
        const std::string name = hub->controller.empty() ? "HCD" + std::to_string(count) : hub->controller;
        ++count;
        controller = m_tree.AddChild(computer, {Bounded(name), "", PortNodeKind::HostController, count, 0, kSpeedLow});
      }
      // A second root hub of one kind on a controller has nothing stable
      // to tell it from the first: it keeps its sysfs name.
      Place place{hub->controller + "-usb" + RootHubVersion(*hub), true};
      const bool stable = !hub->controller.empty() && rootKeys.insert(place.key).second;
      if (!stable) place.key = hub->sysName;
      // Until its ports are read the root hub holds the controller's record.
      CPortNode* node = m_tree.AddChild(controller, controller->Data());
      if (EnumerateHub(*hub, node, RootHubName(*hub, place), place, stable, 0, 1)) controller->Data().portCount = 1;
    }
  }

 private:
  bool EnumerateHub(const UsbDeviceRecord& hub, CPortNode* node, const std::string& name, const Place& place,
                    bool stable, int portIndex, int depth) {
    if (hub.portCount < 1 || depth > kMaxDepth) return false;
    node->Data() = {Bounded(name), "", PortNodeKind::Hub, portIndex, hub.portCount, kSpeedLow};
    const auto found = m_children.find(hub.sysName);
    if (found == m_children.end()) return true;
    for (int port = 1; port <= hub.portCount; ++port) {
      const auto on = std::find_if(found->second.begin(), found->second.end(),
                                   [port](const UsbDeviceRecord* r) { return r->port == port; });
      // Each record is placed once, so a snapshot whose parent links loop
      // cannot grow the tree.
      if (on == found->second.end() || !m_placed.insert(*on).second) continue;
      const UsbDeviceRecord& r = **on;
      const unsigned char speed = SpeedCode(r.speed);
      if (r.hub) {
        const std::string hubName = ExternalHubName(place, r);
        CPortNode* child = m_tree.AddChild(node, {Bounded(hubName), "", PortNodeKind::UnreadHub, port, 1, speed});
        EnumerateHub(r, child, hubName, ChildPlace(place, r, stable), stable, port, depth + 1);
        continue;
      }
      // A 4-port hub lists every device; other hubs only storage devices.
      if (hub.portCount != 4 && !r.storage) continue;
      const bool shared = r.storage && m_sharedSerials.count(device::SerialKey(r.serial)) != 0;
      const std::string serial = shared ? std::string() : r.serial;
      const std::string name = serial.empty() ? PositionId(place, r) : StorageInstanceId(serial, r.sysName);
      const std::string prefix =
          !r.storage ? "" : !r.instanceId.empty() ? r.instanceId : StorageInstanceId(serial, r.sysName);
      m_tree.AddChild(node, {Bounded(Upper(name)), Bounded(Upper(prefix)), PortNodeKind::Device, port, 1, speed});
    }
    return true;
  }

  CPortTree& m_tree;
  std::vector<const UsbDeviceRecord*> m_rootHubs;
  std::map<std::string, std::vector<const UsbDeviceRecord*>> m_children;
  std::set<const UsbDeviceRecord*> m_placed;
  std::set<std::string> m_sharedSerials;  // SerialKey texts of more than one storage device
};

}  // namespace

unsigned char SpeedCode(std::string_view sysfsSpeed) {
  const long mbit = SpeedMbit(sysfsSpeed);
  if (mbit >= 480) return kSpeedHigh;
  if (mbit >= 12) return kSpeedFull;
  return kSpeedLow;
}

std::string StorageInstanceId(const std::string& serial, const std::string& sysName) {
  // Taken from a path built by device access itself, so both sides make the
  // serial number safe for the grammar in the same way.
  const std::string id = serial.empty() ? device::SyntheticInstanceId(sysName) : serial;
  const std::string path = device::BuildInterfacePath(device::InterfaceClass::Disk, "", "", "", id, 0);
  std::string key;
  const std::size_t last = path.rfind('#');
  const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : path.rfind('#', last - 1);
  if (before == std::string::npos) return key;
  key = path.substr(before + 1, last - before - 1);
  if (key.size() >= 2 && key.compare(key.size() - 2, 2, "&0") == 0) key.resize(key.size() - 2);
  return key;
}

void AssemblePortTree(const UsbSnapshot& snapshot, CPortTree& tree) {
  Assembler(snapshot, tree).Run();
}

}  // namespace portlatch
