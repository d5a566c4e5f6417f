#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnTable.h"
#include "engine/tests/support/FlashFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using flashtest::LargePageContext;

Bytes Packed(const std::vector<int>& columns) {
  Bytes out;
  EXPECT_TRUE(EncodeSegmentedColumns(columns, out, 4096));
  return out;
}

std::vector<int> Decode(const Bytes& list) {
  std::vector<int> columns;
  EXPECT_EQ(DecodePackedList(list.data(), static_cast<int>(list.size()), 0, &columns),
            static_cast<int>(list.size()));
  return columns;
}

struct PackedCase {
  const char* what;
  std::vector<int> columns;
  Bytes bytes;
};

class BadColumnPackedGolden : public testing::TestWithParam<PackedCase> {};

TEST_P(BadColumnPackedGolden, EncodesAndReadsBack) {
  const PackedCase& c = GetParam();
  EXPECT_EQ(Packed(c.columns), c.bytes) << c.what;
  EXPECT_EQ(Decode(c.bytes), c.columns) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadColumnPackedGolden,
    testing::Values(
        PackedCase{"empty", {}, {0xFF, 0xFF}},
        // The entry at 4095 moves the reader on; a reader that takes FF 3F for a
        // 3-byte marker swallows the 00 of the next entry.
        PackedCase{"last column of a segment", {4095 * 8 + 3, 4096 * 8 + 5}, {0xFF, 0x3F, 0x00, 0x50, 0xFF, 0xFF}},
        PackedCase{"one marker", {10, 5000 * 8}, {0x01, 0x20, 0xFF, 0x9F, 0x00, 0x88, 0x03, 0xFF, 0xFF}},
        PackedCase{"two bits in one byte", {0x123 * 8 + 1, 0x123 * 8 + 6}, {0x23, 0x81, 0x42, 0xFF, 0xFF}},
        PackedCase{"two segments jumped",
                   {8, 9000 * 8},
                   {0x01, 0x00, 0xFF, 0x9F, 0x00, 0xFF, 0x9F, 0x00, 0x28, 0x03, 0xFF, 0xFF}},
        PackedCase{"4095 then two segments",
                   {4095 * 8, 2 * 4096 * 8 + 1},
                   {0xFF, 0x0F, 0xFF, 0x9F, 0x00, 0x00, 0x10, 0xFF, 0xFF}},
        // The marker into segment 1 comes before the 4095 entry of segment 1.
        PackedCase{"4095 of a later segment", {(4096 + 4095) * 8 + 2}, {0xFF, 0x9F, 0x00, 0xFF, 0x2F, 0xFF, 0xFF}},
        PackedCase{"all bits at 4095", {4095 * 8, 4095 * 8 + 1, 4095 * 8 + 2, 4095 * 8 + 3, 4095 * 8 + 4,
                                         4095 * 8 + 5, 4095 * 8 + 6, 4095 * 8 + 7, 4096 * 8},
                   {0xFF, 0x8F, 0xFF, 0x00, 0x00, 0xFF, 0xFF}}));

TEST(BadColumnTable, PackedListsRoundTripOverRandomColumnSets) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    std::set<int> picked;
    const int count = static_cast<int>(random() % 60);
    const int span = 8 * 4096 * (1 + static_cast<int>(random() % 5));
    for (int i = 0; i < count; ++i) {
      // Half of them near a segment's last byte column, where the encoding is tricky.
      if (random() % 2 == 0) {
        const int segment = static_cast<int>(random() % (span / (8 * 4096)));
        picked.insert((segment * 4096 + 4095) * 8 + static_cast<int>(random() % 16));
      } else {
        picked.insert(static_cast<int>(random() % span));
      }
    }
    const std::vector<int> columns(picked.begin(), picked.end());
    const Bytes bytes = Packed(columns);
    ASSERT_EQ(Decode(bytes), columns) << "round " << round;
  }
}

