// The block scans of a run on simulated drives: the full scan of an
// ordinary and of a word-line flash, copy-back groups, the flow file's
// good blocks and scan blocks, a loaded result, transport failures, and the
// good-page map built from a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/drive/BlockScans.h"
#include "engine/entry/Entry.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/Scan.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/tests/support/ScanFixture.h"
#include "engine/variant/Variant.h"
#include "flow/FlowControl.h"
#include "platform/paths/StationPaths.h"
#include "sim/CodeImage.h"
#include "sim/Faults.h"

namespace {

constexpr int kFactoryBad = 5;  // a block of plane 1
constexpr int kWeakPage = 4;

class BlockScanTest : public ScanDriveTest {
 protected:
  // A drive with one factory-bad block and one weak page in every block;
  // `wordLine` sets the word-line page order and an SLC page-mask setting
  // (the even pages, or `slcMask`).
  void BuildDrive(bool wordLine, const std::string& extraKeys = "", const std::string& slcMask = "5555") {
    Build(ScanGeometry{}, "chipY 2016",
          "factorybad=" + std::to_string(kFactoryBad) + "\nweakpages=" + std::to_string(kWeakPage) + "\n" + extraKeys);
    // Word-line flash runs the scan code of three-level frames.
    const auto scanCode = sim::MakeCodeImage("scan", "8851", 2048);
    home.Write("Code/8851/extscan_ed3.bin", std::string(scanCode.begin(), scanCode.end()));
    UserSetting* us = entry->GetUserSetting();
    us->ScanBlockCount = 2;
    us->ScanLevel = 1;
    us->EraseBeforeWrite = 1;  // every write pass starts from erased blocks
    auto store = std::make_unique<CIniStore>();
    store->SetString("PageMask", std::string_view("PageMask16_0_0"), std::string_view("FFFF"));
    store->SetString("PageMask", std::string_view("PageMask16_0_1"), slcMask);
    us->Store = RegisterIniStore(std::move(store));
    FlashSetting* fs = entry->GetFlashSetting();
    fs->ScanMaskGroup = 0;
    if (wordLine) fs->NandFlashFlag |= kNandFlagWordLine;
    entry->InitRamLayout();
    entry->SetProgress(std::make_unique<CProgressReporter>(nullptr, 0));
  }
  void UseFlow(const std::string& body) {
    home.Write("flow/flow1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<flow flashid=\"TEST\" chipcount=\"1\">\n"
                                 "<prescan run=\"0\"/>\n" +
                                     body + "</flow>\n");
    entry->SetFlowControl(
        std::make_unique<CFlowControl>((station::AppDirectory() + "flow/flow1.xml").c_str(), "TEST", 1));
  }
  // The pre-scan from the flow file's defaults (no measurement).
  CPreScan* PreScanFromFlow() {
    if (entry->GetFlowControl() == nullptr) UseFlow("<scan run=\"1\"/>\n");
    auto owned = std::make_unique<CPreScan>(entry.get(), nullptr);
    CPreScan* pre = owned.get();
    entry->SetPreScan(MakePreScanLink(std::move(owned)));
    EXPECT_EQ(pre->Run(0), 0) << run->GetErrorList();
    station->ClearTrace();
    return pre;
  }
  uint8_t At(const std::vector<uint8_t>& buffer, int block, int page, int half = 0) const {
    return buffer[static_cast<size_t>(half) * geo.blocks * geo.pages + static_cast<size_t>(block) * geo.pages + page];
  }
  std::vector<uint8_t> ReadFile(const std::string& name) {
    std::ifstream in(station::DebugPortFolder(0) + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The normal read's half of a result buffer of read mode 3.
  int NormalHalf(const CPreScan* pre) const { return pre->GetReadMode() == 3 ? 1 : 0; }
};

TEST_F(BlockScanTest, OrdinaryFlashScanPutsBadBlocksAndWeakPagesIntoTheBuffer) {
  BuildDrive(false);
  CPreScan* pre = PreScanFromFlow();
  const int readMode = pre->GetReadMode();
  ASSERT_EQ(entry->ScanWithMode(), 0) << run->GetErrorList();
  const std::vector<uint8_t>& buffer = entry->GetScanBuffer();
  ASSERT_EQ(buffer.size(), static_cast<size_t>(geo.blocks * geo.pages * (readMode == 3 ? 2 : 1)));
  EXPECT_TRUE(entry->GetSlcScanBuffer().empty());
  const int h = NormalHalf(pre);
  const int limit = pre->GetPlaneErrorLimit(1, 0);
  for (int b = 0; b < geo.blocks; ++b) {
    SCOPED_TRACE(b);
    for (int p = 0; p < geo.pages; ++p) {
      const uint8_t v = At(buffer, b, p, h);
      EXPECT_EQ(v & 0x80, 0);
      if (b == kFactoryBad || p == kWeakPage)
        EXPECT_GT(v, limit) << p;
      else
        EXPECT_LE(v, limit) << p;
    }
  }
  if (CVariant::This().WritesDebugDumps()) {
    EXPECT_EQ(ReadFile("ScanBuffer.bin"), buffer);
  } else {
    EXPECT_TRUE(ReadFile("ScanBuffer.bin").empty());  // the variant writes no dumps
  }
  // Write and read pass of both groups; the bar ends at 95.
  EXPECT_EQ(A8Blocks().size() % 2, 0u);
  EXPECT_EQ(entry->GetProgress()->GetHigh(), 95);
  // Without scan retry every page counts as good.
  EXPECT_EQ(std::count(entry->GetGoodPageMap().begin(), entry->GetGoodPageMap().end(), 0xFF),
            static_cast<long>(entry->GetGoodPageMap().size()));
}

TEST_F(BlockScanTest, WordLineFlashScansSlcFirstAndLeavesItsBadBlocksOutOfTheNormalScan) {
  struct Case {
    bool copyBack;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.copyBack);
    BuildDrive(true);
    if (c.copyBack) entry->GetFlashSetting()->NandEnableInfo |= 0x20;
    CPreScan* pre = PreScanFromFlow();
    ASSERT_EQ(pre->IsWordLineMode(), 1);
    ASSERT_EQ(entry->ScanWithMode(), 0) << run->GetErrorList();
    EXPECT_EQ(pre->IsSlcFallback(), 0);
    const std::vector<uint8_t>& slc = entry->GetSlcScanBuffer();
    const std::vector<uint8_t>& normal = entry->GetScanBuffer();
    ASSERT_EQ(slc.size(), normal.size());
    if (CVariant::This().WritesDebugDumps()) {
      EXPECT_EQ(ReadFile("Slc_ScanBuffer.bin").size(), slc.size());  // written before the marks are cleared
    }
    const int h = NormalHalf(pre);
    const int limit = pre->GetPlaneErrorLimit(0, 0);
    // The SLC scan reads the even pages: the weak one fails, the odd ones are not read.
    EXPECT_GT(At(slc, 0, kWeakPage, h), limit);
    EXPECT_LE(At(slc, 0, 2, h), limit);
    EXPECT_EQ(At(slc, 0, 3, h), 0x7F);
    EXPECT_GT(At(slc, kFactoryBad, 0, h), limit);
    // The block the SLC scan found bad is not scanned again.
    for (int p = 0; p < geo.pages; ++p) EXPECT_EQ(At(normal, kFactoryBad, p, h), 0x7F) << p;
    for (int b : {0, 1, 2, 3, 40, 63}) {
      EXPECT_LE(At(normal, b, 1, h), limit) << b;
      EXPECT_GT(At(normal, b, kWeakPage, h), limit) << b;
    }
    // Copy-back writes its data with scan types 5 (erase and program) and 9 (read).
    bool copyBackData = false;
    for (const auto& cdb : A8Blocks()) copyBackData = copyBackData || ((cdb[7] & 0x01) != 0 && (cdb[8] & 0x10) != 0);
    EXPECT_EQ(copyBackData, c.copyBack);
    TearDown();
  }
}

TEST_F(BlockScanTest, ADisabledPlaneIsScannedOnlyInTheSlcScanOfWordLineFlash) {
  for (bool wordLine : {false, true}) {
    SCOPED_TRACE(wordLine);
    BuildDrive(wordLine);
    CPreScan* pre = PreScanFromFlow();
    pre->PlaneBitmap()[0] &= static_cast<uint8_t>(~0x02);  // plane 1 off
    ASSERT_EQ(entry->ScanWithMode(), 0) << run->GetErrorList();
    const int h = NormalHalf(pre);
    EXPECT_EQ(At(entry->GetScanBuffer(), 1, 0, h), 0x7F);
    EXPECT_LE(At(entry->GetScanBuffer(), 0, 0, h), pre->GetPlaneErrorLimit(0, 0));
    if (wordLine) {
      EXPECT_LE(At(entry->GetSlcScanBuffer(), 1, 0, h), pre->GetPlaneErrorLimit(1, 0));
    }
    TearDown();
  }
}

TEST_F(BlockScanTest, SlcInverseScanDoublesTheScanOfWordLineFlashInSlcFallback) {
  struct Case {
    bool fallback;
    int inverse;
  };
  size_t single = 0;
  for (const Case c : {Case{true, 0}, Case{true, 1}, Case{false, 1}}) {
    SCOPED_TRACE(c.inverse);
    BuildDrive(true);
    entry->GetUserSetting()->SlcInvScan = c.inverse;
    CPreScan* pre = PreScanFromFlow();
    if (c.fallback) pre->SetSlcMode(1);
    ASSERT_EQ(entry->ScanWithMode(), 0) << run->GetErrorList();
    const size_t scans = A8Blocks().size();
    if (c.inverse == 0) single = scans;
    if (c.fallback) {
      EXPECT_TRUE(entry->GetSlcScanBuffer().empty());
      if (c.inverse != 0) {
        EXPECT_EQ(scans, 2 * single);
      }
    } else {
      // Not in fallback: one SLC scan and one normal scan, never the doubled one.
      EXPECT_FALSE(entry->GetSlcScanBuffer().empty());
    }
    EXPECT_GT(At(entry->GetScanBuffer(), 0, kWeakPage, NormalHalf(pre)), pre->GetPlaneErrorLimit(0, 0));
    TearDown();
  }
}

TEST_F(BlockScanTest, CopyBackScansAGroupThatNeedsFourBlocksAndSkipsOneThatNeedsFive) {
  struct Case {
    int slcPages;
    bool scanned;
  };
  for (const Case c : {Case{4, true}, Case{3, false}}) {
    SCOPED_TRACE(c.slcPages);
    BuildDrive(true);
    entry->GetFlashSetting()->NandEnableInfo |= 0x20;
    CPreScan* pre = PreScanFromFlow();
    CPlaneAddressMapper mapper(flash, 0, 0, 0);
    std::vector<int> blocks;
    mapper.GetPhysicalBlocks(blocks, 0, 0);
    std::vector<CopyBackGroup> list(1);
    list[0].groupIndex = 0;
    list[0].pageBuffer.assign(static_cast<size_t>(flash->m_pageMaskBytes), 0);
    for (int p = 0; p < c.slcPages; ++p) list[0].pageBuffer[0] |= static_cast<uint8_t>(1u << (2 * p));
    list[0].blocks = {blocks[10], blocks[11], blocks[12], blocks[13], blocks[14], blocks[15]};
    std::vector<uint8_t> mask(static_cast<size_t>(flash->m_pageMaskBytes), 0xFF);
    mask[1] = 0x7F;  // 15 pages
    CScan scan(entry.get(), 0);
    scan.SetPageMaskAndEcc(mask.data(), pre->GetPlaneEccBytes(0, 0), 0);
    std::vector<uint8_t> result(static_cast<size_t>(geo.blocks * geo.pages), 0x55);
    const int limit = pre->GetPlaneErrorLimit(0, 0);
    ASSERT_LT(limit, 0x55);
    std::vector<int> group = blocks;
    ASSERT_EQ(entry->WriteCopyBackBlocks(scan, 0, result, mask.data(), group, list, 1), 0) << run->GetErrorList();
    if (c.scanned) {
      // The record keeps its first four blocks; they leave the group's own list.
      EXPECT_EQ(list[0].blocks, (std::vector<int>{blocks[10], blocks[11], blocks[12], blocks[13]}));
      EXPECT_EQ(group.size(), blocks.size() - 4);
      EXPECT_GE(A8Blocks().size(), 2u);
      // The read pass reads the group's blocks and the four kept copy-back
      // blocks, pages of the mask only.
      group = blocks;
      ASSERT_EQ(entry->WriteCopyBackBlocks(scan, 0, result, mask.data(), group, list, 0), 0) << run->GetErrorList();
      EXPECT_EQ(list[0].blocks.size(), 4u);
      EXPECT_EQ(group.size(), blocks.size() - 4);
      for (int b : {blocks[11], blocks[20]}) {
        EXPECT_LE(At(result, b, 0), limit) << b;
        EXPECT_GT(At(result, b, kWeakPage), limit) << b;
        EXPECT_EQ(At(result, b, 15), 0x55) << b;
      }
    } else {
      EXPECT_EQ(list[0].blocks.size(), 6u);
      EXPECT_EQ(group, blocks);
      EXPECT_TRUE(A8Blocks().empty());
      EXPECT_EQ(At(result, blocks[20], 0), 0x55);
    }
    // A group without a usable record is not scanned at all.
    list[0].pageBuffer.clear();
    station->ClearTrace();
    EXPECT_EQ(entry->WriteCopyBackBlocks(scan, 0, result, mask.data(), group, list, 0), 0);
    EXPECT_EQ(entry->WriteCopyBackBlocks(scan, 1, result, mask.data(), group, list, 0), 0);
    EXPECT_TRUE(A8Blocks().empty());
    TearDown();
  }
}

TEST_F(BlockScanTest, FlowWithoutScanTakesGoodBlocksAndMasksAndRefusesBlocksOutsideTheFlash) {
  BuildDrive(true);
  UseFlow(
      "<scan run=\"0\">\n"
      "<goodblocks id=\"1\" spec=\"1\"><s>2,3,</s></goodblocks>\n"
      "<goodpagemask id=\"2\" spec=\"1\"><s>0,1,2,16,</s></goodpagemask>\n"
      "<goodsectormask id=\"3\" spec=\"1\"><s>0,1,16,17,</s></goodsectormask>\n"
      "</scan>\n");
  CPreScan* pre = PreScanFromFlow();
  ASSERT_EQ(entry->ScanWithMode(), 0) << run->GetErrorList();
  EXPECT_TRUE(A8Blocks().empty());
  const std::vector<uint8_t>& buffer = entry->GetScanBuffer();
  ASSERT_EQ(buffer.size(), static_cast<size_t>(geo.blocks * geo.pages));
  // Block 2 lies in plane 0 (pages 0 to 2 good), block 3 in plane 1 (page 0 good).
  EXPECT_EQ(At(buffer, 2, 0), 0);
  EXPECT_EQ(At(buffer, 2, 2), 0);
  EXPECT_EQ(At(buffer, 2, 3), 0xFF);
  EXPECT_EQ(At(buffer, 3, 0), 0);
  EXPECT_EQ(At(buffer, 3, 1), 0xFF);
  EXPECT_EQ(At(buffer, 4, 0), 0xFF);
  // The SLC buffer keeps only the good pages of the SLC setting (the even ones).
  EXPECT_EQ(At(entry->GetSlcScanBuffer(), 2, 0), 0);
  EXPECT_EQ(At(entry->GetSlcScanBuffer(), 2, 1), 0xFF);
  EXPECT_EQ(pre->GetPageMask(1, 0)[0], 0x01);
  EXPECT_NE(pre->GetReadMode(), 3);

  const std::vector<uint8_t> before = entry->GetScanBuffer();
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"<goodblocks id=\"1\" spec=\"1\"><s>2,64,</s></goodblocks>\n"
       "<goodpagemask id=\"2\" spec=\"1\"><s>0,</s></goodpagemask>\n"
       "<goodsectormask id=\"3\" spec=\"1\"><s>0,</s></goodsectormask>\n",
       "Flow good block 64 lies outside the flash"},
      {"<goodblocks id=\"1\" spec=\"1\"><s>2,</s></goodblocks>\n"
       "<goodpagemask id=\"2\" spec=\"1\"><s>0,</s></goodpagemask>\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    UseFlow(std::string("<scan run=\"0\">\n") + c.body + "</scan>\n");
    run = std::make_shared<CErrorEx>();
    entry->SetErrorEx(run);
    EXPECT_EQ(entry->GetGoodBlockInfo(), 0);
    EXPECT_EQ(entry->ScanWithMode(), -1);
    EXPECT_NE(run->GetErrorList().find(c.error), std::string::npos) << run->GetErrorList();
    EXPECT_EQ(entry->GetScanBuffer(), before);
  }
}

