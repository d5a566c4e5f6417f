// The data package on scan buffers built in the test, with stand-ins for
// the boot index, bad-column and partition tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/collset/CollsetManager.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/package/DataPackage.h"
#include "engine/support/Archive.h"
#include "engine/table/TableManager.h"
#include "engine/tests/support/PackageFixture.h"

using collsettest::Geometry;
using packagetest::PackageDrive;
using packagetest::PageScan;

namespace {

// Larger than the default geometry of 2 planes x 32 blocks, for the tests that need room for
// collsets as well as table copies.
Geometry Sized() {
  Geometry g;
  g.blocks = 256;
  g.sectors = 8;
  return g;
}

}  // namespace

TEST(DataPackageAverage, MarksUnitsFarAboveThePlaneAverageAndSurvivesADivisorOfZero) {
  struct Case {
    int divisor;
    bool marked;
  };
  // A unit is marked when limit / divisor < value - average. For scan[4] the difference is 15 - 4
  // = 11: divisor 4 gives 5 < 11 and marks it, while divisor 1 gives 20 < 11 and does not. Divisor
  // 0 has to behave like 1 instead of dividing by zero.
  for (const Case& c : std::vector<Case>{{4, true}, {1, false}, {0, false}}) {
    PackageDrive d(Geometry{});  // 2 planes x 32 blocks, planes interleaved
    d.entry()->GetFlashSetting()->AvgEccDiv = static_cast<uint16_t>(c.divisor);
    d.pre()->limits = {20, 20};
    // Built anew for each case, because AverageScanBuffer writes its marks into the buffer itself.
    std::vector<uint8_t> scan(64, 3);
    for (int b = 1; b < 64; b += 2) scan[static_cast<size_t>(b)] = 15;  // plane 1: high but even
    scan[4] = 15;  // plane 0: far above its average of 4
    scan[6] = 25;  // over the limit: not counted, not marked
    d.package()->AverageScanBuffer(scan.data(), 0, 0, 2, 0);
    // 249 is the mark that replaces the count. The average of 4 is rounded up from (30 * 3 + 15) /
    // 31, with the unit over the limit left out.
    EXPECT_EQ(scan[4], c.marked ? 249 : 15) << c.divisor;
    EXPECT_EQ(scan[6], 25);
    EXPECT_EQ(scan[2], 3);
    EXPECT_EQ(scan[5], 15) << "plane 1's own average keeps it";
  }
  // Per page, the SLC limits (SlcEccPercent 50 of 20) and a divisor of 0.
  PackageDrive d(Geometry{});
  d.entry()->GetFlashSetting()->AvgEccDiv = 0;
  std::vector<uint8_t> scan = PageScan(d.drive(), 2);
  // Block 4, page 3: the buffer holds one byte per page and 16 pages per block.
  scan[16 * 4 + 3] = 9;
  d.package()->AverageScanBuffer(scan.data(), 1, 0, 1, 0);
  EXPECT_EQ(scan[16 * 4 + 3], 9);  // 10 / 1 < 9 - 3 does not hold
  d.entry()->GetFlashSetting()->AvgEccDiv = 5;
  d.package()->AverageScanBuffer(scan.data(), 1, 0, 1, 0);
  // With divisor 5 the same page is marked: 10 / 5 = 2 is less than 9 - 3 = 6. The first call left
  // the buffer unchanged, so it can be used again.
  EXPECT_EQ(scan[16 * 4 + 3], 249);
}

