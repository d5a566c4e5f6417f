// The USB topology as a builder reads it, in plain data spelled the way Linux
// sysfs spells it: root hubs "usb<bus>", devices "<bus>-<port>[.<port>...]",
// speeds "1.5", "12", "480", "5000". Builders fill it; AssemblePortTree turns
// it into the port tree. Header only, so builders outside the library share
// it without linking anything of it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace portlatch {

struct UsbDeviceRecord {
  std::string sysName;     // "usb1", "1-1", "1-1.3"
  std::string parent;      // sysName of the hub it hangs on; empty for root hubs
  int port = 0;            // 1-based port on the parent hub; 0 for root hubs
  // Root hubs: the host controller's device name; root hubs with the same
  // name share one controller node. Empty when unknown (own controller).
  std::string controller;
  bool hub = false;
  int portCount = -1;      // hubs: number of downstream ports; -1 when it could not be read
  std::string speed;       // sysfs speed text; empty when unknown
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serial;      // the device's serial number, empty when it has none
  bool storage = false;    // an interface is bound to usb-storage or uas
  // Storage devices: the instance id their interface paths carry, when the
  // builder has it from the side that names the paths (the simulated station
  // names its own); empty: made from the serial or the port as device access
  // makes it.
  std::string instanceId;
};

struct UsbSnapshot {
  std::vector<UsbDeviceRecord> devices;  // any order
};

}  // namespace portlatch
