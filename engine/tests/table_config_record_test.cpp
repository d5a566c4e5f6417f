/*
 * Exercises a fixed-layout configuration record held by a table object. A fixture supplies flash
 * and user settings for the build step, and a helper makes per-disk inputs for the update step
 * that follows it. The finished bytes are then checked at absolute offsets, either as stored or
 * after a byte swap for the big-endian view. Further cases cover capacities that survive a
 * rebuild, the arithmetic for a fixed capacity, and inputs that must be refused with a return of
 * 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/table/ConfigTable.h"

namespace {

// Owns the user settings that source.user points to as a raw pointer, so the fixture has to
// outlive each build that reads the source.
struct RecordFixture {
  std::unique_ptr<UserSetting> user = std::make_unique<UserSetting>();
  ConfigRecordSource source;

  RecordFixture() {
    std::memset(user.get(), 0, sizeof(UserSetting));
    FlashSetting& f = source.flash;
    f.NandFlashFlag = 0x1234;
    f.PageBytes = 0x4000;
    f.PhysicBlockOfBank = 1000;
    f.BankOfChip = 2;
    f.ValidBlockOfBank = 980;
    f.PlaneOfBank = 2;
    f.ValidPageOfBlock = 256;
    f.ErasePageOfBlock = 256;
    f.PhysicPageOfBlock = 256;
    f.SectorOfPage = 32;
    f.CellNum = 1;
    f.ShapeCount = 2;
    f.RWCycleIndex = 0x31;
    f.Bit01BlancePercent = 10;
    source.user = user.get();
    // Fourteen hex digits give 7 bytes, which land at record offsets 12 to 18.
    source.flashId = "98DE9892721650";
    source.chipInfo8 = 0x03;
    source.chipInfo9 = 2;
    source.toggleFlash = true;
    // One bit per page: 256 pages / 8 = 32 bytes, a quarter of the 128-byte slot.
    source.pageMaskSettings[0] = std::vector<uint8_t>(32, 0xAB);
  }
};

// One zone block counts 256 pages * 32 sectors = 8192 sectors towards the start of the next disk,
// so the LBA expectations below are multiples of that.
ConfigDiskInput Disk(uint32_t zoneBlocks) {
  ConfigDiskInput d;
  d.goodSectorsPerPage = 32;
  d.goodPages = 256;
  d.goodAPages = 128;
  d.bind = 2;
  d.zoneBlocks = zoneBlocks;
  d.indexBlocks = {10, 11, 0x1234};
  d.aPageMask = std::vector<uint8_t>(32, 0x5A);
  return d;
}

// The first byte is widened before the shift because a value of 0x80 or more would otherwise reach
// the sign bit of an int.
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

TEST(ConfigRecord, RecordFieldsAndSwap) {
  RecordFixture fx;
  CConfigTable table(nullptr);
  ASSERT_EQ(table.BuildFrom(fx.source), 1);
  ConfigLbaInput input;
  input.dataSectors = 0x00123456;
  input.seedSpace = 0x2EE0;
  input.disks = {Disk(100)};
  ASSERT_EQ(table.UpdateLba(input), 1);
  std::vector<uint8_t> data;
  ASSERT_EQ(table.GetRecord(data), 896);  // one disk
  // GetRecord hands out little-endian words; the big-endian expectations below hold only after
  // this swap.
  CConfigTable::SwapRecord(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(data[4], 0xFF);
  EXPECT_EQ(data[12], 0x98);
  EXPECT_EQ(data[18], 0x50);
  EXPECT_EQ(data[19], 0x00);  // the id has 7 bytes
  EXPECT_EQ(data[20], 0x34);  // NandFlashFlag stays little-endian
  EXPECT_EQ(data[21], 0x12);
  EXPECT_EQ(data[22], 0x40);  // PageBytes big-endian
  EXPECT_EQ(data[23], 0x00);
  // 1000 blocks per bank * 2 banks = 2000.
  EXPECT_EQ((data[24] << 8) | data[25], 2000);
  EXPECT_EQ((data[30] << 8) | data[31], 500);
  EXPECT_EQ((data[36] << 8) | data[37], 2048);
  EXPECT_EQ(data[38], 11);
  EXPECT_EQ(data[43], 2);
  EXPECT_EQ(data[44], 3);
  EXPECT_EQ(data[48] & 0x02, 0x02);  // two shapes
  EXPECT_EQ(data[48] & 0x08, 0x08);  // MpLedStatus 0
  EXPECT_EQ(data[64], 0x32);         // cycle 1 on a toggle flash becomes 2
  EXPECT_EQ(data[71] >> 4, 7);
  EXPECT_EQ(Be32(data.data() + 72), 0x00123456u);
  EXPECT_EQ(Be32(data.data() + 76), 0x00123456u);
  EXPECT_EQ((data[84] << 8) | data[85], 0x2EE0);
  EXPECT_EQ(data[86], 0x20);
  EXPECT_EQ(data[128], 0xAB);
  EXPECT_EQ(data[512], 1);
  EXPECT_EQ(Be32(data.data() + 513), 0u);
  // The disk entry starts at 640 and its A-page mask follows 128 bytes later, at 768. With the 256
  // bytes these two take, one disk ends the record at 896.
  const uint8_t* e = data.data() + 640;
  EXPECT_EQ(Be32(e), 32u * 256 * 2);
  EXPECT_EQ((e[7] << 8) | e[8], 512);
  // Three index blocks were given. Their 16-bit words end with 0x1234 at entry offset 36.
  EXPECT_EQ(e[28], 3);
  EXPECT_EQ((e[36] << 8) | e[37], 0x1234);
  EXPECT_EQ(e[48] | (e[49] << 8), 0x4000);  // flag word little-endian
  EXPECT_EQ((e[13] << 8) | e[14], 64);       // NandFlashFlag 0x1000 halves the A-pages
  EXPECT_EQ((e[52] << 8) | e[53], 2048 * 10 / 100);
  EXPECT_EQ(data[768], 0x5A);

  uint8_t nand[64];
  // A buffer one byte short of the 64-byte block is refused with -1.
  EXPECT_EQ(table.GetNandParam(nand, 63), -1);
  ASSERT_EQ(table.GetNandParam(nand, 64), 64);
  // The parameter block comes back already swapped, matching the swapped record from offset 20,
  // hence the "- 20" in the indexes below.
  EXPECT_EQ(0, std::memcmp(nand, data.data() + 20, 64));
  ASSERT_EQ(table.GetFlatNandParam(nand, 64), 64);
  EXPECT_EQ((nand[26 - 20] << 8) | nand[27 - 20], 2000);
  EXPECT_EQ(nand[41 - 20], 1);
  uint8_t tail[384];
  EXPECT_EQ(table.GetTail(0, tail), 384);
  EXPECT_EQ(tail[0], 0xAB);
  uint8_t entry[128];
  // Entries are numbered from 0, so index 1 is out of range with one disk. Success here is 0,
  // unlike the 1 returned by the build and update calls.
  EXPECT_EQ(table.GetEntry(1, entry), -1);
  EXPECT_EQ(table.GetEntry(0, entry), 0);
}

TEST(ConfigRecord, LbasFourDisksAndRebuildKeepsUpdateFields) {
  RecordFixture fx;
  CConfigTable table(nullptr);
  ASSERT_EQ(table.BuildFrom(fx.source), 1);
  ConfigLbaInput input;
  input.dataSectors = 5000000;
  input.disks = {Disk(10), Disk(20), Disk(30), Disk(40)};
  ASSERT_EQ(table.UpdateLba(input), 1);
  // Each disk adds 256 bytes: 640 + 4 * 256 = 1664.
  EXPECT_EQ(table.GetUsedLength(), 1664);
  EXPECT_EQ(table.GetLba(1), 10u * 256 * 32);
  // A disk starts where the earlier ones end: 10 + 20 + 30 = 60 zone blocks precede disk 3.
  EXPECT_EQ(table.GetLba(3), 60u * 256 * 32);
  // The A-mode switch rebuilds the record: capacities stay until the next update.
  ASSERT_EQ(table.BuildFrom(fx.source), 1);
  std::vector<uint8_t> data;
  table.GetRecord(data);
  // No swap was made here, so the sector count is read low byte first.
  EXPECT_EQ(data[72] | (data[73] << 8) | (data[74] << 16) | (data[75] << 24), 5000000);
  EXPECT_EQ(data[71] >> 4, 7);
}

struct FixCase {
  int fixCap;
  uint32_t sectors;
  uint32_t reported;
  int warning;
};

// FixCap is in units of 2048 sectors. When the real sectors fall short of it, a reserve is taken
// off: 0xF000 at 4096, 0x5A000 at 16384. For 4096, 8388607 sectors become 8327167. A count below
// the reserve is reported unchanged with warning 1, as subtracting would wrap below zero, and an
// exact match loses nothing.
TEST(ConfigRecord, FixedCapacityShortfall) {
  for (const FixCase& c : std::vector<FixCase>{{4096, 4096u * 2048 - 1, 4096u * 2048 - 1 - 0xF000, 0},
                                               {4096, 0xEFFF, 0xEFFF, 1},
                                               {16384, 16384u * 2048 - 5, 16384u * 2048 - 5 - 0x5A000, 0},
                                               {16384, 0x59FFF, 0x59FFF, 1},
                                               {4096, 4096u * 2048, 4096u * 2048, 0}}) {
    RecordFixture fx;
    fx.user->IsFixCap = 1;
    fx.user->FixType = 0;
    fx.user->FixCap = c.fixCap;
    CConfigTable table(nullptr);
    ASSERT_EQ(table.BuildFrom(fx.source), 1);
    ConfigLbaInput input;
    input.dataSectors = c.sectors;
    input.disks = {Disk(1)};
    ASSERT_EQ(table.UpdateLba(input), 1);
    std::vector<uint8_t> data;
    table.GetRecord(data);
    EXPECT_EQ(data[72] | (data[73] << 8) | (data[74] << 16) | (uint32_t{data[75]} << 24), c.reported) << c.fixCap;
    EXPECT_EQ(table.GetWarningCode(), c.warning) << c.sectors;
  }
}

TEST(ConfigRecord, DataThatDoesNotFitFailsCleanly) {
  RecordFixture fx;
  // A page-mask setting longer than its 128-byte slot (more than 1,024 pages).
  fx.source.pageMaskSettings[0] = std::vector<uint8_t>(129, 1);
  CConfigTable table(nullptr);
  EXPECT_EQ(table.BuildFrom(fx.source), 0);
  // Each bad value is put back before the next is tried, so every refusal has a single cause, and
  // the same table must still build after the failures.
  fx.source.pageMaskSettings[0].resize(32);
  fx.source.flash.CellNum = 4;
  EXPECT_EQ(table.BuildFrom(fx.source), 0);
  fx.source.flash.CellNum = 1;
  ASSERT_EQ(table.BuildFrom(fx.source), 1);

  ConfigLbaInput input;
  input.disks = {Disk(1)};
  input.disks[0].indexBlocks.assign(9, 5);  // more than 8 index words
  EXPECT_EQ(table.UpdateLba(input), 0);
  input.disks[0].indexBlocks = {0x10000};  // beyond 16 bits
  EXPECT_EQ(table.UpdateLba(input), 0);
  input.disks[0].indexBlocks = {1};
  input.disks[0].aPageMask.assign(129, 0);  // would run into the next entry
  EXPECT_EQ(table.UpdateLba(input), 0);
  // The refused updates leave the length at the 512 bytes of the built part, with no disk data
  // added.
  EXPECT_EQ(table.GetUsedLength(), 512);
}

TEST(ConfigRecord, DataStartAboveTheLbaFails) {
  RecordFixture fx;
  CConfigTable table(nullptr);
  ASSERT_EQ(table.BuildFrom(fx.source), 1);
  ConfigLbaInput input;
  input.firstCollsetApart = true;
  input.haveUsbInfo = true;
  input.disks = {Disk(1), Disk(10)};
  input.disks[1].pageRowSectors = 64;
  // The first disk ends at sector 8192, so a data start of 0x100000 lies beyond it and the update
  // must fail rather than compute a negative distance.
  input.dataStartSector = [](uint32_t, uint32_t) { return 0x100000u; };
  EXPECT_EQ(table.UpdateLba(input), 0);
  input.dataStartSector = [](uint32_t, uint32_t) { return 100u; };
  ASSERT_EQ(table.UpdateLba(input), 1);
  // L = 8192 aligned to page rows from the data start.
  EXPECT_EQ(table.GetLba(1), 100u + (8192u - 100u) / 64 * 64);
}

}  // namespace
