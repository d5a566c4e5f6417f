// The Linux builder on a fake sysfs tree built by the test: an xHCI
// controller with its USB 2 and USB 3 root hubs, an EHCI controller, an
// external 4-port hub with two drives and a keyboard, a 7-port hub with a
// keyboard and a composite device, a drive on a root-hub port, a hub whose
// ports cannot be read and a SuperSpeed drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <unistd.h>

#include "platform/device/InterfacePath.h"
#include "platform/device/LinuxBackend.h"
#include "portlatch/PortLatch.h"
#include "portlatch/tests/support/FixedBuilder.h"

namespace fs = std::filesystem;
using portlatch::testing::ActiveBuilder;

namespace {

const std::string kGuid = "#{f18a0e88-c30c-11d0-8815-00a0c9baf377}";

class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string& tag = "")
      : m_root(fs::path(::testing::TempDir()) / ("portlatch_sysfs_" + std::to_string(::getpid()) + tag)) {
    fs::remove_all(m_root);
    fs::create_directories(m_root / "bus/usb/devices");
    fs::create_directories(m_root / "bus/usb/drivers/usb-storage");
    fs::create_directories(m_root / "bus/usb/drivers/uas");
    fs::create_directories(m_root / "bus/usb/drivers/usbhid");
  }
  ~FakeSysfs() { fs::remove_all(m_root); }

  std::string Root() const { return m_root.string(); }

  // A USB device folder below `parentDir` (relative to devices/), linked
  // from bus/usb/devices as sysfs does.
  std::string Device(const std::string& parentDir, const std::string& name,
                     const std::map<std::string, std::string>& attributes) {
    const std::string rel = parentDir + "/" + name;
    const fs::path dir = m_root / "devices" / rel;
    fs::create_directories(dir);
    for (const auto& [key, value] : attributes) std::ofstream(dir / key) << value << "\n";
    fs::create_directory_symlink(dir, m_root / "bus/usb/devices" / name);
    return rel;
  }

  void Interface(const std::string& deviceRel, const std::string& name, const std::string& driver) {
    const fs::path dir = m_root / "devices" / deviceRel / name;
    fs::create_directories(dir);
    fs::create_directories(m_root / "bus/usb/drivers" / driver);
    fs::create_directory_symlink(m_root / "bus/usb/drivers" / driver, dir / "driver");
    fs::create_directory_symlink(dir, m_root / "bus/usb/drivers" / driver / name);
    fs::create_directory_symlink(dir, m_root / "bus/usb/devices" / name);
  }

  // A SCSI disk unit of a storage interface, as the storage drivers add it.
  void Unit(const std::string& deviceRel, const std::string& interfaceName, int host, int lun) {
    const std::string h = std::to_string(host);
    const fs::path dir = m_root / "devices" / deviceRel / interfaceName / ("host" + h) / ("target" + h + ":0:0") /
                         (h + ":0:0:" + std::to_string(lun));
    fs::create_directories(dir / "scsi_generic" / ("sg" + std::to_string(host * 8 + lun)));
    const std::map<std::string, std::string> attributes = {
        {"type", "0"}, {"vendor", "Generic "}, {"model", "Flash Disk"}, {"rev", "1.00"}};
    for (const auto& [key, value] : attributes) std::ofstream(dir / key) << value << "\n";
  }

 private:
  fs::path m_root;
};

std::map<std::string, std::string> Hub(const char* ports, const char* speed, const char* vid = "05e3",
                                       const char* pid = "0610") {
  return {{"bDeviceClass", "09"}, {"maxchild", ports}, {"speed", speed}, {"idVendor", vid}, {"idProduct", pid}};
}

std::map<std::string, std::string> Dev(const char* speed, const char* serial = nullptr) {
  std::map<std::string, std::string> a = {
      {"bDeviceClass", "00"}, {"maxchild", "0"}, {"speed", speed}, {"idVendor", "abcd"}, {"idProduct", "1234"}};
  if (serial) a["serial"] = serial;
  return a;
}

