/*
 * Runs the mask analyzer against a simulated drive whose weak pages, weak sectors and bad blocks
 * are set by key strings, and compares the page and sector masks, error counts and capacities with
 * values worked out by hand. A test first calls Start, which builds the drive, the sample blocks,
 * the plane bitmap and the column analyzer; only then can a CMaskAnalyzer be made from them.
 * Analyzers work on the fixture's own bitmap, so a test switches planes off by writing to it in
 * place. Capacities count sectors: good blocks * kept pages * kept sectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/MaskAnalyzer.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/tests/support/ScanFixture.h"

namespace {

// Puts the simulator's log on separate lines for the failure messages.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// Masks are stored lowest bit first: page 9 is bit 1 of byte 1.
bool Bit(const uint8_t* mask, int i) { return (mask[i / 8] & (1u << (i % 8))) != 0; }

class MaskAnalyzerTest : public ScanDriveTest {
 protected:
  // Has to run before anything else in a test, since planes, samples and bitmap are empty until
  // then. The keys describe the faults of the simulated flash, and an empty string gives a drive
  // without added faults.
  void Start(const std::string& keys, int samplesPerPlane = 4) {
    Build(ScanGeometry{}, "chipY 2016", keys);
    UserSetting& us = *entry->GetUserSetting();
    us.ScanBlockCount = samplesPerPlane;
    us.EraseBeforeWrite = 1;  // every analysis programs the samples again
    entry->SetReservedRam(0x2000);
    planes = flash->m_totalPlanes;
    // All planes start enabled. The analyzers receive a raw pointer to this buffer, so later
    // changes must be made in place and must not resize it.
    bitmap.assign(static_cast<size_t>(flash->m_planeMaskBytes), 0xFF);
    // The first block of each plane is skipped: with 2 planes and 4 samples, plane 0 gets 2, 4, 6,
    // 8 and plane 1 gets 3, 5, 7, 9.
    samples.clear();
    // Plane-major samples; planes interleave, so plane p holds p, p + planes, ...
    for (int p = 0; p < planes; ++p)
      for (int i = 0; i < samplesPerPlane; ++i) samples.push_back(p + planes * (i + 1));
    // Made after samples and bitmap are filled, because it takes both. The fixture owns it, and
    // preScan receives only a raw pointer.
    columns = std::make_unique<CBadColumnAnalyzer>(entry.get(), samples, bitmap.data());
    preScan->analyzer = columns.get();
    preScan->eccBytes = 42;  // ECC level 24: 23 bits a frame with EccLevel 16
  }
  std::vector<int> PagesOf(const uint8_t* mask) const {
    std::vector<int> out;
    for (int p = 0; p < geo.pages; ++p)
      if (Bit(mask, p)) out.push_back(p);
    return out;
  }
  std::vector<int> SectorsOf(const uint8_t* mask) const {
    std::vector<int> out;
    for (int s = 0; s < geo.sectors; ++s)
      if (Bit(mask, s)) out.push_back(s);
    return out;
  }
  // The numbers 0 to n - 1 without those in skip, in ascending order so that they compare directly
  // with PagesOf and SectorsOf.
  std::vector<int> AllBut(int n, std::vector<int> skip) const {
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) out.push_back(i);
    return out;
  }
  int planes = 0;
  std::vector<uint8_t> bitmap;
  std::vector<int> samples;
  std::unique_ptr<CBadColumnAnalyzer> columns;
};

}  // namespace

TEST_F(MaskAnalyzerTest, WeakPagesAndSectorsAreLeftOutInBothFrameModes) {
  // 40 weak bits lie well above the limit of 23, so a weak page or sector cannot pass by chance.
  Start("weakpages=3\nweaksectors=5\nweakbits=40\n");
  const auto all = AllPages();
  const int limit = 23;
  // A bit set of frame modes: 1 and 2 ask for one mode each, 3 for both in one analysis.
  for (int frameModes : {1, 2, 3}) {
    SCOPED_TRACE(frameModes);
    CMaskAnalyzer analyzer(entry.get(), samples, bitmap.data());
    ASSERT_EQ(analyzer.DetectPlane(1, all.data(), frameModes, 1, 0), 0) << run->GetErrorList() << Joined(SimLog());
    // A mode that was not asked for must report a capacity of 0.
    EXPECT_EQ(analyzer.GetCapacity(1) != 0, frameModes != 2);
    EXPECT_EQ(analyzer.GetCapacity(2) != 0, frameModes != 1);
    std::vector<int> good;
    EXPECT_EQ(analyzer.GetGoodBlocks(good), 4);
    EXPECT_EQ(good, (std::vector<int>{3, 5, 7, 9}));
    for (int mode = 1; mode <= 2; ++mode) {
      if ((frameModes & mode) == 0) continue;
      SCOPED_TRACE(mode);
      // The tables of each mode, read through the accessors by making that
      // mode's results the only ones.
      CMaskAnalyzer one(entry.get(), samples, bitmap.data());
      ASSERT_EQ(one.DetectPlane(1, all.data(), mode, 1, 0), 0);
      const uint8_t* pages = one.GetPageMask(1);
      const uint8_t* sectors = one.GetSectorMask(1);
      EXPECT_EQ(PagesOf(pages), AllBut(geo.pages, {3}));
      // With mode 1 only the weak sector is checked by number, since this mode gives up a sector
      // even on a drive without faults, as the next test shows. Mode 2 can be compared whole: a
      // frame is two sectors, so weak sector 5 takes sector 4 with it.
      EXPECT_FALSE(Bit(sectors, 5));
      if (mode == 2) { EXPECT_EQ(SectorsOf(sectors), AllBut(geo.sectors, {4, 5})); }
      // Every kept frame of every kept page of every good block is within the limit.
      const uint8_t* errors = one.GetErrorBuffer(0, mode);
      ASSERT_NE(errors, nullptr);
      // The mode is the number of sectors per frame, so 16 sectors make 16 or 8 frames. The buffer
      // runs by block, page and frame: in mode 2, block 1, page 2, frame 3 is at (16 + 2) * 8 + 3
      // = 147.
      const int frames = geo.sectors / mode;
      for (int i = 0; i < 4; ++i)
        for (int p : PagesOf(pages))
          for (int k = 0; k < frames; ++k)
            if (Bit(sectors, k * mode)) {
              EXPECT_LE(errors[(i * geo.pages + p) * frames + k], limit) << i << "/" << p << "/" << k;
            }
      EXPECT_GT(errors[3 * frames], limit);  // the weak page was read and counted
    }
  }
}

TEST_F(MaskAnalyzerTest, FrameModeChoiceFixedMasksAndSectorMode) {
  Start("");
  const auto all = AllPages();
  CMaskAnalyzer clean(entry.get(), samples, bitmap.data());
  ASSERT_EQ(clean.DetectPlane(0, all.data(), 3, 1, 0), 0) << run->GetErrorList();
  // 1 KiB frames keep all 16 sectors, 576-byte frames only 15 of 16 frames.
  EXPECT_EQ(clean.GetCapacity(1), 4u * 16 * 15);
  EXPECT_EQ(clean.GetCapacity(2), 2u * 4 * 16 * 8);
  // 1024 sectors in mode 2 beat 960 in mode 1.
  EXPECT_EQ(clean.GetSectorMode(), 2);
  // A set SpecSectorMode overrides the choice at once, without a new analysis; 0 hands it back to
  // the capacities.
  entry->GetUserSetting()->SpecSectorMode = 1;
  EXPECT_EQ(clean.GetSectorMode(), 1);
  entry->GetUserSetting()->SpecSectorMode = 0;

  // Fixed masks: single odd sectors give mode 2 no whole frame, so mode 1 wins.
  std::vector<uint8_t> fixedPages(static_cast<size_t>(planes * flash->m_pageMaskBytes), 0);
  std::vector<uint8_t> fixedSectors(static_cast<size_t>(planes * flash->m_sectorMaskBytes), 0);
  fixedPages[0] = 0x0F;  // plane 0: pages 0-3
  fixedSectors[0] = 0xAA;
  fixedSectors[1] = 0x2A;  // sectors 1, 3, ..., 13
  clean.SetFixedPageMask(fixedPages.data());
  clean.SetFixedSectorMask(fixedSectors.data());
  ASSERT_EQ(clean.DetectPlane(0, all.data(), 3, 1, 0), 0) << run->GetErrorList();
  // 4 blocks * 4 pages * 7 sectors = 112. No two of the seven sectors form an even-odd pair, so
  // mode 2 ends at 0.
  EXPECT_EQ(clean.GetCapacity(1), 4u * 4 * 7);
  EXPECT_EQ(clean.GetCapacity(2), 0u);
  EXPECT_EQ(clean.GetSectorMode(), 1);
  EXPECT_EQ(clean.GetBestCapacity(), 4 * 4 * 7);
  EXPECT_EQ(clean.GetPageMask(0)[0], 0x0F);
  EXPECT_EQ(clean.GetSectorMask(0)[1], 0x2A);
  // Reset keeps the fixed masks; ResetWithBlocks forgets them.
  clean.Reset();
  ASSERT_EQ(clean.DetectPlane(0, all.data(), 3, 1, 0), 0);
  EXPECT_EQ(clean.GetCapacity(1), 4u * 4 * 7);
  clean.ResetWithBlocks(samples);
  ASSERT_EQ(clean.DetectPlane(0, all.data(), 3, 1, 0), 0);
  EXPECT_EQ(clean.GetCapacity(2), 2u * 4 * 16 * 8);

  // A page of one sector cannot hold a frame of two, so the answer is 1 even though mode 2 is
  // demanded.
  entry->GetFlashSetting()->SectorOfPage = 1;
  entry->GetUserSetting()->SpecSectorMode = 2;
  EXPECT_EQ(clean.GetSectorMode(), 1);
  entry->GetFlashSetting()->SectorOfPage = static_cast<uint8_t>(geo.sectors);

  // A plane outside the bitmap: reset results, nothing scanned.
  bitmap[0] = 0x02;
  // Emptied first, so that blocks touched by the earlier analyses do not show up in the check
  // below.
  station->ClearTrace();
  EXPECT_EQ(clean.DetectPlane(0, all.data(), 3, 1, 0), 0);
  EXPECT_EQ(clean.GetBestCapacity(), 0);
  EXPECT_EQ(clean.GetErrorBuffer(0, 1), nullptr);
  EXPECT_TRUE(A8Blocks().empty());
}

TEST_F(MaskAnalyzerTest, SectorMaskConversions) {
  uint8_t m[2] = {0x05, 0x00};  // frames 0 and 2
  // Works in place and turns each frame bit into two sector bits: frames 0 and 2 become sectors 0,
  // 1, 4 and 5, which is 0x33.
  ExpandSectorMask(m, 16);
  EXPECT_EQ(m[0], 0x33);
  EXPECT_EQ(m[1], 0x00);
  m[1] = 0x0E;  // sectors 9, 10, 11: only the pair 10/11 is whole
  // The way back keeps a frame only if both of its sectors are set. Sectors 0, 1, 4, 5, 10 and 11
  // give frames 0, 2 and 5, which is 0x25; sector 9 is lost without its partner 8.
  PackSectorMask(m, 16);
  EXPECT_EQ(m[0], 0x25);
  EXPECT_EQ(m[1], 0x00);
}

TEST_F(MaskAnalyzerTest, SlowSplitFindsTheGoodHalf) {
  // Pages 8-15 fail everywhere; stored settings: 0 all pages, 1 the low and
  // 2 the high half.
  Start("weakpages=8,9,10,11,12,13,14,15\nweakbits=40\n");
  auto store = std::make_unique<CIniStore>();
  // The hex text lists byte 0 first, so FF00 stands for pages 0 to 7.
  store->SetString("PageMask", std::string_view("PageMask16_0_0"), std::string_view("FFFF"));
  store->SetString("PageMask", std::string_view("PageMask16_0_1"), std::string_view("FF00"));
  store->SetString("PageMask", std::string_view("PageMask16_0_2"), std::string_view("00FF"));
  // The registry takes over the store, and the setting keeps only what it returns. All strings
  // must be set before this line, as store is empty afterwards.
  entry->GetUserSetting()->Store = RegisterIniStore(std::move(store));
  entry->GetFlashSetting()->ScanMaskGroup = 0;
  entry->GetFlashSetting()->NandEnableInfo = 0x0011;
  CMaskAnalyzer analyzer(entry.get(), samples, bitmap.data());
  // minPages 0: every failing half is split again; the split must still end.
  for (int minPages : {4, 0}) {
    SCOPED_TRACE(minPages);
    // Filled with 0xEE, which marks pages on both halves, so a plane that RunSlow left unwritten
    // would fail the comparison below.
    std::vector<uint8_t> out(static_cast<size_t>(planes * flash->m_pageMaskBytes), 0xEE);
    ASSERT_EQ(analyzer.RunSlow(2, out.data(), minPages, nullptr), 0) << run->GetErrorList() << Joined(SimLog());
    for (int p = 0; p < planes; ++p) {
      EXPECT_EQ(PagesOf(&out[static_cast<size_t>(p * flash->m_pageMaskBytes)]), AllBut(8, {})) << p;
    }
  }
  const int enableInfo = entry->GetFlashSetting()->NandEnableInfo;  // a packed field: copied
  // The copy is needed because EXPECT_EQ takes its arguments by reference, which a packed field
  // does not allow.
  EXPECT_EQ(enableInfo, 0x0001);                                    // cleared for good
}

TEST_F(MaskAnalyzerTest, MultiPlaneGroupsThroughTheMapper) {
  // Two planes bound into one group; block 5 (plane 1) reads as noise.
  Start("grownbad=5\n", 2);
  CMaskAnalyzer analyzer(entry.get(), samples, bitmap.data());
  CPlaneAddressMapper mapper(flash, 1, 0, 0);
  std::vector<int> blocks;
  int first = -1;
  EXPECT_EQ(analyzer.GetBindGroupBlocks(0, mapper, blocks, &first), 4);
  // The group lists its blocks plane by plane: 2 and 4 of plane 0, then 3 and 5 of plane 1.
  EXPECT_EQ(blocks, (std::vector<int>{2, 4, 3, 5}));
  EXPECT_EQ(first, 0);

  std::vector<uint8_t> pageMasks, sectorMasks(static_cast<size_t>(planes * flash->m_sectorMaskBytes), 0);
  for (int p = 0; p < planes; ++p) {
    const auto m = AllPages();
    pageMasks.insert(pageMasks.end(), m.begin(), m.end());
    // Two bytes of 0xFF per plane select all 16 sectors.
    sectorMasks[static_cast<size_t>(p * flash->m_sectorMaskBytes)] = 0xFF;
    sectorMasks[static_cast<size_t>(p * flash->m_sectorMaskBytes + 1)] = 0xFF;
  }
  // Three good blocks of 16 pages and 16 sectors.
  EXPECT_EQ(analyzer.RunMultiPlane(pageMasks.data(), sectorMasks.data(), 1, 2, 0, 0), 3 * 16 * 16)
      << run->GetErrorList() << Joined(SimLog());
  // Unbound, every plane is its own group.
  EXPECT_EQ(analyzer.RunMultiPlane(pageMasks.data(), sectorMasks.data(), 0, 2, 0, 0), 3 * 16 * 16);
}

TEST_F(MaskAnalyzerTest, WordLineRunKeepsBuffersIndexedByPlane) {
  Start("weakpages=3\nweakbits=40\n");
  // Leaves only plane 1 switched on, so index 0 must stay without a buffer.
  bitmap[0] = 0x02;
  CMaskAnalyzer analyzer(entry.get(), samples, bitmap.data());
  const auto all = AllPages();
  ASSERT_EQ(analyzer.RunWordLine(all.data(), 2, 0, 0), 0) << run->GetErrorList() << Joined(SimLog());
  EXPECT_EQ(analyzer.GetErrorBuffer(0, 2), nullptr);
  ASSERT_NE(analyzer.GetErrorBuffer(1, 2), nullptr);
  EXPECT_EQ(PagesOf(analyzer.GetPageMask(1)), AllBut(geo.pages, {3}));
  // Four blocks, 15 pages without page 3, and 8 frames of two sectors: 960.
  EXPECT_EQ(analyzer.GetCapacity(2), 2u * 4 * 15 * 8);
  EXPECT_FALSE(home.Read("debug/01/MaskAny_BadColBuff_Normal_plane1.txt").empty());
}
