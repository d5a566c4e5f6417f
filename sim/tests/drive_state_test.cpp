// A drive across a simulated power cycle: the flash (page cells and table
// bytes), e-fuse, login area and disks come back; RAM, loaded code and the
// no-medium state do not. The same through the state folder from one
// station to the next (keepstate=1), and a damaged state file is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "sim/DiskModel.h"
#include "sim/DriveState.h"
#include "sim/Station.h"
#include "tests/support/TempFolder.h"

using namespace sim;

namespace {

const char kStation[] =
    "[station]\nseed=5\n%s[hub usb1]\nports=4\n[drive a]\nusb=1-1\ncontroller=chipY 2016\nflashid=98DE98927672\n"
    "chips=1\nblocks=64\nplanes=2\npages=64\nluns=disk:65536\nplaindisks=1\n";

std::string StationText(bool keep) {
  char text[512];
  std::snprintf(text, sizeof text, kStation, keep ? "keepstate=1\n" : "");
  return text;
}

class DriveStateTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDiskFolder(folder.Path() + "simstate"); }
  void TearDown() override { SetDiskFolder(""); }

  std::unique_ptr<Station> Make(bool keep) {
    std::string error;
    std::unique_ptr<Station> s = Station::FromText(StationText(keep), &error);
    EXPECT_TRUE(s) << error;
    return s;
  }
  // What a production leaves: a table page, e-fuse and login bytes, one disk
  // with a written sector, and run-time state that power does not keep.
  static void Produce(SimDrive& d) {
    const std::vector<std::uint8_t> page(512, 0x5A);
    ASSERT_EQ(d.nandArray.ProgramBytes(7, 3, page.data(), page.size()), NandArray::OpResult::Ok);
    d.efuse[2] = 0x81;
    d.loginArea[10] = 0x42;
    std::uint8_t info[kDiskInfoLength] = {};
    info[1] = 0x01;  // disk 0: 65,536 sectors, big-endian
    info[49] = 1;
    d.ram[0].Write(kDiskInfoAddress, info, sizeof info);
    ASSERT_TRUE(ApplyDiskInfo(d));
    std::vector<std::uint8_t> sector(512, 0xC3);
    ASSERT_TRUE(d.disks.stores[0]->Write(1000, 1, sector.data()));
    d.loadedCode = "mp";
  }
  static void ExpectKept(SimDrive& d) {
    const std::vector<std::uint8_t>* bytes = d.nandArray.Bytes(7, 3);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->at(100), 0x5A);
    EXPECT_EQ(d.efuse[2], 0x81);
    EXPECT_EQ(d.loginArea[10], 0x42);
    ASSERT_TRUE(d.disks.active);
    ASSERT_TRUE(d.disks.stores[0]);
    EXPECT_EQ(d.disks.sizes[0], 65536u);
    std::vector<std::uint8_t> sector(512);
    ASSERT_TRUE(d.disks.stores[0]->Read(1000, 1, sector.data()));
    EXPECT_EQ(sector[0], 0xC3);
    // Gone with the power: RAM and the loaded code.
    EXPECT_EQ(d.ram[0].At(kDiskInfoAddress + 1), 0);
    EXPECT_TRUE(d.loadedCode.empty());
  }

  tandreltest::TempFolder folder;
};

TEST_F(DriveStateTest, PowerCycleKeepsWhatTheFlashAndDisksHold) {
  std::unique_ptr<Station> station = Make(false);
  station->WithDrive(0, Produce);
  std::string error;
  ASSERT_TRUE(station->PowerCycle(0, &error)) << error;
  station->WithDrive(0, ExpectKept);
  // A second cycle over the state it took back.
  ASSERT_TRUE(station->PowerCycle(0, &error)) << error;
  station->WithDrive(0, ExpectKept);
}

TEST_F(DriveStateTest, KeptStateGoesFromOneStationToTheNext) {
  Make(true)->WithDrive(0, Produce);  // saved when the station ends
  Make(true)->WithDrive(0, ExpectKept);
  // Without keepstate a station starts fresh.
  Make(false)->WithDrive(0, [](SimDrive& d) {
    EXPECT_EQ(d.nandArray.Bytes(7, 3), nullptr);
    EXPECT_EQ(d.efuse[2], 0);
  });
}

TEST_F(DriveStateTest, DamagedOrForeignStateIsRefusedAndChangesNothing) {
  std::unique_ptr<Station> station = Make(false);
  station->WithDrive(0, Produce);
  std::string error;
  station->WithDrive(0, [&](SimDrive& d) { ASSERT_TRUE(SaveDriveState(d, DiskFolder(), &error)) << error; });
  const std::string file = DiskFolder() + "/drive-1_1.state";
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto size = std::filesystem::file_size(file);
  for (const auto cut : {std::uintmax_t{4}, size / 2, size - 1}) {
    std::filesystem::resize_file(file, cut);
    std::unique_ptr<Station> fresh = Make(false);
    fresh->WithDrive(0, [&](SimDrive& d) {
      EXPECT_FALSE(LoadDriveState(d, DiskFolder(), &error));
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(d.efuse[2], 0);
      EXPECT_FALSE(d.disks.active);
    });
  }
}

}  // namespace
