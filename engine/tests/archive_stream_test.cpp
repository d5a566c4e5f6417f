/*
 * Checks the byte format and the failure rules of CArchive. Most tests store into a byte vector in
 * an inner scope and load from it afterwards, so the bytes are looked at when the storing archive
 * is gone. The others feed hand-made bytes, or none, to see that a failed read yields zero and
 * leaves the archive failed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/support/Archive.h"

namespace {

TEST(ArchiveStream, NumbersAreLittleEndianAndRoundTrip) {
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    EXPECT_TRUE(ar.IsStoring());
    ar << int32_t{0x12345678} << int32_t{-2} << uint16_t{0xABCD} << uint8_t{0x7F} << int64_t{-5}
       << uint64_t{0x0102030405060708ull};
  }
  const std::vector<uint8_t> head = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xCD, 0xAB, 0x7F};
  ASSERT_EQ(bytes.size(), 4u + 4 + 2 + 1 + 8 + 8);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11), head);
  // The last number starts at 4 + 4 + 2 + 1 + 8 = 19 and ends at 26, lowest byte first.
  EXPECT_EQ(bytes[19], 0x08);
  EXPECT_EQ(bytes[26], 0x01);

  CArchive in(bytes, CArchive::load);
  EXPECT_TRUE(in.IsLoading());
  int32_t a = 0, b = 0;
  uint16_t c = 0;
  uint8_t d = 0;
  int64_t e = 0;
  uint64_t f = 0;
  in >> a >> b >> c >> d >> e >> f;
  EXPECT_TRUE(in.Good());
  EXPECT_EQ(a, 0x12345678);
  EXPECT_EQ(b, -2);
  EXPECT_EQ(c, 0xABCD);
  EXPECT_EQ(d, 0x7F);
  EXPECT_EQ(e, -5);
  EXPECT_EQ(f, 0x0102030405060708ull);
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(ArchiveStream, ShortReadFailsAndStaysFailed) {
  const std::vector<uint8_t> bytes = {1, 0, 0, 0, 2, 0, 0};
  CArchive in(bytes.data(), bytes.size());
  int32_t first = 0, second = 99;
  in >> first;
  EXPECT_TRUE(in.Good());
  in >> second;  // only 3 bytes left
  EXPECT_FALSE(in.Good());
  EXPECT_FALSE(in.Error().empty());
  EXPECT_EQ(first, 1);
  // The failed read overwrites the 99 with zero, so a caller never keeps a stale value.
  EXPECT_EQ(second, 0);
  // The 3 bytes are still there, but a failed archive hands out nothing more.
  uint8_t byte = 42;
  in >> byte;
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(in.ReadCount(1), 0);
}

TEST(ArchiveStream, EmptyOrNullInputFailsOnFirstRead) {
  // A null pointer counts as no data, whatever length comes with it.
  CArchive in(nullptr, 100);
  EXPECT_EQ(in.Remaining(), 0u);
  int32_t v = 7;
  in >> v;
  EXPECT_FALSE(in.Good());
  EXPECT_EQ(v, 0);
}

// One count read by ReadCount, with the bytes that follow it and the limits it is held against.
struct CountCase {
  int32_t stored;
  size_t tail;  // bytes after the count
  size_t minBytesEach;
  size_t maxCount;
  bool accepted;
};

class ArchiveCount : public testing::TestWithParam<CountCase> {};

TEST_P(ArchiveCount, RefusesCountsTheBytesCannotHold) {
  const CountCase& c = GetParam();
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    ar << c.stored;
  }
  // Only the size of the tail matters: 3 elements of 4 bytes fit in 12 bytes, 4 would need 16.
  bytes.resize(bytes.size() + c.tail, 0);
  CArchive in(bytes, CArchive::load);
  const int32_t got = in.ReadCount(c.minBytesEach, c.maxCount);
  EXPECT_EQ(in.Good(), c.accepted);
  // A refused count comes back as 0, so a loop over it does nothing.
  EXPECT_EQ(got, c.accepted ? c.stored : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveCount,
    testing::Values(CountCase{3, 12, 4, 100, true},            // exactly fits
                    CountCase{4, 12, 4, 100, false},           // one element too many
                    CountCase{0x7FFFFFFF, 8, 4, 0x7FFFFFFF, false},  // absurd
                    CountCase{-1, 100, 1, 100, false},         // negative
                    CountCase{50, 100, 1, 10, false},          // above the caller's limit
                    CountCase{0, 0, 4, 100, true},             // empty list
                    CountCase{1000, 0, 0, 1000, true}));       // no size per element: only the limit

TEST(ArchiveStream, IntBlocksRoundTripAndRefuseTruncation) {
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    ar.WriteInts({5, -6, 70000});
  }
  // Three numbers of four bytes and no count in front; the reader has to know the 3.
  ASSERT_EQ(bytes.size(), 12u);
  std::vector<int32_t> values;
  {
    CArchive in(bytes, CArchive::load);
    EXPECT_TRUE(in.ReadInts(values, 3));
    EXPECT_EQ(values, (std::vector<int32_t>{5, -6, 70000}));
  }
  {
    // One byte short of the third number: the whole read is refused.
    CArchive in(bytes.data(), 11);
    EXPECT_FALSE(in.ReadInts(values, 3));
    EXPECT_FALSE(in.Good());
  }
}

TEST(ArchiveStream, TransferFollowsTheDirection) {
  std::vector<uint8_t> bytes;
  int32_t out = 0x0A0B0C0D;
  {
    CArchive ar(bytes, CArchive::store);
    ar.Transfer(out);
  }
  int32_t back = 0;
  CArchive in(bytes, CArchive::load);
  // The same call stores or loads depending on how the archive was opened.
  in.Transfer(back);
  EXPECT_EQ(back, out);
}

TEST(ArchiveStream, WrongDirectionFails) {
  std::vector<uint8_t> bytes;
  CArchive ar(bytes, CArchive::store);
  int32_t v = 1;
  ar >> v;
  EXPECT_FALSE(ar.Good());
  // Four bytes are enough for an int32_t, so the failure comes from the direction and not from a
  // lack of data.
  const std::vector<uint8_t> data = {1, 2, 3, 4};
  CArchive in(data.data(), data.size());
  in << int32_t{1};
  EXPECT_FALSE(in.Good());
}

}  // namespace
