// Where a snapshot's USB topology comes from. A builder reads the machine
// (or the simulated station) and describes what it found as a UsbSnapshot;
// the library turns that into the port tree, so every builder gets the same
// names and port rules.
//
// The process has one active builder, which every CPortLatch::Init uses.
// It is chosen on first use from TANDREL_STATION: unset or empty reads sysfs
// under /sys; any other value (the simulated station) gives an empty tree
// until the owner of the station installs its builder with SetTreeBuilder,
// so a simulated run never looks at the host's USB tree.
#pragma once
#include <memory>
#include <string>

#include "portlatch/PortLatchApi.h"
#include "portlatch/UsbSnapshot.h"

namespace portlatch {

class PORTLATCH_API IPortTreeBuilder {
 public:
  virtual ~IPortTreeBuilder() = default;
  // Describes the USB topology as it is now into `out` (which arrives
  // empty). False when nothing could be read; the snapshot is then empty.
  // May be called from several threads at once.
  virtual bool Collect(UsbSnapshot& out) = 0;
};

// Reads <sysRoot>/bus/usb/devices: root hubs "usbN" and the host controller
// each hangs under, hubs with their maxchild, every device's port, speed,
// ids and serial number, and whether an interface of it is bound to
// usb-storage or uas.
PORTLATCH_API std::shared_ptr<IPortTreeBuilder> MakeSysfsTreeBuilder(std::string sysRoot = "/sys");

PORTLATCH_API std::shared_ptr<IPortTreeBuilder> ActiveTreeBuilder();
// Replaces the active builder; null goes back to the environment's choice.
PORTLATCH_API void SetTreeBuilder(std::shared_ptr<IPortTreeBuilder> builder);

}  // namespace portlatch