TEST(DataPackageProcess, BuildsCollsetsAllocatesTheCopiesAndSetsTheCapacity) {
  PackageDrive d(Sized());
  d.drive().SetBins({12, 1});
  std::vector<uint8_t> scan = PageScan(d.drive(), 5);
  // Process has to come first: it builds the collsets from which AllocTables takes its blocks.
  ASSERT_EQ(d.package()->Process(scan.data(), nullptr, 1), 0) << d.Errors();
  CCollsetManager* m = d.package()->GetCollsetManager();
  ASSERT_NE(m, nullptr);
  // Bins are numbered from the best down, so 0 is the larger of the two capacities set above.
  EXPECT_EQ(d.package()->GetBin(), 0);
  EXPECT_FALSE(d.package()->IsMultiBind());

  TableCopies copies;
  ASSERT_EQ(d.package()->AllocTables(m, copies, 1, 1), 0);
  ASSERT_EQ(copies.size(), 2u);  // the main copy and the partition manager
  // The partition manager comes last, after the boot copies, and carries the next copy number.
  EXPECT_EQ(copies.back().manager->GetCopyNumber(), 1);
  EXPECT_EQ(d.entry()->GetTablePlane(), copies.front().manager->GetPlane());
  // The partition stand-in counts the collset's blocks the tables left.
  std::vector<uint32_t> used;
  copies.front().manager->GetUsedBlocks(used);
  const CCollset* c = m->GetCollset(0);
  const uint64_t expected = (c->GetBlockCount() - used.size()) * uint64_t(c->GetPageCount()) * c->GetSectorCount();
  // The product counts sectors and the shift divides it by 2048. It is formed in 64 bits, so a
  // large geometry cannot overflow it.
  EXPECT_EQ(d.entry()->GetRealCapacity(), expected >> 11);
  EXPECT_GT(d.entry()->GetCapacity(), 0u);
  // Starts at -1, so that the 0 expected below must have been written by the call.
  int index = -1;
  EXPECT_EQ(d.package()->FindCollsetOfBlock(c->GetBlockAt(0), &index), c);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(d.package()->FindCollsetOfBlock(0, &index), nullptr);  // block 0 is never in a collset
}

TEST(DataPackageProcess, TwoSectorModesTakeTheBetterBinAndATieGoesTo1K) {
  struct Case {
    bool spoilSecondHalf;
    int chosen;
  };
  for (const Case& c : std::vector<Case>{{false, 2}, {true, 1}}) {
    PackageDrive d(Sized());
    d.drive().SetBins({12, 1});
    // Both sector modes were read, so the buffer holds two scans in a row: mode 1 first, mode 2
    // after it, each 256 * 16 = 4096 bytes.
    d.pre()->readMode = 3;
    std::vector<uint8_t> half = PageScan(d.drive(), 5);
    std::vector<uint8_t> scan(half);
    // The second scan is appended from half and not from scan itself, whose iterators could become
    // invalid while it grows.
    scan.insert(scan.end(), half.begin(), half.end());
    if (c.spoilSecondHalf) {
      // Half of the blocks fail in 1K sectors: the capacity falls to bin 1.
      for (size_t b = 0; b < 256; b += 2)
        std::fill_n(scan.begin() + static_cast<long>(half.size() + b * 16), 16, 60);
    }
    ASSERT_EQ(d.package()->Process(scan.data(), nullptr, 1), 0) << d.Errors();
    // With equal scans both modes reach bin 0 and mode 2 wins the tie. With the second scan
    // spoiled only mode 1 still reaches bin 0, so the bin stays the same and the mode changes.
    EXPECT_EQ(d.pre()->setModes, std::vector<int>{c.chosen});
    EXPECT_EQ(d.package()->GetCollsetManager()->GetSectorMode(), c.chosen);
    EXPECT_EQ(d.package()->GetBin(), 0);
  }
}

TEST(DataPackageProcess, NoCollsetFailsTheProcess) {
  PackageDrive d(Sized());
  d.drive().SetBins({12, 1});
  std::vector<uint8_t> scan = PageScan(d.drive(), 200);  // every page over its limit
  // Without a usable page there is no collset, and the package must not keep an empty manager that
  // a caller could take for a result.
  EXPECT_EQ(d.package()->Process(scan.data(), nullptr, 1), -1);
  EXPECT_EQ(d.package()->GetCollsetManager(), nullptr);
}

