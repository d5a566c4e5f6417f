// The data package on a simulated drive: collsets from a scan-buffer
// fixture, the system tables programmed (A7), read back unit by unit (A6),
// the production record walked back by the controller (AA), and a flipped
// byte in a read-back that drops the failed block before the retry passes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/collset/CollsetManager.h"
#include "engine/device/Device.h"
#include "engine/entry/Entry.h"
#include "engine/flash/Flash.h"
#include "engine/package/DataPackage.h"
#include "engine/package/PackageLayer.h"
#include "engine/record/MpInfoManager.h"
#include "engine/record/RecordLayer.h"
#include "engine/record/TableReader.h"
#include "engine/settings/FlashSetting.h"
#include "engine/table/ConfigTable.h"
#include "engine/table/TableManager.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "engine/tests/support/PackageFixture.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/Faults.h"

namespace {

// Each test starts from an identified entry on drive 0 with masks, config table and package
// already attached. The tests then call Process before WriteSystemTables.
class PackageSimTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    setting.BackupCount = 1;
    setting.DiskNum = 1;
    setting.Bins[0].Capacity = 1;
    setting.AvgEccPercent = 150;
    WriteFlashFile(kSmallDriveFlashFile);
    UseDrives(kSmallDriveStation);
    entry = OpenEntry(0);
    ASSERT_EQ(entry->Identify(), 1);
    entry->GetDevice()->SetSleeper(&sleeper);
    // Errors() reads its text through the entry, so the list is attached before a step that could
    // need to report.
    entry->SetErrorEx(std::make_shared<CErrorEx>());
    EntryLayerBuilders& builders = GetEntryLayerBuilders();
    InstallRecordLayer(builders);
    InstallPackageLayer(builders);
    auto pre = std::make_unique<packagetest::ModePreScan>();
    CFlash* flash = entry->GetFlash();
    // A fatal failure here ends SetUp, and googletest then skips the test body, so no test runs on
    // a half-built entry.
    ASSERT_NE(flash, nullptr);
    const FlashSetting* fs = entry->GetFlashSetting();
    std::vector<uint8_t> pages(static_cast<size_t>(flash->m_pageMaskBytes), 0);
    // One bit a page, lowest bit first: 10 pages would give the bytes 0xFF, 0x03. Bits past the
    // last page stay 0 from the zero fill.
    for (int p = 0; p < fs->ValidPageOfBlock; ++p) pages[static_cast<size_t>(p / 8)] |= static_cast<uint8_t>(1u << (p % 8));
    std::vector<uint8_t> sectors(static_cast<size_t>(flash->m_sectorMaskBytes), 0);
    for (int s = 0; s < fs->SectorOfPage; ++s) sectors[static_cast<size_t>(s / 8)] |= static_cast<uint8_t>(1u << (s % 8));
    pre->pageMasks.assign(static_cast<size_t>(flash->m_totalPlanes), pages);
    pre->sectorMasks.assign(static_cast<size_t>(flash->m_totalPlanes), sectors);
    // Analyse needs the masks filled in above, and it must run before the move below, which leaves
    // pre empty.
    pre->Analyse(entry.get(), {});
    entry->SetPreScan(std::move(pre));
    entry->SetConfigTable(MakeConfigRecordLink(*entry));
    entry->SetDataPackage(NewDataPackageLink(*entry));
    // Process receives only a bare pointer, so the length is settled here. The count is taken for
    // 1, the same value the tests pass to Process.
    scan.assign(static_cast<size_t>(flash->GetTotalCount(1)), 5);
  }
  // The entry was opened on the simulated station and holds a pointer to sleeper, so it goes
  // before the base fixture takes its part down.
  void TearDown() override {
    entry.reset();
    DriveStationTest::TearDown();
  }
  CDataPackage& Package() { return *entry->GetDataPackage(); }
  std::string Errors() { return entry->GetErrorEx()->GetErrorList(); }
  // A text that does not parse fails the test but returns only from this helper; the caller runs
  // on without the fault.
  void AddFault(const std::string& text) {
    sim::FaultRule rule;
    std::string error;
    ASSERT_TRUE(sim::ParseFaultRule(text, &rule, &error)) << error;
    station->AddFault(0, rule);
  }
  // The production record as the controller's table walk gives it back.
  std::vector<uint8_t> ReadBack() {
    CTableReader reader(entry.get());
    std::vector<uint8_t> data;
    // The vector stays empty unless the walk returns 1, so callers test for a failed read with
    // empty().
    if (reader.ReadMpInfo() == 1) reader.GetData(data);
    return data;
  }
  std::vector<uint8_t> Record() {
    const CMpInfoManager* record = entry->GetMpInfoManager();
    return std::vector<uint8_t>(record->GetBuffer(), record->GetBuffer() + record->GetLength());
  }

  std::unique_ptr<CEntry> entry;
  std::vector<uint8_t> scan;
};