TEST(BadColumnTable, EncoderStopsAtItsLimit) {
  std::vector<int> columns;
  for (int i = 0; i < 100; ++i) columns.push_back(i * 16);
  Bytes out = {0xAB};
  EXPECT_FALSE(EncodeSegmentedColumns(columns, out, 150));
  EXPECT_EQ(out, Bytes{0xAB});  // left as it was
  EXPECT_TRUE(EncodeSegmentedColumns(columns, out, 1 + 200 + 2));
  EXPECT_EQ(out.size(), 203u);
  // A column far out needs more markers than the limit allows.
  Bytes far;
  EXPECT_FALSE(EncodeSegmentedColumns({0x7FFFFFF0}, far, 4096));
  EXPECT_TRUE(far.empty());
}

TEST(BadColumnTable, ReaderRefusesBrokenLists) {
  const std::vector<Bytes> broken = {
      {},                        // nothing
      {0x01},                    // half an entry
      {0x01, 0x20},              // no terminator
      {0x01, 0x81},              // 3-byte entry cut short
      {0xFF, 0x9F, 0x01, 0xFF, 0xFF},  // marker with a stray byte
      {0x00, 0x90, 0x03, 0xFF, 0xFF},  // column past its segment
      {0x05, 0x80, 0x00, 0xFF, 0xFF},  // entry without bits
  };
  for (const Bytes& b : broken) {
    EXPECT_EQ(DecodePackedList(b.data(), static_cast<int>(b.size()), 0, nullptr), -1) << b.size();
  }
  const Bytes ok = {0x01, 0x20, 0xFF, 0xFF};
  EXPECT_EQ(DecodePackedList(ok.data(), 4, 4, nullptr), -1);  // offset at the end
  EXPECT_EQ(DecodePackedList(ok.data(), 4, -2, nullptr), -1);
}

TEST(BadColumnTable, FrameEntryListsHaveNoSegments) {
  Bytes out;
  ASSERT_TRUE(EncodeColumnBytes({3, 4100 * 8 + 7, 0x123 * 8 + 1}, out) == false);  // not ascending
  ASSERT_TRUE(EncodeColumnBytes({3, 0x123 * 8 + 1, 0x123 * 8 + 6, 4095 * 8 + 7}, out));
  EXPECT_EQ(out, (Bytes{0x00, 0x30, 0x23, 0x81, 0x42, 0xFF, 0x7F, 0xFF, 0xFF}));
  ASSERT_TRUE(EncodeColumnBytes({}, out));
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF}));
  // A single bit beyond 12 bits of byte column has no 2-byte form.
  EXPECT_FALSE(EncodeColumnBytes({0x1000 * 8}, out));
}

CBadColumnFrame Frame(int valid, int start, int length, std::vector<int> columns = {}, int spare = 0) {
  CBadColumnFrame f;
  f.m_nValid = valid;
  f.m_nStart = start;
  f.m_nLength = length;
  f.m_nNominalBytes = valid != 0 ? length : 0;
  f.m_bSpare = spare;
  f.m_columns = std::move(columns);
  return f;
}

TEST(BadColumnTable, RunsOfValidFramesGetTheirOwnLists) {
  CBadColumnList shape;
  // Frames of 1000 bytes; the third frame's column 12 lies at shape byte 2001.
  shape.m_frames = {Frame(1, 0, 1000, {17}), Frame(0, 1000, 1000, {40}), Frame(1, 2000, 1000, {12}),
                    Frame(1, 3000, 1000, {8 * 500})};
  shape.m_columns = {17, 8000 + 40, 16000 + 12, 24000 + 4000};
  EXPECT_FALSE(shape.IsContiguous());
  Bytes out;
  ASSERT_TRUE(CBadColumnAnalyzer::EncodeShapeRuns(shape, out, 4096));
  // Run 1: byte 2 bit 1. Run 2 (from byte 2000): byte 1 bit 4, byte 1500 bit 0.
  EXPECT_EQ(out, (Bytes{0x02, 0x10, 0xFF, 0xFF, 0x01, 0x40, 0xDC, 0x05, 0xFF, 0xFF}));
  // Without columns one terminator stands for the whole shape.
  shape.m_columns.clear();
  out.clear();
  ASSERT_TRUE(CBadColumnAnalyzer::EncodeShapeRuns(shape, out, 4096));
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF}));
}

