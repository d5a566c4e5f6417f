/*
 * Checks the bad-column records in memory and in archived form. Small builders make frames, lists
 * and a sample plane; the tests run the record methods on them, or pass a set through
 * SerializeBadColumnSet and compare bytes or fields. That one function both stores and loads, with
 * the direction given by the archive it receives. The corruption cases address words by their
 * position in the layout that ArchiveFormIsFixed pins down, so a change to the layout has to be
 * carried over to their indexes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/support/Archive.h"
#include "engine/support/Helpers.h"
#include "engine/flash/BadColumnRecords.h"

namespace {

// The parameters run valid, start, length, nominal, spare, while the archive writes valid,
// nominal, length, start, spare. Frame(1, 0, 1100, 1098, 1) is therefore stored as the words 1,
// 1098, 1100, 0, 1.
CBadColumnFrame Frame(int valid, int start = 0, int length = 0, int nominal = 0, int spare = 0) {
  CBadColumnFrame f;
  f.m_nValid = valid;
  f.m_nStart = start;
  f.m_nLength = length;
  f.m_nNominalBytes = nominal;
  f.m_bSpare = spare;
  return f;
}

CBadColumnList Shape(const std::vector<int>& validity) {
  CBadColumnList s;
  for (int v : validity) s.m_frames.push_back(Frame(v));
  return s;
}

struct ContiguousCase {
  std::vector<int> validity;
  bool contiguous;
};

class BadColumnContiguous : public testing::TestWithParam<ContiguousCase> {};

TEST_P(BadColumnContiguous, ValidFramesFormOneLeadingRun) {
  EXPECT_EQ(Shape(GetParam().validity).IsContiguous(), GetParam().contiguous);
}

// An empty list counts as contiguous, but a list with frames has to begin with a valid one: {0}
// fails while {1, 1, 0, 0} passes. {1, 0, 1} fails because a valid frame follows an invalid one.
INSTANTIATE_TEST_SUITE_P(Cases, BadColumnContiguous,
                         testing::Values(ContiguousCase{{}, true}, ContiguousCase{{1, 1, 0, 0}, true},
                                         ContiguousCase{{1, 0, 1}, false}, ContiguousCase{{0}, false},
                                         ContiguousCase{{0, 0}, false}, ContiguousCase{{1, 1, 1}, true}));

// The first argument picks the match, the second the validity to look for. From 0 upward it counts
// from the front, from -1 downward from the back; the result is a frame index, or -1 without a
// match. In {1, 0, 1, 0} the zeros sit at 1 and 3, so -1 gives 3, -2 gives 1 and -3 finds nothing.
TEST(BadColumnRecords, FindNthCountsFromEitherEnd) {
  CBadColumnList s = Shape({1, 0, 1, 0});
  EXPECT_EQ(s.FindNth(-1, 0), 3);
  EXPECT_EQ(s.FindNth(-2, 0), 1);
  EXPECT_EQ(s.FindNth(-3, 0), -1);
  EXPECT_EQ(s.FindNth(0, 1), 0);
  EXPECT_EQ(s.FindNth(1, 1), 2);
  EXPECT_EQ(s.FindNth(2, 1), -1);
  EXPECT_EQ(s.FindNth(-1, 1), 2);
  EXPECT_EQ(s.CountNonZero(), 2);
  // The second list is searched on its own.
  s.m_secondFrames = {Frame(0), Frame(0), Frame(1)};
  EXPECT_EQ(s.FindNthSecond(0, 1), 2);
  EXPECT_EQ(s.FindNthSecond(-1, 0), 1);
  EXPECT_EQ(s.CountNonZeroSecond(), 1);
  EXPECT_EQ(CBadColumnList().FindNth(0, 1), -1);
}

TEST(BadColumnRecords, FrameBitmapPlacesShapesAfterEachOtherAndStaysInsideTheBuffer) {
  CBadColumnPlane plane;
  plane.m_shapes = {Shape({1, 0, 1, 1, 0}), Shape({0, 1, 1, 1, 1})};
  // The 0xAA fill shows that old content is cleared: bits 1 and 5 are set beforehand and are 0 in
  // the expected 0xCD. The third byte lies past the size handed in and acts as a guard.
  uint8_t bitmap[3] = {0xAA, 0xAA, 0xEE};
  // The result counts the bits set, three from shape 0 and four from shape 1. Shape 1 starts at
  // bit 5 because invalid frames take up a position too, so byte 0 is 0x01 + 0x04 + 0x08 + 0x40 +
  // 0x80 = 0xCD.
  EXPECT_EQ(plane.BuildFrameBitmap(bitmap, 2), 7);
  // shape 0: bits 0, 2, 3; shape 1 (n = 5): bits 6, 7, 8, 9.
  EXPECT_EQ(bitmap[0], 0xCD);
  EXPECT_EQ(bitmap[1], 0x03);
  EXPECT_EQ(bitmap[2], 0xEE);  // untouched
  // One byte holds only the first 8 frame bits.
  EXPECT_EQ(plane.BuildFrameBitmap(bitmap, 1), 5);
  // Bits 8 and 9 had no room and were not counted, hence 5 instead of 7. Byte 1 still holds the
  // 0x03 of the earlier call.
  EXPECT_EQ(bitmap[0], 0xCD);
  EXPECT_EQ(bitmap[1], 0x03);
}

TEST(BadColumnRecords, ClearColumnsGivesThePlaneUpButKeepsCandidates) {
  CBadColumnPlane plane;
  plane.m_columns = {3, 9000};
  plane.m_shapes = {Shape({1, 1}), Shape({1})};
  plane.m_shapes[0].m_columns = {3};
  plane.m_shapes[0].m_candidates = {3};
  plane.m_shapes[0].m_frames[0].m_columns = {3};
  plane.m_shapes[1].m_secondFrames = {Frame(1)};
  // Clearing empties the column lists of plane, shape and frame and sets the validity to 0 in both
  // frame lists, so nothing is left that counts as usable.
  EXPECT_EQ(plane.ClearColumns(), 2);
  EXPECT_TRUE(plane.m_columns.empty());
  EXPECT_TRUE(plane.m_shapes[0].m_columns.empty());
  EXPECT_EQ(plane.m_shapes[0].m_candidates, std::vector<int>{3});
  EXPECT_TRUE(plane.m_shapes[0].m_frames[0].m_columns.empty());
  EXPECT_EQ(plane.m_shapes[0].CountNonZero(), 0);
  EXPECT_EQ(plane.m_shapes[1].CountNonZeroSecond(), 0);
}

TEST(BadColumnRecords, TickColumnsDropsTheLeastErringShareOfEachShape) {
  // Distance between two neighbouring shapes in the plane's column list: column 49 of shape 1
  // appears there as 1000 + 49.
  constexpr int kShapeBits = 1000;
  CBadColumnPlane plane;
  plane.m_shapes.resize(2);
  // Candidates by falling error count; the plane holds all 40 columns.
  for (int i = 0; i < 30; ++i) plane.m_shapes[0].m_candidates.push_back(300 - i * 10);
  for (int i = 0; i < 10; ++i) plane.m_shapes[1].m_candidates.push_back(i * 7);
  for (int i = 0; i < 40; ++i) plane.m_columns.push_back(i);

  // Candidates are dropped from the tail, where the fewest errors stand. Both shares are rounded
  // down, so 9 columns go although 10 were asked for, and shape 0 keeps 300 down to 80. The column
  // lists of shapes and plane are then rebuilt from what is left, 23 + 8 = 31.
  plane.TickColumns(10, kShapeBits);
  // 30 / 40 × 10 = 7.5 -> 7 and 10 / 40 × 10 = 2.5 -> 2 removed.
  ASSERT_EQ(plane.m_shapes[0].m_candidates.size(), 23u);
  ASSERT_EQ(plane.m_shapes[1].m_candidates.size(), 8u);
  EXPECT_EQ(plane.m_columns.size(), 31u);
  EXPECT_EQ(plane.m_shapes[0].m_columns.front(), 300 - 22 * 10);  // sorted ascending
  EXPECT_EQ(plane.m_shapes[0].m_columns.back(), 300);
  EXPECT_EQ(plane.m_shapes[1].m_columns.back(), 49);
  EXPECT_EQ(plane.m_columns.back(), kShapeBits + 49);
  EXPECT_TRUE(std::is_sorted(plane.m_columns.begin(), plane.m_columns.end()));

  // A share at least as large as the shape empties it.
  plane.TickColumns(1000, kShapeBits);
  // The plane held 31 columns before this call, so shape 0's share was 23 / 31 × 1000, about 741
  // for 23 candidates, and shape 1's about 258 for 8. The removal has to stop at the length of the
  // list.
  EXPECT_TRUE(plane.m_columns.empty());
  EXPECT_TRUE(plane.m_shapes[0].m_candidates.empty());
  EXPECT_TRUE(plane.m_shapes[1].m_columns.empty());

  // A plane without columns is left alone.
  plane.m_shapes[0].m_candidates = {1, 2};
  plane.TickColumns(1, kShapeBits);
  EXPECT_EQ(plane.m_shapes[0].m_candidates.size(), 2u);
}

// Fields that stay out of the archive, such as the capacities, m_nGoodBytes and the candidates,
// get values other than 0 or empty, so that a test can tell whether they were dropped or copied.
std::unique_ptr<CBadColumnPlane> SamplePlane() {
  auto plane = std::make_unique<CBadColumnPlane>();
  plane->m_nEccWord = 0x2028;
  plane->m_columns = {17, 40000};
  plane->m_nCapacity512 = 11;
  plane->m_nCapacity1K = 12;
  CBadColumnList shape;
  shape.m_frames = {Frame(1, 0, 1100, 1098, 1), Frame(0, 1100, 1096, 0, 0)};
  shape.m_frames[0].m_columns = {17};
  shape.m_frames[0].m_nGoodBytes = 1030;
  shape.m_secondFrames = {Frame(1, 0, 560, 558, 1)};
  shape.m_columns = {17};
  shape.m_candidates = {17};
  plane->m_shapes.push_back(shape);
  return plane;
}

// The set is a non-const reference because the same function fills it when the archive loads.
// EXPECT is used since a fatal ASSERT needs a function returning void.
std::vector<uint8_t> Store(BadColumnSet& set) {
  std::vector<uint8_t> bytes;
  CArchive ar(bytes, CArchive::store);
  EXPECT_TRUE(SerializeBadColumnSet(set, ar, 12));
  return bytes;
}

std::vector<uint8_t> Words(const std::vector<int32_t>& words) {
  std::vector<uint8_t> bytes;
  CArchive ar(bytes, CArchive::store);
  for (int32_t w : words) ar << w;
  return bytes;
}

TEST(BadColumnRecords, ArchiveFormIsFixed) {
  BadColumnSet set;
  set.push_back(SamplePlane());
  // These are 23 words, or 92 bytes. A count stands before the items it announces, and the plane's
  // columns come after its shapes.
  const std::vector<uint8_t> expected = Words({
      1,                                          // planes
      0x2028, 1,                                  // ECC word, shapes
      2, 1, 1098, 1100, 0, 1, 0, 0, 1096, 1100, 0,  // m_frames
      1, 1, 558, 560, 0, 1,                       // m_secondFrames
      2, 17, 40000,                               // plane columns
  });
  EXPECT_EQ(Store(set), expected);

  // No columns: the count alone, no block.
  set[0]->m_columns.clear();
  set[0]->m_shapes.clear();
  EXPECT_EQ(Store(set), Words({1, 0x2028, 0, 0}));
}

TEST(BadColumnRecords, LoadedSetKeepsLayoutButNotDerivedLists) {
  BadColumnSet set;
  set.push_back(SamplePlane());
  set.push_back(nullptr);  // stored as an empty plane so plane 2 keeps its index
  set.push_back(SamplePlane());
  set[2]->m_nEccWord = 0x30;
  const auto bytes = Store(set);

  BadColumnSet loaded;
  loaded.push_back(std::make_unique<CBadColumnPlane>());  // replaced
  CArchive in(bytes.data(), bytes.size());
  ASSERT_TRUE(SerializeBadColumnSet(loaded, in, 12));
  EXPECT_EQ(in.Remaining(), 0u);
  ASSERT_EQ(loaded.size(), 3u);
  // The null plane comes back as a real record without shapes. Null and empty planes give the same
  // bytes, so storing the loaded set again makes no difference.
  ASSERT_NE(loaded[1], nullptr);
  EXPECT_TRUE(loaded[1]->m_shapes.empty());
  EXPECT_EQ(loaded[2]->m_nEccWord, 0x30);

  const CBadColumnPlane& p = *loaded[0];
  EXPECT_EQ(p.m_nEccWord, 0x2028);
  EXPECT_EQ(p.m_columns, (std::vector<int>{17, 40000}));
  EXPECT_EQ(p.m_nCapacity512, 0);
  EXPECT_EQ(p.m_nCapacity1K, 0);
  ASSERT_EQ(p.m_shapes.size(), 1u);
  EXPECT_TRUE(p.m_shapes[0].m_columns.empty());
  EXPECT_TRUE(p.m_shapes[0].m_candidates.empty());
  ASSERT_EQ(p.m_shapes[0].m_frames.size(), 2u);
  const CBadColumnFrame& f = p.m_shapes[0].m_frames[0];
  EXPECT_EQ(f.m_nValid, 1);
  EXPECT_EQ(f.m_nNominalBytes, 1098);
  EXPECT_EQ(f.m_nLength, 1100);
  EXPECT_EQ(f.m_nStart, 0);
  EXPECT_EQ(f.m_bSpare, 1);
  EXPECT_TRUE(f.m_columns.empty());
  EXPECT_EQ(f.m_nGoodBytes, 0);
  EXPECT_EQ(p.m_shapes[0].m_frames[1].m_nValid, 0);
  EXPECT_EQ(p.m_shapes[0].m_secondFrames.size(), 1u);
  // Stored again, the loaded set gives the same bytes.
  EXPECT_EQ(Store(loaded), bytes);
}

TEST(BadColumnRecords, EveryTruncationFailsCleanly) {
  BadColumnSet set;
  set.push_back(SamplePlane());
  set.push_back(SamplePlane());
  const auto bytes = Store(set);
  // A count word and two planes of 88 bytes make 180 bytes. At n = 92 the first plane is complete
  // and the second missing, yet the set has to stay empty: a failed load hands over no partial
  // result.
  for (size_t n = 0; n < bytes.size(); ++n) {
    BadColumnSet loaded;
    CArchive in(bytes.data(), n);
    EXPECT_FALSE(SerializeBadColumnSet(loaded, in, 12)) << n;
    EXPECT_TRUE(loaded.empty()) << n;
  }
}

struct CorruptCase {
  const char* what;
  size_t wordIndex;
  int32_t value;
};

class BadColumnCorruptArchive : public testing::TestWithParam<CorruptCase> {};

TEST_P(BadColumnCorruptArchive, IsRefused) {
  BadColumnSet set;
  set.push_back(SamplePlane());
  auto bytes = Store(set);
  const CorruptCase& c = GetParam();
  // Overwrites one word, low byte first: -3 becomes FD FF FF FF. Index 22 covers bytes 88 to 91,
  // the second plane column, where 16 after 17 breaks the ascending order.
  for (int i = 0; i < 4; ++i) bytes[4 * c.wordIndex + i] = static_cast<uint8_t>(c.value >> (8 * i));
  BadColumnSet loaded;
  CArchive in(bytes, CArchive::load);
  EXPECT_FALSE(SerializeBadColumnSet(loaded, in, 12)) << c.what;
  EXPECT_FALSE(in.Error().empty()) << c.what;
  EXPECT_TRUE(loaded.empty()) << c.what;
}

// Word indexes follow the layout of ArchiveFormIsFixed.
INSTANTIATE_TEST_SUITE_P(Cases, BadColumnCorruptArchive,
                         testing::Values(CorruptCase{"plane count", 0, 0x7FFFFFFF},
                                         CorruptCase{"negative plane count", 0, -3},
                                         CorruptCase{"shape count", 2, 0x40000000},
                                         CorruptCase{"frame count", 3, 1000000},
                                         CorruptCase{"second frame count", 14, -1},
                                         CorruptCase{"column count", 20, 0x20000000},
                                         CorruptCase{"descending columns", 22, 16},
                                         CorruptCase{"negative frame start", 7, -8},
                                         CorruptCase{"validity flag", 4, 7}));

TEST(BadColumnRecords, CopiesAreDeep) {
  BadColumnSet set;
  set.push_back(SamplePlane());
  set.push_back(nullptr);
  // Copying differs from archiving: a null plane stays null, and fields the archive leaves out
  // come along. The source is changed afterwards, so a shared frame list would show the added 99
  // in the copy.
  BadColumnSet copy = CopyBadColumnSet(set);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1], nullptr);
  set[0]->m_shapes[0].m_frames[0].m_columns.push_back(99);
  set[0]->m_nEccWord = 1;
  const CBadColumnPlane& c = *copy[0];
  EXPECT_EQ(c.m_nEccWord, 0x2028);
  EXPECT_EQ(c.m_nCapacity1K, 12);
  EXPECT_EQ(c.m_shapes[0].m_frames[0].m_columns, std::vector<int>{17});
  EXPECT_EQ(c.m_shapes[0].m_frames[0].m_nGoodBytes, 1030);
  EXPECT_EQ(c.m_shapes[0].m_secondFrames.size(), 1u);
  EXPECT_EQ(c.m_shapes[0].m_candidates, std::vector<int>{17});
}

// Null planes are skipped. The order is judged within a shape, so a single shape with a gap is
// enough to fail its plane and the set.
TEST(BadColumnRecords, SetIsContiguousWhenEveryPresentPlaneIs) {
  BadColumnSet set;
  set.push_back(SamplePlane());  // valid, invalid: contiguous
  set.push_back(nullptr);
  EXPECT_TRUE(IsBadColumnSetContiguous(set));
  set[0]->m_shapes.push_back(Shape({1, 0, 1}));
  EXPECT_FALSE(set[0]->IsAllContiguous());
  EXPECT_FALSE(IsBadColumnSetContiguous(set));
  DeleteBadColumnSet(set);
  EXPECT_TRUE(set.empty());
}

TEST(BadColumnRecords, SetChecksumFollowsTheArchive) {
  BadColumnSet set;
  EXPECT_EQ(GetBadColumnSetChecksum(set), 0);  // 4 bytes of plane count 0, not 0xFFFF

  set.push_back(SamplePlane());
  set[0]->m_columns = {77};
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    SerializeBadColumnSet(set, ar, 12);
  }
  const uint16_t sum = GetBadColumnSetChecksum(set);
  // Every archive byte is folded: the word after them stands for the checksum slot.
  bytes.resize(bytes.size() + 4, 0);
  EXPECT_EQ(sum, CalcTableChecksum(bytes.data(), static_cast<int>(bytes.size())) & 0xFFFF);
  // What is not archived does not count; what is, does.
  set[0]->m_nCapacity1K = 5;
  set[0]->m_shapes[0].m_candidates = {77};
  EXPECT_EQ(GetBadColumnSetChecksum(set), sum);
  set[0]->m_shapes[0].m_frames[1].m_nValid = 1;
  EXPECT_NE(GetBadColumnSetChecksum(set), sum);
  // The flag is put back so that the next difference comes from the column alone.
  set[0]->m_shapes[0].m_frames[1].m_nValid = 0;
  // The last archived word is the plane's last column.
  set[0]->m_columns = {78};
  EXPECT_NE(GetBadColumnSetChecksum(set), sum);
}

}  // namespace
