#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/support/Helpers.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnLayout.h"
#include "engine/flash/Flash.h"
#include "engine/tests/support/FlashFixtures.h"
#include "engine/settings/UserSetting.h"

namespace {

BadColumnContext Context(int shapes = 1, int planes = 1) {
  BadColumnContext c = flashtest::LargePageContext(planes, 0);
  c.shapes = shapes;
  c.frames512 = shapes >= 2 ? shapes * (32 / shapes - 1) : 30;
  c.planeOfBank = planes;
  c.spareBytes1K = 121;
  c.spareBytes512 = 60;
  return c;
}

TEST(BadColumnLayout, SpareBytesGoToTheFramesAt0And8192) {
  EXPECT_TRUE(HasFrameSpare(0, 1));
  EXPECT_TRUE(HasFrameSpare(16, 1));
  EXPECT_TRUE(HasFrameSpare(8, 2));
  EXPECT_TRUE(HasFrameSpare(0, 2));
  EXPECT_FALSE(HasFrameSpare(1, 1));
  EXPECT_FALSE(HasFrameSpare(16, 2));
}

TEST(BadColumnLayout, FreeColumnBits) {
  // 8 × 18336 − 16 × (560 + 8192) − 32, and 32 less for more than 8 KiB of data.
  EXPECT_EQ(CalcFreeColumnBits(Context(), 2, 0, 40), 146688 - 140032 - 64);
  BadColumnContext small = Context();
  small.pageBytes = 4096 + 224;
  small.frames1K = 4;
  EXPECT_EQ(CalcFreeColumnBits(small, 2, 0, 24), 8 * 4320 - 4 * (336 + 8192) - 32);
}

// 16 frames of 1 KiB on one shape without bad columns take 14 × len + 2 ×
// (len + 4) bytes; levels 63 and 64 round to the same 1136-byte frames (64
// needs only 7 more parity bits), 65 to 1138.
TEST(BadColumnLayout, FitEccLevelAroundLevel64) {
  const std::vector<int> none;
  EXPECT_EQ(FitEccLevel(none, 18200, 16, 2, true, 126, 0, 1), 64);  // 18184 fits, 18216 does not
  EXPECT_EQ(FitEccLevel(none, 18200, 16, 2, true, 111, 0, 1), 63);  // 111 bytes afford level 63
  EXPECT_EQ(FitEccLevel(none, 18200, 16, 2, true, 112, 0, 1), 64);
  EXPECT_EQ(FitEccLevel(none, 18184, 16, 2, true, 126, 0, 1), 62);  // must end below the shape
  // A bad column in every frame at level 64 adds one bit: 1136 stays 1136 bytes ...
  std::vector<int> one;
  for (int k = 0; k < 16; ++k) one.push_back(k * 1136 * 8 + 100);
  EXPECT_EQ(FitEccLevel(one, 18200, 16, 2, true, 126, 0, 1), 64);
  // ... but nine bits per frame push it over.
  std::vector<int> nine;
  for (int k = 0; k < 16; ++k) {
    for (int b = 0; b < 9; ++b) nine.push_back(k * 1140 * 8 + 100 + b);
  }
  EXPECT_LT(FitEccLevel(nine, 18200, 16, 2, true, 126, 0, 1), 64);
  EXPECT_EQ(FitEccLevel(none, 100, 16, 2, true, 126, 0, 1), 0);  // nothing fits
  // 1173 bytes in two shapes: 586 bytes (4688 bits) each, the odd byte in
  // neither. A 586-byte frame (level 40 or 39) fills its shape; 38 is 584.
  EXPECT_EQ(FitEccLevel(none, 1173, 2, 1, true, 70, 0, 2), 38);
  std::vector<int> noColumns;
  EXPECT_EQ(CalcEccLevels(noColumns, 1173, 2, 1, true, 0, 0, 2, true), 38);
}

TEST(BadColumnLayout, EccWordOfBothLayouts) {
  std::vector<int> none;
  // t1 = (18200 − 16384 − 8) / 16 = 113; 512-byte layout: 30 frames, level 53.
  EXPECT_EQ(CalcEccLevels(none, 18200, 16, 2, true, 0, 0, 1, false), 53 * 256 + 64);
  // Only 1 KiB frames: no second level.
  EXPECT_EQ(CalcEccLevels(none, 18200, 16, 2, true, 0, 0, 1, true), 64);
  // Spare too small for any parity.
  EXPECT_EQ(CalcEccLevels(none, 16384 + 8, 16, 2, true, 0, 0, 1, false), -1);
  EXPECT_EQ(CalcEccLevels(none, 16000, 16, 2, true, 0, 0, 1, false), -1);
}

TEST(BadColumnLayout, ShapesThatCannotAffordTheMinimumLoseTheirColumns) {
  // Two shapes of 9168 bytes; shape 1 holds 4000 bad bits: (9168 − 500 − 8192 − 8) / 8 = 58 parity bytes.
  std::vector<int> columns = {5, 6};
  for (int i = 0; i < 4000; ++i) columns.push_back(9168 * 8 + 2 * i);
  std::vector<int> kept = columns;
  const int word = CalcEccLevels(kept, 18336, 16, 2, true, 0, 40, 2, true);
  EXPECT_EQ(kept, (std::vector<int>{5, 6}));  // level 33 < 40: shape 1 is used without skipping
  EXPECT_GT(word, 0);
  kept = columns;
  CalcEccLevels(kept, 18336, 16, 2, true, 0, 30, 2, true);
  EXPECT_EQ(kept.size(), columns.size());
}

TEST(BadColumnLayout, EccWordForThresholdTakesTheColumnsAtOrAboveIt) {
  std::vector<uint16_t> counts(8 * 18200, 0);
  for (int k = 0; k < 16; ++k) {
    for (int b = 0; b < 9; ++b) counts[k * 1140 * 8 + 100 + b] = 5;
  }
  const int clean = CalcEccWordForThreshold(counts.data(), 8 * 18200, 16, 6, 2, true, 0, 0, 1, true);
  EXPECT_EQ(clean, 64);
  EXPECT_LT(CalcEccWordForThreshold(counts.data(), 8 * 18200, 16, 5, 2, true, 0, 0, 1, true), 64);
  EXPECT_EQ(CalcEccWordForThreshold(counts.data(), 8 * 18200, 16, 0, 2, true, 0, 0, 1, true), clean);
}

struct TooManyCase {
  int bytes, bad, required;
  bool tooMany;
};

class BadColumnTooMany : public testing::TestWithParam<TooManyCase> {};

TEST_P(BadColumnTooMany, ThirtyPercentRule) {
  const TooManyCase& c = GetParam();
  std::vector<uint8_t> bitmap(static_cast<size_t>(c.bytes), 0);
  for (int i = 0; i < c.bad; ++i) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  EXPECT_EQ(IsBadColumnTooMany(bitmap.data(), c.bytes, 1, 1, c.required), c.tooMany);
}

// One 512-byte sector in `bytes` bytes.
INSTANTIATE_TEST_SUITE_P(Cases, BadColumnTooMany,
                         testing::Values(TooManyCase{600, 0, 50, false},    // 88 bytes: level 50
                                         TooManyCase{600, 0, 51, true},
                                         TooManyCase{600, 1000, 80, false},  // no room, 20.8 % bad
                                         TooManyCase{600, 1440, 80, false},  // exactly 30 %
                                         TooManyCase{600, 1500, 0, true},    // 31 %
                                         TooManyCase{1000, 0, 72, false}));

BadColumnContext Mode2Context() { return Context(); }

TEST(BadColumnLayout, FramesWithoutBadColumns) {
  CBadColumnAnalyzer analyzer(Mode2Context());
  CBadColumnPlane plane;
  plane.m_nEccWord = 40;
  ASSERT_EQ(analyzer.BuildFrames(16, plane, false), 0);
  ASSERT_EQ(plane.m_shapes.size(), 1u);
  const auto& frames = plane.m_shapes[0].m_frames;
  ASSERT_EQ(frames.size(), 16u);
  // (560 + 8192 + 7) / 8 = 1094 bytes; frames 0 and 8 carry the spare bytes.
  int start = 0;
  for (int k = 0; k < 16; ++k) {
    const bool spare = k == 0 || k == 8;
    EXPECT_EQ(frames[k].m_nValid, 1) << k;
    EXPECT_EQ(frames[k].m_nStart, start) << k;
    EXPECT_EQ(frames[k].m_nLength, spare ? 1098 : 1094) << k;
    EXPECT_EQ(frames[k].m_nNominalBytes, spare ? 1098 : 1094) << k;
    EXPECT_EQ(frames[k].m_bSpare, spare ? 1 : 0) << k;
    EXPECT_TRUE(frames[k].m_columns.empty());
    start += frames[k].m_nLength;
  }
  // "SparePerFrame": every frame carries them.
  BadColumnContext spare = Mode2Context();
  spare.sparePerFrame = 4;
  CBadColumnAnalyzer withSpare(spare);
  CBadColumnPlane p2;
  p2.m_nEccWord = 40;
  ASSERT_EQ(withSpare.BuildFrames(16, p2, false), 0);
  for (const auto& f : p2.m_shapes[0].m_frames) EXPECT_EQ(f.m_nLength, 1098);
}

TEST(BadColumnLayout, FramesGrowAroundBadColumns) {
  CBadColumnAnalyzer analyzer(Mode2Context());
  CBadColumnPlane plane;
  plane.m_nEccWord = 40;
  // Frame 1 spans bytes 1098 .. 2191: one bad bit, and 17 bits that push it
  // over by 17 + the columns they reach.
  plane.m_columns = {1098 * 8 + 3};
  for (int b = 0; b < 17; ++b) plane.m_columns.push_back(3000 * 8 + b);
  ASSERT_EQ(analyzer.BuildFrames(16, plane, false), 0);
  const auto& frames = plane.m_shapes[0].m_frames;
  EXPECT_EQ(frames[1].m_nLength, 1096);  // (8752 + 1 + 7) / 8 = 1095 -> even
  EXPECT_EQ(frames[1].m_nNominalBytes, 1094);
  EXPECT_EQ(frames[1].m_columns, std::vector<int>{3});
  EXPECT_EQ(frames[2].m_nStart, 1098 + 1096);
  EXPECT_EQ(frames[2].m_nLength, 1094 + 4);  // (8752 + 17 + 7) / 8 = 1097 -> 1098
  ASSERT_EQ(frames[2].m_columns.size(), 17u);
  EXPECT_EQ(frames[2].m_columns.front(), (3000 - 2194) * 8);
  EXPECT_EQ(plane.m_shapes[0].m_columns, plane.m_columns);
}

TEST(BadColumnLayout, FrameOverMaximumIsSkippedAndLayoutGoesOn) {
  CBadColumnAnalyzer analyzer(Mode2Context());
  CBadColumnPlane plane;
  plane.m_nEccWord = 24;  // 336 + 8192 bits: 1066 bytes
  // Frame 1 starts at byte 1070: a run of bad bits that would make it longer than 4096 bytes.
  for (int b = 0; b < 8 * 3100; ++b) plane.m_columns.push_back(1070 * 8 + b);
  ASSERT_EQ(analyzer.BuildFrames(16, plane, false), -1);  // the skipped frame costs room: the shape fills up
  const auto& frames = plane.m_shapes[0].m_frames;
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].m_nValid, 1);
  EXPECT_EQ(frames[1].m_nValid, 0);
  EXPECT_EQ(frames[1].m_nStart, 1070);
  EXPECT_EQ(frames[1].m_nLength, 1066);
  EXPECT_EQ(frames[1].m_nNominalBytes, 0);
  EXPECT_EQ(frames[2].m_nStart, 1070 + 1066);
  // No frame of zero length is left behind in the full shape.
  for (const auto& f : frames) EXPECT_GT(f.m_nLength, 0);
}

