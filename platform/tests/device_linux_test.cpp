#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/device/LinuxBackend.h"

namespace fs = std::filesystem;
using namespace device;

namespace {

// A small sysfs tree: a two-unit drive with serial (CD-ROM + disk) on
// usb-storage, a disk without serial on uas, a UFI floppy, a unit of another
// SCSI type, and the driver folders' own files.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tandrel-sysfs-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dev = root / "dev";
    fs::create_directories(dev);
    for (const char* d : {"usb-storage", "uas"}) {
      fs::create_directories(root / "sys/bus/usb/drivers" / d);
      Write(root / "sys/bus/usb/drivers" / d / "bind", "");
      Write(root / "sys/bus/usb/drivers" / d / "uevent", "");
    }
    Device("usb-storage", "1-1.2", "AB12&#CD", "06");
    Unit("1-1.2", 3, 0, "5", "Tandrel ", "CD Part         ", "1.00", "sg3", "sr0");
    Unit("1-1.2", 3, 1, "0", "Tandrel ", "Flash Disk      ", "1.00", "sg4", "sdc");
    Device("uas", "2-1", "", "06");
    Unit("2-1", 5, 0, "0", "Acme", "Stick", "0001", "sg7", "sdd");
    Device("usb-storage", "1-3", "FL1", "04");
    Unit("1-3", 6, 0, "0", "Floppy", "UFI", "1", "sg8", "sde");
    Device("usb-storage", "1-4", "ENC", "06");
    Unit("1-4", 9, 0, "13", "Encl", "Box", "1", "sg9", "");
  }
  void TearDown() override { fs::remove_all(root); }

  static void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  void Device(const char* driver, const std::string& usb, const std::string& serial, const char* subclass) {
    const std::string intf = usb + ":1.0";
    fs::create_directories(root / "sys/bus/usb/drivers" / driver / intf);
    Write(root / "sys/bus/usb/devices" / intf / "bInterfaceSubClass", std::string(subclass) + "\n");
    if (!serial.empty()) Write(root / "sys/bus/usb/devices" / usb / "serial", serial + "\n");
    else fs::create_directories(root / "sys/bus/usb/devices" / usb);
  }
  void Unit(const std::string& usb, int host, int lun, const char* type, const char* vendor, const char* model,
            const char* rev, const char* sg, const char* block) {
    const std::string h = std::to_string(host);
    const fs::path d = root / "sys/bus/usb/devices" / (usb + ":1.0") / ("host" + h) / ("target" + h + ":0:0") /
                       (h + ":0:0:" + std::to_string(lun));
    Write(d / "type", std::string(type) + "\n");
    Write(d / "vendor", vendor);
    Write(d / "model", model);
    Write(d / "rev", rev);
    fs::create_directories(d / "scsi_generic" / sg);
    if (*block) fs::create_directories(d / "block" / block);
    Write(dev / sg, "");
    if (*block) Write(dev / block, "");
  }

  fs::path root, dev;
};

}  // namespace