std::unique_ptr<CBadColumnPlane> PlaneWith(std::vector<std::vector<CBadColumnFrame>> shapes,
                                           std::vector<int> planeColumns, int eccWord = 40) {
  auto plane = std::make_unique<CBadColumnPlane>();
  plane->m_nEccWord = eccWord;
  plane->m_columns = planeColumns;
  const int shapeBits = 8 * 18336 / static_cast<int>(shapes.size());
  for (size_t s = 0; s < shapes.size(); ++s) {
    CBadColumnList list;
    list.m_frames = std::move(shapes[s]);
    for (int c : planeColumns) {
      if (c / shapeBits == static_cast<int>(s)) list.m_columns.push_back(c % shapeBits);
    }
    plane->m_shapes.push_back(std::move(list));
  }
  return plane;
}

TEST(BadColumnTable, PackedTableOffsetsAndShapes) {
  BadColumnContext ctx = LargePageContext(3);
  ctx.shapes = 2;
  CBadColumnAnalyzer analyzer(ctx);
  BadColumnSet& set = analyzer.GetPlaneLists();
  set.push_back(PlaneWith({{Frame(1, 0, 1100)}, {Frame(1, 0, 1100)}}, {}));
  set.push_back(PlaneWith({{Frame(1, 0, 1100, {10})}, {Frame(1, 0, 1100)}}, {10, 8 * 9168 + 5000 * 8}));
  // Plane 2 has no record.
  uint8_t out[64];
  std::fill(std::begin(out), std::end(out), 0xEE);
  const int length = analyzer.BuildTable(out, sizeof out, nullptr, nullptr);
  const Bytes expected = {0x00, 0x06, 0x00, 0x0A, 0xFF, 0xFF,  // offsets
                          0xFF, 0xFF, 0xFF, 0xFF,              // plane 0: two empty shapes
                          0x01, 0x20, 0xFF, 0xFF,              // plane 1 shape 0
                          0xFF, 0x9F, 0x00, 0x88, 0x03, 0xFF, 0xFF};  // shape 1
  ASSERT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(out, out + length), expected);
  EXPECT_EQ(out[length], 0xEE);

  // A plane outside the bitmap gets no data.
  const uint8_t onlyPlane1 = 0x02;
  ASSERT_EQ(analyzer.BuildTable(out, sizeof out, &onlyPlane1, nullptr), 6 + 11);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0xFF, 0xFF, 0x00, 0x06, 0xFF, 0xFF}));
  // Through the entry point the controller type chooses this format.
  EXPECT_EQ(analyzer.BuildColumnTable(out, sizeof out, 0, nullptr, nullptr, -1, -1), length);
}

TEST(BadColumnTable, EveryBuilderRefusesToOutgrowItsRoom) {
  BadColumnContext ctx = LargePageContext(1);
  ctx.ramBudget = 100;
  CBadColumnAnalyzer analyzer(ctx);
  std::vector<int> columns;
  for (int i = 0; i < 60; ++i) columns.push_back(i * 16);  // 60 two-byte entries
  analyzer.GetPlaneLists().push_back(PlaneWith({{Frame(1, 0, 1100, columns)}}, columns));
  Bytes out(200, 0xEE);
  EXPECT_EQ(analyzer.BuildTable(out.data(), 200, nullptr, nullptr), -1);  // over the budget
  EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(analyzer.BuildColumnTable(out.data(), 200, 1, nullptr, nullptr, 2, -1), -1);

  columns.resize(20);  // 2 + 42 bytes: fits the budget ...
  analyzer.GetPlaneLists()[0] = PlaneWith({{Frame(1, 0, 1100, columns)}}, columns);
  EXPECT_EQ(analyzer.BuildTable(out.data(), 200, nullptr, nullptr), 44);
  // ... but not a caller's smaller buffer.
  EXPECT_EQ(analyzer.BuildTable(out.data(), 43, nullptr, nullptr), -1);
  // Frame table: 4 offsets bytes, 2 frame offset, 4 header, 42 list, 4 trailer.
  EXPECT_EQ(analyzer.BuildColumnTable(out.data(), 200, 1, nullptr, nullptr, 2, -1), 56);
  EXPECT_EQ(analyzer.BuildColumnTable(out.data(), 55, 1, nullptr, nullptr, 2, -1), -1);
}