TEST_F(PackageSimTest, TablesProgrammedVerifiedAndTheRecordReadsBack) {
  // The two calls report differently: Process gives 0 on success, WriteSystemTables gives 1.
  ASSERT_EQ(Package().Process(scan.data(), nullptr, 1), 0) << Errors();
  const int w = Package().WriteSystemTables();
  ASSERT_EQ(w, 1) << Errors();
  EXPECT_TRUE(Package().GetFailedBlocks().empty());
  // Every table page went out with A7 and came back with A6.
  int programs = 0, reads = 0;
  for (const sim::TraceRecord& r : station->Trace()) {
    // The length test comes first because byte 15, which tells A7 from A6, is read below.
    if (r.cdb.size() < 16 || r.cdb[0] != 0xF1) continue;
    programs += r.cdb[15] == 0xA7;
    reads += r.cdb[15] == 0xA6;
  }
  EXPECT_GE(programs, static_cast<int>(Package().GetWriteMap().size()));
  EXPECT_GT(reads, 0);
  const std::vector<uint8_t> back = ReadBack();
  ASSERT_FALSE(back.empty()) << Errors();
  const std::vector<uint8_t> record = Record();
  // The walk may return more bytes than the record holds. This check also keeps the prefix taken
  // below inside the buffer.
  ASSERT_GE(back.size(), record.size());
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(record.size())), record);
  // The firmware's addresses went to controller RAM.
  station->WithDrive(0, [&](sim::SimDrive& d) {
    // The address is stored high byte first: 0x1234 would be 0x12 at 0x3544 and 0x34 at 0x3545.
    const uint16_t seeds = entry->GetConfigTable()->GetSeedAddress();
    EXPECT_EQ(d.ram[0].At(0x3544), seeds >> 8);
    EXPECT_EQ(d.ram[0].At(0x3545), seeds & 0xFF);
    EXPECT_EQ(d.ram[0].At(0x3546), entry->GetReservedRamAddress() >> 8);
  });
  EXPECT_GT(Package().GetUsbInfo(0), 0u);
}

TEST_F(PackageSimTest, AFlippedByteDropsTheFailedBlockAndTheRetryPasses) {
  ASSERT_EQ(Package().Process(scan.data(), nullptr, 1), 0) << Errors();
  // A dry run finds the MP information page the first attempt will use.
  TableCopies dry;
  // The fault is bound to a page number, so the test relies on the real attempt choosing the same
  // page as this allocation.
  ASSERT_EQ(Package().AllocTables(Package().GetCollsetManager(), dry, 0, 1), 0) << Errors();
  const CTableObject* mpInfo = dry.front().manager->GetTable(MPINFO_TABLE);
  ASSERT_NE(mpInfo, nullptr);
  const uint32_t page = static_cast<uint32_t>(mpInfo->GetPageAddress(0));
  // Whole division turns the page into its block: page 1000 with 256 pages a block would be block
  // 3.
  const uint32_t block = page / entry->GetFlashSetting()->PhysicPageOfBlock;
  // mpInfo came from a manager held in dry, so page and block are copied out before this.
  dry.clear();
  AddFault("vendor:A6@" + std::to_string(page) + ":flip:1");

  EXPECT_EQ(Package().WriteSystemTables(), 0);
  EXPECT_EQ(Package().GetFailedBlocks(), std::vector<uint32_t>{block});
  EXPECT_EQ(Package().GetFailedTableKind(), MPINFO_TABLE);
  EXPECT_NE(Errors().find("readonly table verify data fail"), std::string::npos) << Errors();
  ASSERT_EQ(Package().DropFailedBlocks(), 1);
  int index = -1;
  // Dropping must also take the block out of its collset; otherwise the retry could allocate it
  // again.
  EXPECT_EQ(Package().FindCollsetOfBlock(static_cast<int>(block), &index), nullptr);
  ASSERT_EQ(Package().WriteSystemTables(), 1) << Errors();
  EXPECT_FALSE(ReadBack().empty()) << Errors();
}

TEST_F(PackageSimTest, DiskInformationGoesToRamSwappedAndTheRefreshWaits) {
  ASSERT_EQ(Package().Process(scan.data(), nullptr, 1), 0) << Errors();
  ASSERT_EQ(Package().WriteSystemTables(), 1) << Errors();
  const uint32_t sectors = Package().GetUsbInfo(0);
  ASSERT_GT(sectors, 0u);
  // SetUp configures one disk, so a higher disk index has size 0.
  EXPECT_EQ(Package().GetUsbInfo(7), 0u);
  ASSERT_EQ(Package().DownloadDiskInfo(1, 0, 1, 0), 1) << Errors();
  station->WithDrive(0, [&](sim::SimDrive& d) {
    // Disk 0's size big-endian at the block's start; LUN 1 shows disk 0.
    EXPECT_EQ(d.ram[0].At(0x3754), sectors >> 24);
    // The lowest byte lies three after the highest: a size of 0x00012345 puts 0x00 at 0x3754 and
    // 0x45 at 0x3757.
    EXPECT_EQ(d.ram[0].At(0x3757), sectors & 0xFF);
    EXPECT_EQ(d.ram[0].At(0x3754 + 45), 0);
    // Only bits 0 and 4 are checked; the others may hold anything.
    EXPECT_EQ(d.ram[0].At(0x3754 + 48) & 0x11, 0);
  });
  // The sleeper's counters run on through the whole test, so the waits of the next call are
  // measured as differences.
  const int waits = sleeper.calls;
  const long waited = sleeper.totalMs;
  ASSERT_EQ(Package().DownloadDiskInfo(0, 0, 0, 1), 1) << Errors();
  EXPECT_GE(sleeper.calls - waits, 4);
  EXPECT_GE(sleeper.totalMs - waited, 4000);
  // A LUN outside the block fails without a command.
  EXPECT_EQ(Package().DownloadDiskInfo(4, 0, 0, 0), 0);
}

}  // namespace