TEST(DataPackageBackups, ADroppedBackupLowersTheCountAndTheMainCopyMustFit) {
  PackageDrive d(Sized());
  d.drive().SetBins({12, 1});
  std::vector<uint8_t> scan = PageScan(d.drive(), 5);
  ASSERT_EQ(d.package()->Process(scan.data(), nullptr, 1), 0) << d.Errors();
  CCollsetManager* m = d.package()->GetCollsetManager();
  // BackupCount is the total number of copies with the main one included: 2 gives the main copy,
  // one backup and the partition manager.
  d.entry()->GetUserSetting()->BackupCount = 2;

  TableCopies both;
  // The entry holds the plane of the tables, so it is overwritten before each allocation;
  // otherwise a later run would start from the plane of an earlier one.
  d.entry()->SetTablePlane(0xFFFF);
  ASSERT_EQ(d.package()->AllocTables(m, both, 1, 1), 0);
  ASSERT_EQ(both.size(), 3u);
  std::vector<uint32_t> main, backup;
  both[0].manager->GetUsedBlocks(main);
  both[1].manager->GetTableBlocks(backup);
  // The backup has to stay clear of all blocks the main copy uses, not just of its table blocks.
  for (uint32_t b : backup) EXPECT_EQ(std::count(main.begin(), main.end(), b), 0) << "copies share block " << b;
  EXPECT_EQ(both[1].manager->GetPlane(), both[0].manager->GetPlane());

  // The backup does not fit: one copy remains and the settings say so.
  d.failingCopies = {d.bootCopiesMade + 1};
  d.entry()->SetTablePlane(0xFFFF);
  TableCopies one;
  ASSERT_EQ(d.package()->AllocTables(m, one, 1, 1), 0);
  EXPECT_EQ(one.size(), 2u);
  // The setting itself is changed, so the next run asks for a single copy.
  EXPECT_EQ(d.entry()->GetUserSetting()->BackupCount, 1);

  // The main copy does not fit: the allocation fails and keeps nothing.
  d.failingCopies = {d.bootCopiesMade};
  d.entry()->SetTablePlane(0xFFFF);
  TableCopies none;
  EXPECT_EQ(d.package()->AllocTables(m, none, 1, 1), -1);
  EXPECT_TRUE(none.empty());
}

TEST(DataPackageWriteMap, TablePagesOnceAndFillPagesOnlyOnFreeKeys) {
  // Page-mask setting 1 marks the even pages.
  PackageDrive d(Sized(), {"FFFF", "5555"});
  d.drive().SetBins({12, 1});
  std::vector<uint8_t> scan = PageScan(d.drive(), 5);
  ASSERT_EQ(d.package()->Process(scan.data(), nullptr, 1), 0) << d.Errors();
  d.entry()->GetUserSetting()->BackupCount = 2;
  d.entry()->GetFlashSetting()->FillBlockType = 4;
  TableCopies copies;
  ASSERT_EQ(d.package()->AllocTables(d.package()->GetCollsetManager(), copies, 1, 1), 0);

  // With 1 as the second argument, the table pages collected may only be those of the index table.
  d.package()->CollectTableBlocks(copies, 1);
  for (const auto& [page, record] : d.package()->GetWriteMap())
    if (record.recordKind == 0) {
      EXPECT_EQ(record.tableKind, INDEX_TABLE) << page;
    }

  // With 0 the other tables are collected, which is why the loop below skips the index table.
  d.package()->CollectTableBlocks(copies, 0);
  const auto& map = d.package()->GetWriteMap();
  std::vector<uint32_t> blocks;
  int tablePages = 0;
  // Only the main copy and the backup are walked; the third entry is the partition manager.
  for (int copy = 0; copy < 2; ++copy) {
    CTableManager& manager = *copies[static_cast<size_t>(copy)].manager;
    for (int t = 0; t < manager.GetTableCount(); ++t) {
      const CTableObject* table = manager.GetTableAt(t);
      if (table->GetTableKind() == INDEX_TABLE) continue;
      for (int k = 0; k < table->GetPageCount(); ++k) {
        const uint32_t page = static_cast<uint32_t>(table->GetPageAddress(k));
        ASSERT_EQ(map.count(page), 1u);
        const TableWriteRecord& r = map.at(page);
        EXPECT_EQ(r.recordKind, 0);
        EXPECT_NE(r.image, nullptr);
        // The map holds one record per page, so a page may be filed under the kind of another
        // table. Matches are therefore counted and not required for each page.
        if (r.tableKind == table->GetTableKind()) ++tablePages;
        // 16 pages per block, so the division gives the block. A block is added once for each of
        // its table pages, and checking it again does no harm.
        blocks.push_back(page / 16);
      }
    }
  }
  EXPECT_GT(tablePages, 0);
  // Every other page of those blocks is a fill page: masked pages random
  // data, the others 0xFF.
  for (uint32_t block : blocks) {
    for (uint32_t p = 0; p < 16; ++p) {
      const auto at = map.find(block * 16 + p);
      ASSERT_NE(at, map.end()) << block << "/" << p;
      // A table page keeps its record: the fill pages go only where no table page was entered.
      if (at->second.recordKind == 0) continue;
      // Setting 1 masks the even pages, so page 0 gets kind 2 and page 1 gets kind 3. Neither
      // carries an image.
      EXPECT_EQ(at->second.recordKind, p % 2 == 0 ? 2 : 3);
      EXPECT_EQ(at->second.image, nullptr);
      EXPECT_EQ(at->second.collset, 0);
    }
  }
}