std::string DiskPath(const std::string& instance, int lun = 0) {
  return device::BuildInterfacePath(device::InterfaceClass::Disk, "Generic", "Flash Disk", "1.00", instance, lun);
}

class PortSysfsTree : public ::testing::Test {
 protected:
  // A drive: the device, its storage interface and its units.
  void Drive(const std::string& parentDir, const std::string& name, const std::map<std::string, std::string>& attributes,
             const char* driver, int luns = 1) {
    Drive(sys, parentDir, name, attributes, driver, luns);
  }
  void Drive(FakeSysfs& on, const std::string& parentDir, const std::string& name,
             const std::map<std::string, std::string>& attributes, const char* driver, int luns = 1) {
    const std::string rel = on.Device(parentDir, name, attributes);
    on.Interface(rel, name + ":1.0", driver);
    ++m_hosts;
    for (int lun = 0; lun < luns; ++lun) on.Unit(rel, name + ":1.0", m_hosts, lun);
  }

  void SetUp() override {
    const std::string xhci = "pci0000:00/0000:00:14.0";
    const std::string usb1 = sys.Device(xhci, "usb1", Hub("12", "480", "1d6b", "0002"));
    const std::string usb2 = sys.Device(xhci, "usb2", Hub("6", "5000", "1d6b", "0003"));
    usb3 = sys.Device("pci0000:00/0000:00:1d.0", "usb3", Hub("2", "480", "1d6b", "0002"));
    sys.Interface(usb1, "1-0:1.0", "hub");

    four = sys.Device(usb1, "1-1", Hub("4", "480"));
    Drive(four, "1-1.1", Dev("480", "AA11bb22"), "usb-storage");
    sys.Interface(sys.Device(four, "1-1.2", Dev("1.5")), "1-1.2:1.0", "usbhid");  // keyboard
    Drive(four, "1-1.4", Dev("480", " \v\f"), "uas", 2);  // no serial: blanks only

    seven = sys.Device(usb1, "1-2", Hub("7", "480", "2109", "2817"));
    sys.Interface(sys.Device(seven, "1-2.1", Dev("1.5", "KB01")), "1-2.1:1.0", "usbhid");
    const std::string composite = sys.Device(seven, "1-2.5", Dev("12", "cmp 9"));
    sys.Interface(composite, "1-2.5:1.0", "usbhid");
    sys.Interface(composite, "1-2.5:1.1", "usb-storage");
    sys.Unit(composite, "1-2.5:1.1", 9, 0);

    Drive(usb1, "1-3", Dev("480", "ROOTDRV"), "usb-storage");
    auto unread = Hub("4", "480");
    unread.erase("maxchild");
    const std::string lost = sys.Device(usb1, "1-4", unread);
    Drive(lost, "1-4.1", Dev("480", "LOST1"), "usb-storage");
    sys.Device(usb1, "1-5", Dev("1.5", "KB02"));  // a keyboard on a 12-port root hub
    Drive(usb2, "2-1", Dev("5000", "SS5000"), "uas");
    Drive(usb3, "3-2", Dev("480", "EHCI01"), "usb-storage");

    active = std::make_unique<ActiveBuilder>(portlatch::MakeSysfsTreeBuilder(sys.Root()));
    latch.Init();
  }

  FakeSysfs sys;
  std::string four, seven, usb3;  // folders of the 4-port and 7-port hubs and the EHCI root hub
  int m_hosts = 0;
  std::unique_ptr<ActiveBuilder> active;
  CPortLatch latch;
};

}  // namespace