TEST_F(BlockScanTest, FlowScanBlocksLimitTheScanAndOneOutsideTheFlashFailsIt) {
  BuildDrive(false);
  UseFlow("<scan run=\"1\"><specscanblock id=\"1\" spec=\"1\"><s>6,8,</s></specscanblock></scan>\n");
  CPreScan* pre = PreScanFromFlow();
  ASSERT_EQ(entry->ScanWithMode(), 0) << run->GetErrorList();
  // Both listed blocks lie in plane 0: the group of plane 1 is skipped and stays 0xFF.
  const int h = NormalHalf(pre);
  EXPECT_LE(At(entry->GetScanBuffer(), 6, 0, h), pre->GetPlaneErrorLimit(0, 0));
  EXPECT_EQ(At(entry->GetScanBuffer(), 7, 0, h), 0x7F);
  EXPECT_EQ(At(entry->GetScanBuffer(), 10, 0, h), 0x7F);
  EXPECT_EQ(A8Blocks().size(), 2u);

  UseFlow("<scan run=\"1\"><specscanblock id=\"1\" spec=\"1\"><s>6,70000,</s></specscanblock></scan>\n");
  station->ClearTrace();
  EXPECT_EQ(entry->ScanWithMode(), -1);
  EXPECT_NE(run->GetErrorList().find("Flow scan block 70000 lies outside the flash"), std::string::npos)
      << run->GetErrorList();
  EXPECT_TRUE(A8Blocks().empty());
}

