// Linux backend: enumeration over sysfs, volumes, eject.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/device/LinuxBackend.h"
#include "platform/sysfs/SysfsAttribute.h"
#include "platform/text/Ascii.h"

namespace fs = std::filesystem;

namespace device {
namespace {

using sysfs::ReadAttribute;

// A missing or unreadable folder gives an empty list instead of an exception, so callers can walk
// optional folders such as "scsi_generic" without testing for them. Sorting removes the arbitrary
// order of directory reads, so repeated scans of an unchanged tree agree.
std::vector<std::string> EntriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "H:C:T:L" with four decimal numbers; the last is the logical unit.
bool ParseScsiAddress(const std::string& name, int* host, int* lun) {
  // The colon added to the name closes the last number: "2:0:0:1" gives host 2 and lun 1. An empty
  // field ("2::0:1") or a fifth number fails. The outputs may already be written by then, so use
  // them only on true.
  int parts = 0;
  std::string cur;
  for (char c : name + ":") {
    if (c == ':') {
      if (cur.empty()) return false;
      ++parts;
      if (parts == 1) *host = std::atoi(cur.c_str());
      if (parts == 4) *lun = std::atoi(cur.c_str());
      cur.clear();
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      cur += c;
    } else {
      return false;
    }
  }
  return parts == 4;
}


// Owns the descriptor and closes it on destruction. The unit is a copy from the time of opening,
// so Number and Path need no new scan and keep their answer after the drive has gone.
class LinuxHandle : public IStorageHandle {
 public:
  LinuxHandle(int fd, SysfsUnit unit) : m_fd(fd), m_unit(std::move(unit)) {}
  ~LinuxHandle() override {
    if (m_fd >= 0) close(m_fd);
  }
  ScsiResult PassThrough(const ScsiRequest& request) override { return SendSgRequest(m_fd, request); }
  StorageNumber Number() const override { return {m_unit.cls, m_unit.number}; }
  std::string Path() const override { return m_unit.path; }

 private:
  int m_fd;
  SysfsUnit m_unit;
};

class LinuxBackend : public IStorageBackend {
 public:
  LinuxBackend(std::string sysRoot, std::string devRoot) : m_sysRoot(std::move(sysRoot)), m_devRoot(std::move(devRoot)) {}

  std::string Describe() const override { return "Linux USB storage (sysfs " + m_sysRoot + ")"; }

  // Each call scans sysfs again, as the lookups below do. With nothing cached, a plugged or pulled
  // drive shows at once, and the two root strings are the only members threads share.
  std::vector<StorageInterface> Enumerate(InterfaceClass cls) override {
    std::vector<StorageInterface> out;
    for (const SysfsUnit& u : ScanSysfs(m_sysRoot))
      if (u.cls == cls) out.push_back({u.path, u.number});
    return out;
  }

  std::unique_ptr<IStorageHandle> Open(const std::string& path) override {
    SysfsUnit unit;
    if (!Find(path, &unit)) return nullptr;
    const int fd = OpenNode(unit);
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxHandle>(fd, unit);
  }

  StorageNumber NumberOf(const std::string& path) override {
    SysfsUnit unit;
    if (!Find(path, &unit)) return {};
    return {unit.cls, unit.number};
  }

  std::string VolumeOf(std::uint32_t deviceNumber) override {
    // Zero means "no unit" here; scanned numbers start at 1.
    if (deviceNumber == 0) return {};
    for (const SysfsUnit& u : ScanSysfs(m_sysRoot))
      if (u.number == deviceNumber && !u.blockName.empty()) return (fs::path(m_devRoot) / u.blockName).string();
    return {};
  }

  // The volume must be spelled as VolumeOf returned it: this comparison is exact, while interface
  // paths are compared without regard to case.
  StorageNumber NumberOfVolume(const std::string& volume) override {
    for (const SysfsUnit& u : ScanSysfs(m_sysRoot))
      if (!u.blockName.empty() && (fs::path(m_devRoot) / u.blockName).string() == volume) return {u.cls, u.number};
    return {};
  }