TEST_F(PortSysfsTree, AnswersEveryQueryForTheDrives) {
  const std::string root20 = "USB#ROOT_HUB20#" + std::string("7&9a606a8f&0") + kGuid;
  const std::string root30 = "USB#ROOT_HUB30#" + std::string("7&945e2286&0") + kGuid;
  const std::string root3 = "USB#ROOT_HUB20#" + std::string("7&0e6a385f&0") + kGuid;
  const std::string hub4 = "USB#VID_05E3&PID_0610#" + std::string("7&9a606a8f&0") + "&1" + kGuid;
  const std::string hub7 = "USB#VID_2109&PID_2817#" + std::string("7&9a606a8f&0") + "&2" + kGuid;
  const struct {
    const char* what;
    std::string path;
    int speed, index;
    std::string hub, parentHub;
    int defaultIndex, otherIndex;
  } cases[] = {
      {"drive on the 4-port hub", DiskPath("AA11bb22"), 2, 0, hub4, root20, 0, 1},
      {"drive without serial", DiskPath(std::string("7&716a7054&0")), 2, 3, hub4, root20, 0, 1},
      {"its second unit", DiskPath(std::string("7&716a7054&0"), 1), 2, 3, hub4, root20, 0, 1},
      {"composite device", DiskPath("cmp 9"), 1, 4, hub7, root20, 1, 2},
      {"drive on a root-hub port", DiskPath("ROOTDRV"), 2, 2, root20, "0000:00:14.0", 0, 0},
      // Its root hub comes second: the USB 2 root hub's drives (4 + 7 + 12 ports) make 6 groups.
      {"SuperSpeed drive", DiskPath("SS5000"), 2, 0, root30, "0000:00:14.0", 6, 0},
      // Second controller: everything under the first (4 + 7 + 12 + 6 = 29 ports) makes 8 groups.
      {"drive on the second controller", DiskPath("EHCI01"), 2, 1, root3, "0000:00:1d.0", 8, 0},
      {"drive behind an unread hub", DiskPath("LOST1"), 0, -1, "", "", -1, -1},
      {"drive not on the tree", DiskPath("NOSUCH"), 0, -1, "", "", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const char* path = c.path.c_str();
    EXPECT_EQ(latch.GetSpeed(path), c.speed);
    EXPECT_EQ(latch.GetStorageIndex(path), c.index);
    char hub[kPortNameSize] = "";
    EXPECT_EQ(latch.GetFullHubName(path, hub, false), c.hub.empty() ? 0 : 1);
    EXPECT_EQ(hub, c.hub);
    char parent[kPortNameSize] = "";
    EXPECT_EQ(latch.GetFullHubName(path, parent, true), c.parentHub.empty() ? 0 : 1);
    EXPECT_EQ(parent, c.parentHub);
    EXPECT_EQ(latch.GetDefaultIndex(path), c.defaultIndex);
    EXPECT_EQ(latch.GetOtherVerHubIndex(path), c.otherIndex);
  }
}

// The Linux enumeration of device access lists the drives' units on the same
// tree; each unit's path finds the drive's port.
TEST_F(PortSysfsTree, EveryEnumeratedUnitFindsItsPort) {
  const auto units = device::ScanSysfs(sys.Root());
  ASSERT_EQ(units.size(), 8u);
  const std::map<std::string, int> ports = {{"1-1.1", 0}, {"1-1.4", 3}, {"1-2.5", 4}, {"1-3", 2},
                                            {"1-4.1", -1}, {"2-1", 0}, {"3-2", 1}};
  for (const device::SysfsUnit& u : units) {
    SCOPED_TRACE(u.path);
    ASSERT_EQ(ports.count(u.usbDevice), 1u);
    EXPECT_EQ(latch.GetStorageIndex(u.path.c_str()), ports.at(u.usbDevice));
  }
}

// Blank drives of one batch and identical clones share a serial number.
// Each such drive gets the port-made id, as a drive without serial does, so
// device access lists each with paths of its own and the port tree puts
// each at its own port. Serials that the path grammar makes equal ("AB#1",
// "ab&1") are shared too; a non-storage device's serial does not count.
TEST_F(PortSysfsTree, DrivesThatShareASerialEachHaveTheirOwnPathsAndPort) {
  Drive(four, "1-1.3", Dev("480", "CLONE01"), "usb-storage");
  Drive(usb3, "3-1", Dev("480", "CLONE01"), "uas", 2);
  Drive(seven, "1-2.2", Dev("480", "AB#1"), "usb-storage");
  Drive(seven, "1-2.3", Dev("480", "ab&1"), "usb-storage");
  Drive(seven, "1-2.4", Dev("480", "KB01"), "usb-storage");  // the keyboard on 1-2.1 has this serial
  latch.Init();

  const std::map<std::string, std::pair<std::string, int>> expected = {
      {"1-1.3", {std::string("7&706a6ec1&0"), 2}}, {"3-1", {std::string("7&d2488064&0"), 0}},
      {"1-2.2", {std::string("7&7c97b93f&0"), 1}}, {"1-2.3", {std::string("7&7b97b7ac&0"), 2}},
      {"1-2.4", {"KB01", 3}},  {"1-1.1", {"AA11bb22", 0}}};
  std::set<std::string> paths;
  for (const device::SysfsUnit& u : device::ScanSysfs(sys.Root())) {
    SCOPED_TRACE(u.path);
    EXPECT_TRUE(paths.insert(u.path).second) << "listed twice";
    const auto it = expected.find(u.usbDevice);
    if (it == expected.end()) continue;
    EXPECT_EQ(u.path, DiskPath(it->second.first, u.lun));
    EXPECT_EQ(latch.GetStorageIndex(u.path.c_str()), it->second.second);
  }
  EXPECT_EQ(paths.size(), 8u + 6u);
  auto backend = device::MakeLinuxBackend(sys.Root(), sys.Root());
  EXPECT_EQ(backend->Enumerate(device::InterfaceClass::Disk).size(), paths.size());
  // The two clones hang on different hubs.
  char first[kPortNameSize] = "", second[kPortNameSize] = "";
  ASSERT_EQ(latch.GetFullHubName(DiskPath(std::string("7&706a6ec1&0")).c_str(), first, false), 1);
  ASSERT_EQ(latch.GetFullHubName(DiskPath(std::string("7&d2488064&0")).c_str(), second, false), 1);
  EXPECT_STRNE(first, second);
}

// Bus numbers follow the order in which host controllers come up, which can
// change at the next boot. Hub names come from the controller and the port
// chain, so the same hubs keep their names when the buses are numbered the
// other way round.
TEST_F(PortSysfsTree, HubNamesDoNotDependOnBusNumbers) {
  FakeSysfs other("_other_boot");
  const std::string ehci = other.Device("pci0000:00/0000:00:1d.0", "usb1", Hub("2", "480", "1d6b", "0002"));
  const std::string xhci20 = other.Device("pci0000:00/0000:00:14.0", "usb2", Hub("12", "480", "1d6b", "0002"));
  const std::string xhci30 = other.Device("pci0000:00/0000:00:14.0", "usb3", Hub("6", "5000", "1d6b", "0003"));
  const std::string hub4 = other.Device(xhci20, "2-1", Hub("4", "480"));
  Drive(other, hub4, "2-1.1", Dev("480", "AA11bb22"), "usb-storage");
  const std::string hub7 = other.Device(xhci20, "2-2", Hub("7", "480", "2109", "2817"));
  Drive(other, hub7, "2-2.5", Dev("12", "cmp 9"), "usb-storage");
  Drive(other, xhci30, "3-1", Dev("5000", "SS5000"), "uas");
  Drive(other, ehci, "1-2", Dev("480", "EHCI01"), "usb-storage");

  auto names = [](CPortLatch& l, const std::string& path) {
    char hub[kPortNameSize] = "", parent[kPortNameSize] = "";
    l.GetFullHubName(path.c_str(), hub, false);
    l.GetFullHubName(path.c_str(), parent, true);
    return std::string(hub) + " / " + parent;
  };
  const std::string drives[] = {DiskPath("AA11bb22"), DiskPath("cmp 9"), DiskPath("SS5000"), DiskPath("EHCI01")};
  std::vector<std::string> firstBoot;
  for (const std::string& d : drives) firstBoot.push_back(names(latch, d));
  active.reset();
  ActiveBuilder next(portlatch::MakeSysfsTreeBuilder(other.Root()));
  CPortLatch nextBoot;
  nextBoot.Init();
  for (std::size_t i = 0; i < std::size(drives); ++i) {
    SCOPED_TRACE(drives[i]);
    EXPECT_NE(firstBoot[i].find("USB#"), std::string::npos) << firstBoot[i];
    EXPECT_EQ(names(nextBoot, drives[i]), firstBoot[i]);
  }
  // Distinct hubs keep distinct names, and the hub binding still reads the
  // hub's port from an external hub's name.
  EXPECT_NE(firstBoot[0], firstBoot[1]);
  EXPECT_NE(firstBoot[2], firstBoot[3]);
  EXPECT_NE(firstBoot[0].find("&1#{"), std::string::npos) << firstBoot[0];
  EXPECT_NE(firstBoot[1].find("&2#{"), std::string::npos) << firstBoot[1];
}

TEST_F(PortSysfsTree, KeyboardsAndHubsFollowThePortRule) {
  // The keyboard on the 4-port hub is the free connection; the ones on the
  // 7-port hub and the 12-port root hub have no node.
  char hub[kPortNameSize] = "";
  EXPECT_EQ(latch.GetFreeConnectInfo(nullptr, hub), 1);
  EXPECT_EQ(std::string(hub), "USB#VID_05E3&PID_0610#" + std::string("7&9a606a8f&0") + "&1" + kGuid);
  std::string keyboard = std::string("7&56a13d95&0") + "&2";
  for (char& c : keyboard) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(latch.IsArrival(keyboard.c_str()), 1);
  EXPECT_EQ(latch.IsArrival("KB01"), 0);
  EXPECT_EQ(latch.IsArrival("KB02"), 0);
  EXPECT_EQ(latch.IsChildConnect("0000:00:14.0"), 1);
  EXPECT_EQ(latch.IsChildConnect("AA11BB22"), 0);
  EXPECT_EQ(latch.IsChildConnect("NOSUCH"), 0);
  // Under the USB 2.0 root hub the 4-port hub's port maps onto the USB 3 root hub.
  const std::string path = DiskPath("AA11bb22");
  EXPECT_EQ(latch.GetOtherVerHubName(path.c_str(), hub), 1);
  EXPECT_EQ(latch.GetOtherVerHubName(DiskPath("SS5000").c_str(), hub), 0);
}

TEST_F(PortSysfsTree, PrintsTheTreeInPreOrder) {
  const std::string file = sys.Root() + "/tree.txt";
  latch.PrintTree(file.c_str());
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\0');
  text.pop_back();
  std::string expected = "=>Computer[LowSpeed].\r\n0000:00:14.0[LowSpeed].\r\n";
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  std::vector<std::string> order;
  for (const char* part : {"AA11BB22[HighSpeed]", "[LowSpeed]", "CMP_9[FullSpeed]", "ROOTDRV[HighSpeed]",
                           "SS5000[HighSpeed]", "0000:00:1d.0[LowSpeed]", "EHCI01[HighSpeed]"})
    order.push_back(part);
  std::size_t at = expected.size();
  for (const std::string& part : order) {
    const std::size_t found = text.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\n" << text;
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_EQ(text.find("KB0"), std::string::npos);
  EXPECT_EQ(text.find("LOST1"), std::string::npos);
}

TEST(PortSysfsBuilder, AMissingTreeGivesAnEmptySnapshot) {
  ActiveBuilder active(portlatch::MakeSysfsTreeBuilder(::testing::TempDir() + "no_such_sysfs_root"));
  CPortLatch latch;
  latch.Init();
  char hub[kPortNameSize] = "";
  EXPECT_EQ(latch.GetFreeConnectInfo(nullptr, hub), -1);
  EXPECT_EQ(latch.IsArrival("Computer"), 1);
}