TEST(BadColumnTable, FrameTableGoldenBytes) {
  BadColumnContext ctx = LargePageContext(2, 1);
  ctx.shapes = 2;
  ctx.frames1K = 2;
  CBadColumnAnalyzer analyzer(ctx);
  // Plane 0: shape 0 has a spare frame with a bad column, shape 1 one valid
  // and one skipped frame. Plane 1 is outside the bitmap.
  analyzer.GetPlaneLists().push_back(PlaneWith(
      {{Frame(1, 0, 0x446, {9}, 1)}, {Frame(1, 0, 0x442, {}), Frame(0, 0x442, 0x442)}}, {9}));
  analyzer.GetPlaneLists().push_back(PlaneWith({{Frame(1, 0, 0x446)}, {Frame(1, 0, 0x446)}}, {}));
  const uint8_t planes = 0x01;
  uint8_t out[64];
  std::fill(std::begin(out), std::end(out), 0xEE);
  const int length = analyzer.BuildColumnTable(out, sizeof out, 0, &planes, nullptr, -1, 0x1234);
  const Bytes expected = {
      0x00, 0x06, 0xFF, 0xFF, 0x00, 0x18,  // plane 0, plane 1, trailer
      0x00, 0x0A, 0x00, 0x12,              // frame offsets
      0x00, 0x00, 0x84, 0x46, 0x01, 0x10, 0xFF, 0xFF,  // shape 0 frame: spare flag on the length
      0x80, 0x00, 0x04, 0x42, 0xFF, 0xFF,              // shape 1 frame: later-shape flag on the start
      0x00, 0x1A, 0x12, 0x34};                         // trailer
  ASSERT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(out, out + length), expected);
  EXPECT_EQ(out[length], 0);  // the buffer is zeroed first

  // Forced to this format the spare flag is left out; -1 as trailer value is 0.
  ASSERT_EQ(analyzer.BuildColumnTable(out, sizeof out, 1, &planes, nullptr, -1, -1), length);
  EXPECT_EQ(out[12], 0x04);
  EXPECT_EQ(out[length - 2], 0x00);
  EXPECT_EQ(out[length - 1], 0x00);
}

TEST(BadColumnTable, EqualPlanesShareTheirFrameData) {
  BadColumnContext ctx = LargePageContext(3, 1);
  ctx.frames1K = 2;
  CBadColumnAnalyzer analyzer(ctx);
  auto frames = [](int column) {
    return std::vector<CBadColumnFrame>{Frame(1, 0, 0x446, {column}), Frame(1, 0x446, 0x442)};
  };
  BadColumnSet& set = analyzer.GetPlaneLists();
  set.push_back(PlaneWith({frames(9)}, {9}));
  set.push_back(PlaneWith({frames(9)}, {9}));
  set.push_back(PlaneWith({frames(10)}, {10}));
  uint8_t out[128];
  const int length = analyzer.BuildColumnTable(out, sizeof out, 0, nullptr, nullptr, 2, -1);
  ASSERT_GT(length, 0);
  EXPECT_EQ(GetBe16(out), GetBe16(out + 2));      // planes 0 and 1 share
  EXPECT_NE(GetBe16(out + 4), GetBe16(out));      // plane 2 differs in one column
  EXPECT_EQ(GetBe16(out + 6), length - 4);        // trailer offset
  EXPECT_EQ(GetBe16(out + length - 4), length - 2);

  // Same columns and validity but another ECC level: the frame lengths differ,
  // so sharing would hand plane 1 the wrong layout.
  set[1]->m_nEccWord = 41;
  set[1]->m_shapes[0].m_frames[0].m_nLength = 0x448;
  ASSERT_GT(analyzer.BuildColumnTable(out, sizeof out, 0, nullptr, nullptr, 2, -1), 0);
  EXPECT_NE(GetBe16(out), GetBe16(out + 2));

  // Validity differs: no sharing either.
  set[1] = PlaneWith({frames(9)}, {9});
  set[1]->m_shapes[0].m_frames[1].m_nValid = 0;
  EXPECT_FALSE(analyzer.IsSamePlaneLayout(0, 1, set, 2));
  set[1]->m_shapes[0].m_frames[1].m_nValid = 1;
  EXPECT_TRUE(analyzer.IsSamePlaneLayout(0, 1, set, 2));
}