TEST(BadColumnLayout, TwoShapesAndTheSecondLayout) {
  CBadColumnAnalyzer analyzer(Context(2));
  CBadColumnPlane plane;
  plane.m_nEccWord = (30 << 8) | 40;
  plane.m_columns = {16, 9168 * 8 + 24};
  ASSERT_EQ(analyzer.BuildFrames(16, plane, false), 0);
  ASSERT_EQ(analyzer.BuildFrames(30, plane, true), 0);
  ASSERT_EQ(plane.m_shapes.size(), 2u);
  for (int s = 0; s < 2; ++s) {
    const auto& shape = plane.m_shapes[s];
    EXPECT_EQ(shape.m_columns, std::vector<int>{s == 0 ? 16 : 24});
    ASSERT_EQ(shape.m_frames.size(), 8u);
    ASSERT_EQ(shape.m_secondFrames.size(), 15u);
    // 512-byte frames: (420 + 4096 + 7) / 8 = 565 -> 566 (+1 bit -> still 566), spare at 0 and 16.
    EXPECT_EQ(shape.m_secondFrames[0].m_nLength, 570);
    EXPECT_EQ(shape.m_secondFrames[1].m_nLength, 566);
    EXPECT_EQ(shape.m_secondFrames[0].m_columns.size(), 1u);
    EXPECT_EQ(shape.m_frames[0].m_columns.size(), 1u);
  }
  EXPECT_EQ(analyzer.GetPlaneEccBytes(5), 121);  // no such plane: the flash's spare bytes
}

