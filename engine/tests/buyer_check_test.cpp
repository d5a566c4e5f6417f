// The buyer's check of drives produced on the simulated station: every
// sector of every disk written with its own pattern through the drive's
// storage unit and read back. The simulated controller serves the disks
// from the blocks its tables on the flash give the data area, so planning
// and table faults show as lost sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "platform/device/StorageBackend.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"
#include "sim/Station.h"
#include "sim/controller/FlashLayout.h"
#include "tools/buyercheck/BuyerCheck.h"

namespace {

// A drive of 64 MiB (one chip of 2 planes x 128 blocks, 64 pages of 16
// sectors): every test writes all of its disk.
const char kCheckFlashFile[] =
    "[98DE98927672]\r\nName=TLC 1CE\r\nCellNum=2\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=128\r\n"
    "ValidBlockOfBank=125\r\nErasePageOfBlock=64\r\nValidPageOfBlock=64\r\nSectorOfPage=16\r\nPageBytes=8640\r\n";
const char kCheckStation[] =
    "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.2\nflashid=98DE98927672\nchips=1\n"
    "blocks=128\nplanes=2\npages=64\n";

class BuyerCheckTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    WriteFlashFile(kCheckFlashFile);
    WriteScanCodes();
    std::filesystem::remove_all(station::FolderPath(station::Folder::Flow));
  }
  // Produces drive 0 of the station in `mode` (with the flow file's body
  // when given); the run's result.
  int Produce(int mode, const std::string& stationText = kCheckStation) {
    setting.ScanLevel = mode;
    setting.ScanBlockCount = 4;
    setting.BackupCount = 2;
    setting.DiskNum = 1;
    UseDrives(stationText);
    std::filesystem::remove_all(station::FolderPath(station::Folder::Flow));
    return Reproduce(mode);
  }
  // Produces the drive again on the station as it is; a mode-1 run takes
  // the flow file's body when given.
  int Reproduce(int mode, const std::string& flow = "") {
    setting.ScanLevel = mode;
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    if (entry->Identify() != 1) return -2;
    if (!flow.empty())
      WriteFile(station::FolderPath(station::Folder::Flow) + "flow" + std::to_string(entry->GetPortIndex() + 1) + ".xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<flow flashid=\"98DE98927672\" chipcount=\"1\">\n" + flow +
                "</flow>\n");
    entry->SetErrorEx(std::make_shared<CErrorEx>());
    const int result = entry->RunMp();
    errors = entry->GetErrorEx()->GetErrorList();
    capacity = entry->GetCapacity();
    return result;
  }
  // The buyer's check of every disk unit of the station.
  std::vector<buyercheck::UnitReport> Check(std::uint32_t seed = 7, bool write = true) {
    std::vector<buyercheck::UnitReport> reports;
    std::shared_ptr<device::IStorageBackend> backend = device::ActiveBackend();
    for (const std::vector<std::string>& units : buyercheck::DiskUnitsByDrive(*backend))
      for (const std::string& path : units) {
        std::unique_ptr<device::IStorageHandle> unit = backend->Open(path);
        if (unit) reports.push_back(buyercheck::CheckUnit(*unit, seed, write));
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

// A flow file whose pre-scan gives its result without measuring (mode 1).
const char kPreScanFromFlow[] =
    "<prescan descript=\"PreScan\" run=\"0\"></prescan>\n<scan descript=\"Scan\" run=\"1\"></scan>\n";

TEST_F(BuyerCheckTest, DriveProducedInEachModeHoldsWhatItsBuyerWrites) {
  struct Case {
    int mode;
    bool disk;  // the mode leaves a disk (Clear leaves a controller without firmware data)
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    int result = 0;
    if (c.mode == 2) {
      // A re-production from the record of an earlier run replaces the
      // disk the buyer filled.
      ASSERT_EQ(Produce(0), 0) << errors;
      ASSERT_TRUE(Check(3).front().Passed());
      result = Reproduce(2);
    } else if (c.mode == 1) {
      UseDrives(kCheckStation);
      result = Reproduce(1, kPreScanFromFlow);
    } else {
      result = Produce(c.mode);
    }
    ASSERT_EQ(result, 0) << errors;
    if (c.mode == 2) {
      const std::vector<buyercheck::UnitReport> old = Check(3, false);
      ASSERT_EQ(old.size(), 1u);
      EXPECT_GT(old.front().wrong, old.front().sectors / 2);
    }
    const std::vector<buyercheck::UnitReport> reports = Check();
    ASSERT_EQ(reports.size(), 1u);
    const buyercheck::UnitReport& r = reports.front();
    if (!c.disk) {
      EXPECT_FALSE(r.checked);
      EXPECT_EQ(r.error, "not ready (no medium)");
      continue;
    }
    EXPECT_TRUE(r.Passed()) << buyercheck::Describe(r);
    EXPECT_EQ(r.sectors, std::uint64_t{capacity} * 2048 + r.sectors % 2048) << buyercheck::Describe(r);
    EXPECT_EQ(r.highestIntact + 1, static_cast<std::int64_t>(r.sectors));
  }
}

// A drive is blank until its production gives it disks, and blank again
// after Clear: a blank controller has no medium, never a disk that works
// by accident.
TEST_F(BuyerCheckTest, OnlyAProducedDriveServesItsDisk) {
  const auto noMedium = [&] {
    const std::vector<buyercheck::UnitReport> reports = Check();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports.front().checked);
    EXPECT_EQ(reports.front().error, "not ready (no medium)");
  };
  UseDrives(kCheckStation);
  {
    SCOPED_TRACE("never produced");
    noMedium();
  }
  setting.ScanBlockCount = 4;
  setting.BackupCount = 2;
  setting.DiskNum = 1;
  ASSERT_EQ(Reproduce(0), 0) << errors;
  EXPECT_TRUE(Check().front().Passed());
  ASSERT_EQ(Reproduce(4), 0) << errors;
  SCOPED_TRACE("cleared");
  noMedium();
}

TEST_F(BuyerCheckTest, PowerCycleKeepsWhatTheBuyerWrote) {
  ASSERT_EQ(Produce(0), 0) << errors;
  ASSERT_TRUE(Check(11).front().Passed());
  std::string why;
  ASSERT_TRUE(station->PowerCycle(0, &why)) << why;
  const buyercheck::UnitReport r = Check(11, false).front();
  EXPECT_TRUE(r.Passed()) << buyercheck::Describe(r);
}

// Test-only corruption of a programmed zone page: entry 1 of the zone list
// gets `block`'s number (-1: entry 0's).
void SetZoneEntry1(sim::Station& station, const sim::Partition& part, int block) {
  station.WithDrive(0, [&](sim::SimDrive& d) {
    const auto [zone, page] = part.zonePages.front();
    std::vector<std::uint8_t> bytes = *d.nandArray.Bytes(zone, page);
    bytes[2] = block < 0 ? bytes[0] : static_cast<std::uint8_t>(block >> 8);
    bytes[3] = block < 0 ? bytes[1] : static_cast<std::uint8_t>(block);
    ASSERT_EQ(d.nandArray.Erase(zone), sim::NandArray::OpResult::Ok);
    ASSERT_EQ(d.nandArray.ProgramBytes(zone, page, bytes.data(), bytes.size()), sim::NandArray::OpResult::Ok);
  });
}

// Two block groups share the first group's block: the first group's
// sectors hold the second's data.
TEST_F(BuyerCheckTest, WrongBlockInTheProgrammedZoneListLosesOneGroupOfSectors) {
  ASSERT_EQ(Produce(0), 0) << errors;
  const sim::FlashLayout layout = Layout();
  ASSERT_TRUE(layout.ok) << layout.why;
  const sim::Partition& part = layout.partitions.front();
  ASSERT_EQ(part.bind, 1);
  ASSERT_FALSE(part.zonePages.empty());
  SetZoneEntry1(*station, part, -1);
  const buyercheck::UnitReport r = Check().front();
  const std::uint64_t group = part.pages.size() * static_cast<std::size_t>(part.sectorsPerPage);
  EXPECT_EQ(r.wrong, group) << buyercheck::Describe(r);
  EXPECT_EQ(r.unreadable, 0u);
  EXPECT_EQ(r.firstLost, 0u);
}

// A block whose erase fails takes its first data and keeps it when the
// buyer writes again: the second check finds that block group's sectors
// wrong. (A factory scan puts such a block in the data area; should the
// planning leave it out, a corrupted zone list names it.)
TEST_F(BuyerCheckTest, EraseFailBlockKeepsItsOldData) {
  ASSERT_EQ(Produce(0, std::string(kCheckStation) + "badblocks=100\n"), 0) << errors;
  sim::FlashLayout layout = Layout();
  ASSERT_TRUE(layout.ok) << layout.why;
  ASSERT_EQ(layout.partitions.front().bind, 1);
  if (std::count(layout.partitions.front().blocks.begin(), layout.partitions.front().blocks.end(), 100u) == 0) {
    SetZoneEntry1(*station, layout.partitions.front(), 100);
    layout = Layout();
  }
  const sim::Partition& part = layout.partitions.front();
  const std::uint64_t group = part.pages.size() * static_cast<std::size_t>(part.sectorsPerPage);
  const auto at = std::find(part.blocks.begin(), part.blocks.end(), 100u);
  ASSERT_NE(at, part.blocks.end());
  const buyercheck::UnitReport first = Check(7).front();
  EXPECT_TRUE(first.Passed()) << buyercheck::Describe(first);
  const buyercheck::UnitReport second = Check(8).front();
  EXPECT_EQ(second.wrong, group) << buyercheck::Describe(second);
  EXPECT_EQ(second.firstLost, static_cast<std::uint64_t>(at - part.blocks.begin()) * group);
}

// Faults of the flash that a factory scan does not look for: the drive
// passes its run, and its buyer loses data where the fault sits; a weak
// page whose errors the ECC corrects loses nothing.
TEST_F(BuyerCheckTest, FaultsThePlanningLetsThroughShowAsLostData) {
  struct Case {
    const char* name;
    const char* keys;
    bool wrong, unreadable;
  } cases[] = {
      {"aliased blocks", "alias=0:0x40\n", false, true},
      {"weak page beyond the ECC", "weakpages=10\n", false, true},
      {"weak page within the ECC", "weakpages=10\nweakbits=12\n", false, false},
      {"unlisted bad columns", "stuckcolumns=0:800:1,1:2000:0\n", true, false},
      {"write-protected plane", "wpplanes=1\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Produce(0, std::string(kCheckStation) + c.keys), 0) << errors;
    const sim::FlashLayout layout = Layout();
    ASSERT_TRUE(layout.ok) << layout.why;
    const buyercheck::UnitReport r = Check().front();
    EXPECT_TRUE(r.checked) << r.error;
    EXPECT_EQ(r.wrong > 0, c.wrong) << buyercheck::Describe(r);
    EXPECT_EQ(r.unreadable > 0, c.unreadable) << buyercheck::Describe(r);
    if (std::string(c.name) == "weak page beyond the ECC") {
      // Page 10 of every block of the data area: its 16 sectors.
      EXPECT_EQ(r.unreadable, layout.partitions.front().blocks.size() * 16);
    }
  }
}

}  // namespace