TEST(BadColumnTable, SinglePlaneTablePointsEveryPlaneAtIt) {
  CBadColumnAnalyzer analyzer(LargePageContext(3));
  for (int p = 0; p < 3; ++p) analyzer.GetPlaneLists().push_back(PlaneWith({{Frame(1, 0, 1100, {p})}}, {p}));
  uint8_t out[64];
  const int length = analyzer.BuildSinglePlaneTable(out, sizeof out, 0, 1);
  ASSERT_EQ(length, 6 + 4);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{0, 6, 0, 6, 0, 6, 0x00, 0x10, 0xFF, 0xFF}));
  EXPECT_EQ(analyzer.BuildSinglePlaneTable(out, sizeof out, 0, 3), -1);
}

TEST(BadColumnTable, EntryLookupsWalkWholeEntries) {
  CBadColumnAnalyzer analyzer(LargePageContext(1));
  // Run 1: byte 0x10 with all bits bad (mask FF) and byte 0x1FF bit 0, whose
  // first byte FF follows the mask: FF FF inside the data. Run 2: byte 4095 and 4096 + 3.
  const std::vector<int> run1 = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x1FF * 8};
  const std::vector<int> run2 = {4095 * 8 + 2, (4096 + 3) * 8};
  std::vector<int> shapeColumns = run1;
  for (int c : run2) shapeColumns.push_back(c + 8 * 2000);
  auto plane = PlaneWith({{Frame(1, 0, 1000, run1), Frame(0, 1000, 1000), Frame(1, 2000, 8200, run2)}},
                         shapeColumns);
  analyzer.GetPlaneLists().push_back(std::move(plane));

  uint8_t out[64];
  const int length = analyzer.BuildTable(out, sizeof out, nullptr, nullptr);
  const Bytes expected = {0x00, 0x02,
                          0x10, 0x80, 0xFF, 0xFF, 0x01, 0xFF, 0xFF,   // run 1 at 2
                          0xFF, 0x2F, 0x03, 0x00, 0xFF, 0xFF};        // run 2 at 9
  ASSERT_EQ(Bytes(out, out + length), expected);

  EXPECT_EQ(analyzer.GetEntryOffset(0, 0, nullptr, nullptr), 2);
  EXPECT_EQ(analyzer.GetEntryOffset(0, 1, nullptr, nullptr), 9);  // a byte search says 6
  EXPECT_EQ(analyzer.GetEntryOffset(0, 2, nullptr, nullptr), 15);
  EXPECT_EQ(analyzer.GetEntryOffset(0, 3, nullptr, nullptr), 0);

  EXPECT_EQ(analyzer.GetPlaneEntries(0, 0, 0, nullptr, nullptr), 2);
  EXPECT_EQ(analyzer.GetPlaneEntries(0, 0, 0x11, nullptr, nullptr), 5);
  EXPECT_EQ(analyzer.GetPlaneEntries(0, 0, 0x200, nullptr, nullptr), 0);  // list ends first
  EXPECT_EQ(analyzer.GetPlaneEntries(0, 1, 4095, nullptr, nullptr), 9);
  // The entry after the 4095 one is in segment 1: byte 4099.
  EXPECT_EQ(analyzer.GetPlaneEntries(0, 1, 4096, nullptr, nullptr), 11);
  EXPECT_EQ(analyzer.GetPlaneEntries(0, 1, 4100, nullptr, nullptr), 0);

  // An empty list answers with its own offset.
  analyzer.GetPlaneLists()[0] = PlaneWith({{Frame(1, 0, 1000)}}, {});
  EXPECT_EQ(analyzer.GetPlaneEntries(0, 0, 0, nullptr, nullptr), 2);
  EXPECT_EQ(analyzer.GetEntryOffset(0, 1, nullptr, nullptr), 2);
}

}  // namespace
