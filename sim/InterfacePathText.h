// The interface path by which the simulated station names each of its
// storage units, written from the USBSTOR grammar the host expects:
//   \\?\USBSTOR#<TYPE>&VEN_<v>&PROD_<p>&REV_<r>#<instance>&<lun>#{<class guid>}
// The station builds these texts itself, so tests through the host's path
// rules check those rules against an independent spelling.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "sim/Drive.h"

namespace sim {

// One identity field as the grammar allows it: outer blanks dropped, every
// blank, control or non-ASCII byte and every grammar delimiter (# & \ { })
// written as '_', at most `width` characters (vendor 8, product 16,
// revision 4: the widths of the SCSI inquiry fields).
std::string PathFieldText(std::string_view raw, std::size_t width);

// The instance part of a drive without a serial number: "7&<8 hex>&0", the
// hex digits a hash of the drive's USB device name, so the same port gives
// the same text on every run.
std::string PortInstanceText(std::string_view usbName);

// The instance part of a drive's paths: its serial as a field, or the
// port-made text when it has none.
std::string InstanceText(const DriveConfig& drive);

// The instance parts of a station's drives, in their order. Drives whose
// serials are the same field (without regard to case, as the host compares
// paths) are told apart by their port: each gets the port-made text.
std::vector<std::string> StationInstanceTexts(const std::vector<DriveConfig>& drives);

// The full path of logical unit `lun` of a drive, with the drive's own
// instance part or the one given.
std::string UnitPathText(const DriveConfig& drive, LunType type, int lun);
std::string UnitPathText(const DriveConfig& drive, std::string_view instance, LunType type, int lun);

}  // namespace sim