TEST_F(FakeSysfs, ListsEveryUsbStorageUnitInTheClassicGrammar) {
  const auto units = ScanSysfs((root / "sys").string());
  ASSERT_EQ(units.size(), 4u);  // the enclosure unit is left out
  auto find = [&](const std::string& blockName) -> const SysfsUnit& {
    for (const SysfsUnit& u : units)
      if (u.blockName == blockName) return u;
    ADD_FAILURE() << "no unit " << blockName;
    return units[0];
  };
  const SysfsUnit& cd = find("sr0");
  EXPECT_EQ(cd.cls, InterfaceClass::CdRom);
  EXPECT_EQ(cd.path, "\\\\?\\USBSTOR#CDROM&VEN_Tandrel&PROD_CD_Part&REV_1.00#AB12__CD&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(cd.number, 4u);  // sg3 + 1
  const SysfsUnit& disk = find("sdc");
  EXPECT_EQ(disk.path, "\\\\?\\USBSTOR#DISK&VEN_Tandrel&PROD_Flash_Disk&REV_1.00#AB12__CD&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(disk.lun, 1);
  const SysfsUnit& noSerial = find("sdd");
  EXPECT_EQ(noSerial.path,
            "\\\\?\\USBSTOR#DISK&VEN_Acme&PROD_Stick&REV_0001#7&b716a11b&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(find("sde").cls, InterfaceClass::Floppy);
}

TEST_F(FakeSysfs, BackendEnumeratesOpensAndMapsVolumes) {
  auto backend = MakeLinuxBackend((root / "sys").string(), dev.string());
  const auto disks = backend->Enumerate(InterfaceClass::Disk);
  ASSERT_EQ(disks.size(), 2u);
  // The CD-ROM unit (SCSI type 5) is a CD-ROM interface with a CD-ROM
  // storage number, not a disk.
  const auto cds = backend->Enumerate(InterfaceClass::CdRom);
  ASSERT_EQ(cds.size(), 1u);
  EXPECT_EQ(cds[0].path.rfind("\\\\?\\USBSTOR#CDROM&", 0), 0u);
  EXPECT_EQ(backend->NumberOf(cds[0].path).type, InterfaceClass::CdRom);
  EXPECT_EQ(backend->NumberOf(cds[0].path).number, 4u);
  auto cdHandle = backend->Open(cds[0].path);
  ASSERT_NE(cdHandle, nullptr);
  EXPECT_EQ(cdHandle->Number().type, InterfaceClass::CdRom);
  cdHandle.reset();
  EXPECT_EQ(backend->Enumerate(InterfaceClass::Floppy).size(), 1u);

  const StorageNumber n = backend->NumberOf(disks[0].path);
  EXPECT_NE(n.number, 0u);
  const std::string volume = backend->VolumeOf(n.number);
  EXPECT_EQ(fs::path(volume).parent_path(), dev);
  EXPECT_EQ(backend->NumberOfVolume(volume).number, n.number);
  EXPECT_EQ(backend->NumberOfVolume("/dev/sda").number, 0u);  // not a USB unit
  EXPECT_FALSE(backend->DismountVolume("/dev/sda"));
  EXPECT_EQ(backend->Open("\\\\?\\USBSTOR#DISK&VEN_X&PROD_Y&REV_1#Z&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"), nullptr);

  // The fake node is a plain file: SG_IO is refused and reported as a failure.
  auto handle = backend->Open(disks[0].path);
  ASSERT_NE(handle, nullptr);
  const std::uint8_t tur[6] = {};
  ScsiRequest r;
  r.cdb = tur;
  r.cdbLength = 6;
  const ScsiResult res = handle->PassThrough(r);
  EXPECT_EQ(res.outcome, PassThroughOutcome::Failed);
  EXPECT_NE(res.systemError, 0);
  r.cdb = nullptr;
  EXPECT_EQ(handle->PassThrough(r).systemError, EINVAL);

  // Eject writes the SCSI device's delete attribute.
  SysfsUnit unit;
  for (const SysfsUnit& u : ScanSysfs((root / "sys").string()))
    if (u.path == disks[0].path) unit = u;
  EXPECT_TRUE(backend->RequestEject(disks[0].path, disks[0].node));
  std::ifstream del(fs::path(unit.scsiDir) / "delete");
  std::string text;
  std::getline(del, text);
  EXPECT_EQ(text, "1");

  // Ejecting one unit of a two-unit drive removes the whole drive, and no
  // other drive.
  EXPECT_TRUE(backend->RequestEject(disks[1].path, disks[1].node));
  for (const SysfsUnit& u : ScanSysfs((root / "sys").string())) {
    const bool sameDrive = u.usbDevice == "1-1.2";
    EXPECT_EQ(fs::exists(fs::path(u.scsiDir) / "delete"), sameDrive || u.path == disks[0].path) << u.path;
  }
}

namespace {

// A fake SG_IO node: records each request's command block and node, and
// completes it with a good status.
struct SgCall {
  std::string node;
  std::vector<std::uint8_t> cdb;
  int direction;
};
std::vector<SgCall> g_sgCalls;

int FakeSgIo(int fd, sg_io_hdr_t* h) {
  char link[256] = {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
  g_sgCalls.push_back({n > 0 ? fs::path(link).filename().string() : "", {h->cmdp, h->cmdp + h->cmd_len},
                       h->dxfer_direction});
  h->status = 0;
  h->host_status = 0;
  h->driver_status = 0;
  return 0;
}

}  // namespace

TEST_F(FakeSysfs, EjectStopsEveryUnitOfTheDriveThenDeletesThem) {
  g_sgCalls.clear();
  const SgIoCall previous = SetSgIoCall(&FakeSgIo);
  auto backend = MakeLinuxBackend((root / "sys").string(), dev.string());
  const auto cds = backend->Enumerate(InterfaceClass::CdRom);
  ASSERT_EQ(cds.size(), 1u);
  EXPECT_TRUE(backend->RequestEject(cds[0].path, cds[0].node));
  SetSgIoCall(previous);

  // START STOP UNIT with LoEj set and Start clear, no data, on both units
  // of the drive (sg3 and sg4), on no other node.
  const std::vector<std::uint8_t> stop = {0x1B, 0, 0, 0, 0x02, 0};
  ASSERT_EQ(g_sgCalls.size(), 2u);
  std::set<std::string> nodes;
  for (const SgCall& c : g_sgCalls) {
    EXPECT_EQ(c.cdb, stop);
    EXPECT_EQ(c.direction, SG_DXFER_NONE);
    nodes.insert(c.node);
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"sg3", "sg4"}));
  for (const SysfsUnit& u : ScanSysfs((root / "sys").string()))
    EXPECT_EQ(fs::exists(fs::path(u.scsiDir) / "delete"), u.usbDevice == "1-1.2") << u.path;
}

TEST(SgTranslation, CompletedTimedOutOrFailed) {
  struct Case {
    SgCompletion in;
    PassThroughOutcome outcome;
    std::uint8_t status;
  } cases[] = {
      {{0, 0, 0x00, 0x00, 0x00}, PassThroughOutcome::Completed, 0x00},
      {{0, 0, 0x02, 0x00, 0x08}, PassThroughOutcome::Completed, 0x02},  // check condition with sense
      {{0, 0, 0x18, 0x00, 0x00}, PassThroughOutcome::Completed, 0x18},  // reservation conflict
      {{0, 0, 0x00, 0x03, 0x00}, PassThroughOutcome::TimedOut, 0},      // host time-out
      {{0, 0, 0x00, 0x00, 0x06}, PassThroughOutcome::TimedOut, 0},      // driver time-out
      {{-1, ETIMEDOUT, 0, 0, 0}, PassThroughOutcome::TimedOut, 0},
      {{0, 0, 0x00, 0x01, 0x00}, PassThroughOutcome::Failed, 0},        // no connect: gone
      {{0, 0, 0x00, 0x07, 0x00}, PassThroughOutcome::Failed, 0},        // host error
      {{0, 0, 0x00, 0x00, 0x04}, PassThroughOutcome::Failed, 0},        // driver error
      // The driver status is a code in its low nibble and suggestions above
      // it; only the code counts.
      {{0, 0, 0x02, 0x00, 0x18}, PassThroughOutcome::Completed, 0x02},  // sense, suggest retry
      {{0, 0, 0x02, 0x00, 0x28}, PassThroughOutcome::Completed, 0x02},  // sense, suggest abort
      {{0, 0, 0x00, 0x00, 0x16}, PassThroughOutcome::TimedOut, 0},      // time-out, suggest retry
      {{0, 0, 0x00, 0x00, 0x14}, PassThroughOutcome::Failed, 0},        // error, suggest retry
      {{0, 0, 0x00, 0x00, 0x10}, PassThroughOutcome::Completed, 0x00},  // a suggestion alone
      {{-1, ENODEV, 0, 0, 0}, PassThroughOutcome::Failed, 0},
      {{-1, 0, 0, 0, 0}, PassThroughOutcome::Failed, 0},
  };
  for (const Case& c : cases) {
    const ScsiResult r = TranslateSgResult(c.in);
    EXPECT_EQ(r.outcome, c.outcome) << c.in.ioctlResult << "/" << c.in.hostStatus << "/" << c.in.driverStatus;
    EXPECT_EQ(r.status, c.status);
    if (r.outcome != PassThroughOutcome::Completed) {
      EXPECT_NE(r.systemError, 0);
    }
  }
  EXPECT_EQ(TranslateSgResult({0, 0, 0, 0x01, 0}).systemError, ENODEV);
}

TEST(InterfacePathText, FieldsKeepTheGrammar) {
  EXPECT_EQ(PathField("  Flash Disk  ", 16), "Flash_Disk");
  EXPECT_EQ(PathField("a#b&c\\d{e}", 16), "a_b_c_d_e_");
  EXPECT_EQ(PathField("\xC3\xA9t\x01", 16), "__t_");
  EXPECT_EQ(PathField("LongVendorName", 8), "LongVend");
  // The port-made id is FNV-1a of the port chain: stable across runs and
  // machines, different for neighbouring ports.
  EXPECT_EQ(SyntheticInstanceId("2-1"), "7&b716a11b&0");
  EXPECT_EQ(SyntheticInstanceId("1-1.2"), "7&6f6a6d2e&0");
  EXPECT_EQ(SyntheticInstanceId("1-1.3"), "7&706a6ec1&0");
  // A serial that looks synthetic but is not keeps no '&'.
  EXPECT_EQ(BuildInterfacePath(InterfaceClass::Disk, "V", "P", "R", "7&zz#", 2),
            "\\\\?\\USBSTOR#DISK&VEN_V&PROD_P&REV_R#7_zz_&2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(BuildInterfacePath(InterfaceClass::Floppy, "", "", "", "", 0),
            "\\\\?\\USBSTOR#SFLOPPY&VEN_&PROD_&REV_#0&0#{53f56311-b6bf-11d0-94f2-00a0c91efb8b}");
}
