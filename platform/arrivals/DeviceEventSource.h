// Where the operator program learns of USB storage units coming and going.
// A source lists the units present at its first scan, then reports each
// arrival and removal by the unit's interface path (the text the engine's
// device layer gives the same unit, so a detection by that path finds it).
// There are no drive letters on Linux: every notice names a path.
//
// Two sources: libudev on a real machine (MakeUdevSource) and the simulated
// station (MakeSimArrivalSource), which reports the plugging and unplugging
// the simulator does.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class Station;
}

namespace arrivals {

struct DeviceNotice {
  std::string path;  // interface path in the USBSTOR grammar
  bool arrival = true;
};

class IDeviceEventSource {
 public:
  virtual ~IDeviceEventSource() = default;
  // The interface paths of the units present now, CD-ROM units first, then
  // disks, then floppies (the engine's search order).
  virtual std::vector<std::string> PresentUnits() = 0;
  // Why the program cannot use a present unit's nodes: the first node it
  // may not read and write and what the operator should do; empty when all
  // are usable (or the unit is unknown).
  virtual std::string AccessProblem(const std::string& path) = 0;
  // Starts reporting changes; `notify` runs on the source's own thread, one
  // notice at a time, until Stop. A second Watch replaces nothing: it is
  // ignored.
  virtual void Watch(std::function<void(const DeviceNotice&)> notify) = 0;
  // Ends the reports; no notify runs after it returns. Idempotent.
  virtual void Stop() = 0;
};

// libudev monitor and enumeration of USB mass-storage units (disk and
// CD-ROM nodes of interfaces bound to usb-storage or uas). `sysRoot` and
// `devRoot` are those of the device layer, so paths come out the same.
std::unique_ptr<IDeviceEventSource> MakeUdevSource(std::string sysRoot = "/sys", std::string devRoot = "/dev");

// The simulated station's units: present ones at the first scan, then every
// unplug and replug (and a drive that vanishes) as the station shows it,
// looked at every `pollMs` milliseconds.
std::unique_ptr<IDeviceEventSource> MakeSimArrivalSource(std::shared_ptr<sim::Station> station, int pollMs = 20);

}  // namespace arrivals
