/*
 * Runs the checks made before writing to flash against a simulated drive and compares their return
 * values, masks and error codes. Each test first calls Start, which sets up the drive from a text
 * of keys and fills the plane bitmap, the sample blocks and the pre-scan that the checks take as
 * input. CheckWP clears planes in the bitmap in place, CheckPageStatus judges a plain buffer of
 * status bytes, and CheckCoincideAddrLine gives one mask of aliasing address bits per chip.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/entry/EntryLinks.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/WriteCheck.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/tests/support/ScanFixture.h"
#include "sim/Faults.h"

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// The pre-scan result the probes read: every plane's page mask is all
// pages; one plane may be given a lower error limit.
struct ProbePreScan : ScanPreScan {
  // Both arguments are ignored. The pointer holds only while the vector is neither resized nor
  // destroyed, so the mask is filled before a check runs.
  const uint8_t* GetPageMask(int, int) const override { return mask.data(); }
  int GetPlaneErrorLimit(int plane, int kind) const override {
    return plane == strictPlane ? 0 : ScanPreScan::GetPlaneErrorLimit(plane, kind);
  }
  std::vector<uint8_t> mask;
  // -1 equals no plane number, so no plane is strict until a test picks one.
  int strictPlane = -1;
};

// The two parameter sets differ in every byte, 0x11 for the real one and 0x22 for the flat one, so
// a read of the drive's RAM tells which was loaded last.
struct FakeConfig : IConfigRecordLink {
  CConfigTable* GetConfigTable() override { return nullptr; }
  void GetNandParam(uint8_t out[kNandParamBytes]) const override { std::fill_n(out, kNandParamBytes, 0x11); }
  bool GetFlatNandParam(uint8_t out[kNandParamBytes]) const override {
    std::fill_n(out, kNandParamBytes, 0x22);
    return true;
  }
  const uint8_t* GetTail() const override { return nullptr; }
};

class WriteCheckTest : public ScanDriveTest {
 protected:
  // May be called again within a test: it refills bitmap and samples and hands the entry a new
  // pre-scan. Analyzers are built after it, since they take the entry, samples and bitmap it
  // prepares.
  void Start(const std::string& keys, int chips = 1, bool storedMask = true) {
    ScanGeometry g;
    g.chips = chips;
    Build(g, "chipY 2016", keys);
    entry->SetReservedRam(0x2000);
    entry->OpenLogs();
    // Without this store the user setting gets no page mask from here, which is the case
    // NoStoredPageMaskExaminesNothingAndDropsEveryPlane needs.
    if (storedMask) {
      auto store = std::make_unique<CIniStore>();
      store->SetString("PageMask", std::string_view("PageMask16_0_0"), std::string_view("FFFF"));
      entry->GetUserSetting()->Store = RegisterIniStore(std::move(store));
    }
    entry->GetFlashSetting()->ScanMaskGroup = 0;
    planes = flash->m_totalPlanes;
    bitmap.assign(static_cast<size_t>(flash->m_planeMaskBytes), 0);
    // One bit per plane, lowest bit first: four planes give 0x0F.
    for (int p = 0; p < planes; ++p) bitmap[static_cast<size_t>(p / 8)] |= static_cast<uint8_t>(1u << (p % 8));
    samples.clear();
    // Planes interleave within a chip's 64 blocks: plane p's samples.
    for (int p = 0; p < planes; ++p) {
      // With 2 planes and 64 blocks per chip, plane 3 is plane 1 of chip 1, and its samples are
      // blocks 64 + 1 + 4 = 69 and 64 + 1 + 6 = 71.
      const int chip = p / geo.planes, inChip = p % geo.planes;
      for (int i = 0; i < 2; ++i) samples.push_back(chip * geo.blocks + inChip + geo.planes * (i + 2));
    }
    auto pre = std::make_unique<ProbePreScan>();
    pre->mask = AllPages();
    pre->eccBytes = 42;
    // The plain pointers are taken before the move, because the entry owns the pre-scan afterwards
    // and pre is empty.
    probe = pre.get();
    preScan = pre.get();
    entry->SetPreScan(std::move(pre));
  }
  int planes = 0;
  std::vector<uint8_t> bitmap;
  std::vector<int> samples;
  ProbePreScan* probe = nullptr;
};

}  // namespace

TEST_F(WriteCheckTest, WriteProtectedPlanesAreDropped) {
  Start("wpplanes=1\n", 2);
  std::unique_ptr<CBadColumnAnalyzer> analyzer;
  ASSERT_EQ(CheckWP(entry.get(), samples, bitmap.data(), 2, analyzer), 0) << run->GetErrorList() << Joined(SimLog());
  EXPECT_EQ(bitmap[0], 0x0D);  // plane 1 of four dropped
  EXPECT_NE(analyzer, nullptr);
  EXPECT_EQ(run->GetLastError(), 0);

  Start("wpplanes=0,1,2,3\n", 2);
  std::unique_ptr<CBadColumnAnalyzer> none;
  // With all four planes protected no bit is left, which is a failure with error 10 and not an
  // empty success.
  EXPECT_EQ(CheckWP(entry.get(), samples, bitmap.data(), 1, none), -1);
  EXPECT_EQ(bitmap[0], 0x00);
  EXPECT_EQ(run->GetLastError(), 10);
}

TEST_F(WriteCheckTest, NoStoredPageMaskExaminesNothingAndDropsEveryPlane) {
  Start("", 1, false);
  std::unique_ptr<CBadColumnAnalyzer> analyzer;
  EXPECT_EQ(CheckWP(entry.get(), samples, bitmap.data(), 2, analyzer), -1);
  EXPECT_EQ(run->GetLastError(), 10);
}

TEST_F(WriteCheckTest, PageStatusBits) {
  Start("");
  const auto mask = AllPages();
  // One byte per page, block after block: page p of block b is at b * geo.pages + p.
  std::vector<uint8_t> status(static_cast<size_t>(2 * geo.pages), 0x00);
  EXPECT_EQ(CheckPageStatus(entry.get(), status.data(), 2, mask.data(), nullptr), -1);
  status[20] = 0xFF;  // not reported: passes
  EXPECT_EQ(CheckPageStatus(entry.get(), status.data(), 2, mask.data(), nullptr), 0);
  std::vector<uint8_t> only4(mask.size(), 0);
  // Restricts the check to page 4. With 16 pages per block, status[20] is page 4 of block 1, so
  // one passing block is enough; page 5 (0x20) has 0x00 in both blocks and fails.
  only4[0] = 0x10;
  EXPECT_EQ(CheckPageStatus(entry.get(), status.data(), 2, only4.data(), nullptr), 0);  // page 4 of block 1
  only4[0] = 0x20;
  EXPECT_EQ(CheckPageStatus(entry.get(), status.data(), 2, only4.data(), nullptr), -1);
  // Pages whose status has 0x01 or 0x02 are taken out of the out mask.
  status.assign(status.size(), 0x80);
  status[1] = 0x81;
  status[geo.pages + 2] = 0x02;
  auto out = AllPages();
  EXPECT_EQ(CheckPageStatus(entry.get(), status.data(), 2, mask.data(), out.data()), 0);
  // Page 1 is lost through block 0 and page 2 through block 1, so one bad block removes a page:
  // 0xFF without 0x06 is 0xF9. The 0x80 bit alone removes nothing.
  EXPECT_EQ(out[0], 0xF9);
  EXPECT_EQ(out[1], 0xFF);
}

TEST_F(WriteCheckTest, AliasBitsShowInTheirChipsMask) {
  // Chip 0 aliases on bit 3, chip 1 on bits 4 and 5.
  Start("alias=0:0x8,1:0x30\n", 2);
  entry->SetConfigTable(std::make_unique<FakeConfig>());
  // Block numbers run on across chips: 4 lies on chip 0, and 70 is block 6 of chip 1.
  const std::vector<int> good{4, 64 + 6};
  std::vector<int> masks;
  AddressLineInput in;
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  in.goodBlocks = &good;
  in.readMode = 2;
  in.analyzer = &analyzer;
  ASSERT_EQ(CheckCoincideAddrLine(entry.get(), in, masks), 0) << run->GetErrorList() << Joined(SimLog());
  EXPECT_EQ(masks, (std::vector<int>{0x8, 0x30}));
  // The real NAND parameters are back in place.
  std::vector<uint8_t> params(64);
  station->WithDrive(0, [&](sim::SimDrive& d) { d.ram[0].Read(0x36C8, params.data(), params.size()); });
  EXPECT_EQ(params, std::vector<uint8_t>(64, 0x11));

  // More than two aliasing bits are taken as a false result.
  Start("alias=0:0x1C\n");
  // 0x1C has three bits set (2, 3 and 4), one more than is accepted, so the chip's mask comes back
  // as 0.
  CBadColumnAnalyzer second(entry.get(), samples, bitmap.data());
  in.analyzer = &second;
  const std::vector<int> one{4};
  in.goodBlocks = &one;
  masks.clear();
  ASSERT_EQ(CheckCoincideAddrLine(entry.get(), in, masks), 0) << run->GetErrorList();
  EXPECT_EQ(masks, (std::vector<int>{0}));
}

TEST_F(WriteCheckTest, ABadReferenceOnOneChipStillTestsTheOthers) {
  // Page 0 (the first test page) reads 80 errors everywhere; chip 0's
  // plane 0 allows none, the other planes 200.
  Start("alias=1:0x10\nweakpages=0\nweakbits=40\n", 2);
  probe->strictPlane = 0;  // chip 0's block 4 lies in plane 0
  probe->limit = 200;
  const std::vector<int> good{4, 64 + 4};
  // Starts from 7 so that the 0x10 expected for chip 1 can only come from the call.
  std::vector<int> masks{7, 7};
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  AddressLineInput in;
  in.goodBlocks = &good;
  in.readMode = 2;
  in.analyzer = &analyzer;
  ASSERT_EQ(CheckCoincideAddrLine(entry.get(), in, masks), 0) << run->GetErrorList() << Joined(SimLog());
  EXPECT_EQ(masks[1], 0x10);
}

TEST_F(WriteCheckTest, FailedEraseStopsWithItsEntry) {
  Start("");
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA5, sim::FaultKind::Fail, 0, -1});
  const std::vector<int> good{4};
  std::vector<int> masks;
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  AddressLineInput in;
  in.goodBlocks = &good;
  in.analyzer = &analyzer;
  // The injected failure must reach the caller as -1, and the error list must name the erase step.
  EXPECT_EQ(CheckCoincideAddrLine(entry.get(), in, masks), -1);
  EXPECT_NE(run->GetErrorList().find("EraseSpecBlocks fail"), std::string::npos) << run->GetErrorList();
}
