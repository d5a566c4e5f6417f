/*
 * Checks how a physical block number splits into chip, bank, plane and position, and how bound
 * planes, banks or chips merge into one logical block. Each test builds a setting, a CFlash that
 * points at it and a mapper that points at the flash, so the first two must outlive the mapper.
 * The early tests pin numbers worked out by hand for the interleaved and the contiguous plane
 * layout. The last one walks the shift combinations of six shapes and checks properties instead,
 * such as the way back from a logical block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "engine/flash/PlaneAddressMapper.h"
#include "engine/tests/support/FlashFixtures.h"

namespace {

// Blocks and valid blocks are per bank and banks are per chip; the number of chips goes to CFlash
// instead. Without the flag the planes interleave, so with 2 planes the odd blocks are plane 1.
// With it each plane is one run of blocks / planes.
FlashSetting Geometry(int blocks, int valid, int banks, int planes, bool contiguous) {
  FlashSetting s = flashtest::SmallPageFlash(blocks, valid, banks, planes);
  if (contiguous) s.NandFlashFlag = kNandFlagContiguousPlanes;
  return s;
}

TEST(PlaneAddressMapper, NoBinding) {
  FlashSetting s = Geometry(1024, 1000, 2, 2, false);
  CFlash flash(2, &s);
  CPlaneAddressMapper mapper(&flash, 0, 0, 0);
  EXPECT_EQ(mapper.GetBindCount(), 1);
  EXPECT_EQ(mapper.GetAddressMask(), 0);
  // 2 chips of 2 banks of 1024 blocks make 4096, so 4095 is the last block. With all shifts 0 a
  // block is its own logical block.
  for (unsigned b : {0u, 7u, 1500u, 4095u}) EXPECT_EQ(mapper.ToLogicalBlock(b), static_cast<int>(b));
  std::vector<int> planes;
  // 2 planes, 2 banks and 2 chips give the plane indexes 0 to 7, each a group of one.
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(mapper.GetPhysicalPlanes(n, planes), 1);
    EXPECT_EQ(planes, std::vector<int>{n});
  }
  EXPECT_EQ(mapper.GetDeviceBlock(0x1234), 0x1234);
}

TEST(PlaneAddressMapper, ChipBankAndPlaneOfABlock) {
  FlashSetting interleaved = Geometry(1024, 1000, 2, 2, false);
  FlashSetting contiguous = Geometry(1024, 1000, 2, 2, true);
  CFlash a(2, &interleaved), b(2, &contiguous);
  CPlaneAddressMapper mi(&a, 0, 0, 0), mc(&b, 0, 0, 0);
  // Block 2048 + 1024 + 515: chip 1, bank 1, position 515.
  const unsigned block = 2048 + 1024 + 515;
  EXPECT_EQ(mi.GetChip(block), 1);
  EXPECT_EQ(mi.GetBank(block), 1);
  EXPECT_EQ(mi.GetPlane(block), 1);  // odd block
  EXPECT_EQ(mc.GetPlane(block), 1);  // upper half of the bank
  // Position 514 tells the layouts apart: it is even, so plane 0 when interleaved, but past 512,
  // so plane 1 when contiguous.
  EXPECT_EQ(mc.GetPlane(2048 + 514), 1);
  EXPECT_EQ(mi.GetPlane(2048 + 514), 0);
  // The index counts planes across banks and chips as plane + (bank + banks * chip) * planes,
  // which is 7 here, the last of the 8.
  EXPECT_EQ(mi.GetPlaneIndex(static_cast<int>(block)), 1 + (1 + 2 * 1) * 2);
  // Bank 1 of chip 0, plane 1, position 5.
  EXPECT_EQ(mi.MakePhysicalBlock(5, 3), 1024 + 1 + 10);
  // Plane index 3 is 1 + 1 * 2, hence bank 1 and plane 1. A contiguous plane 1 starts 512 blocks
  // into its bank, and positions then advance by 1 instead of by 2.
  EXPECT_EQ(mc.MakePhysicalBlock(5, 3), 1024 + 512 + 5);
}

TEST(PlaneAddressMapper, InterleavedPairsOfPlanes) {
  FlashSetting s = Geometry(1024, 1000, 1, 2, false);
  CFlash flash(1, &s);
  CPlaneAddressMapper mapper(&flash, 1, 0, 0);
  EXPECT_EQ(mapper.GetBindCount(), 2);
  // Binding two interleaved planes drops the lowest bit: 7 >> 1 is 3, the pair (6, 7).
  EXPECT_EQ(mapper.ToLogicalBlock(7), 3);
  std::vector<int> blocks;
  // Logical plane 0 now covers both planes, so the list holds odd and even blocks in ascending
  // order.
  ASSERT_EQ(mapper.GetPhysicalBlocks(blocks, 0, 0), 1000);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(blocks[i], i);
  EXPECT_EQ(mapper.GetAddressMask(), 0x0001);
  // Blocks sharing a bit with the mask are left out.
  EXPECT_EQ(mapper.GetPhysicalBlocks(blocks, 0, 0x0001), 500);
  EXPECT_EQ(blocks[1], 2);

  // An odd valid count: the pair (998, 999) is cut off whole.
  s.ValidBlockOfBank = 999;
  // The mapper sees the new count without being rebuilt, because the flash was given a pointer to
  // s. 999 blocks hold 499 whole pairs, which is 998 blocks.
  EXPECT_EQ(mapper.GetPhysicalBlocks(blocks, 0, 0), 998);
  EXPECT_EQ(blocks.back(), 997);
}

TEST(PlaneAddressMapper, ContiguousPlanesAndChips) {
  FlashSetting s = Geometry(1024, 1024, 1, 2, true);
  CFlash flash(2, &s);
  CPlaneAddressMapper mapper(&flash, 1, 0, 0);
  EXPECT_EQ(mapper.ToLogicalBlock(3), 3);
  // Contiguous partners lie 1024 / 2 = 512 blocks apart, so bit 9 is taken out rather than bit 0:
  // 515 - 512 is 3.
  EXPECT_EQ(mapper.ToLogicalBlock(515), 3);
  EXPECT_EQ(mapper.GetPlane(515), 1);
  EXPECT_EQ(mapper.ToPhysicalBlock(3, 0), 3);
  EXPECT_EQ(mapper.ToPhysicalBlock(3, 1), 515);
  EXPECT_EQ(mapper.GetAddressMask(), 0x0200 | 0x0400);

  CPlaneAddressMapper chips(&flash, 0, 0, 1);
  std::vector<int> blocks;
  // Chips are bound and planes are not, so logical plane 0 is plane 0 of both chips: 512 blocks
  // from each, one chip after the other.
  ASSERT_EQ(chips.GetPhysicalBlocks(blocks, 0, 0), 1024);
  EXPECT_EQ(blocks[0], 0);
  EXPECT_EQ(blocks[511], 511);
  EXPECT_EQ(blocks[512], 1024);  // chip 1 starts at blocks per chip
  std::vector<int> planes;
  EXPECT_EQ(chips.GetPhysicalPlanes(0, planes), 2);
  // Plane 0 of chip 1 has the index 0 + (0 + 1 * 1) * 2 = 2.
  EXPECT_EQ(planes, (std::vector<int>{0, 2}));
}

// Every shift combination within the flash, both layouts: logical and
// physical blocks convert both ways, the members of a logical block are
// distinct, and the logical planes share the valid blocks out exactly once.
TEST(PlaneAddressMapper, RoundTripOverLayoutsAndShifts) {
  struct Shape {
    int planes, banks, chips;
  };
  const Shape shapes[] = {{1, 1, 1}, {2, 1, 1}, {4, 2, 1}, {2, 2, 2}, {4, 1, 4}, {2, 4, 2}};
  // Enough for the shapes above, whose counts are 1, 2 or 4. A larger count would still give 2 and
  // leave its higher shifts untried.
  auto log2 = [](int n) { return n >= 4 ? 2 : n >= 2 ? 1 : 0; };
  int combinations = 0;
  for (bool contiguous : {false, true}) {
    for (const Shape& shape : shapes) {
      // 60 is a multiple of 4, so no interleaved group of 2 or 4 planes straddles the end of the
      // valid blocks.
      FlashSetting s = Geometry(64, 60, shape.banks, shape.planes, contiguous);
      CFlash flash(shape.chips, &s);
      ASSERT_TRUE(flash.IsUsable());
      for (int ps = 0; ps <= log2(shape.planes); ++ps) {
        for (int bs = 0; bs <= log2(shape.banks); ++bs) {
          for (int cs = 0; cs <= log2(shape.chips); ++cs) {
            SCOPED_TRACE(::testing::Message() << (contiguous ? "contiguous" : "interleaved") << " NP " << shape.planes
                                              << " NB " << shape.banks << " chips " << shape.chips << " shifts "
                                              << ps << "/" << bs << "/" << cs);
            ++combinations;
            CPlaneAddressMapper mapper(&flash, ps, bs, cs);
            const int bind = mapper.GetBindCount();
            ASSERT_EQ(bind, 1 << (ps + bs + cs));
            const int logicalBlocks = flash.m_totalBlocks / bind;
            for (int a = 0; a < logicalBlocks; ++a) {
              std::set<int> members;
              for (int m = 0; m < bind; ++m) {
                const int block = mapper.ToPhysicalBlock(static_cast<unsigned>(a), m);
                ASSERT_GE(block, 0);
                ASSERT_LT(block, flash.m_totalBlocks);
                ASSERT_EQ(mapper.ToLogicalBlock(static_cast<unsigned>(block)), a) << "member " << m;
                members.insert(block);
              }
              // Two member numbers that led to the same block would leave the set smaller than the
              // bind count.
              ASSERT_EQ(static_cast<int>(members.size()), bind) << "logical block " << a;
            }
            // The planes of a logical plane are the planes of its blocks.
            const int logicalPlanes = flash.m_totalPlanes / bind;
            std::vector<int> seen(flash.m_totalBlocks, 0);
            std::vector<int> blocks, planes;
            for (int lp = 0; lp < logicalPlanes; ++lp) {
              ASSERT_EQ(mapper.GetPhysicalPlanes(lp, planes), bind);
              mapper.GetPhysicalBlocks(blocks, lp, 0);
              for (int b : blocks) {
                ++seen[b];
                EXPECT_NE(std::find(planes.begin(), planes.end(), mapper.GetPlaneIndex(b)), planes.end()) << b;
              }
            }
            for (int b = 0; b < flash.m_totalBlocks; ++b) {
              // b % 64 is the position within the bank. Positions 60 to 63 are not valid and must
              // not be listed; a count of 2 would mean that two logical planes share a block.
              ASSERT_EQ(seen[b], b % 64 < 60 ? 1 : 0) << "block " << b;
            }
            // A block at a position of a plane lies in that plane.
            for (int pi = 0; pi < flash.m_totalPlanes; ++pi) {
              // The first, an inner and the last position of a plane; with 4 planes the last is 64
              // / 4 - 1 = 15.
              for (int pos : {0, 5, 64 / shape.planes - 1}) {
                const int block = mapper.MakePhysicalBlock(pos, pi);
                EXPECT_EQ(mapper.GetPlaneIndex(block), pi) << "plane " << pi << " position " << pos;
              }
            }
            // The address mask covers exactly the bits in which members differ.
            if (bind > 1) {
              const int mask = mapper.GetAddressMask();
              const int first = mapper.ToPhysicalBlock(0, 0);
              // The XOR leaves the bits in which a member differs from the first one, and at least
              // one of them has to be in the mask.
              for (int m = 1; m < bind; ++m) EXPECT_NE((mapper.ToPhysicalBlock(0, m) ^ first) & mask, 0);
            }
          }
        }
      }
    }
  }
  // The six shapes give 1 + 2 + 6 + 8 + 9 + 12 = 38 combinations per layout, 76 in all. The bound
  // catches loops that would pass by running hardly at all.
  EXPECT_GT(combinations, 40);
}

}  // namespace
