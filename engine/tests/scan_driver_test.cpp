/*
 * Runs block scans end to end against a simulated drive and compares the outcome with values
 * worked out from the faults given to Build. A typical test programs the blocks, sets up a CScan
 * with blocks, flag, page mask and ECC, calls Run and checks the result buffer. Others inspect
 * what the run left behind: the recorded commands, the drive's RAM, the error list or the dump
 * file. Tests that loop over several setups call TearDown themselves before the next Build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/settings/UserSetting.h"
#include "engine/tests/support/ScanFixture.h"
#include "sim/Faults.h"

namespace {

// The parity sizes also act as switches: passing 0 for one of them leaves that ECC mode out of the
// scan.
constexpr int kNormalParity = 42;  // ECC level 24 on 1 KiB frames
constexpr int kSlcParity = 21;     // level 12 on 512-byte frames

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// The end is not included, so Range(0, 10) is blocks 0 to 9. A value of to below from would turn
// into a huge size.
std::vector<int> Range(int from, int to) {
  std::vector<int> v(static_cast<size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

class ScanTest : public ScanDriveTest {
 protected:
  // Builds, flags and runs one scan; the result buffer is sized for `runType`.
  int Scan(const std::vector<int>& blocks, int scanType, int runType, int normal, int slc, std::vector<uint8_t>& result,
           int allFlash = 0, CPlaneAddressMapper* mapper = nullptr, int flagC = 0) {
    CScan scan(entry.get(), 0);
    // ASSERT macros need a function returning void, so a refused block list is noted as a failure
    // here and the scan still goes on.
    EXPECT_GT(scan.SetScanBlocks(blocks, mapper, 0, 0), 0);
    scan.SetScanFlag(scanType, 0, 0, 0, flagC, 0, 0);
    const auto mask = AllPages();
    scan.SetPageMaskAndEcc(mask.data(), normal, slc);
    // With allFlash the result is laid out by block number over the whole flash, not by position
    // in the scanned list.
    const int blocksInResult = allFlash != 0 ? flash->m_totalBlocks : static_cast<int>(blocks.size());
    const int perBlock = runType == CScan::kPerSector ? geo.pages * geo.sectors
                         : runType == CScan::kPerPage ? geo.pages
                                                      : 1;
    // Using both ECC modes doubles the buffer, one part per mode. The zero fill matters for
    // allFlash runs, whose entries for blocks outside the list keep what the caller put there.
    result.assign(static_cast<size_t>(blocksInResult * perBlock * ((normal != 0 && slc != 0) ? 2 : 1)), 0);
    const int r = scan.Run(result.data(), static_cast<unsigned>(result.size()), runType, allFlash);
    // Saved now because the scan object is gone when the caller checks it.
    lastResultSize = scan.GetResultSize(runType, allFlash);
    lastFrames = {scan.GetBlocksPerRead(), scan.GetGroupCount()};
    return r;
  }
  int lastResultSize = 0;
  std::pair<int, int> lastFrames;
};

}  // namespace

TEST_F(ScanTest, PerPageWriteScanShowsWeakPagesAndGrownBadBlocks) {
  // Page 3 gets 40 wrong bits in a sector and block 5 counts as grown bad; the loops below derive
  // their expected values from these numbers.
  Build(ScanGeometry{}, "chipY 2016", "weakpages=3\nweakbits=40\ngrownbad=5\n");
  std::vector<uint8_t> result;
  // Scan type 1 writes before it reads, so no Program call is needed first.
  ASSERT_EQ(Scan(Range(0, 10), 1, CScan::kPerPage, kNormalParity, 0, result), 0) << run->GetErrorList() << Joined(SimLog());
  for (int b = 0; b < 10; ++b)
    for (int p = 0; p < geo.pages; ++p) {
      // Results are ordered by block, then page. The bad block is tested first below because its
      // 0x7F also covers the weak page 3.
      const uint8_t v = result[static_cast<size_t>(b * geo.pages + p)];
      // A 1 KiB frame covers two sectors: a weak page shows 2 x 40 bits.
      const int expected = b == 5 ? 0x7F : p == 3 ? 80 : 0;
      EXPECT_EQ(v, expected) << "block " << b << " page " << p;
    }
  EXPECT_TRUE(SimLog().empty()) << SimLog().front();
}

namespace {

// Copies the bytes out inside WithDrive, so the checks work on a snapshot. The space argument
// picks one of the drive's memories.
std::vector<uint8_t> SimRam(sim::Station& station, int space, uint32_t address, size_t size) {
  std::vector<uint8_t> out(size);
  station.WithDrive(0, [&](sim::SimDrive& d) { d.ram[space].Read(address, out.data(), size); });
  return out;
}

// Writes the blocks with scan type 0 (program only, no reply).
void Program(CEntry* entry, const std::vector<int>& blocks, const std::vector<uint8_t>& mask, int flagC = 0,
             uint16_t word = 0, CPlaneAddressMapper* mapper = nullptr) {
  // Where a later scan compares data with the written pattern, flagC and word must be the same
  // there as here.
  CScan scan(entry, 0);
  scan.SetScanBlocks(blocks, mapper, 0, 0);
  scan.SetScanFlag(0, 0, 0, 0, flagC, 0, 0);
  scan.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
  scan.SetExtraParam(word);
  // Type 0 returns nothing, hence the null buffer of size 0. A failed ASSERT leaves this helper
  // only; the calling test runs on.
  ASSERT_EQ(scan.Run(nullptr, 0, CScan::kPerPage, 0), 0);
}

}  // namespace

TEST_F(ScanTest, PerPageRepliesOfEachEccModeTakeTheirOwnHalf) {
  // A weak sector's 40 bits: one 1 KiB frame holds them whole, the 576-byte
  // frames of the SLC layout split them, so the reply's two halves differ.
  Build(ScanGeometry{}, "chipY 2016", "weaksectors=2\nweakbits=40\n");
  // Written once; the three modes below read the same cells with scan type 2, so differences come
  // from the ECC layout alone.
  Program(entry.get(), Range(0, 2), AllPages());
  const struct {
    const char* name;
    int normal, slc;
  } modes[] = {{"mode 1", 0, kSlcParity}, {"mode 2", kNormalParity, 0}, {"mode 3", kNormalParity, kSlcParity}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    std::vector<uint8_t> result;
    ASSERT_EQ(Scan(Range(0, 2), 2, CScan::kPerPage, m.normal, m.slc, result), 0) << run->GetErrorList();
    // One byte a page for the two blocks.
    const size_t perMode = static_cast<size_t>(2 * geo.pages);
    ASSERT_GE(result.size(), m.normal != 0 && m.slc != 0 ? 2 * perMode : perMode);
    // One part per mode in use: SLC first, the normal part after it in mode 3.
    const uint8_t* slc = m.slc != 0 ? result.data() : nullptr;
    // In mode 3 the normal part starts after the SLC part, in mode 2 at the front of the buffer.
    const uint8_t* normal = m.normal != 0 ? result.data() + (m.slc != 0 ? perMode : 0) : nullptr;
    for (size_t i = 0; i < perMode; ++i) {
      if (normal != nullptr) { EXPECT_EQ(normal[i], 40) << i; }
      if (slc != nullptr) {
        // The weak sector spans two SLC frames, so the worst frame holds some of the 40 bits but
        // not all of them.
        EXPECT_LT(slc[i], 40) << i;
        EXPECT_GT(slc[i], 0) << i;
      }
    }
  }
}

TEST_F(ScanTest, PerSectorStreamsOfBothModesLandInTheirParts) {
  // Family 0: 9-byte group records, parameter block at 0x38DC, no bitmap.
  Build(ScanGeometry{}, "chipX 2014", "weaksectors=2\nweakbits=40\n");
  Program(entry.get(), Range(0, 4), AllPages());
  std::vector<uint8_t> result;
  ASSERT_EQ(Scan(Range(0, 4), 2, CScan::kPerSector, kNormalParity, kSlcParity, result), 0)
      << run->GetErrorList() << Joined(SimLog());
  const int perBlockSlc = geo.pages * geo.sectors;
  // GetResultSize gives the size of one mode's part, which makes it the offset of the normal part
  // below.
  ASSERT_EQ(lastResultSize, 4 * perBlockSlc);
  for (int b = 0; b < 4; ++b)
    for (int p = 0; p < geo.pages; ++p) {
      // Normal part: 8 frames of 1 KiB a page, sector 2 lies in frame 1.
      const uint8_t* normal = &result[static_cast<size_t>(lastResultSize + (b * geo.pages + p) * geo.sectors / 2)];
      for (int f = 0; f < 8; ++f) EXPECT_EQ(normal[f], f == 1 ? 40 : 0) << b << "/" << p << "/" << f;
      // SLC part: 15 frames of 576 bytes; sector 2 (bytes 1080-1619) falls in frames 1 and 2.
      const uint8_t* slc = &result[static_cast<size_t>((b * geo.pages + p) * geo.sectors)];
      // With 576-byte frames, frame 1 covers bytes 576 to 1151 and frame 2 bytes 1152 to 1727. The
      // sector straddles the border, so only the sum is fixed.
      EXPECT_EQ(slc[1] + slc[2], 40);
      for (int f = 3; f < 15; ++f) EXPECT_EQ(slc[f], 0);
      EXPECT_EQ(slc[0], 0);
      // A page of 8640 bytes holds 8640 / 576 = 15 frames; the slot left over is filled with 0xFF.
      EXPECT_EQ(slc[15], 0xFF);  // no 16th frame
    }
  // An A2 command carries its target address in bytes 3 and 4, high byte first. No download may go
  // to 0x3B9C, the bitmap's address, on this controller.
  for (uint32_t a : {0x3B9Cu})
    for (const auto& r : station->Trace())
      if (r.cdb[15] == 0xA2) { EXPECT_NE((r.cdb[3] << 8 | r.cdb[4]), static_cast<int>(a)); }
}

TEST_F(ScanTest, PerBlockResultsAndGoodBlocks) {
  Build(ScanGeometry{}, "chipY 2016", "factorybad=3\ngrownbad=5\nweakpages=1\nweakbits=10\n");
  Program(entry.get(), Range(0, 10), AllPages());
  std::vector<uint8_t> result;
  // The last argument asks for the layout of the whole flash although only ten blocks are scanned.
  ASSERT_EQ(Scan(Range(0, 10), 2, CScan::kPerBlock, kNormalParity, 0, result, 1), 0) << run->GetErrorList();
  ASSERT_EQ(result.size(), static_cast<size_t>(flash->m_totalBlocks));
  for (int b = 0; b < flash->m_totalBlocks; ++b) {
    // A factory-bad block takes no program and reads as noise; a weak page
    // gives 2 x 10 bits in a frame; a run over the whole flash's layout
    // leaves the blocks it did not scan as the caller filled them.
    const int expected = b >= 10 ? 0 : (b == 3 || b == 5) ? 0x7F : 20;
    EXPECT_EQ(result[static_cast<size_t>(b)], expected) << b;
  }

  // A new scan object judges the results, so it needs the block list and page mask again, though
  // no Run.
  CScan scan(entry.get(), 0);
  scan.SetScanBlocks(Range(0, 10), nullptr, 0, 0);
  const auto mask = AllPages();
  scan.SetPageMask(mask.data());
  // The entry put in beforehand shows that the call appends and does not clear the list.
  std::vector<int> bad{99};
  // A block exactly at the limit still passes: the eight blocks with 20 errors are good and the
  // two with 0x7F are not.
  preScan->limit = 20;
  EXPECT_EQ(scan.CollectGoodBlocks(result.data(), nullptr, CScan::kPerBlock, bad), 8);
  EXPECT_EQ(bad, (std::vector<int>{99, 5, 3}));  // appended, highest first
  // One lower and the blocks with 20 errors fail too, so all ten end up in the list.
  preScan->limit = 19;
  bad.clear();
  EXPECT_EQ(scan.CollectGoodBlocks(result.data(), nullptr, CScan::kPerBlock, bad), 0);  // never below 0
  EXPECT_EQ(bad.size(), 10u);
}

TEST_F(ScanTest, PerSectorGoodBlocksJudgeEveryPage) {
  Build(ScanGeometry{}, "chipY 2016", "grownbad=2\n");
  Program(entry.get(), Range(0, 4), AllPages());
  std::vector<uint8_t> result;
  ASSERT_EQ(Scan(Range(0, 4), 2, CScan::kPerSector, kNormalParity, 0, result, 1), 0) << run->GetErrorList();
  CScan scan(entry.get(), 0);
  scan.SetScanBlocks(Range(0, 4), nullptr, 0, 0);
  const auto mask = AllPages();
  scan.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
  std::vector<int> bad;
  // Per-sector results are judged too (not every block is bad).
  EXPECT_EQ(scan.CollectGoodBlocks(result.data(), nullptr, CScan::kPerSector, bad), 3);
  EXPECT_EQ(bad, std::vector<int>{2});
  // Normal frames only: 8 bytes a page, all 8 are frames.
  const std::vector<uint8_t> frameMask{0x0F};
  // The second argument is the block's index in the results: block 2 is the bad one, block 1 reads
  // without errors.
  EXPECT_EQ(CScan::GetMaxBlockError(result.data(), 2, mask.data(), geo.pages, nullptr, 8), 0x7F);
  EXPECT_EQ(CScan::GetMaxBlockError(result.data(), 1, mask.data(), geo.pages, frameMask.data(), 8), 0);
  EXPECT_EQ(CScan::GetMaxBlockError(result.data(), 2, nullptr, geo.pages, frameMask.data(), 8), 0x7F);
}

TEST_F(ScanTest, FactoryMarksReadOverA6) {
  Build(ScanGeometry{}, "chipY 2016", "factorybad=3,7\n");
  CScan scan(entry.get(), 0);
  scan.SetScanBlocks(Range(0, 12), nullptr, 0, 0);
  ASSERT_EQ(entry->DownloadCode(CODE_MP), 1);  // A6 runs on the MP code
  // The filler is neither of the two values the scan writes, so an entry that was left alone can
  // be told apart.
  std::vector<uint8_t> result(static_cast<size_t>(flash->m_totalBlocks), 0x55);
  ASSERT_EQ(scan.ScanFactoryBadBlock(result.data()), 0) << run->GetErrorList() << Joined(SimLog());
  for (int b = 0; b < 12; ++b) EXPECT_EQ(result[static_cast<size_t>(b)], (b == 3 || b == 7) ? 0xFF : 0) << b;
  EXPECT_EQ(result[12], 0x55);  // not scanned
  // The A6 of block 7: row = block x pages + page 0, length rounded up to 64.
  const auto trace = station->Trace();
  int reads = 0;
  for (const auto& r : trace)
    if (r.cdb[15] == 0xA6) {
      ++reads;
      // The row is three bytes, high byte first. For block 7 it is 7 times the pages of a block.
      if ((r.cdb[9] << 16 | r.cdb[10] << 8 | r.cdb[11]) == 7 * geo.pages) { EXPECT_EQ(r.cdb[12] << 8 | r.cdb[13], 64); }
      EXPECT_EQ(r.cdb[14], 4);
    }
  // One command per block in the list.
  EXPECT_EQ(reads, 12);

  // An A6 the controller fails ends the scan.
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA6, sim::FaultKind::Fail, 2, -1});
  EXPECT_EQ(scan.ScanFactoryBadBlock(result.data()), -1);
  EXPECT_NE(run->GetErrorList().find("SendCmdA6 fail"), std::string::npos);
  EXPECT_EQ(run->GetLastError(), 2);
}

TEST_F(ScanTest, BindFourSendsSixteenGroupsAChunk) {
  ScanGeometry g;
  g.planes = 4;
  g.blocks = 400;
  Build(g, "chipY 2016");
  // The shift of 2 binds 2 to the power 2, or four, blocks into a group, so 400 blocks make 100
  // groups.
  CPlaneAddressMapper mapper(flash, 2, 0, 0);
  ASSERT_EQ(mapper.GetBindCount(), 4);
  std::vector<uint8_t> result;
  ASSERT_EQ(Scan(Range(0, 400), 2, CScan::kPerBlock, kNormalParity, 0, result, 0, &mapper), 0)
      << run->GetErrorList() << Joined(SimLog());
  // 100 groups: 7 chunks of 16 groups (the last of 4), 4 groups a read.
  int lists = 0;
  // 0x385C is where the block list goes, so this counts the chunks sent.
  for (const auto& r : station->Trace())
    if (r.cdb[15] == 0xA2 && (r.cdb[3] << 8 | r.cdb[4]) == 0x385C) ++lists;
  EXPECT_EQ(lists, 7);
  const auto a8 = A8Blocks();
  // Six full chunks take four reads each and the last chunk, with its four groups, takes one: 6 x
  // 4 + 1 = 25.
  ASSERT_EQ(a8.size(), 25u);
  for (size_t i = 0; i < a8.size(); ++i) {
    EXPECT_EQ(a8[i][3], 4);                                       // bind count
    // The start index counts from the chunk's own list, so it runs 0, 4, 8, 12 and then starts
    // again.
    EXPECT_EQ(a8[i][1] << 8 | a8[i][2], static_cast<int>(i % 4) * 4);  // start index within the chunk
    EXPECT_EQ(a8[i][5] << 8 | a8[i][6], 4);
  }
  // The last chunk's list: groups 96..99, members adjacent, the rest 0.
  const auto list = SimRam(*station, 0, 0x385C, 128);
  for (int e = 0; e < 64; ++e) {
    // Entry 5, for example, is member 1 of group 97.
    const int expected = e < 16 ? mapper.ToPhysicalBlock(static_cast<unsigned>(96 + e / 4), e % 4) : 0;
    EXPECT_EQ(list[static_cast<size_t>(2 * e)] << 8 | list[static_cast<size_t>(2 * e + 1)], expected) << e;
  }
  // Scan type 2 only reads, and nothing was programmed after Build.
  for (int b = 0; b < 400; ++b) EXPECT_EQ(result[static_cast<size_t>(b)], 0x7F);  // erased blocks read as noise
}

TEST_F(ScanTest, RepliesStayWithin64KiB) {
  // With 256 pages and 32 sectors a block gives 8 KiB per ECC mode, so using both modes makes 16
  // KiB and four groups fill 64 KiB exactly.
  ScanGeometry g;
  g.pages = 256;
  g.sectors = 32;
  g.pageBytes = 18336;
  g.shapes = 2;
  g.blocks = 32;
  struct Case {
    const char* name;
    uint32_t extFlag;
    int planeShift;
    int expectedLargest;
  } cases[] = {
      // 16 KiB a group, 4 groups a read.
      {"plain", 0, 0, 65536},
      // The mask-block layout halves the driver's own estimate; with two
      // members a group needs 30 KiB and only two groups fit.
      {"mask block, bind 2", 0x8000, 1, 61440},
  };
  for (const Case& c : cases) {
    Build(g, "chipY 2016", c.extFlag != 0 ? "maskblock=1\n" : "");
    // Set along with the maskblock text above, so that the driver and the simulated drive agree on
    // the layout.
    entry->GetFlashSetting()->ExtFlag = c.extFlag;
    CPlaneAddressMapper mapper(flash, c.planeShift, 0, 0);
    std::vector<uint8_t> result;
    ASSERT_EQ(Scan(Range(0, 16), 2, CScan::kPerSector, kNormalParity, kSlcParity, result, 0, &mapper), 0)
        << c.name << run->GetErrorList() << Joined(SimLog());
    // The largest data phase is checked for equality: a smaller one would mean that fewer groups
    // are sent than fit.
    uint32_t largest = 0;
    for (const auto& r : station->Trace())
      if (r.cdb[15] == 0xA8) largest = std::max(largest, r.length);
    EXPECT_EQ(largest, static_cast<uint32_t>(c.expectedLargest)) << c.name;
    // Clears this case away before the next Build. The test framework calls TearDown once more
    // after the last case, so it has to cope with a second call.
    TearDown();
  }
}

TEST_F(ScanTest, ParameterBuffersOfBothFamilies) {
  struct Case {
    const char* controller;
    uint16_t params;
    // Both records hold the 8640 bytes (0x21C0) of the shape and the frame counts 8 (normal) and
    // 15 (SLC), but at different offsets and with different lengths.
    std::vector<uint8_t> record;
    bool bitmap;
  } cases[] = {
      {"chipX 2014", 0x38DC, {0x00, 0x00, 0x21, 0xC0, 8, 15, 0x80, 0, 0}, false},
      {"chipY 2016", 0x37DC, {0x00, 0x00, 0x21, 0xC0, 0x21, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 15, 0x80, 0}, true},
  };
  for (const Case& c : cases) {
    Build(ScanGeometry{}, c.controller);
    // This address and the 0x6200 set below come back as the last four bytes of the expected head.
    entry->SetReservedRam(0x2000);
    CScan scan(entry.get(), 0);
    ASSERT_EQ(scan.SetScanBlocks({0}, nullptr, 0, 0), 1);
    scan.SetScanFlag(1, 0, 0, 0, 0, 0, 0);
    const auto mask = AllPages();
    scan.SetPageMaskAndEcc(mask.data(), kNormalParity, kSlcParity);
    // A value of 0xFFFF cannot be confused with the zeros around it when it turns up in bytes 386
    // and 387 of the block.
    scan.SetExtraParam(0xFFFF);
    scan.SetBufferAddress(0x6200);
    std::vector<uint8_t> result(2 * geo.pages);
    ASSERT_EQ(scan.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerPage, 0), 0)
        << c.controller << run->GetErrorList() << Joined(SimLog());
    // 384: page bytes, extra parameter, parity bytes (SLC, normal), one
    // record, thresholds 23 and 11, one shape, table addresses.
    const std::vector<uint8_t> head{0x21, 0xC0, 0xFF, 0xFF, 21, 42, 1, 23, 11, 0, 0x62, 0x00, 0x20, 0x00};
    // The block is 384 zero bytes, 14 head bytes and then the records, which therefore start at
    // 398.
    const auto block = SimRam(*station, 0, c.params, 398 + c.record.size());
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 384, block.begin() + 398), head) << c.controller;
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 398, block.end()), c.record) << c.controller;
    EXPECT_EQ(std::count(block.begin(), block.begin() + 384, 0), 384);
    std::vector<uint8_t> nand(56, 0);
    // Byte 19 is the bind count, 1 here because no mapper is used.
    nand[19] = 1, nand[20] = 1, nand[25] = 2;
    EXPECT_EQ(SimRam(*station, 0, 0x379C, 56), nand);
    // The flag word is stored low byte first, so these bytes read 0x4006. The fields of the
    // parameter block are high byte first.
    EXPECT_EQ(SimRam(*station, 1, 0x24, 2), (std::vector<uint8_t>{0x06, 0x40}));  // bits 1, 2 (read mode) and 14
    // The page mask with all its pages selected.
    EXPECT_EQ(SimRam(*station, 0, 0x3E88, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    // The bitmap download is expected for one controller family and must not appear for the other.
    bool bitmapSent = false;
    for (const auto& r : station->Trace())
      bitmapSent = bitmapSent || (r.cdb[15] == 0xA2 && (r.cdb[3] << 8 | r.cdb[4]) == 0x3B9C);
    EXPECT_EQ(bitmapSent, c.bitmap) << c.controller;
    // Retry numbers of 0: no retry record; the MP code is loaded last.
    for (const auto& r : station->Trace())
      if (r.cdb[15] == 0xA2) { EXPECT_NE(r.cdb[3] << 8 | r.cdb[4], 0x33EC); }
    std::string code;
    station->WithDrive(0, [&](sim::SimDrive& d) { code = d.loadedCode; });
    EXPECT_EQ(code, "mp");
    TearDown();
  }
}

TEST_F(ScanTest, FailingCommandsFailTheirStep) {
  struct Case {
    uint8_t op;
    // Number of commands with this opcode that pass before one fails. The rows thus also pin the
    // order of the downloads: bitmap, flag, page mask, NAND parameters, enable flag, block list.
    int skip;
    const char* entry;
  } cases[] = {
      {0xA2, 1, "DownloadBadColumnBitmap fail"},  // A2 1 is the scan code
      {0xA2, 2, "DownloadScanFlag fail"},
      {0xA2, 3, "DownloadScanPageMask fail"},
      {0xA2, 4, "DownloadNandParam fail"},
      {0xA2, 5, "DownloadNandEnFlag fail"},
      {0xA2, 6, "DownloadScanBlocks fail"},
      {0xA8, 0, "ScanBlocks fail"},
  };
  for (const Case& c : cases) {
    Build(ScanGeometry{}, "chipY 2016");
    // The search for the step's message must not find one from an earlier case.
    auto errors = std::make_shared<CErrorEx>();
    entry->SetErrorEx(errors);
    station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, c.op, sim::FaultKind::Fail, c.skip, -1});
    std::vector<uint8_t> result;
    EXPECT_EQ(Scan(Range(0, 2), 1, CScan::kPerPage, kNormalParity, 0, result), -1) << c.entry;
    EXPECT_NE(errors->GetErrorList().find(c.entry), std::string::npos) << c.entry << ": " << errors->GetErrorList();
    EXPECT_EQ(errors->GetLastError(), 2) << c.entry;
    TearDown();
  }
  // A download the controller refuses (-1) is no success either.
  Build(ScanGeometry{}, "chipY 2016");
  // Skipping two A2 commands hits the flag download, as in the table above, but this time through
  // a status the controller reports.
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA2, sim::FaultKind::Status, 2, -1, 2});
  std::vector<uint8_t> result;
  EXPECT_EQ(Scan(Range(0, 2), 1, CScan::kPerPage, kNormalParity, 0, result), -1);
  EXPECT_NE(run->GetErrorList().find("DownloadScanFlag fail"), std::string::npos) << run->GetErrorList();
}

TEST_F(ScanTest, AWrongFieldInAHostBufferFailsTheScan) {
  Build(ScanGeometry{}, "chipY 2016");
  std::vector<uint8_t> result;
  ASSERT_EQ(Scan(Range(0, 2), 1, CScan::kPerPage, kNormalParity, 0, result), 0);
  // The command of a successful scan is kept and sent again below over changed RAM, which shows
  // whether the drive checks the field in question.
  const std::vector<uint8_t> cdb = A8Blocks().back();
  std::vector<uint8_t> ram;
  station->WithDrive(0, [&](sim::SimDrive& d) {
    ram.resize(0x4000);
    d.ram[0].Read(0, ram.data(), ram.size());
    // A finished run leaves the MP code loaded, while the A8 command sent again here belongs to
    // the scan code.
    d.loadedCode = "scan";
  });
  // The first row changes nothing and must be accepted, which proves that the repeated command
  // works at all. Address 0 marks that row.
  struct Mutation {
    const char* name;
    uint32_t address;
    uint8_t value;
  } mutations[] = {
      {"none", 0, 0},
      {"frame fields swapped", 0x37DC + 398 + 10, 15},
      {"bind count of the NAND parameters", 0x379C + 19, 2},
      {"page bytes", 0x37DC + 384, 0x20},
      {"page mask", 0x3E88, 0x00},
      {"record count", 0x37DC + 390, 0},
  };
  for (const Mutation& m : mutations) {
    // The whole image is written back first so that a row differs from the good state in its own
    // field only.
    station->WithDrive(0, [&](sim::SimDrive& d) {
      d.ram[0].Write(0, ram.data(), ram.size());
      if (m.address != 0) {
        d.ram[0].Write(m.address, &m.value, 1);
        // The page mask takes two bytes, and both are cleared so that no page stays selected.
        if (m.address == 0x3E88) d.ram[0].Write(m.address + 1, &m.value, 1);
      }
    });
    std::vector<uint8_t> command(cdb), reply(2048);
    const int sent = entry->GetIcControl()->SendCommand(command.data(), reply.data(), static_cast<int>(reply.size()), 1,
                                                        60, 16);
    // The command may be sent and still end with a bad status, so both are needed to call it
    // accepted.
    const bool accepted = sent == 1 && entry->GetIcControl()->GetLastStatus() == 0;
    EXPECT_EQ(accepted, m.address == 0) << m.name;
  }
  // A data phase of another size than the reply is refused and logged.
  std::vector<uint8_t> command(cdb), reply(1024);
  station->WithDrive(0, [&](sim::SimDrive& d) { d.ram[0].Write(0, ram.data(), ram.size()); });
  entry->GetIcControl()->SendCommand(command.data(), reply.data(), 1024, 1, 60, 16);
  EXPECT_NE(entry->GetIcControl()->GetLastStatus(), 0);
  EXPECT_NE(SimLog().back().find("data phase 1024"), std::string::npos) << SimLog().back();
}

TEST_F(ScanTest, RawReadsAndHistogramShowAStuckColumn) {
  Build(ScanGeometry{}, "chipY 2016", "stuckcolumns=0:100:1\n");
  // The loop programs the same two blocks twice, with a different pattern each time.
  entry->GetUserSetting()->EraseBeforeWrite = 1;
  const auto mask = AllPages();
  const int pageBytes = geo.pageBytes;
  // Gathers the differences of both passes, one byte a page, for blocks 0 and 1 in turn.
  std::vector<int> seen(2 * geo.pages, 0);
  // A stuck bit shows only where the pattern wants the other value, so two opposite pattern words
  // are used and their results joined.
  for (uint16_t word : {uint16_t{0}, uint16_t{0xFFFF}}) {
    // Word and flagC match the read below, which reports the difference from the pattern the two
    // of them select.
    Program(entry.get(), {0, 1}, mask, 1, word);
    CScan scan(entry.get(), 0);
    scan.SetScanBlocks({0, 1}, nullptr, 0, 0);
    scan.SetScanFlag(3, 0, 0, 0, 1, 0, 0);  // flagC: the difference from the written pattern
    scan.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
    scan.SetExtraParam(word);
    // The filler makes a byte that Run did not write fail the check for 0.
    std::vector<uint8_t> raw(static_cast<size_t>(2 * geo.pages * pageBytes), 0x55);
    ASSERT_EQ(scan.Run(raw.data(), static_cast<unsigned>(raw.size()), CScan::kRawData, 0), 0)
        << run->GetErrorList() << Joined(SimLog());
    for (int b = 0; b < 2; ++b)
      for (int p = 0; p < geo.pages; ++p) {
        const uint8_t* page = &raw[static_cast<size_t>((b * geo.pages + p) * pageBytes)];
        for (int i = 0; i < pageBytes; ++i)
          if (i != 12) { ASSERT_EQ(page[i], 0) << b << "/" << p << "/" << i; }
        // Bit 100 lies in byte 100 / 8 = 12 as bit 4, hence the mask 0x10. In one pass it may be
        // set or not, but no other bit of the byte may be.
        EXPECT_EQ(page[12] & ~0x10, 0);
        seen[static_cast<size_t>(b * geo.pages + p)] |= page[12];
      }
  }
  // Bit 100 of plane 0 differs from one pattern or the other on every page.
  for (int p = 0; p < geo.pages; ++p) {
    EXPECT_EQ(seen[static_cast<size_t>(p)], 0x10) << p;
    // The second half belongs to block 1, which lies in the other plane and has no stuck column.
    EXPECT_EQ(seen[static_cast<size_t>(geo.pages + p)], 0) << p;
  }

  CScan histogram(entry.get(), 0);
  histogram.SetScanBlocks({0, 1}, nullptr, 0, 0);
  histogram.SetScanFlag(4, 0, 0, 0, 1, 0, 0);
  histogram.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
  histogram.SetExtraParam(0xFFFF);
  // One counter per bit of a page. The start value 7 shows that Run sets every counter and does
  // not add to what it finds.
  std::vector<uint16_t> counts(static_cast<size_t>(8 * pageBytes), 7);
  ASSERT_EQ(histogram.Run(reinterpret_cast<uint8_t*>(counts.data()), static_cast<unsigned>(2 * counts.size()),
                          CScan::kErrorHistogram, 0),
            0)
      << run->GetErrorList() << Joined(SimLog());
  // Pages of both blocks are counted, including those without an error.
  EXPECT_EQ(histogram.GetCountedPages(), 2 * geo.pages);
  EXPECT_GT(counts[100], 0);
  // With a single pattern word some pages already want the stuck value, so the count stays below
  // the pages of block 0.
  EXPECT_LT(counts[100], geo.pages);
  // Taken out after its own checks, so that one count of zeros covers the remaining columns.
  counts[100] = 0;
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), static_cast<long>(counts.size()));
}

TEST_F(ScanTest, RetryMaxGivesOneCountAStep) {
  Build(ScanGeometry{}, "chipY 2016", "retryopt=0:30\n");
  const auto mask = AllPages();
  Program(entry.get(), {0}, mask);
  // Retry has to be switched on in the flash settings as well; the record alone is handed over
  // further down.
  entry->GetFlashSetting()->ReadRetryNum = 1;
  std::vector<uint8_t> record(344, 0);
  record[2] = 1 << 4;  // one data byte
  record[3] = 1;       // one register
  record[4] = 5;       // steps
  // Step 3 with 0x30 is the die's optimum set in Build. 0x10 is 32 away and costs 16 bits a
  // sector, or 32 in a frame of two sectors, which is the first byte expected below.
  const uint8_t steps[] = {0x00, 0x10, 0x20, 0x30, 0x40};
  std::copy(std::begin(steps), std::end(steps), record.begin() + 21);
  CScan scan(entry.get(), 0);
  scan.SetScanBlocks({0}, nullptr, 0, 0);
  scan.SetScanFlag(10, 0, 0, 0, 0, 0, 0);
  scan.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
  scan.SetRetryData(record.data(), static_cast<int>(record.size()), 5);
  // Longer than the five counts that are checked, with a filler that none of the expected counts
  // equals.
  std::vector<uint8_t> result(8, 0xAA);
  ASSERT_EQ(scan.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerPage, 0), 0)
      << run->GetErrorList() << Joined(SimLog());
  // Byte v: the worst 1 KiB frame read with step v + 1 (steps 1 to 4 of
  // the five listed, step 5 lying past them reads the zero register); a
  // register 16 away from the die's optimum costs 8 bits a sector.
  EXPECT_EQ(std::vector<uint8_t>(result.begin(), result.begin() + 5), (std::vector<uint8_t>{32, 16, 0, 16, 48}));
  // 26 bytes reach from the start of the record to the last of the five steps at offset 21.
  EXPECT_EQ(SimRam(*station, 0, 0x33EC, 26), std::vector<uint8_t>(record.begin(), record.begin() + 26));
}

// Only the flag word is computed here, no scan runs. Rows that differ in one input show its bit:
// the two of type 3 differ in flagC, and 0x0110 against 0x0010 leaves 0x0100.
TEST_F(ScanTest, ScanFlagWordOfEveryType) {
  Build(ScanGeometry{}, "chipY 2016");
  struct Case {
    int type, ebw, ear, cm, flagA, flagB, slc, flagC, option, wordLine;
    uint16_t expected;
  } cases[] = {
      {0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0x40C5},
      {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x400C},  // retry is never asked of a write
      {2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0x4230},
      {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0010},
      {3, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x0110},
      {4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x0090},
      {5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x5005},
      {6, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0x4006},
      {7, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0x4810},
      {7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x4010},  // SLC only on word-line flash (or the ExtFlag bit)
      {8, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0xC045},  // a plane retry value of 3 sets one bit
      {9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x5010},
      {10, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0x4090},
      {11, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0x6010},
  };
  for (const Case& c : cases) {
    // A reference into the entry's settings, so the values are in place before the scan object
    // below works out its flag.
    UserSetting& us = *entry->GetUserSetting();
    us.EraseBeforeWrite = c.ebw;
    us.EraseAfterRead = c.ear;
    us.CompareMode = c.cm;
    entry->GetFlashSetting()->NandFlashFlag = c.wordLine != 0 ? kNandFlagWordLine : 0;
    CScan scan(entry.get(), 0);
    scan.SetScanFlag(c.type, c.flagA, c.flagB, c.slc, c.flagC, c.option, 0);
    EXPECT_EQ(scan.GetScanFlag(), c.expected) << "type " << c.type;
    // The reliable state follows the slc argument alone, even in the row where the flag word
    // leaves the SLC bit out.
    EXPECT_EQ(scan.IsReliable(), c.slc);
  }
}

TEST_F(ScanTest, ShuffleIsFixedAndLocal) {
  Build(ScanGeometry{}, "chipY 2016");
  auto order = [&] {
    CScan scan(entry.get(), 0);
    // The third argument asks for the shuffled order; 0 elsewhere keeps the order of the list.
    scan.SetScanBlocks(Range(0, 40), nullptr, 1, 0);
    return scan.GetGroups();
  };
  const std::vector<int> first = order();
  // Reseeding and drawing from the C generator in between must not change the order, so the
  // shuffle cannot depend on that shared state.
  std::srand(7);
  for (int i = 0; i < 5; ++i) (void)std::rand();  // another user of the C generator
  EXPECT_EQ(order(), first);
  EXPECT_NE(first, Range(0, 40));
  // Sorting shows that the shuffle neither loses nor repeats a block.
  std::vector<int> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, Range(0, 40));
}

TEST_F(ScanTest, GroupsFollowTheBadColumnLists) {
  Build(ScanGeometry{}, "chipY 2016");
  BadColumnSet lists;
  // The set has one entry per plane; the second plane gets a null entry, meaning no list.
  lists.push_back(std::make_unique<CBadColumnPlane>());
  lists.push_back(nullptr);
  CBadColumnList shape;
  // Frames 0-3 usable, 4 not, 5-7 usable: two valid groups and one invalid.
  for (int f = 0; f < 8; ++f) {
    CBadColumnFrame frame;
    // Eight frames of 1080 bytes fill the 8640 bytes of a page exactly, which the over-long case
    // further down relies on.
    frame.m_nStart = f * 1080;
    frame.m_nLength = 1080;
    frame.m_nValid = f == 4 ? 0 : 1;
    shape.m_frames.push_back(frame);
  }
  lists[0]->m_shapes.push_back(shape);
  CScan scan(entry.get(), 0);
  scan.SetScanBlocks({0}, nullptr, 0, 0);
  scan.SetScanFlag(1, 0, 0, 0, 0, 0, 0);
  const auto mask = AllPages();
  scan.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
  // Handed over by address, so the lists must live until Run is done.
  scan.SetBadColumnSource(&lists);
  std::vector<uint8_t> result(static_cast<size_t>(geo.pages));
  ASSERT_EQ(scan.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerPage, 0), 0)
      << run->GetErrorList() << Joined(SimLog());
  EXPECT_EQ(scan.GetGroupCount(), 2);  // the invalid group is not sent
  EXPECT_NE(scan.GetScanFlag() & 0x0400, 0);
  // Two records of 14 bytes. The first holds start 0 and length 4 x 1080 = 4320 (0x10E0), the
  // second start 5 x 1080 = 5400 (0x1518). Bytes 10 and 24 are their frame counts, 4 and 3.
  const auto records = SimRam(*station, 0, 0x37DC + 398, 28);
  EXPECT_EQ(std::vector<uint8_t>(records.begin(), records.begin() + 4), (std::vector<uint8_t>{0, 0, 0x10, 0xE0}));
  EXPECT_EQ(records[10], 4);
  EXPECT_EQ(std::vector<uint8_t>(records.begin() + 14, records.begin() + 18),
            (std::vector<uint8_t>{0x80 | 0x15, 0x18, 0x0C, 0xA8}));  // 5400 with bit 15, 3240 bytes
  EXPECT_EQ(records[24], 3);

  // A group longer than its shape is a failure, and nothing is scanned.
  lists[0]->m_shapes[0].m_frames.back().m_nLength = 1200;
  // Otherwise the read of the scan above would still be in the trace and A8Blocks could not be
  // empty at the end.
  station->ClearTrace();
  CScan tooLong(entry.get(), 0);
  tooLong.SetScanBlocks({0}, nullptr, 0, 0);
  tooLong.SetScanFlag(1, 0, 0, 0, 0, 0, 0);
  tooLong.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
  tooLong.SetBadColumnSource(&lists);
  EXPECT_EQ(tooLong.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerPage, 0), -1);
  EXPECT_NE(run->GetErrorList().find("BadColumn超了"), std::string::npos);
  EXPECT_NE(run->GetErrorList().find("DownloadScanFlag fail"), std::string::npos);
  EXPECT_TRUE(A8Blocks().empty());
}

TEST_F(ScanTest, ProgramStatusShowsWriteProtectedPlanes) {
  Build(ScanGeometry{}, "chipY 2016", "wpplanes=1\n");
  std::vector<uint8_t> result;
  // Scan type 8 (the write-protection check): per page, bit 7 kept.
  ASSERT_EQ(Scan({0, 1, 2, 3}, 8, CScan::kPerPage, kNormalParity, 0, result), 0) << run->GetErrorList()
                                                                                  << Joined(SimLog());
  // Odd blocks lie in the protected plane 1, so blocks 1 and 3 give 0x01 and blocks 0 and 2 give
  // 0x80 on their pages.
  for (int b = 0; b < 4; ++b)
    for (int p = 0; p < geo.pages; ++p)
      EXPECT_EQ(result[static_cast<size_t>(b * geo.pages + p)], b % 2 == 1 ? 0x01 : 0x80) << b << "/" << p;
}

// The per-read dump: a header line per read, then the reply as "%02x "
// bytes, 16 a line, a short last line ended too; lines end in "\r\n".
TEST_F(ScanTest, ResultDumpHoldsEveryReplyByte) {
  Build(ScanGeometry{}, "chipY 2016", "weakpages=1\nweakbits=10\n");
  Program(entry.get(), Range(0, 6), AllPages());
  // The replies have to be kept in the trace, because the expected text is built from them.
  station->SetTraceData(true);
  // Drops the commands of Program, leaving those of the logged scan.
  station->ClearTrace();
  CScan scan(entry.get(), 0);
  ASSERT_GT(scan.SetScanBlocks(Range(0, 6), nullptr, 0, 0), 0);
  scan.SetScanFlag(2, 0, 0, 0, 0, 0, 0);
  const auto mask = AllPages();
  scan.SetPageMaskAndEcc(mask.data(), kNormalParity, 0);
  scan.SetLogResult(1);
  std::vector<uint8_t> result(6, 0);
  ASSERT_EQ(scan.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerBlock, 0), 0) << run->GetErrorList();

  // The expected text from the replies the drive sent.
  std::string expected;
  // Index of the read's first group, carried on from read to read, since the log numbers groups
  // over the whole scan.
  int start = 0;
  for (const sim::TraceRecord& r : station->Trace()) {
    // The size is checked first, as bytes 0 and 15 are looked at next. What remains is the scan
    // reads that returned data.
    if (r.cdb.size() < 16 || r.cdb[0] != 0xF1 || r.cdb[15] != 0xA8 || r.dataReturned.empty()) continue;
    // The number of groups in the command is high byte first, while the flag printed below is low
    // byte first.
    const int groups = r.cdb[5] << 8 | r.cdb[6];
    char line[128];
    std::string blocks;
    for (int g = 0; g < groups; ++g) {
      // Without a mapper or shuffle a group is a single block and its index is the block number,
      // so the address can be computed here.
      std::snprintf(line, sizeof line, "%04x ", start + g);
      blocks += line;
    }
    std::snprintf(line, sizeof line, "Block Index: %d, Addr:%s, Flag:0x%02x\r\n", start, blocks.c_str(),
                  r.cdb[7] | r.cdb[8] << 8);
    expected += line;
    for (size_t i = 0; i < r.dataReturned.size(); ++i) {
      // The line break comes after the space of the 16th byte, so a full line ends in a space and
      // then the break.
      std::snprintf(line, sizeof line, "%02x %s", r.dataReturned[i], i % 16 == 15 ? "\r\n" : "");
      expected += line;
    }
    // A last line that is not full has had no break yet; a full one must not get a second.
    if (r.dataReturned.size() % 16 != 0) expected += "\r\n";
    start += groups;
  }
  // Proves that the trace covered all six blocks; with no reads found, the expected text would be
  // empty and say nothing.
  ASSERT_EQ(start, 6);
  EXPECT_EQ(home.Read("debug/01/scanresult_Normal.txt"), expected);
}
