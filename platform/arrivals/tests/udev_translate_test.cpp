// The udev event -> notice rules, one row per rule, run in order on one book
// (a removal names the path its arrival had).
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/arrivals/UdevTranslate.h"

namespace {

using arrivals::DeviceNotice;
using arrivals::TranslateUdevEvent;
using arrivals::UdevProperties;
using arrivals::UnitBook;

// The two paths differ in type word, LUN (S1&0 against S1&1) and class GUID, so a mix-up of the
// units shows in the comparison.
const char* const kDiskPath = R"(\\?\USBSTOR#DISK&VEN_Tandrel&PROD_Flash&REV_1.00#S1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})";
const char* const kCdPath = R"(\\?\USBSTOR#CDROM&VEN_Tandrel&PROD_Flash&REV_1.00#S1&1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b})";

// The device layer's view: sdb and sr0 are USB storage units, sda is not.
std::string PathOf(const std::string& node) {
  if (node == "sdb") return kDiskPath;
  if (node == "sr0") return kCdPath;
  return "";
}

// The defaults describe a whole disk bound to usb-storage, so a row spells out only what differs.
// A null `devname` leaves DEVNAME out, and DEVPATH then ends in sdb.
UdevProperties Event(const char* action, const char* devname, const char* bus = "usb",
                     const char* driver = "usb-storage", const char* devtype = "disk",
                     const char* subsystem = "block") {
  UdevProperties p{{"ACTION", action}, {"SUBSYSTEM", subsystem}, {"DEVTYPE", devtype}, {"ID_BUS", bus},
                   {"ID_USB_DRIVER", driver}};
  if (devname != nullptr) p["DEVNAME"] = devname;
  // substr(5) drops "/dev/", so "/dev/sr0" ends the path in /block/sr0. A name shorter than five
  // characters would make substr throw.
  p["DEVPATH"] = std::string("/devices/pci0000:00/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/") +
                 (devname != nullptr ? std::string(devname).substr(5) : "sdb");
  return p;
}

// An `expected` of nullopt means that the event must give no notice.
struct Row {
  const char* what;
  UdevProperties event;
  std::optional<DeviceNotice> expected;
};

TEST(UdevTranslate, EventsOfOneStationInOrder) {
  // The order of the rows matters because the book carries over. The first row enters sdb, so the
  // second gives nothing; the removal takes sdb out again, so the last row is a new arrival. That
  // removal has an empty ID_BUS and ID_USB_DRIVER: it must be settled from the book, not by the
  // conditions for an arrival.
  const Row rows[] = {
      {"usb-storage disk arrives", Event("add", "/dev/sdb"), DeviceNotice{kDiskPath, true}},
      {"the same node again is no second arrival", Event("add", "/dev/sdb"), std::nullopt},
      {"a partition is not a unit", Event("add", "/dev/sdb1", "usb", "usb-storage", "partition"), std::nullopt},
      {"uas CD-ROM arrives", Event("add", "/dev/sr0", "usb", "uas"), DeviceNotice{kCdPath, true}},
      {"a host disk on ata is left alone", Event("add", "/dev/sda", "ata", ""), std::nullopt},
      {"a USB disk of another driver is left alone", Event("add", "/dev/sdc", "usb", "usbip"), std::nullopt},
      {"a USB storage node the device layer does not list", Event("add", "/dev/sdd"), std::nullopt},
      {"an sg node is not watched", Event("add", "/dev/sg3", "usb", "usb-storage", "", "scsi_generic"), std::nullopt},
      {"a media change is no arrival", Event("change", "/dev/sr0", "usb", "uas"), std::nullopt},
      {"removal names the path of its arrival", Event("remove", "/dev/sdb", "", ""), DeviceNotice{kDiskPath, false}},
      {"a second removal gives nothing", Event("remove", "/dev/sdb"), std::nullopt},
      {"removal of a node never reported", Event("remove", "/dev/sda", "ata", ""), std::nullopt},
      {"removal found by DEVPATH alone", Event("remove", nullptr), std::nullopt},
      {"the disk comes back", Event("add", "/dev/sdb"), DeviceNotice{kDiskPath, true}},
  };
  UnitBook book;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<DeviceNotice> got = TranslateUdevEvent(row.event, PathOf, book);
    // Ends the test at the first row that disagrees, since later rows depend on the book it
    // leaves. It also makes sure that `expected` holds a value wherever `got` does.
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (got) {
      EXPECT_EQ(got->path, row.expected->path);
      EXPECT_EQ(got->arrival, row.expected->arrival);
    }
  }
  // Only the node without DEVNAME is looked up by its DEVPATH: the sdb removal
  // above (nullptr DEVNAME, DEVPATH .../block/sdb) found sdb gone already.
  UnitBook one{{"sdb", kDiskPath}};
  // With sdb in a fresh book the same event does give a removal: the node name can come only from
  // the end of DEVPATH, and the entry must be gone afterwards.
  const std::optional<DeviceNotice> byPath = TranslateUdevEvent(Event("remove", nullptr), PathOf, one);
  ASSERT_TRUE(byPath.has_value());
  EXPECT_FALSE(byPath->arrival);
  EXPECT_TRUE(one.empty());
}

}  // namespace
