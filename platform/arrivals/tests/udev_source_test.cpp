// The udev source's first scan and node check over a small sysfs tree: one
// drive with a CD-ROM unit (sg3, sr0) and a disk unit (sg4, sdc).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/arrivals/UdevTranslate.h"
#include "platform/device/LinuxBackend.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

void Put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

struct Tree {
  tandreltest::TempFolder folder;
  std::string sys = folder.File("sys"), dev = folder.File("dev");
  Tree() {
    const fs::path usb = fs::path(sys) / "bus/usb";
    fs::create_directories(usb / "drivers/usb-storage/1-2:1.0");
    Put(usb / "devices/1-2/serial", "SER1\n");
    Put(usb / "devices/1-2:1.0/bInterfaceSubClass", "06\n");
    for (const auto& [lun, type, sg, block] : {std::tuple{0, "5", "sg3", "sr0"}, std::tuple{1, "0", "sg4", "sdc"}}) {
      const fs::path d = usb / "devices/1-2:1.0/host3/target3:0:0" / ("3:0:0:" + std::to_string(lun));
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
  ASSERT_EQ(present.size(), 2u);
  EXPECT_NE(present[0].find("USBSTOR#CDROM&"), std::string::npos) << "CD-ROM units first";
  EXPECT_NE(present[1].find("USBSTOR#DISK&"), std::string::npos);
  EXPECT_EQ(arrivals::InterfacePathOfNode(t.sys, "sdc"), present[1]);
  EXPECT_EQ(arrivals::InterfacePathOfNode(t.sys, "sda"), "");

  // The first node refused is named: the sg node before the block node.
  const auto refuse = [](const std::string& which) {
    return [which](const std::string& node) { return node.size() >= which.size() && node.ends_with(which) ? EACCES : 0; };
  };
  const std::string sg = arrivals::NodeAccessProblem(t.sys, t.dev, present[1], refuse("/sg4"));
  EXPECT_EQ(sg.rfind("cannot read and write " + t.dev + "/sg4 (", 0), 0u) << sg;
  EXPECT_NE(sg.find("udev rule"), std::string::npos);
  EXPECT_NE(sg.find("tandrel"), std::string::npos);
  EXPECT_NE(arrivals::NodeAccessProblem(t.sys, t.dev, present[1], refuse("/sdc")).find("/sdc ("), std::string::npos);
  EXPECT_EQ(arrivals::NodeAccessProblem(t.sys, t.dev, present[1], refuse("/sg3")), "") << "another unit's node";
  EXPECT_EQ(arrivals::NodeAccessProblem(t.sys, t.dev, "no such path", refuse("/sg4")), "");
}

}  // namespace