  bool DismountVolume(const std::string& volume) override {
    if (NumberOfVolume(volume).number == 0) return false;  // only volumes of USB units
    // O_NONBLOCK lets the open succeed on a removable drive that holds no medium.
    const int fd = open(volume.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Cached blocks are flushed first so that the partition table is read from the device. Only
    // the re-read decides the result; the kernel refuses it while a partition is in use.
    ioctl(fd, BLKFLSBUF, 0);
    const bool reread = ioctl(fd, BLKRRPART, 0) == 0;
    close(fd);
    return reread;
  }

  // The whole USB device goes, with every logical unit it has (a CD-ROM and
  // a disk unit of one drive leave together).
  bool RequestEject(const std::string& path, std::uint64_t) override {
    SysfsUnit unit;
    if (!Find(path, &unit)) return true;  // gone already
    // The units are collected before the first stop command, because the removal below takes away
    // the sysfs entries a scan would find them by.
    std::vector<SysfsUnit> units;
    for (const SysfsUnit& u : ScanSysfs(m_sysRoot))
      if (u.usbDevice == unit.usbDevice) units.push_back(u);
    for (const SysfsUnit& u : units) {
      const int fd = OpenNode(u);
      // A unit that cannot be opened misses only the stop command; it is still removed below.
      if (fd < 0) continue;
      // START STOP UNIT with the load/eject bit set and the start bit clear, which means eject.
      // Its result is not looked at, since the removal follows either way.
      const std::uint8_t stop[6] = {0x1B, 0, 0, 0, 0x02, 0};
      ScsiRequest r;
      r.cdb = stop;
      r.cdbLength = 6;
      r.timeoutSeconds = 20;
      SendSgRequest(fd, r);
      close(fd);
    }
    bool removed = true;
    for (const SysfsUnit& u : units) {
      // Writing to "delete" makes the kernel drop the SCSI device. The flush forces the write now,
      // so a refusal shows in the stream state. One failure makes the result false, but the
      // remaining units are still tried.
      std::ofstream del(fs::path(u.scsiDir) / "delete");
      if (del) {
        del << "1\n";
        del.flush();
      }
      removed = removed && static_cast<bool>(del);
    }
    return removed;
  }

 private:
  bool Find(const std::string& path, SysfsUnit* unit) {
    for (const SysfsUnit& u : ScanSysfs(m_sysRoot))
      if (text::EqualsNoCase(u.path, path)) {
        *unit = u;
        return true;
      }
    return false;
  }

  // Prefers the generic node and falls back to the block node. The caller owns the descriptor; -1
  // means that the unit has neither node or that the open failed.
  int OpenNode(const SysfsUnit& unit) const {
    const std::string node = !unit.sgName.empty() ? unit.sgName : unit.blockName;
    if (node.empty()) return -1;
    return open((fs::path(m_devRoot) / node).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }

  std::string m_sysRoot;
  std::string m_devRoot;
};

}  // namespace

std::vector<SysfsUnit> ScanSysfs(const std::string& sysRoot) {
  std::vector<SysfsUnit> units;
  const fs::path root(sysRoot);
  // Storage interfaces and the serial numbers of their USB devices. Devices
  // that share a serial (blank drives of a batch, clones) would share every
  // path: each of them is named by its port instead.
  std::vector<std::string> interfaces;
  // This first pass must finish before any path is built: whether a serial is shared is known only
  // once every device has been seen.
  std::map<std::string, std::string> serialOf;
  std::map<std::string, std::set<std::string>> devicesWith;
  for (const char* driver : {"usb-storage", "uas"}) {
    for (const std::string& intf : EntriesOf(root / "bus/usb/drivers" / driver)) {
      const auto colon = intf.find(':');
      if (colon == std::string::npos || colon == 0) continue;  // bind, unbind, module, ...
      interfaces.push_back(intf);
      // Interface "1-2:1.0" belongs to device "1-2".
      const std::string usbDevice = intf.substr(0, colon);
      const std::string serial = ReadAttribute(root / "bus/usb/devices" / usbDevice / "serial");
      serialOf[usbDevice] = serial;
      // A set of device names, so a device with two storage interfaces counts once and does not
      // appear to share its serial with itself.
      if (!serial.empty()) devicesWith[SerialKey(serial)].insert(usbDevice);
    }
  }
  for (const std::string& intf : interfaces) {
    const std::string usbDevice = intf.substr(0, intf.find(':'));
    const fs::path intfDir = root / "bus/usb/devices" / intf;
    const std::string& serial = serialOf[usbDevice];
    const bool ufi = ReadAttribute(intfDir / "bInterfaceSubClass") == "04";
    // If "1-2" and "1-4" have serials with the same key, both get a synthetic instance built from
    // their port names. A device without a serial gets one too.
    const bool shared = !serial.empty() && devicesWith[SerialKey(serial)].size() > 1;
    const std::string instance = serial.empty() || shared ? SyntheticInstanceId(usbDevice) : serial;
    for (const std::string& host : EntriesOf(intfDir)) {
      if (!StartsWith(host, "host")) continue;
      for (const std::string& target : EntriesOf(intfDir / host)) {
        if (!StartsWith(target, "target")) continue;
        for (const std::string& addr : EntriesOf(intfDir / host / target)) {
          int hostNo = 0, lun = 0;
          // The target folder also holds attribute entries such as "uevent"; only four-number
          // names are units.
          if (!ParseScsiAddress(addr, &hostNo, &lun)) continue;
          const fs::path dev = intfDir / host / target / addr;
          const std::string type = ReadAttribute(dev / "type");
          SysfsUnit u;
          // SCSI device types: 5 is CD-ROM, 0 disk, 7 optical memory, 14 simplified direct access.
          // The UFI subclass turns the last three into a floppy but leaves a CD-ROM as it is.
          // Other types are left out.
          if (type == "5") u.cls = InterfaceClass::CdRom;
          else if (type == "0" || type == "7" || type == "14") u.cls = ufi ? InterfaceClass::Floppy : InterfaceClass::Disk;
          else continue;
          u.lun = lun;
          u.usbDevice = usbDevice;
          u.scsiDir = dev.string();
          for (const std::string& sg : EntriesOf(dev / "scsi_generic"))
            if (StartsWith(sg, "sg")) u.sgName = sg;
          for (const std::string& blk : EntriesOf(dev / "block")) u.blockName = blk;
          // Adding one keeps 0 free for "no unit": sg0 becomes 1 and sg3 becomes 4. Without an sg
          // node, host 2 with lun 1 gives 0x10000 + 0x200 + 1 = 0x10201.
          if (!u.sgName.empty() && u.sgName.size() > 2 &&
              std::all_of(u.sgName.begin() + 2, u.sgName.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            u.number = static_cast<std::uint32_t>(std::atoi(u.sgName.c_str() + 2)) + 1;
          else
            // No sg node: a number outside the sg range, stable for the SCSI address.
            u.number = 0x10000u + ((static_cast<std::uint32_t>(hostNo) & 0x7FFFu) << 8) + (static_cast<std::uint32_t>(lun) & 0xFFu);
          u.path = BuildInterfacePath(u.cls, ReadAttribute(dev / "vendor"), ReadAttribute(dev / "model"),
                                      ReadAttribute(dev / "rev"), instance, lun);
          units.push_back(u);
        }
      }
    }
  }
  // Sorting by path makes the order independent of driver and port, which gives Enumerate its
  // stable order.
  std::sort(units.begin(), units.end(), [](const SysfsUnit& a, const SysfsUnit& b) { return a.path < b.path; });
  return units;
}

// Neither root is checked: a sysRoot without the USB driver folders yields a backend that lists no
// units.
std::shared_ptr<IStorageBackend> MakeLinuxBackend(std::string sysRoot, std::string devRoot) {
  return std::make_shared<LinuxBackend>(std::move(sysRoot), std::move(devRoot));
}

}  // namespace device
