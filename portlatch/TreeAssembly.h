// Turns a USB snapshot into the port tree: node names in the interface-path
// grammar of device access, the speed codes, and the port rule for 4-port
// hubs. Pure.
//
// Names:
//   host controller  its device name ("0000:00:14.0"), else "HCD<n>" (0-based order)
//   root hub         USB#ROOT_HUB20#<id>#{hub guid} for a high-speed root hub,
//                    USB#ROOT_HUB30#... for SuperSpeed, USB#ROOT_HUB#... below;
//                    <id> is the synthetic instance id of "usb<bus>"
//   external hub     USB#VID_vvvv&PID_pppp#<synthetic id of its parent>&<port>#{hub guid},
//                    so the text after the last '&' before "#{" is its port
//   device           its serial number as the interface path spells it, upper-cased;
//                    without one, <synthetic id of its parent>&<port>, upper-cased
//   storage prefix   the instance id in the device's storage interface paths
//                    (serial number or synthetic id), upper-cased
#pragma once
#include <string>
#include <string_view>

#include "portlatch/PortTree.h"
#include "portlatch/UsbSnapshot.h"

namespace portlatch {

constexpr char kHubInterfaceGuid[] = "{f18a0e88-c30c-11d0-8815-00a0c9baf377}";

// 0 for "1.5" (and anything unreadable), 1 for full speed up to 480 Mbit/s,
// kSpeedHigh for 480 and above.
unsigned char SpeedCode(std::string_view sysfsSpeed);

// The instance id that device access puts into the storage interface paths
// of a device with this serial number (empty: none) and sysfs name.
std::string StorageInstanceId(const std::string& serial, const std::string& sysName);

// Replaces the tree with the snapshot's topology.
void AssemblePortTree(const UsbSnapshot& snapshot, CPortTree& tree);

}  // namespace portlatch
