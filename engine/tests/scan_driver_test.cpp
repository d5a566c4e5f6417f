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

constexpr int kNormalParity = 42;  // ECC level 24 on 1 KiB frames
constexpr int kSlcParity = 21;     // level 12 on 512-byte frames

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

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
    EXPECT_GT(scan.SetScanBlocks(blocks, mapper, 0, 0), 0);
    scan.SetScanFlag(scanType, 0, 0, 0, flagC, 0, 0);
    const auto mask = AllPages();
    scan.SetPageMaskAndEcc(mask.data(), normal, slc);
    const int blocksInResult = allFlash != 0 ? flash->m_totalBlocks : static_cast<int>(blocks.size());
    const int perBlock = runType == CScan::kPerSector ? geo.pages * geo.sectors
                         : runType == CScan::kPerPage ? geo.pages
                                                      : 1;
    result.assign(static_cast<size_t>(blocksInResult * perBlock * ((normal != 0 && slc != 0) ? 2 : 1)), 0);
    const int r = scan.Run(result.data(), static_cast<unsigned>(result.size()), runType, allFlash);
    lastResultSize = scan.GetResultSize(runType, allFlash);
    lastFrames = {scan.GetBlocksPerRead(), scan.GetGroupCount()};
    return r;
  }
  int lastResultSize = 0;
  std::pair<int, int> lastFrames;
};

}  // namespace

TEST_F(ScanTest, PerPageWriteScanShowsWeakPagesAndGrownBadBlocks) {
  Build(ScanGeometry{}, "chipY 2016", "weakpages=3\nweakbits=40\ngrownbad=5\n");
  std::vector<uint8_t> result;
  ASSERT_EQ(Scan(Range(0, 10), 1, CScan::kPerPage, kNormalParity, 0, result), 0) << run.GetErrorList() << Joined(SimLog());
  for (int b = 0; b < 10; ++b)
    for (int p = 0; p < geo.pages; ++p) {
      const uint8_t v = result[static_cast<size_t>(b * geo.pages + p)];
      // A 1 KiB frame covers two sectors: a weak page shows 2 x 40 bits.
      const int expected = b == 5 ? 0x7F : p == 3 ? 80 : 0;
      EXPECT_EQ(v, expected) << "block " << b << " page " << p;
    }
  EXPECT_TRUE(SimLog().empty()) << SimLog().front();
}