TEST(DataPackageDrop, APlainCollsetLosesThePlaneOfAFailedBlock) {
  PackageDrive d(Sized());
  d.drive().SetBins({12, 1});
  std::vector<uint8_t> scan = PageScan(d.drive(), 5);
  ASSERT_EQ(d.package()->Process(scan.data(), nullptr, 1), 0) << d.Errors();
  CCollsetManager* m = d.package()->GetCollsetManager();
  EXPECT_EQ(d.package()->DropFailedBlocks(), 0);  // nothing failed
  CCollset* c = m->GetCollset(0);
  // Both planes are present at the start; 0x03 is one bit per plane.
  ASSERT_EQ(c->PlaneMask()[0], 0x03);
  const int oddBlock = 7;  // plane 1
  ASSERT_TRUE(c->ContainsBlock(oddBlock, -1));
  d.package()->AddFailedBlock(oddBlock);
  // A result of 0 can mean that nothing had failed, as above, or that no collset is left, as
  // below. The collset count tells the two apart.
  EXPECT_EQ(d.package()->DropFailedBlocks(), 1);
  ASSERT_EQ(m->GetCollsetCount(), 1);
  // Fetched again, so that the checks do not depend on the old object having survived the drop.
  c = m->GetCollset(0);
  EXPECT_EQ(c->PlaneMask()[0], 0x01);
  // One bad block costs a collset without binding the whole plane: all odd blocks go, and not just
  // block 7.
  for (int b : c->Blocks()) EXPECT_EQ(b % 2, 0);
  EXPECT_EQ(c->GetCapacity(), uint64_t(c->GetBlockCount()) * c->GetPageCount() * c->GetSectorCount());
  // The list is emptied by the drop, so the next call acts only on failures added after it.
  EXPECT_TRUE(d.package()->GetFailedBlocks().empty());
  // Its last plane goes: no collset is left.
  d.package()->AddFailedBlock(static_cast<uint32_t>(c->GetBlockAt(0)));
  EXPECT_EQ(d.package()->DropFailedBlocks(), 0);
  EXPECT_EQ(m->GetCollsetCount(), 0);
}