void AddPlane(CBadColumnAnalyzer& a, int level) {
  auto p = std::make_unique<CBadColumnPlane>();
  p->m_nEccWord = level;
  a.BuildFrames(a.GetContext().frames1K, *p, false);
  a.GetPlaneLists().push_back(std::move(p));
}

std::vector<int> Levels(const CBadColumnAnalyzer& a) {
  std::vector<int> out;
  for (const auto& p : a.GetPlaneLists()) out.push_back(p->m_nEccWord & 0xFF);
  return out;
}

TEST(BadColumnLayout, AlignPlaneEccWithinABank) {
  CBadColumnAnalyzer four(Context(1, 4));
  for (int level : {40, 41, 43, 40}) AddPlane(four, level);
  four.AlignPlaneEcc();
  EXPECT_EQ(Levels(four), (std::vector<int>{40, 40, 43, 40}));
  // The changed plane is laid out again at its new level.
  EXPECT_EQ(four.GetPlaneLists()[1]->m_shapes.size(), 1u);
  EXPECT_EQ(four.GetPlaneLists()[1]->m_shapes[0].m_frames[1].m_nLength, 1094);

  // Eight planes: the group of eight fails, each four holds together.
  CBadColumnAnalyzer eight(Context(1, 8));
  for (int level : {40, 41, 42, 41, 50, 49, 51, 50}) AddPlane(eight, level);
  eight.AlignPlaneEcc();
  EXPECT_EQ(Levels(eight), (std::vector<int>{40, 40, 40, 40, 49, 49, 49, 49}));

  // Two banks of two; bits 8-15 stay.
  BadColumnContext banks = Context(1, 4);
  banks.planeOfBank = 2;
  CBadColumnAnalyzer twoBanks(banks);
  for (int level : {40, 41, 41, 43}) AddPlane(twoBanks, level);
  twoBanks.GetPlaneLists()[1]->m_nEccWord |= 30 << 8;
  twoBanks.AlignPlaneEcc();
  EXPECT_EQ(Levels(twoBanks), (std::vector<int>{40, 40, 41, 41}));
  EXPECT_EQ(twoBanks.GetPlaneLists()[1]->m_nEccWord >> 8, 30);
  EXPECT_EQ(twoBanks.GetPlaneLists()[1]->m_shapes[0].m_secondFrames.size(), 30u);

  // ExtFlag 0x2 widens the tolerance.
  BadColumnContext wide = Context(1, 4);
  wide.extFlag = 0x2;
  CBadColumnAnalyzer tolerant(wide);
  for (int level : {40, 41, 43, 59}) AddPlane(tolerant, level);
  tolerant.AlignPlaneEcc();
  EXPECT_EQ(Levels(tolerant), (std::vector<int>{40, 40, 40, 40}));
}

