// The pre-scan's measuring steps on simulated drives without a flow file:
// bad columns, the mask group, the A-mode choice, the masks of ordinary and
// word-line flash with the SLC result, and plane binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/PreScan.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/table/ConfigRecordLink.h"
#include "engine/table/ConfigTable.h"
#include "engine/tests/support/ScanFixture.h"

namespace {

bool Bit(const uint8_t* mask, int i) { return (mask[i / 8] & (1u << (i % 8))) != 0; }

class PreScanStepsTest : public ScanDriveTest {
 protected:
  // masks: stored page-mask settings by index ("[S]" marks a candidate).
  void Start(const std::string& keys, const std::vector<std::string>& masks, ScanGeometry g = ScanGeometry{}) {
    Build(g, "chipY 2016", keys);
    UserSetting& us = *entry->GetUserSetting();
    us.ScanBlockCount = 2;
    us.ScanLevel = 1;
    us.EraseBeforeWrite = 1;
    us.BadColPercent = 5;
    us.PageBadColDiffPercent = 10;
    us.TickBadColPercent = 10;
    auto store = std::make_unique<CIniStore>();
    for (size_t i = 0; i < masks.size(); ++i) {
      const std::string key = "PageMask" + std::to_string(g.pages) + "_0_" + std::to_string(i);
      store->SetString("PageMask", std::string_view(key), std::string_view(masks[i]));
    }
    us.Store = RegisterIniStore(std::move(store));
    entry->GetFlashSetting()->ScanMaskGroup = 0;
    entry->SetReservedRam(0x2000);
    entry->OpenLogs();
    auto record = std::make_unique<CConfigTable>(entry.get());
    ASSERT_EQ(record->Build(), 1);
    entry->SetConfigTable(MakeConfigRecordLink(std::move(record)));
    auto owned = std::make_unique<CPreScan>(entry.get(), nullptr);
    pre = owned.get();
    entry->SetPreScan(MakePreScanLink(std::move(owned)));
  }
  std::string Why() { return run->GetErrorList() + home.Read("debug/01/MPLog.txt"); }
  std::vector<int> Pages(const uint8_t* mask, int n) const {
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
      if (Bit(mask, i)) out.push_back(i);
    return out;
  }
  static std::vector<int> AllBut(int n, const std::vector<int>& skip) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) out.push_back(i);
    return out;
  }
  std::vector<int> Columns(CBadColumnAnalyzer* analyzer, int plane) const {
    if (analyzer == nullptr) return {};
    const BadColumnSet& set = analyzer->GetPlaneLists();
    if (static_cast<size_t>(plane) >= set.size() || !set[static_cast<size_t>(plane)]) return {};
    return set[static_cast<size_t>(plane)]->m_columns;
  }
  CPreScan* pre = nullptr;
};

}  // namespace

TEST_F(PreScanStepsTest, OrdinaryFlashRunExcludesWeakPagesAndSectorsFindsColumnsAndReloads) {
  Start("weakpages=3\nweaksectors=5\nweakbits=40\nstuckcolumns=0:100:1,1:500:1\n", {"[S]FFFF"});
  ASSERT_EQ(pre->Run(0), 0) << Why();
  const int pageBytes = pre->PageMaskBytes(), sectorBytes = pre->SectorMaskBytes();
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(Bit(pre->GetPlaneBitmap(), p));
    EXPECT_EQ(Pages(pre->PageMasks() + p * pageBytes, geo.pages), AllBut(geo.pages, {3}));
    // Sector mode 2 keeps whole pairs: sector 4 goes with the weak 5.
    EXPECT_EQ(Pages(pre->GetSectorMask(p), geo.sectors), AllBut(geo.sectors, {4, 5}));
  }
  // Each stuck column is listed for its own plane only (the weak sector's
  // scattered bits may be listed too).
  const auto has = [](const std::vector<int>& v, int c) { return std::find(v.begin(), v.end(), c) != v.end(); };
  EXPECT_TRUE(has(Columns(pre->GetBadColumnAnalyzer(), 0), 100));
  EXPECT_FALSE(has(Columns(pre->GetBadColumnAnalyzer(), 0), 500));
  EXPECT_TRUE(has(Columns(pre->GetBadColumnAnalyzer(), 1), 500));
  EXPECT_FALSE(has(Columns(pre->GetBadColumnAnalyzer(), 1), 100));
  EXPECT_EQ(pre->GetGoodBlocks().size(), 4u);
  EXPECT_GT(pre->GetBestCount(), 0u);

  CPreScan loaded(entry.get(), nullptr);
  ASSERT_EQ(loaded.LoadResult(""), 1);
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(Pages(loaded.PageMasks() + p * pageBytes, geo.pages), Pages(pre->PageMasks() + p * pageBytes, geo.pages));
    EXPECT_EQ(Pages(loaded.GetSectorMask(p), geo.sectors), Pages(pre->GetSectorMask(p), geo.sectors));
    EXPECT_EQ(Columns(loaded.GetBadColumnAnalyzer(), p), Columns(pre->GetBadColumnAnalyzer(), p));
  }
  EXPECT_EQ(std::vector<uint8_t>(loaded.GetPlaneBitmap(), loaded.GetPlaneBitmap() + 1),
            std::vector<uint8_t>(pre->GetPlaneBitmap(), pre->GetPlaneBitmap() + 1));
  EXPECT_EQ(loaded.GetReadMode(), pre->GetReadMode());
  EXPECT_EQ(loaded.GetBestCount(), pre->GetBestCount());
  (void)sectorBytes;
}

