// The Linux builder: the USB topology as sysfs shows it under a configurable
// root, so tests read a small fake tree.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "platform/sysfs/SysfsAttribute.h"
#include "portlatch/PortTreeBuilder.h"

namespace portlatch {
namespace {

namespace fs = std::filesystem;

// The attribute reader of device access, so both sides trim alike.
using sysfs::ReadAttribute;

// -1 when the attribute is missing or not a number of that base.
long ReadNumber(const fs::path& file, int base) {
  const std::string text = ReadAttribute(file);
  if (text.empty() || text.size() > 8) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, base);
  return (*end != '\0' || value < 0) ? -1 : value;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsRootHubName(std::string_view name) { return name.size() > 3 && name.substr(0, 3) == "usb" && AllDigits(name.substr(3)); }

// "<bus>-<port>[.<port>...]": the hub it hangs on ("usb<bus>" or the name
// without its last ".<port>") and the port. False for other names.
bool ParentOf(const std::string& name, std::string* parent, int* port) {
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || !AllDigits(std::string_view(name).substr(0, dash))) return false;
  std::size_t start = dash + 1;
  std::size_t last = start;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part = std::string_view(name).substr(start, dot == std::string::npos ? dot : dot - start);
    if (!AllDigits(part) || part.size() > 3) return false;
    last = start;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  *port = std::atoi(name.c_str() + last);
  *parent = last == dash + 1 ? "usb" + name.substr(0, dash) : name.substr(0, last - 1);
  return *port > 0;
}

std::string DriverOf(const fs::path& interfaceDir) {
  std::error_code ec;
  const fs::path link = fs::read_symlink(interfaceDir / "driver", ec);
  if (!ec) return link.filename().string();
  const fs::path real = fs::canonical(interfaceDir / "driver", ec);
  return ec ? std::string() : real.filename().string();
}

// The host controller a root hub hangs under: the device folder that holds
// it once the sysfs links are resolved. Empty when the tree has no links.
std::string ControllerOf(const fs::path& devices, const std::string& rootHub) {
  std::error_code ec;
  const fs::path real = fs::canonical(devices / rootHub, ec);
  if (ec) return {};
  const fs::path list = fs::canonical(devices, ec);
  if (ec || real.parent_path() == list || !real.has_parent_path()) return {};
  return real.parent_path().filename().string();
}

class SysfsTreeBuilder : public IPortTreeBuilder {
 public:
  explicit SysfsTreeBuilder(std::string root) : m_root(std::move(root)) {}

  bool Collect(UsbSnapshot& out) override {
    const fs::path devices = fs::path(m_root) / "bus/usb/devices";
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec && names.empty()) return false;

    std::set<std::string> storage;  // devices with an interface bound to a storage driver
    for (const std::string& name : names) {
      const std::size_t colon = name.find(':');
      if (colon == std::string::npos) continue;
      const std::string driver = DriverOf(devices / name);
      if (driver == "usb-storage" || driver == "uas") storage.insert(name.substr(0, colon));
    }

    for (const std::string& name : names) {
      UsbDeviceRecord r;
      const bool root = IsRootHubName(name);
      if (!root && !ParentOf(name, &r.parent, &r.port)) continue;
      const fs::path dir = devices / name;
      r.sysName = name;
      if (root) r.controller = ControllerOf(devices, name);
      const long deviceClass = ReadNumber(dir / "bDeviceClass", 16);
      const long maxChild = ReadNumber(dir / "maxchild", 10);
      r.hub = root || deviceClass == 0x09 || maxChild > 0;
      r.portCount = r.hub && maxChild >= 0 ? static_cast<int>(maxChild) : -1;
      r.speed = ReadAttribute(dir / "speed");
      const long vendor = ReadNumber(dir / "idVendor", 16);
      const long product = ReadNumber(dir / "idProduct", 16);
      r.vendorId = static_cast<std::uint16_t>(vendor < 0 ? 0 : vendor);
      r.productId = static_cast<std::uint16_t>(product < 0 ? 0 : product);
      r.serial = ReadAttribute(dir / "serial");
      r.storage = storage.count(name) != 0;
      out.devices.push_back(std::move(r));
    }
    return true;
  }

 private:
  std::string m_root;
};

}  // namespace

std::shared_ptr<IPortTreeBuilder> MakeSysfsTreeBuilder(std::string sysRoot) {
  return std::make_shared<SysfsTreeBuilder>(std::move(sysRoot));
}

}  // namespace portlatch
