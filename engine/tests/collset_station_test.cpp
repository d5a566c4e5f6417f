// Capacity planning on a simulated drive: the pre-scan and a per-page scan
// of every block measured on the drive, their results into BuildCollset.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/Scan.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/support/BitHelpers.h"
#include "engine/tests/support/ScanFixture.h"
#include "flow/FlowControl.h"
#include "platform/paths/StationPaths.h"

namespace {

class PlannerStationTest : public ScanDriveTest {
 protected:
  // A drive whose page 3 reads 40 bad bits a sector in every block and
  // whose block 5 has grown bad; a pre-scan run from a flow file.
  CPreScan* PreScan() {
    Build(ScanGeometry{}, "chipY 2016", "weakpages=3\nweakbits=40\ngrownbad=5\n");
    entry->GetUserSetting()->ScanBlockCount = 2;
    entry->GetUserSetting()->ScanLevel = 1;
    auto store = std::make_unique<CIniStore>();
    store->SetString("PageMask", std::string_view("PageMask16_0_0"), std::string_view("FFFF"));
    entry->GetUserSetting()->Store = RegisterIniStore(std::move(store));
    entry->GetFlashSetting()->ScanMaskGroup = 0;
    home.Write("flow/flow1.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<flow flashid=\"TEST\" chipcount=\"1\">\n"
               "<prescan run=\"1\">\n</prescan>\n</flow>\n");
    entry->SetFlowControl(
        std::make_unique<CFlowControl>((station::AppDirectory() + "flow/flow1.xml").c_str(), "TEST", 1));
    auto owned = std::make_unique<CPreScan>(entry.get(), nullptr);
    CPreScan* pre = owned.get();
    entry->SetPreScan(MakePreScanLink(std::move(owned)));
    return pre;
  }
  // Write scan of every block (erased first: the pre-scan wrote its
  // sample blocks), one error byte a page.
  std::vector<uint8_t> PageScan(int eccBytes) {
    entry->GetUserSetting()->EraseBeforeWrite = 1;
    std::vector<int> blocks(static_cast<size_t>(flash->m_totalBlocks));
    std::iota(blocks.begin(), blocks.end(), 0);
    CScan scan(entry.get(), 0);
    EXPECT_GT(scan.SetScanBlocks(blocks, nullptr, 0, 0), 0);
    scan.SetScanFlag(1, 0, 0, 0, 0, 0, 0);
    const auto mask = AllPages();
    scan.SetPageMaskAndEcc(mask.data(), eccBytes, 0);
    std::vector<uint8_t> result(static_cast<size_t>(flash->m_totalBlocks) * geo.pages, 0);
    EXPECT_EQ(scan.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerPage, 1), 0)
        << run->GetErrorList();
    return result;
  }
};

}  // namespace

TEST_F(PlannerStationTest, PreScanAndPageScanOfTheDriveGiveItsCollsets) {
  CPreScan* pre = PreScan();
  ASSERT_EQ(pre->Run(0), 0) << run->GetErrorList();
  const std::vector<uint8_t> scan = PageScan(pre->GetPlaneEccBytes(0, 0));
  const int limit = pre->GetPlaneErrorLimit(0, 0) & 0xFF;
  ASSERT_GT(scan[3], limit);  // the weak page is over the drive's limit
  for (int i = 0; i < 4; ++i) entry->GetUserSetting()->Bins[i].Capacity = static_cast<uint32_t>(6 - i);

  CCollsetManager m(entry.get(), 1);
  ASSERT_EQ(m.BuildCollset(scan.data(), nullptr, 1, 0, 0), 1) << run->GetErrorList();
  EXPECT_EQ(m.ErrorBytes()[0], kBlockZero);
  EXPECT_EQ(m.ErrorBytes()[5], kBlockTooManyErrors);
  CCollset* c = m.GetCollset(0);
  ASSERT_NE(c, nullptr);
  // Every page but the weak one, both planes in one collset, blocks 0 and
  // 5 out; the sectors are the pre-scan's.
  std::vector<uint8_t> pages = AllPages();
  ClearBit(pages.data(), 3);
  EXPECT_EQ(c->PageMask(), pages);
  EXPECT_EQ(c->GetBlockCount(), flash->m_totalBlocks - 2);
  EXPECT_FALSE(c->ContainsBlock(5, -1));
  const int sectors = CountBits(pre->GetSectorMask(0), flash->m_sectorMaskBytes, 1);
  EXPECT_GT(sectors, 0);
  EXPECT_EQ(c->GetSectorCount(), sectors);
  EXPECT_EQ(c->GetCapacity(), static_cast<uint64_t>(flash->m_totalBlocks - 2) * (geo.pages - 1) * sectors);
  EXPECT_EQ(c->GetEcc(), limit);
}
