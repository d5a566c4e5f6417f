// The drive's disks after a LUN change: sizes and protection from the
// downloaded disk information, one sparse file per disk, the not-ready
// count and the export of a disk.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#include "BuildSettings.h"
#include "sim/DiskModel.h"
#include "sim/KeyStream.h"
#include "sim/Station.h"
#include "sim/controller/Command.h"
#include "sim/tests/support/SendCommand.h"
#include "tests/support/TempFolder.h"

using namespace sim;

namespace {

using Cdb = std::array<std::uint8_t, 16>;

class DiskModelTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDiskFolder(folder.Path() + "disks"); }
  void TearDown() override { SetDiskFolder(""); }

  CommandResult Send(const Cdb& cdb, int cdbLength, std::vector<std::uint8_t>& data, bool in) {
    return simtest::Send(*station, 0, 0, cdb.data(), cdbLength, data, in);
  }
  // The disk information block as the engine downloads it (A2 with the seed).
  void Download(std::array<std::uint32_t, 2> sizes, std::uint8_t lun0, std::uint8_t protection) {
    station->WithDrive(0, [this](SimDrive& d) { d.config.plainDisks = plain; });
    std::vector<std::uint8_t> st(64);
    Cdb a0{0xF1};
    a0[4] = 64;
    a0[15] = 0xA0;
    ASSERT_EQ(Send(a0, 16, st, true).status, 0);
    const std::uint16_t seed = static_cast<std::uint16_t>((st[16] | st[17] << 8) ^ build_settings::kDeviceSeedGuard);
    std::vector<std::uint8_t> block(512, 0);
    for (int d = 0; d < 2; ++d)
      for (int b = 0; b < 4; ++b) block[4 * d + b] = static_cast<std::uint8_t>(sizes[d] >> (24 - 8 * b));
    block[44] = lun0;
    block[48] = protection;
    block[49] = 1;
    ApplyKeyStream(block.data(), kDiskInfoLength, seed);
    Cdb a2{0xF1};
    a2[3] = kDiskInfoAddress >> 8;
    a2[4] = kDiskInfoAddress & 0xFF;
    a2[6] = kDiskInfoLength;
    a2[11] = static_cast<std::uint8_t>(seed >> 8);
    a2[12] = static_cast<std::uint8_t>(seed);
    a2[15] = 0xA2;
    ASSERT_EQ(Send(a2, 16, block, false).status, 0);
  }
  CommandResult Rw(std::uint8_t opcode, std::uint32_t lba, std::vector<std::uint8_t>& data) {
    Cdb c{opcode};
    for (int b = 0; b < 4; ++b) c[2 + b] = static_cast<std::uint8_t>(lba >> (24 - 8 * b));
    c[8] = static_cast<std::uint8_t>(data.size() / 512);
    return Send(c, 10, data, opcode == 0x28);
  }
  std::uint32_t Capacity() {
    std::vector<std::uint8_t> reply(8);
    Cdb c{0x25};
    EXPECT_EQ(Send(c, 10, reply, true).status, 0);
    return (std::uint32_t{reply[0]} << 24 | reply[1] << 16 | reply[2] << 8 | reply[3]) + 1;
  }
  std::array<std::uint8_t, 3> Sense() {
    std::vector<std::uint8_t> sense(18);
    Cdb c{0x03};
    c[4] = 18;
    Send(c, 6, sense, true);
    return {static_cast<std::uint8_t>(sense[2] & 0x0F), sense[12], sense[13]};
  }

  tandreltest::TempFolder folder;
  std::unique_ptr<Station> station = Station::Default();
  bool plain = true;  // disks in their own files, no flash tables behind them
};

TEST_F(DiskModelTest, LunChangeShowsTheNamedDiskWithItsSizeProtectionAndOwnFile) {
  Download({100000, 3000}, 0, 0);
  EXPECT_EQ(Capacity(), 100000u);
  std::vector<std::uint8_t> data(1024, 0x5A), back(1024);
  ASSERT_EQ(Rw(0x2A, 99998, data).status, 0);
  ASSERT_EQ(Rw(0x28, 99998, back).status, 0);
  EXPECT_EQ(back, data);
  std::vector<std::uint8_t> past(1024);
  EXPECT_EQ(Rw(0x28, 99999, past).status, kStatusCheckCondition);  // runs past the end
  EXPECT_EQ(Sense(), (std::array<std::uint8_t, 3>{0x05, 0x21, 0x00}));
  // One sparse file per disk in the disk folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path() + "disks"), {}), 2);

  // Disk 1 on LUN 0, write-protected: reads work, writes answer DATA PROTECT.
  Download({100000, 3000}, 1, 0x02);
  EXPECT_EQ(Capacity(), 3000u);
  EXPECT_EQ(Rw(0x2A, 0, data).status, kStatusCheckCondition);
  EXPECT_EQ(Sense(), (std::array<std::uint8_t, 3>{0x07, 0x27, 0x00}));
  EXPECT_EQ(Rw(0x28, 0, back).status, 0);
  EXPECT_EQ(back, std::vector<std::uint8_t>(1024, 0));

  // Back to disk 0: its sectors stayed; the export is an image of the disk.
  Download({100000, 3000}, 0, 0);
  ASSERT_EQ(Rw(0x28, 99998, back).status, 0);
  EXPECT_EQ(back, data);
  std::string error;
  const std::string image = folder.File("disk0.img");
  ASSERT_TRUE(ExportDisk(*station, 0, 0, image, &error)) << error;
  EXPECT_EQ(std::filesystem::file_size(image), 100000u * 512);
  std::ifstream in(image, std::ios::binary);
  std::string bytes(1024, '\0');
  in.seekg(99998 * 512);
  in.read(bytes.data(), 1024);
  EXPECT_EQ(bytes, std::string(1024, '\x5A'));
  EXPECT_FALSE(ExportDisk(*station, 0, 3, image, &error));

  station.reset();  // the disk files go with the station
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path() + "disks"), {}), 0);
}

TEST_F(DiskModelTest, NotReadyCountAnswersBecomingReadyThenTheDisk) {
  Download({5000, 0}, 0, 0);
  station->WithDrive(0, [](SimDrive& d) { d.disks.notReadyLeft = 2; });
  std::vector<std::uint8_t> none;
  const Cdb tur{};
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(Send(tur, 6, none, false).status, kStatusCheckCondition);
    EXPECT_EQ(Sense(), (std::array<std::uint8_t, 3>{0x02, 0x04, 0x01}));
  }
  EXPECT_EQ(Send(tur, 6, none, false).status, 0);
  EXPECT_EQ(Capacity(), 5000u);
}

}  // namespace

namespace {

// A disk information block on a drive whose flash holds no system tables:
// the controller has no firmware data, so its disk reports no medium
// instead of working from nowhere.
TEST_F(DiskModelTest, DisksWithoutTablesOnTheFlashReportNoMedium) {
  plain = false;
  Download({5000, 0}, 0, 0);
  std::vector<std::uint8_t> none, data(512, 0x11);
  EXPECT_EQ(Send(Cdb{}, 6, none, false).status, kStatusCheckCondition);
  EXPECT_EQ(Sense(), (std::array<std::uint8_t, 3>{0x02, 0x3A, 0x00}));
  EXPECT_EQ(Rw(0x2A, 0, data).status, kStatusCheckCondition);
  EXPECT_EQ(Sense(), (std::array<std::uint8_t, 3>{0x02, 0x3A, 0x00}));
}

}  // namespace