TEST_F(PreScanStepsTest, EqualPlanesAreBoundAndAnAliasingChipIsNot) {
  struct Case {
    const char* keys;
    int multiPlane;
  } cases[] = {{"", 1}, {"alias=0:0x8\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Start(c.keys, {"[S]FFFF"});
    entry->GetUserSetting()->OptimizeType = 2;
    entry->GetFlashSetting()->NandEnableInfo |= 0x0100;  // multi-plane reads
    ASSERT_EQ(pre->Run(0), 0) << Why();
    EXPECT_EQ(pre->GetMultiPlane(), c.multiPlane) << Why();
    EXPECT_EQ(pre->GetChipAddrMask(0) != 0, c.multiPlane == 0);
    CPreScan loaded(entry.get(), nullptr);
    ASSERT_EQ(loaded.LoadResult(""), 1);
    EXPECT_EQ(loaded.GetMultiPlane(), c.multiPlane);
    TearDown();
  }
}

TEST_F(PreScanStepsTest, AModeStaysWhenItReadsBetterAndIsSwitchedOffWhenWorse) {
  struct Case {
    int slcFactor;  // percent of the errors an A-mode read keeps
    bool kept;
  } cases[] = {{30, true}, {300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slcFactor);
    Start("flips=3\nslcfactor=" + std::to_string(c.slcFactor) + "\n", {"[S]FFFF", "[S]FFFF"});
    FlashSetting* fs = entry->GetFlashSetting();
    fs->ExtFlag |= 0x00080000;
    fs->ESLCAccessCmd = 0xA2;
    fs->ESLCAbortCmd = 0xDF;
    ASSERT_GE(pre->GetPreScanBlocks(), 0) << Why();
    ASSERT_EQ(pre->DetectBadColumn(), 0) << Why();
    const std::vector<uint8_t> marker(64, 0x5A);
    station->WithDrive(0, [&](sim::SimDrive& d) { d.ram[0].Write(0x36C8, marker.data(), marker.size()); });
    ASSERT_EQ(pre->DetectBestAMode(), 0) << Why();
    EXPECT_EQ((fs->ExtFlag & 0x00080000) != 0, c.kept);
    EXPECT_EQ((fs->ExtFlag & 0x00020000) != 0, !c.kept);
    EXPECT_EQ(fs->ESLCAccessCmd, c.kept ? 0xA2 : 0xDF);
    // Switched off, the rebuilt NAND parameters go to the controller.
    std::vector<uint8_t> nand(64, 0), ram(64, 0);
    entry->GetConfigLink()->GetNandParam(nand.data());
    station->WithDrive(0, [&](sim::SimDrive& d) { d.ram[0].Read(0x36C8, ram.data(), ram.size()); });
    EXPECT_EQ(ram, c.kept ? marker : nand);
    if (!c.kept) {
      EXPECT_NE(nand, std::vector<uint8_t>(64, 0));
    }
    TearDown();
  }
}

TEST_F(PreScanStepsTest, MaskGroupTakesTheLargestSummedCapacityTiesToTheHigherIndex) {
  struct Case {
    std::vector<std::string> masks;
    int group;
  } cases[] = {
      {{"[S]FFFF", "[S]00FF", "[S]FF00"}, 2},             // equal sums: the higher index
      {{"[S]FFFF", "[S]00FF", "[S]FFFF", "[S]0F0F"}, 2},  // the largest sum
      {{"[S]FFFF", "00FF", "FFFF"}, 0},                    // no candidate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Start("", c.masks);
    ASSERT_GE(pre->GetPreScanBlocks(), 0) << Why();
    ASSERT_EQ(pre->DetectBadColumn(), 0) << Why();
    EXPECT_EQ(pre->DetectMaskGroup(), c.group) << Why();
    TearDown();
  }
}

TEST_F(PreScanStepsTest, WordLineFlashKeepsMultiBitMasksOrFallsBackToSlc) {
  ScanGeometry g;
  g.cells = 3;
  g.pages = 32;  // ten word lines of three pages; the SLC set is their first pages
  std::vector<int> slcPages;
  for (int w = 0; w < 10; ++w) slcPages.push_back(3 * w);
  struct Case {
    const char* keys;
    bool slc;
  } cases[] = {
      {"weakpages=4\nweaksectors=5\nweakbits=40\n", false},
      // Every page outside the SLC set is weak: too few multi-bit pages.
      {"weakpages=1,2,4,5,7,8,10,11,13,14,16,17,19,20,22,23,25,26,28,29\nweakbits=40\nslcfactor=0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Start(c.keys, {"[S]FFFFFFFF", "[S]49922409"}, g);
    entry->GetFlashSetting()->NandFlashFlag |= kNandFlagWordLine;
    // Capacity bins that tell the multi-bit result (about 11 MB scaled) from
    // the SLC one (about 5 MB): bin 0 from 8 MB, bin 1 below.
    entry->GetUserSetting()->CapacityRange[0] = 8 | (100000ull << 32);
    entry->GetUserSetting()->CapacityRange[1] = 1 | (7ull << 32);
    home.Write("Code/8851/extscan_ed3.bin", home.Read("Code/8851/extscan_nml.bin"));  // the word-line scan code
    const uint8_t slcMask[4] = {0x49, 0x92, 0x24, 0x09};
    flash->SetPageOrderMap(slcMask);
    ASSERT_EQ(pre->Run(0), 0) << Why();
    EXPECT_EQ(pre->IsSlcFallback(), c.slc ? 1 : 0) << Why();
    const int pageBytes = pre->PageMaskBytes();
    for (int p = 0; p < 2; ++p) {
      SCOPED_TRACE(p);
      EXPECT_TRUE(Bit(pre->GetPlaneBitmap(), p));
      const std::vector<int> pages = Pages(pre->PageMasks() + p * pageBytes, geo.pages);
      if (c.slc) {
        EXPECT_EQ(pages, slcPages);
        EXPECT_EQ(pre->GetSlcPlaneBitmap(), nullptr);  // made current, for good
      } else {
        // Pages are planned one by one (word lines are formed only with
        // an ordered page map): the weak page alone is left out.
        EXPECT_EQ(pages, AllBut(geo.pages, {4}));
        EXPECT_EQ(Pages(pre->GetSectorMask(p), geo.sectors), AllBut(geo.sectors, {4, 5}));
        ASSERT_NE(pre->GetSlcPlaneBitmap(), nullptr);
        EXPECT_TRUE(Bit(pre->GetSlcPlaneBitmap(), p));
        EXPECT_EQ(Pages(pre->GetPageMask(p, 1), geo.pages), slcPages);
        EXPECT_GT(Pages(pre->GetSlcSectorMask(p), geo.sectors).size(), 0u);
      }
    }
    CPreScan loaded(entry.get(), nullptr);
    ASSERT_EQ(loaded.LoadResult(""), 1);
    EXPECT_EQ(loaded.IsSlcFallback(), pre->IsSlcFallback());
    EXPECT_EQ(Pages(loaded.PageMasks(), geo.pages), Pages(pre->PageMasks(), geo.pages));
    TearDown();
  }
}

TEST_F(PreScanStepsTest, TooFewGoodPagesLeaveTheMasksToTheSlowSearch) {
  // Half the pages are weak: candidate 0 keeps fewer than FullPagePercent
  // (75 %) of them, so its masks do not count and the slow search splits
  // settings 1 and 2 (no candidates themselves) down to the good half.
  Start("weakpages=0,1,2,3,4,5,6,7\nweakbits=40\n", {"[S]FFFF", "00FF", "FF00"});
  ASSERT_EQ(pre->Run(0), 0) << Why();
  EXPECT_EQ(pre->GetBestCount(), 16u) << Why();
  for (int p = 0; p < 2; ++p)
    EXPECT_EQ(Pages(pre->PageMasks() + p * pre->PageMaskBytes(), geo.pages), AllBut(geo.pages, {0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(PreScanStepsTest, OnlyAMarkedSettingZeroGivesMeasuredColumns) {
  struct Case {
    const char* setting0;
    bool plane1Enabled;
    bool measured0, measured1;
  } cases[] = {{"[S]FFFF", true, true, true}, {"FFFF", true, false, false}, {"[S]FFFF", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting0) + (c.plane1Enabled ? "" : " plane 1 off"));
    Start("stuckcolumns=0:100:1,1:500:1\n", {c.setting0});
    if (!c.plane1Enabled) pre->PlaneBitmap()[0] &= static_cast<uint8_t>(~0x02);
    ASSERT_GE(pre->GetPreScanBlocks(), 0) << Why();
    ASSERT_EQ(pre->DetectBadColumn(), 0) << Why();
    // Without a measurement a plane takes the flow file's columns: none here.
    EXPECT_EQ(Columns(pre->GetBadColumnAnalyzer(), 0), c.measured0 ? std::vector<int>{100} : std::vector<int>{});
    EXPECT_EQ(Columns(pre->GetBadColumnAnalyzer(), 1), c.measured1 ? std::vector<int>{500} : std::vector<int>{});
    TearDown();
  }
}

TEST_F(PreScanStepsTest, AliasingIsFoundWhenTheMasksFallBackToTheDefaults) {
  // Stored masks that are no candidates leave every plane without masks:
  // the defaults are used and there are no good blocks.
  Start("alias=0:0x8\n", {"FFFF", "FFFF"});
  ASSERT_EQ(pre->Run(0), 0) << Why();
  ASSERT_TRUE(pre->GetGoodBlocks().empty());
  EXPECT_EQ(pre->GetChipAddrMask(0), 0x8) << Why();
}
