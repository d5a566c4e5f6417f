// Capacity grades on the settings record.
#include <gtest/gtest.h>

#include "engine/settings/BinHelpers.h"
#include "engine/settings/UserSetting.h"

namespace {

// User grades are tried from index 0 upward, and the first one whose capacity is met wins.
// Capacity 0 marks a grade as unset.
TEST(Bins, FindBinOfCapacityWithUserBins) {
  UserSetting r{};
  r.Bins[0].Capacity = 8000;
  r.Bins[1].Capacity = 4000;
  struct Case { uint32_t capacity; int tolerant; int bin; };
  // With tolerance, the measured capacity is multiplied by 1.05 before comparing: 7620 gives 8001
  // and reaches 8000, while 7619 gives 7999.95 and falls to grade 1. 3999 misses both set grades
  // and lands on 2, the first unset one.
  const Case cases[] = {
      {7800, 0, 1}, {7800, 1, 0}, {7620, 1, 0}, {7619, 1, 1},
      {8000, 0, 0}, {3999, 0, 2}, {0, 1, 255},
  };
  for (const Case& c : cases) {
    int inRange = 7;
    EXPECT_EQ(FindBinOfCapacity(c.capacity, &r, &inRange, c.tolerant), c.bin) << c.capacity;
    if (c.capacity != 0) {
      EXPECT_EQ(inRange, 0) << c.capacity;
    }
  }
  // When no grade can be met and none is unset, the result is 255, and a null inRange pointer is
  // accepted.
  UserSetting full{};
  for (auto& b : full.Bins) b.Capacity = 9000;
  EXPECT_EQ(FindBinOfCapacity(100, &full, nullptr, 0), 255);

  // The tolerance is the single-precision 1.05, a little below 1.05:
  // 20 x 1.05f does not reach 21.
  UserSetting edge{};
  edge.Bins[0].Capacity = 21;
  edge.Bins[1].Capacity = 10;
  EXPECT_EQ(FindBinOfCapacity(20, &edge, nullptr, 1), 1);
}

TEST(Bins, FindBinOfCapacityWithInternalRanges) {
  UserSetting r{};
  // A range packs its upper bound in the high 32 bits and its lower bound in the low 32. The lower
  // bound alone picks the bin; the upper one only decides inRange, so 16001 is still bin 0 but out
  // of range.
  r.CapacityRange[0] = (uint64_t{16000} << 32) | 7000;
  r.CapacityRange[1] = (uint64_t{5000} << 32) | 3500;
  // These fillers start at 9000, so 100 matches nothing, yields 255 and leaves inRange at its
  // preset -1.
  for (int n = 2; n < 80; ++n) r.CapacityRange[n] = (uint64_t{10} << 32) | 9000;
  struct Case { uint32_t capacity; int bin; int inRange; };
  const Case cases[] = {{7500, 0, 1}, {16001, 0, 0}, {4000, 1, 1}, {6000, 1, 0}, {100, 255, -1}};
  for (const Case& c : cases) {
    int inRange = -1;
    EXPECT_EQ(FindBinOfCapacity(c.capacity, &r, &inRange, 0), c.bin) << c.capacity;
    EXPECT_EQ(inRange, c.inRange) << c.capacity;
  }
}

TEST(Bins, EmptyAndCapacity) {
  UserSetting user{};
  user.Bins[0].Capacity = 8000;
  EXPECT_EQ(IsBinEmpty(255, &user), 1);
  EXPECT_EQ(IsBinEmpty(0, &user), 0);
  EXPECT_EQ(IsBinEmpty(1, &user), 1);
  EXPECT_EQ(IsBinEmpty(80, &user), 1);
  EXPECT_EQ(IsBinEmpty(-1, &user), 1);
  UserSetting ranges{};
  ranges.CapacityRange[3] = 100;
  EXPECT_EQ(IsBinEmpty(3, &ranges), 0);
  EXPECT_EQ(IsBinEmpty(2, &ranges), 1);

  EXPECT_EQ(GetBinCapacity(&user, 0), 8000u);
  // Bin 255 reports capacity 1, whereas an unset bin or an index past the table reports 0.
  EXPECT_EQ(GetBinCapacity(&user, 255), 1u);
  EXPECT_EQ(GetBinCapacity(&user, 1), 0u);
  EXPECT_EQ(GetBinCapacity(&user, 200), 0u);
}

}  // namespace
