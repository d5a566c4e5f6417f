// The station file: an INI text that describes the simulated station's USB
// hubs and drives. Sections:
//
//   [station]      seed=<n> pacing=<0|1> keepstate=<0|1> (drives keep their
//                  flash, e-fuse and disks from one station to the next)
//   [hub <name>]   ports=<n> speed=<sysfs speed> version=<bcdUSB>
//                  (names "usbN" are root hubs of bus N; "B-P[.P...]" hang
//                  on the port that the last number names; every number is
//                  decimal digits, 1 to 255, and names are kept as sysfs
//                  spells them, so "1-01" is port 1-1)
//   [drive <id>]   usb=<device name, e.g. 1-1.2> controller=<10-byte text>
//                  bootstatus=<n> vendor= product= revision= serial=
//                  speed= vid=<hex> pid=<hex> flashid=<hex bytes> chips=<n>
//                  cemap=<hex chip-enable map, instead of the first n>
//                  variantkind=<0|1> (AB reports the variant's kind)
//                  boottable=<0|1> badblocks=<n,n,...> (erase fails)
//                  plaindisks=<0|1> (disks in sparse files, not from the
//                  flash: for tests of the layers above it)
//                  luns=<type:sectors,...> (type disk,
//                  cdrom or floppy) fault=<rule> (any key starting with
//                  "fault"; see Faults.h)
//
// Lines starting with ';' or '#' are comments; keys are case-insensitive.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Drive.h"

namespace sim {

struct HubConfig {
  std::string name;
  int ports = 4;
  std::string speed = "480";
  std::string version = "2.00";
};

struct StationConfig {
  std::uint32_t seed = 1;
  bool pacing = false;  // wall time follows the drives' device time
  bool keepState = false;
  std::vector<HubConfig> hubs;
  std::vector<DriveConfig> drives;
};

// The built-in default station: two root hubs (USB 2 and USB 3), one 4-port
// hub, four drives of the three controller kinds.
const char* DefaultStationText();
// The default station with every drive's disks in plain files, for tests
// that read and write disk units of drives never produced.
std::string PlainDiskStationText();

// Parses and checks a station text (every hub's parent exists, a port is used
// once and exists on its hub). False with a reason naming the line.
bool ParseStationText(const std::string& text, StationConfig* config, std::string* error);

}  // namespace sim
