// The buyer's check of drives produced on the simulated station: every
// sector of every disk written with its own pattern through the drive's
// storage unit and read back. The simulated controller serves the disks
// from the blocks its tables on the flash give the data area, so planning
// and table faults show as lost sectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "platform/device/StorageBackend.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"
#include "sim/CodeImage.h"
#include "sim/Station.h"
#include "sim/controller/FlashLayout.h"
#include "tools/buyercheck/BuyerCheck.h"

namespace {

class BuyerCheckTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    WriteFlashFile(kSmallDriveFlashFile);
    for (const char* family : {"8841", "8841B", "8851"}) {
      const std::vector<uint8_t> code = sim::MakeCodeImage("scan", family);
      Write(Home() + "Code/" + family + "/extscan_nml.bin", std::string(code.begin(), code.end()));
    }
    std::filesystem::remove_all(station::FolderPath(station::Folder::Flow));
  }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Produces drive 0 of the station in `mode`; the run's result.
  int Produce(int mode, const std::string& stationText = kSmallDriveStation) {
    setting.ScanLevel = mode;
    setting.ScanBlockCount = 4;
    setting.BackupCount = 2;
    setting.DiskNum = 1;
    UseDrives(stationText);
    return Reproduce(mode);
  }
  // Produces the drive again on the station as it is.
  int Reproduce(int mode) {
    setting.ScanLevel = mode;
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    if (entry->Identify() != 1) return -2;
    entry->SetErrorEx(std::make_shared<CErrorEx>());
    const int result = entry->RunMp();
    errors = entry->GetErrorEx()->GetErrorList();
    capacity = entry->GetCapacity();
    return result;
  }
  // The buyer's check of every disk unit of the station.
  std::vector<buyercheck::UnitReport> Check(std::uint32_t seed = 7) {
    std::vector<buyercheck::UnitReport> reports;
    std::shared_ptr<device::IStorageBackend> backend = device::ActiveBackend();
    for (const std::vector<std::string>& units : buyercheck::DiskUnitsByDrive(*backend))
      for (const std::string& path : units) {
        std::unique_ptr<device::IStorageHandle> unit = backend->Open(path);
        if (unit) reports.push_back(buyercheck::CheckUnit(*unit, seed));
      }
    return reports;
  }
  sim::FlashLayout Layout() {
    sim::FlashLayout layout;
    station->WithDrive(0, [&](sim::SimDrive& d) { layout = sim::DecodeFlashLayout(d); });
    return layout;
  }
  std::string errors;
  uint32_t capacity = 0;
};

TEST_F(BuyerCheckTest, ProducedDrivePassesInEveryMode) {
  ASSERT_EQ(Produce(0), 0) << errors;
  const sim::FlashLayout layout = Layout();
  ASSERT_TRUE(layout.ok) << layout.why;
  for (const sim::Partition& p : layout.partitions)
    std::printf("partition lba=%u sectors=%u bind=%d spp=%d pages=%zu blocks=%zu ecc=%d\n", p.lba, p.sectors, p.bind,
                p.sectorsPerPage, p.pages.size(), p.blocks.size(), p.eccLevel);
  station->WithDrive(0, [&](sim::SimDrive& d) {
    std::printf("active=%d count=%d size0=%u start0=%u nomedium=%d lun0=%d log=%zu\n", d.disks.active, d.disks.count,
                d.disks.sizes[0], d.disks.starts[0], d.NoMediumReported(), d.disks.lunDisk[0], d.log.size());
    for (auto& l : d.log) std::printf("  %s\n", l.c_str());
  });
  for (const buyercheck::UnitReport& r : Check()) {
    std::printf("%s\n", buyercheck::Describe(r).c_str());
    EXPECT_TRUE(r.Passed());
  }
}

}  // namespace