TEST(BadColumnLayout, SetSectorModeToOneSwapsInThe512ByteLayout) {
  CBadColumnAnalyzer analyzer(Context());
  ASSERT_EQ(analyzer.GetAllowedModes(), 3);
  ASSERT_EQ(analyzer.GetSectorMode(), 2);
  auto p = std::make_unique<CBadColumnPlane>();
  p->m_nEccWord = (30 << 8) | 40;
  analyzer.BuildFrames(16, *p, false);
  analyzer.BuildFrames(30, *p, true);
  analyzer.GetPlaneLists().push_back(std::move(p));
  analyzer.SetSectorMode(1);
  const CBadColumnPlane& plane = *analyzer.GetPlaneLists()[0];
  EXPECT_EQ(analyzer.GetSectorMode(), 1);
  EXPECT_EQ(analyzer.GetAllowedModes(), 1);
  EXPECT_EQ(plane.m_nEccWord, 30);
  EXPECT_EQ(plane.m_shapes[0].m_frames.size(), 30u);
  EXPECT_TRUE(plane.m_shapes[0].m_secondFrames.empty());
  analyzer.SetSectorMode(1);  // nothing more happens
  EXPECT_EQ(plane.m_nEccWord, 30);
  EXPECT_EQ(plane.m_shapes[0].m_frames.size(), 30u);
  analyzer.SetSectorMode(3);
  EXPECT_EQ(analyzer.GetSectorMode(), 2);
  EXPECT_EQ(analyzer.GetAllowedModes(), 2);
}

