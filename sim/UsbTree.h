// The simulated station's USB tree as plain data: root hubs, hubs with their
// port counts, and the devices on their ports. Values are spelled as Linux
// sysfs spells them (names "usb1", "1-1", "1-1.3"; speed "12", "480",
// "5000"; version "2.00"), so a consumer can treat this tree and a sysfs tree
// alike.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class UsbNodeKind { RootHub, Hub, Device };

struct UsbNode {
  UsbNodeKind kind = UsbNodeKind::Device;
  std::string name;          // "usb1" for root hubs, "<bus>-<port>[.<port>...]" below
  int bus = 0;               // bus number
  int parent = -1;           // index of the parent hub in UsbTree::nodes; -1 for root hubs
  int port = 0;              // port number on the parent (1-based); 0 for root hubs
  int portCount = 0;         // hubs: number of downstream ports
  std::string speed;         // "1.5", "12", "480", "5000", "10000"
  std::string version;       // bcdUSB: "1.10", "2.00", "3.00"
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;        // empty when the device has none
  bool massStorage = false;  // has a mass-storage interface
  int drive = -1;            // index of the station drive, -1 for other devices
  // Mass-storage devices: the instance part of their interface paths.
  std::string instanceId;
  // Storage interface paths of the device's logical units (present drives only).
  std::vector<std::string> interfacePaths;
};

struct UsbTree {
  std::vector<UsbNode> nodes;  // parents always come before their children

  // Index of the node with that name, -1 when none.
  int Find(const std::string& name) const {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].name == name) return static_cast<int>(i);
    return -1;
  }
};

}  // namespace sim