TEST(DataPackageDrop, ABoundCollsetLosesTheWholeBindGroupAndKeepsItsPlanes) {
  PackageDrive d(Geometry{});
  d.pre()->limits = {20, 20};
  std::vector<uint8_t> scan(64, 3);
  auto built = std::make_unique<CCollsetManager>(d.entry(), 1);
  ASSERT_GE(built->BuildCollset(scan.data(), nullptr, 2, 0, 0), 1);
  // Three pairs under a plane shift of 1: (2, 3), (4, 5) and (6, 7).
  built->GetCollset(0)->SetBlocks({2, 3, 4, 5, 6, 7});
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    ASSERT_TRUE(built->Serialize(ar, 12));
  }
  // The same record with a bind mapper of two planes (multi-plane shift 1).
  bytes[4 + 64 + 4 + 2 * 4] = 1;
  auto bound = std::make_unique<CCollsetManager>(d.entry(), 1);
  {
    CArchive ar(bytes, CArchive::load);
    ASSERT_TRUE(bound->Serialize(ar, 12));
  }
  // The package now owns the manager and bound is empty, so the pointer is taken back from the
  // package.
  d.package()->SetCollsetManager(std::move(bound));
  CCollsetManager* m = d.package()->GetCollsetManager();
  ASSERT_TRUE(d.package()->IsMultiBind());
  // A copy and not a reference, since the drop works on the collset itself.
  const std::vector<uint8_t> planes = m->GetCollset(0)->PlaneMask();
  d.package()->AddFailedBlock(5);
  // 5 >> 1 is group 2, so block 4 goes along with block 5. The other pairs stay, and with them
  // both planes.
  EXPECT_EQ(d.package()->DropFailedBlocks(), 1);
  CCollset* c = m->GetCollset(0);
  EXPECT_EQ(c->Blocks(), (std::vector<int>{2, 3, 6, 7}));
  EXPECT_EQ(c->PlaneMask(), planes);
  // Four of the six blocks are left, and the capacity has to follow the new block list.
  EXPECT_EQ(c->GetCapacity(), 4u * c->GetPageCount() * c->GetSectorCount());
  EXPECT_EQ(m->GetBlockSectors(0) % 2, 0);
}

TEST(DataPackageRecord, CollsetsRoundTripAndRebuildTheScanBuffer) {
  PackageDrive d(Sized());
  d.drive().SetBins({12, 1});
  std::vector<uint8_t> scan = PageScan(d.drive(), 5);
  // Makes the page mask differ from all pages, so a mask that was merely reset to its default
  // would not pass the comparison below.
  for (size_t b = 0; b < 256; ++b) scan[b * 16 + 15] = 60;  // page 15 fails everywhere
  ASSERT_EQ(d.package()->Process(scan.data(), nullptr, 1), 0) << d.Errors();
  const CCollset* before = d.package()->GetCollsetManager()->GetCollset(0);
  // Blocks and pages are copied out, as they are compared later with the collsets of another
  // package.
  const std::vector<int> blocks = before->Blocks();
  const std::vector<uint8_t> pages = before->PageMask();
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    ASSERT_EQ(d.package()->SerializeCollsets(ar, 12), 1);
  }
  // A second package that has not run Process, so its collsets can come only from the record.
  PackageDrive again(Sized());
  again.drive().SetBins({12, 1});
  {
    CArchive ar(bytes, CArchive::load);
    ASSERT_EQ(again.package()->SerializeCollsets(ar, 12), 1);
  }
  ASSERT_EQ(again.package()->GetCollsetManager()->GetCollset(0)->Blocks(), blocks);
  // Re-production: the collsets give a scan buffer that plans the same pages.
  again.entry()->GetUserSetting()->ScanLevel = 2;
  // Plans the collsets again from the rebuilt buffer, which is why the collset is fetched anew
  // below. It also sets the scan level back from 2 to 1.
  ASSERT_EQ(again.package()->RebuildScanBuffer(), 0);
  EXPECT_EQ(again.entry()->GetUserSetting()->ScanLevel, 1);
  const CCollset* after = again.package()->GetCollsetManager()->GetCollset(0);
  EXPECT_EQ(after->PageMask(), pages);
  EXPECT_EQ(after->GetBlockCount(), static_cast<int>(blocks.size()));
  // A cut record loads nothing.
  bytes.resize(bytes.size() / 2);
  CArchive cut(bytes, CArchive::load);
  EXPECT_EQ(again.package()->SerializeCollsets(cut, 12), 0);
  // The collsets loaded before are gone as well, so a failed load leaves no older state behind
  // that could be taken for the new one.
  EXPECT_EQ(again.package()->GetCollsetManager(), nullptr);
}