std::vector<int> Validity(const CBadColumnList& shape) {
  std::vector<int> v;
  for (const auto& f : shape.m_frames) v.push_back(f.m_nValid);
  return v;
}

TEST(BadColumnLayout, SectorMaskInvalidatesFramesByTheirFirstSector) {
  CBadColumnAnalyzer analyzer(Context(2));
  auto p = std::make_unique<CBadColumnPlane>();
  p->m_nEccWord = 40;
  analyzer.BuildFrames(16, *p, false);
  analyzer.GetPlaneLists().push_back(std::move(p));
  // Shape 1 starts at sector 16; frames start every 2 sectors.
  const uint8_t mask[4] = {0xFF, 0xF3, 0xFF, 0x7F};  // sectors 10, 11 and 31 clear
  EXPECT_EQ(analyzer.ApplySectorMask(0, mask), 2);
  const auto& shapes = analyzer.GetPlaneLists()[0]->m_shapes;
  EXPECT_EQ(Validity(shapes[0]), (std::vector<int>{1, 1, 1, 1, 1, 0, 1, 1}));
  EXPECT_EQ(Validity(shapes[1]), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));  // 31 is no frame's first sector
  const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  analyzer.ApplySectorMask(0, all);  // never makes a frame valid again
  EXPECT_EQ(Validity(shapes[0])[5], 0);
  EXPECT_EQ(analyzer.ApplySectorMask(3, all), 0);
}

