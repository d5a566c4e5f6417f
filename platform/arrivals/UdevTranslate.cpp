/*
 * Turns the properties of one udev event into an arrival or removal notice, and checks whether a
 * unit's nodes can be used. The book of block names and paths is the state between events: an
 * arrival enters the unit, and its removal is answered from that entry. The node look-up and the
 * access test are passed in as functions, so the decisions here don't depend on a live monitor.
 */
#include "platform/arrivals/UdevTranslate.h"

#include <cstring>

#include "platform/device/LinuxBackend.h"
#include "platform/text/Ascii.h"

namespace arrivals {
namespace {

// A missing property reads as empty and so fails the comparisons below.
std::string Property(const UdevProperties& p, const char* key) {
  const auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

std::string BaseName(const std::string& s) {
  const auto slash = s.find_last_of('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

std::optional<DeviceNotice> TranslateUdevEvent(const UdevProperties& properties, const PathOfNode& pathOfNode,
                                               UnitBook& book) {
  if (Property(properties, "SUBSYSTEM") != "block" || Property(properties, "DEVTYPE") != "disk") return std::nullopt;
  std::string node = BaseName(Property(properties, "DEVNAME"));
  // Either property ends in the node's name: /dev/sdb gives sdb, as does a device path ending in
  // block/sdb.
  if (node.empty()) node = BaseName(Property(properties, "DEVPATH"));
  if (node.empty()) return std::nullopt;
  const std::string action = Property(properties, "ACTION");
  if (action == "remove") {
    // The path comes from the book because the unit may already be gone from sysfs. A node not in
    // the book was not announced, so its removal is dropped.
    const auto it = book.find(node);
    if (it == book.end()) return std::nullopt;
    DeviceNotice gone{it->second, false};
    book.erase(it);
    return gone;
  }
  if (action != "add") return std::nullopt;
  const std::string driver = Property(properties, "ID_USB_DRIVER");
  if (Property(properties, "ID_BUS") != "usb" || (driver != "usb-storage" && driver != "uas")) return std::nullopt;
  const std::string path = pathOfNode ? pathOfNode(node) : std::string();
  if (path.empty()) return std::nullopt;
  const auto known = book.find(node);
  // The same unit under the same node is already known, for example from the first scan, and gives
  // no second notice.
  if (known != book.end() && text::EqualsNoCase(known->second, path)) return std::nullopt;
  book[node] = path;
  return DeviceNotice{path, true};
}

std::string InterfacePathOfNode(const std::string& sysRoot, const std::string& node) {
  for (const device::SysfsUnit& u : device::ScanSysfs(sysRoot))
    if (u.blockName == node) return u.path;
  return {};
}

std::string NodeAccessProblem(const std::string& sysRoot, const std::string& devRoot, const std::string& path,
                              const std::function<int(const std::string& node)>& canUse) {
  for (const device::SysfsUnit& u : device::ScanSysfs(sysRoot)) {
    if (!text::EqualsNoCase(u.path, path)) continue;
    // The sg node is tried before the block node, and the first one that canUse refuses with a
    // nonzero errno is the one named.
    for (const std::string& name : {u.sgName, u.blockName}) {
      if (name.empty()) continue;
      const std::string node = devRoot + "/" + name;
      if (const int error = canUse(node); error != 0)
        return "cannot read and write " + node + " (" + std::strerror(error) +
               "): install the station's udev rule (scripts/install-deps.sh --udev-rule), add this user to the "
               "group \"tandrel\", log in again and plug the drives in again";
    }
    return {};
  }
  return {};
}

}  // namespace arrivals
