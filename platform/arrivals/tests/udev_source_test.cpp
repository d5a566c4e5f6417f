// The udev source's first scan and node check over a small sysfs tree: one
// drive with a CD-ROM unit (sg3, sr0) and a disk unit (sg4, sdc).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/arrivals/UdevTranslate.h"
#include "platform/device/LinuxBackend.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// An ofstream does not create folders, so the parents are made first; callers can then name any
// depth of the tree in any order.
void Put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The members are set up in the order of their declaration: `folder` must stay ahead of `sys` and
// `dev`, which are built from it.
struct Tree {
  tandreltest::TempFolder folder;
  std::string sys = folder.File("sys"), dev = folder.File("dev");
  Tree() { Drive("1-2", "SER1", 3, {{0, "5", "sg3", "sr0"}, {1, "0", "sg4", "sdc"}}); }
  // Adds one USB device with a single interface. Each tuple gives a unit's LUN, its SCSI type as
  // text, its sg name and its block name. The entry below drivers/usb-storage marks the interface
  // as bound, which is where ScanSysfs starts its walk; the units themselves lie below
  // devices/<interface>.
  void Drive(const std::string& usbDevice, const std::string& serial, int host,
             const std::vector<std::tuple<int, const char*, const char*, const char*>>& units) {
    const fs::path usb = fs::path(sys) / "bus/usb";
    const std::string intf = usbDevice + ":1.0", h = std::to_string(host);
    fs::create_directories(usb / "drivers/usb-storage" / intf);
    Put(usb / "devices" / usbDevice / "serial", serial + "\n");
    // Subclass 04 would make the units floppies; with 06 the SCSI type decides, 5 for the CD-ROM
    // and 0 for the disk.
    Put(usb / "devices" / intf / "bInterfaceSubClass", "06\n");
    for (const auto& [lun, type, sg, block] : units) {
      // Host 3 with LUN 1 gives host3/target3:0:0/3:0:0:1.
      const fs::path d = usb / "devices" / intf / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:" + std::to_string(lun));
      Put(d / "type", std::string(type) + "\n");
      Put(d / "vendor", "Tandrel");
      Put(d / "model", "Flash");
      Put(d / "rev", "1.00");
      fs::create_directories(d / "scsi_generic" / sg);
      fs::create_directories(d / "block" / block);
    }
  }
};

TEST(UdevSource, FirstScanAndNodesFollowTheDeviceLayer) {
  Tree t;
  const auto units = device::ScanSysfs(t.sys);
  ASSERT_EQ(units.size(), 2u);
  auto source = arrivals::MakeUdevSource(t.sys, t.dev);
  const std::vector<std::string> present = source->PresentUnits();
  // An assertion, not an expectation, because the lines below index both elements.
  ASSERT_EQ(present.size(), 2u);
  EXPECT_NE(present[0].find("USBSTOR#CDROM&"), std::string::npos) << "CD-ROM units first";
  EXPECT_NE(present[1].find("USBSTOR#DISK&"), std::string::npos);
  EXPECT_EQ(arrivals::InterfacePathOfNode(t.sys, "sdc"), present[1]);
  EXPECT_EQ(arrivals::InterfacePathOfNode(t.sys, "sda"), "");

  // The first node refused is named: the sg node before the block node.
  const auto refuse = [](const std::string& which) {
    // `which` is captured by value: the inner lambda is returned and outlives the parameter.
    return [which](const std::string& node) { return node.size() >= which.size() && node.ends_with(which) ? EACCES : 0; };
  };
  const std::string sg = arrivals::NodeAccessProblem(t.sys, t.dev, present[1], refuse("/sg4"));
  EXPECT_EQ(sg.rfind("cannot read and write " + t.dev + "/sg4 (", 0), 0u) << sg;
  EXPECT_NE(sg.find("udev rule"), std::string::npos);
  EXPECT_NE(sg.find("tandrel"), std::string::npos);
  EXPECT_NE(arrivals::NodeAccessProblem(t.sys, t.dev, present[1], refuse("/sdc")).find("/sdc ("), std::string::npos);
  // sg3 belongs to the CD-ROM unit, so a check of the disk unit, with sg4 and sdc, must not be
  // stopped by it.
  EXPECT_EQ(arrivals::NodeAccessProblem(t.sys, t.dev, present[1], refuse("/sg3")), "") << "another unit's node";
  EXPECT_EQ(arrivals::NodeAccessProblem(t.sys, t.dev, "no such path", refuse("/sg4")), "");
}

// A unit that comes between the first scan and the monitor's start is
// reported once the source watches; the units of the first scan are not.
TEST(UdevSource, WatchReportsWhatTheFirstScanMissedAndStops) {
  Tree t;
  auto source = arrivals::MakeUdevSource(t.sys, t.dev);
  ASSERT_EQ(source->PresentUnits().size(), 2u);
  // This drive has to appear after PresentUnits and before Watch, as that gap is what the test is
  // about.
  t.Drive("1-3", "SER2", 4, {{0, "0", "sg5", "sdd"}});
  std::mutex lock;
  std::condition_variable seen;
  std::vector<arrivals::DeviceNotice> notices;
  // The notice may come on another thread than the test's, so the list is changed only under the
  // lock.
  source->Watch([&](const arrivals::DeviceNotice& n) {
    std::lock_guard<std::mutex> hold(lock);
    notices.push_back(n);
    seen.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate is checked before waiting, so a notice that came earlier is not missed; 30
    // seconds is only the upper limit.
    ASSERT_TRUE(seen.wait_for(hold, std::chrono::seconds(30), [&] { return !notices.empty(); }));
  }
  // The second call shows that stopping twice does no harm. The list is read without the lock
  // afterwards, which relies on no notice coming once Stop has returned.
  source->Stop();
  source->Stop();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].arrival);
  EXPECT_EQ(notices[0].path, arrivals::InterfacePathOfNode(t.sys, "sdd"));
  EXPECT_NE(notices[0].path.find("#SER2&0#"), std::string::npos);
}

}  // namespace
