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

std::string RootHubName(const UsbDeviceRecord& hub) {
  const long mbit = SpeedMbit(hub.speed);
  const char* version = mbit >= 5000 ? "30" : mbit >= 480 ? "20" : "";
  return "USB#ROOT_HUB" + std::string(version) + "#" + device::SyntheticInstanceId(hub.sysName) + "#" +
         kHubInterfaceGuid;
}

// The position part of a device without serial number: the parent's
// synthetic id and the port, as the system spells ids of such devices.
std::string PositionId(const UsbDeviceRecord& record) {
  return device::SyntheticInstanceId(record.parent) + "&" + std::to_string(record.port);
}

std::string ExternalHubName(const UsbDeviceRecord& hub) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", hub.vendorId, hub.productId);
  return "USB#" + std::string(ids) + "#" + PositionId(hub) + "#" + kHubInterfaceGuid;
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
  }

  void Run() {
    CPortNode* computer = m_tree.SetRoot({"Computer", "", PortNodeKind::Computer, 1, 1, kSpeedLow});
    std::map<std::string, CPortNode*> controllers;
    int count = 0;
    for (const UsbDeviceRecord* hub : m_rootHubs) {
      m_placed.insert(hub);
      CPortNode*& controller = controllers[hub->controller.empty() ? "\n" + hub->sysName : hub->controller];
      if (controller == nullptr) {
        const std::string name = hub->controller.empty() ? "HCD" + std::to_string(count) : hub->controller;
        ++count;
        controller = m_tree.AddChild(computer, {Bounded(name), "", PortNodeKind::HostController, count, 0, kSpeedLow});
      }
      // Until its ports are read the root hub holds the controller's record.
      CPortNode* node = m_tree.AddChild(controller, controller->Data());
      if (EnumerateHub(*hub, node, RootHubName(*hub), 0, 1)) controller->Data().portCount = 1;
    }
  }

 private:
  bool EnumerateHub(const UsbDeviceRecord& hub, CPortNode* node, const std::string& name, int portIndex, int depth) {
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
        const std::string hubName = ExternalHubName(r);
        CPortNode* child = m_tree.AddChild(node, {Bounded(hubName), "", PortNodeKind::UnreadHub, port, 1, speed});
        EnumerateHub(r, child, hubName, port, depth + 1);
        continue;
      }
      // A 4-port hub lists every device; other hubs only storage devices.
      if (hub.portCount != 4 && !r.storage) continue;
      const std::string name = r.serial.empty() ? PositionId(r) : StorageInstanceId(r.serial, r.sysName);
      const std::string prefix =
          !r.storage ? "" : !r.instanceId.empty() ? r.instanceId : StorageInstanceId(r.serial, r.sysName);
      m_tree.AddChild(node, {Bounded(Upper(name)), Bounded(Upper(prefix)), PortNodeKind::Device, port, 1, speed});
    }
    return true;
  }

  CPortTree& m_tree;
  std::vector<const UsbDeviceRecord*> m_rootHubs;
  std::map<std::string, std::vector<const UsbDeviceRecord*>> m_children;
  std::set<const UsbDeviceRecord*> m_placed;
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