TEST_F(BlockScanTest, LoadedScanResultMustHaveTheBufferLength) {
  BuildDrive(false);
  UseFlow("<scan run=\"1\"><loadscanresult id=\"1\" spec=\"1\"><v>0</v></loadscanresult></scan>\n");
  CPreScan* pre = PreScanFromFlow();
  const size_t length = static_cast<size_t>(geo.blocks * geo.pages * (pre->GetReadMode() == 3 ? 2 : 1));
  EXPECT_EQ(entry->ScanWithMode(), -1);
  EXPECT_NE(run->GetErrorList().find("open scan result file fail"), std::string::npos);
  home.Write("debug/01/ScanBuffer.bin", std::string(length - 1, '\x01'));
  EXPECT_EQ(entry->ScanWithMode(), -1);
  EXPECT_NE(run->GetErrorList().find("holds " + std::to_string(length - 1) + " bytes"), std::string::npos)
      << run->GetErrorList();
  home.Write("debug/01/ScanBuffer.bin", std::string(length, '\x81'));
  ASSERT_EQ(entry->ScanWithMode(), 0) << run->GetErrorList();
  EXPECT_TRUE(A8Blocks().empty());
  // The marks of the used pages are cleared.
  EXPECT_EQ(entry->GetScanBuffer()[0], 0x01);
  EXPECT_EQ(entry->GetScanBuffer().size(), length);
}