TEST(BadColumnLayout, UpdateBadColumnKeepsRunsTogether) {
  CBadColumnAnalyzer analyzer(Context());
  std::vector<std::string> log;
  analyzer.SetLogSink([&](const std::string& line, bool) { log.push_back(line); });
  auto p = std::make_unique<CBadColumnPlane>();
  p->m_nEccWord = 40;
  p->m_columns = {5000 * 8 + 1};
  analyzer.BuildFrames(16, *p, false);
  p->m_shapes[0].m_candidates = {5000 * 8 + 1};
  analyzer.GetPlaneLists().push_back(std::move(p));
  // Drop the last two frames (sectors 28 to 31).
  const uint8_t mask[4] = {0xFF, 0xFF, 0xFF, 0x0F};
  analyzer.ApplySectorMask(0, mask);
  ASSERT_EQ(analyzer.UpdateBadColumn(0, 70, false), 0);
  const CBadColumnPlane& plane = *analyzer.GetPlaneLists()[0];
  const auto& frames = plane.m_shapes[0].m_frames;
  ASSERT_EQ(frames.size(), 16u);
  EXPECT_EQ(Validity(plane.m_shapes[0]), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
  int pos = 0;
  for (int k = 0; k < 14; ++k) {
    EXPECT_EQ(frames[k].m_nStart, pos) << k;
    EXPECT_EQ(frames[k].m_nNominalBytes, 512 * 2 + 70 + (k == 0 || k == 8 ? 4 : 0)) << k;
    pos += frames[k].m_nLength;
  }
  EXPECT_EQ(plane.m_shapes[0].m_candidates, std::vector<int>{5000 * 8 + 1});
  // The log prints the start column in hexadecimal after "0x".
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Start UpdateBadColumn Data:");
  EXPECT_EQ(log[2], "Break:0, MoveOff:0, Shape:0, Frame:1, StartColumn:0x44a, Len:1094");
}

TEST(BadColumnLayout, UpdateBadColumnGivesUpWhenNoLayoutFits) {
  // A page that just holds the 16 frames (they end at 17512).
  BadColumnContext tight = Context();
  tight.pageBytes = 17514;
  CBadColumnAnalyzer analyzer(tight);
  std::vector<std::string> log;
  analyzer.SetLogSink([&](const std::string& line, bool) { log.push_back(line); });
  auto p = std::make_unique<CBadColumnPlane>();
  p->m_nEccWord = 40;
  ASSERT_EQ(analyzer.BuildFrames(16, *p, false), 0);
  analyzer.GetPlaneLists().push_back(std::move(p));
  // Without frame 8 the spare bytes move on to frame 9, whose run then ends 4 bytes later.
  const uint8_t mask[4] = {0xFF, 0xFF, 0xFE, 0xFF};
  analyzer.ApplySectorMask(0, mask);
  EXPECT_EQ(analyzer.UpdateBadColumn(0, 70, false), 1);
  const CBadColumnPlane& plane = *analyzer.GetPlaneLists()[0];
  EXPECT_EQ(plane.m_shapes[0].m_frames[9].m_nStart, 9854);  // left as it was
  EXPECT_EQ(plane.m_shapes[0].m_frames[9].m_bSpare, 0);
  EXPECT_NE(std::find(log.begin(), log.end(), "Break:1's column:17516 > PageSize:17514"), log.end());
}

TEST(BadColumnLayout, ColumnQueriesPerShape) {
  CBadColumnAnalyzer analyzer(Context(2));
  auto p = std::make_unique<CBadColumnPlane>();
  p->m_nEccWord = 40;
  const int shapeBits = 9168 * 8;
  p->m_columns = {8, 9, 15, 40, shapeBits + 3, shapeBits + 17};
  analyzer.BuildFrames(16, *p, false);
  analyzer.GetPlaneLists().push_back(std::move(p));

  std::vector<int> bytes, lengths, starts;
  EXPECT_EQ(analyzer.GetShapeColumns(0, bytes, 0, &lengths, &starts), 2);
  EXPECT_EQ(bytes, (std::vector<int>{1, 5}));
  ASSERT_EQ(lengths.size(), 8u);
  EXPECT_EQ(starts[1], lengths[0]);
  EXPECT_EQ(analyzer.GetShapeColumns(0, bytes, 1, nullptr, nullptr), 2);
  EXPECT_EQ(bytes, (std::vector<int>{0, 2}));
  EXPECT_EQ(analyzer.GetShapeColumns(1, bytes, 0, nullptr, nullptr), 0);

  EXPECT_EQ(analyzer.GetByteColumns(0, 0, 1), 3);
  EXPECT_EQ(analyzer.GetByteColumns(0, 1, 0), 1);
  EXPECT_EQ(analyzer.GetByteColumns(0, 0, 9168), 0);  // past the shape, not the next one's byte 0
  EXPECT_EQ(analyzer.CountValidFrames(0, 1), 8);
  EXPECT_EQ(analyzer.ClearPlane(0), 2);
  EXPECT_EQ(analyzer.CountValidFrames(0, 1), 0);

  std::vector<int> out;
  EXPECT_EQ(CollectColumnsInRange({1, 5, 9, 12}, 5, 12, out), 2);
  EXPECT_EQ(out, (std::vector<int>{0, 4}));
  EXPECT_EQ(CollectColumnsOfPart({1, 5, 9, 12}, 4, 2, out), 1);  // [8, 12)
  EXPECT_EQ(out, (std::vector<int>{1}));
}

// Two chips of two banks of two planes; 2 shapes of 16 sectors.
FlashSetting TwoShapeFlash() {
  FlashSetting s = flashtest::LargePageFlash();
  s.ExtFlag = 0x2;
  return s;
}

TEST(BadColumnLayout, ContextComesFromTheFlashModel) {
  FlashSetting setting = TwoShapeFlash();
  CFlash flash(2, &setting);
  ASSERT_TRUE(flash.IsUsable()) << flash.GetSettingError();
  const BadColumnContext c = MakeBadColumnContext(flash, 0, 2, 0x2F00);
  EXPECT_EQ(c.planes, 8);
  EXPECT_EQ(c.ShapeBytes(), 9168);
  EXPECT_EQ(c.frames512, 30);      // 2 shapes x (16 - 1) frames of one sector
  EXPECT_EQ(c.frames1K, 16);
  EXPECT_EQ(c.spareBytes1K, 121);  // (18336 - 16384 - 8) / 16
  EXPECT_EQ(c.planeOfBank, 2);
  EXPECT_EQ(c.extFlag, 0x2u);
  EXPECT_EQ(CalcFreeColumnBits(flash, 2, 0, 40), CalcFreeColumnBits(c, 2, 0, 40));
}

struct FlashLink : IFlashModelLink {
  explicit FlashLink(CFlash* f) : flash(f) {}
  CFlash* GetFlash() override { return flash; }
  int GetChipCount() const override { return 2; }
  int GetTotalBlocks() const override { return 0; }
  int GetPageMaskBytes() const override { return 32; }
  int GetSectorMaskBytes() const override { return 4; }
  bool IsBlockValid(int) const override { return true; }
  int GetPlaneIndex(int) const override { return 0; }
  bool LoadPageMaskSetting(int, uint8_t*) const override { return false; }
  CFlash* flash;
};

TEST(BadColumnLayout, EntryFormTakesTheDriveAndItsSettings) {
  FlashSetting setting = TwoShapeFlash();
  CFlash flash(2, &setting);
  auto user = std::make_unique<UserSetting>();
  user->SpecSectorMode = 2;
  CEntry entry(user.get());
  entry.SetFlash(std::make_unique<FlashLink>(&flash));
  CBadColumnAnalyzer analyzer(&entry);
  EXPECT_EQ(analyzer.GetAllowedModes(), 2);
  EXPECT_EQ(analyzer.GetSectorMode(), 2);
  EXPECT_EQ(analyzer.GetContext().planes, 8);
  EXPECT_EQ(analyzer.GetContext().ramBudget, CEntry::kDefaultRamBudget);
  // No controller yet: the frame table, which has a trailer.
  for (int p = 0; p < 8; ++p) {
    auto plane = std::make_unique<CBadColumnPlane>();
    plane->m_nEccWord = 40;
    analyzer.BuildFrames(16, *plane, false);
    analyzer.GetPlaneLists().push_back(std::move(plane));
  }
  std::vector<uint8_t> table(0x2F00);
  const int length = analyzer.BuildColumnTable(table.data(), 0x2F00, 0, nullptr, nullptr, -1, -1);
  ASSERT_GT(length, 0);
  EXPECT_EQ((table[16] << 8) | table[17], length - 4);  // entry [planes]: the trailer
  // All eight planes are alike and share one copy.
  for (int p = 1; p < 8; ++p) EXPECT_EQ(table[2 * p + 1], table[1]);

  // Without a flash model the analyzer still answers, with nothing in it.
  CEntry bare;
  CBadColumnAnalyzer empty(&bare);
  EXPECT_EQ(empty.GetAllowedModes(), 3);
  EXPECT_EQ(empty.BuildTable(table.data(), 0x2F00, nullptr, nullptr), 2);
}

}  // namespace
