#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/support/Helpers.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnTable.h"
#include "engine/tests/support/FlashFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using flashtest::LargePageContext;

std::unique_ptr<CBadColumnPlane> Laid(CBadColumnAnalyzer& a, int word, std::vector<int> columns) {
  auto p = std::make_unique<CBadColumnPlane>();
  p->m_nEccWord = word;
  p->m_columns = std::move(columns);
  a.BuildFrames(16, *p, false);
  if (word >> 8) a.BuildFrames(30, *p, true);
  return p;
}

TEST(BadColumnDescriptors, FrameDescriptorsCountGoodBytes) {
  CBadColumnAnalyzer analyzer(LargePageContext());
  analyzer.GetPlaneLists().push_back(Laid(analyzer, 40, {3}));
  analyzer.GetPlaneLists().push_back(Laid(analyzer, 40, {}));
  const uint8_t onlyPlane0 = 0x01;
  uint8_t out[512];
  const int length = analyzer.BuildScanDescriptors(out, sizeof out, &onlyPlane0, nullptr, 2);
  ASSERT_EQ(length, 4 + 16 * 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x04, 0xFF, 0xFF}));
  // Frame 0: 8784 good bits, then 7 to the byte, 8 more to an even byte, and
  // one to make whole bytes again: 1100 good bytes, one carried bit.
  EXPECT_EQ(Bytes(out + 4, out + 8), (Bytes{0xFF, 0x00, 0x01, 1100 - 1024}));
  EXPECT_EQ(Bytes(out + 8, out + 12), (Bytes{0xFF, 0x00, 0x01, 1094 - 1024}));
  const auto& frames = analyzer.GetPlaneLists()[0]->m_shapes[0].m_frames;
  EXPECT_EQ(frames[0].m_nGoodBytes, 1100);
  EXPECT_EQ(frames[1].m_nGoodBytes, 1094);
  EXPECT_EQ(analyzer.GetPlaneLists()[1]->m_shapes[0].m_frames[0].m_nGoodBytes, 0);  // not described

  // Without bad columns a spare frame is 1098 good bytes exactly.
  ASSERT_EQ(analyzer.BuildScanDescriptors(out, sizeof out, nullptr, nullptr, 2), 4 + 2 * 64);
  EXPECT_EQ(GetBe16(out + 2), 4 + 64);
  EXPECT_EQ(Bytes(out + 68, out + 72), (Bytes{0xFF, 0x00, 0x00, 1098 - 1024}));
  EXPECT_EQ(analyzer.BuildScanDescriptors(out, 100, nullptr, nullptr, 2), -1);  // no room

  // The controller's table budget bounds the block as well as the buffer.
  BadColumnContext small = LargePageContext();
  small.ramBudget = 100;
  CBadColumnAnalyzer budgeted(small);
  budgeted.GetPlaneLists().push_back(Laid(budgeted, 40, {}));
  budgeted.GetPlaneLists().push_back(Laid(budgeted, 40, {}));
  EXPECT_EQ(budgeted.BuildScanDescriptors(out, sizeof out, nullptr, nullptr, 2), -1);
  small.ramBudget = 4 + 2 * 64;
  CBadColumnAnalyzer exact(small);
  exact.GetPlaneLists().push_back(Laid(exact, 40, {}));
  exact.GetPlaneLists().push_back(Laid(exact, 40, {}));
  EXPECT_EQ(exact.BuildScanDescriptors(out, sizeof out, nullptr, nullptr, 2), 4 + 2 * 64);
}

TEST(BadColumnDescriptors, DefaultDescriptorsWhenNoLayoutIsChosen) {
  CBadColumnAnalyzer analyzer(LargePageContext(1));  // allowed modes 3: mode 1 chooses nothing
  analyzer.GetPlaneLists().push_back(Laid(analyzer, 40, {}));
  uint8_t out[512];
  ASSERT_EQ(analyzer.BuildScanDescriptors(out, sizeof out, nullptr, nullptr, 1), 2 + 31 * 4);
  EXPECT_EQ(Bytes(out + 2, out + 6), (Bytes{0xFF, 0x00, 0xE0, 0xFF}));   // k = 0: 0x7FF
  EXPECT_EQ(Bytes(out + 6, out + 10), (Bytes{0xFF, 0x00, 0xE0, 0x3F}));  // k = 1: 511
  // A shape without frames in mode 2: one per 1 KiB sector pair.
  analyzer.GetPlaneLists()[0]->m_shapes[0].m_frames.clear();
  ASSERT_EQ(analyzer.BuildScanDescriptors(out, sizeof out, nullptr, nullptr, 2), 2 + 16 * 4);
  EXPECT_EQ(Bytes(out + 6, out + 10), (Bytes{0xFF, 0x00, 0xE0, 0x7F}));  // 1023
}

TEST(BadColumnDescriptors, SecondLayoutForMode1WhenOnly512IsLeft) {
  BadColumnContext ctx = LargePageContext(1);
  ctx.specSectorMode = 2;  // allowed modes 2
  CBadColumnAnalyzer analyzer(ctx);
  analyzer.GetPlaneLists().push_back(Laid(analyzer, (30 << 8) | 40, {}));
  uint8_t out[512];
  ASSERT_EQ(analyzer.BuildScanDescriptors(out, sizeof out, nullptr, nullptr, 1), 2 + 30 * 4);
  // 420 + 4096 + 32 bits end inside byte 568: 4 bits to its end, 8 to an even byte: 570.
  EXPECT_EQ(Bytes(out + 2, out + 6), (Bytes{0xFF, 0x00, 0x00, 570 - 512}));
}

TEST(BadColumnDescriptors, ColumnDescriptorOfOneFrame) {
  CBadColumnAnalyzer analyzer(LargePageContext(1));
  // Frame 1 starts at byte 1098; columns 3, 8000 and 8760 of it.
  analyzer.GetPlaneLists().push_back(Laid(analyzer, 40, {1098 * 8 + 3, 1098 * 8 + 8000, 1098 * 8 + 8760}));
  ASSERT_EQ(analyzer.GetPlaneLists()[0]->m_shapes[0].m_frames[1].m_columns.size(), 3u);
  uint8_t out[64];
  const int length = analyzer.FillColumnDescriptor(out, sizeof out, 0, 1, 1024, 40);
  // 8 × (1024 + 70) = 8752 (+ 2 selected): 8760 lies past the data and parity.
  const Bytes expected = {0x00, 0x02, 0x00, 0x04, 0x04, 0x4A, 0x04, 0x47, 0x00, 0x30, 0xE8, 0x03, 0xFF, 0xFF};
  ASSERT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(out, out + length), expected);
  EXPECT_EQ(analyzer.FillColumnDescriptor(out, 10, 0, 1, 1024, 40), -1);  // no room
  EXPECT_EQ(analyzer.FillColumnDescriptor(out, sizeof out, 0, 16, 1024, 40), -1);  // no such shape
  EXPECT_EQ(analyzer.FillColumnDescriptor(out, sizeof out, 1, 0, 1024, 40), -1);   // no such plane
}

}  // namespace