TEST_F(BlockScanTest, TransportFailureMidScanGivesErrorTwo) {
  for (bool wordLine : {false, true}) {
    SCOPED_TRACE(wordLine);
    BuildDrive(wordLine);
    PreScanFromFlow();
    station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA8, sim::FaultKind::Fail, 2, -1});
    EXPECT_EQ(entry->ScanWithMode(), -1);
    EXPECT_EQ(run->GetLastError(), 2);
    EXPECT_NE(run->GetErrorList().find("ScanBlocks fail"), std::string::npos) << run->GetErrorList();
    TearDown();
  }
}

TEST_F(BlockScanTest, GoodPageMapListsPlanesWithEnoughGoodPagesAndClearingKeepsUnusedBytes) {
  BuildDrive(false);
  FlashSetting* fs = entry->GetFlashSetting();
  fs->ScanRetry = 1;
  fs->NandFlashFlag |= 0x800;
  fs->ValidPageOfBlock = 12;
  CPreScan* pre = PreScanFromFlow();
  const int limit = pre->GetPlaneErrorLimit(0, 0) & 0xFF;
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  std::vector<uint8_t> result(static_cast<size_t>(geo.blocks * geo.pages), 0xFF);
  for (int b = 0; b < geo.blocks; ++b)
    if (mapper.GetPlaneIndex(b) == 0)
      for (int p = 0; p < 12; ++p) result[static_cast<size_t>(b * geo.pages + p)] = p == 3 ? limit + 1 : 0;
  result[0] = static_cast<uint8_t>(0x80 | limit);
  entry->BuildGoodPageMap(result, 1);
  const std::vector<uint8_t>& map = entry->GetGoodPageMap();
  ASSERT_EQ(map.size(), static_cast<size_t>(geo.blocks * flash->m_pageMaskBytes));
  // Plane 0: pages 0 to 11 but 3 good (block 0's page 0 carries a mark: bad); plane 1 has none: all good.
  EXPECT_EQ(map[2 * 2], 0xF7);
  EXPECT_EQ(map[2 * 2 + 1], 0x0F);
  EXPECT_EQ(map[0], 0xF6);
  EXPECT_EQ(map[1 * 2], 0xFF);
  EXPECT_EQ(entry->IsPlaneListed(0), 1);
  EXPECT_EQ(entry->IsPlaneListed(1), 0);

  entry->ClearPageMarks(result, 1);
  EXPECT_EQ(result[0], limit);
  EXPECT_EQ(result[2 * geo.pages + 3], limit + 1);
  EXPECT_EQ(result[2 * geo.pages + 12], 0xFF);  // beyond ValidPageOfBlock

  // No plane with enough good pages: every plane listed, every row good.
  std::vector<uint8_t> bad(result.size(), 0x7F);
  entry->BuildGoodPageMap(bad, 1);
  EXPECT_EQ(std::count(entry->GetGoodPageMap().begin(), entry->GetGoodPageMap().end(), 0xFF),
            static_cast<long>(entry->GetGoodPageMap().size()));
  EXPECT_EQ(entry->IsPlaneListed(0), 1);
  EXPECT_EQ(entry->IsPlaneListed(1), 1);
}

}  // namespace
