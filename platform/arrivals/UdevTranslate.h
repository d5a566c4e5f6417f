// The pure half of the udev source: one udev event's properties in, at most
// one notice out. Kept apart from libudev so that every rule has a table test.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/arrivals/DeviceEventSource.h"

namespace arrivals {

// The event's properties by udev's names: ACTION, SUBSYSTEM, DEVTYPE,
// DEVNAME, DEVPATH, ID_BUS, ID_USB_DRIVER.
using UdevProperties = std::map<std::string, std::string>;

// Interface path of a unit by its kernel block name ("sdb", "sr0"); empty
// when the device layer lists no USB storage unit with that node.
using PathOfNode = std::function<std::string(const std::string& node)>;

// The units reported as present, by block name: a removal comes when sysfs
// no longer knows the unit, so its path is the one remembered at arrival.
using UnitBook = std::map<std::string, std::string>;

// "add" of a whole-disk block node (disk or CD-ROM) on the USB bus whose
// interface is bound to usb-storage or uas and that the device layer lists
// gives an arrival with the device layer's path (once per node); "remove"
// of a node in the book gives its removal. Everything else gives nothing.
std::optional<DeviceNotice> TranslateUdevEvent(const UdevProperties& properties, const PathOfNode& pathOfNode,
                                               UnitBook& book);

// The path of a block node as the device layer computes it (device::ScanSysfs
// over `sysRoot`); empty when it is not a USB storage unit's node.
std::string InterfacePathOfNode(const std::string& sysRoot, const std::string& node);

// The first of the unit's nodes (sg, then block, below `devRoot`) that
// `canUse` refuses, with what to do about it; empty when both are usable or
// the unit is unknown. `canUse` gives 0 or the errno of the refusal.
std::string NodeAccessProblem(const std::string& sysRoot, const std::string& devRoot, const std::string& path,
                              const std::function<int(const std::string& node)>& canUse);

}  // namespace arrivals
