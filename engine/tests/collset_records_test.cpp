// Collsets, their block entries and archive form, and the address-line vote.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/collset/BlockAddrRecord.h"
#include "engine/collset/Collset.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/support/Archive.h"
#include "engine/tests/support/CollsetFixture.h"

using collsettest::Drive;
using collsettest::Geometry;

namespace {

struct Planes {
  explicit Planes(Drive& d) : plain(d.flash(), 0, 0, 0) {}
  CPlaneAddressMapper plain;
};

}  // namespace

TEST(CollsetEntry, TransPageBlockEntryPacksMissingAndReplacementPages) {
  Drive d(Geometry{});  // 16 pages: 4 bits a page number
  Planes m(d);
  const int marker = 1;
  std::vector<uint8_t> bitmaps(static_cast<size_t>(d.flash()->m_totalBlocks * d.flash()->m_pageMaskBytes), 0);
  CCollset c(d.entry(), &m.plain, &marker, 2, 0, bitmaps.data());
  c.SetPageMask(d.Pages(0, 8));
  c.SetBlocks({0x23, 0x24});
  // Block 0x23 lacks pages 3 and 5 and has 9 and 12 instead; 0x24 has only 9.
  auto own = [&](int block) { return bitmaps.data() + block * d.flash()->m_pageMaskBytes; };
  std::vector<uint8_t> b1 = d.Pages(0, 8);
  b1[0] = static_cast<uint8_t>(b1[0] & ~0x28);
  b1[1] = 0x12;
  std::copy(b1.begin(), b1.end(), own(0x23));
  b1[1] = 0x02;
  std::copy(b1.begin(), b1.end(), own(0x24));

  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(c.GetBlockEntry(0x23, out), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x00, 0x23, 0x93, 0xC5}));
  // Fewer replacements than missing pages: the pairs stop with the last one.
  ASSERT_EQ(c.GetBlockEntry(0x24, out), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x00, 0x24, 0x93, 0x00}));

  // Normal style: the block number only, big-endian low 16 bits.
  CCollset plain(d.entry(), &m.plain, nullptr, 0, 0, nullptr);
  ASSERT_EQ(plain.GetBlockEntry(0x1234, out), 2);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
}

TEST(CollsetMasks, APageMaskFallsBackAtEightPagesAndUseAMaskFollows) {
  // Setting 1 (CellNum 2) holds pages 0..7 or 0..8.
  for (const auto& [setting, fallback] : {std::pair{"FF00", 1}, std::pair{"FF01", 0}}) {
    Drive d(Geometry{}, {"FFFF", setting});
    Planes m(d);
    CCollset c(d.entry(), &m.plain, nullptr, 0, 0, nullptr);
    c.SetPageMask(d.Pages(0, 12));
    c.SetBlocks({5});
    ASSERT_NE(c.GetAPageMask(), nullptr);
    EXPECT_EQ(c.GetAMaskFallback(), fallback) << setting;
    EXPECT_EQ(CountMaskBits(c.APageMask()), fallback != 0 ? 12 : 9);
    // Page 10 is in the page mask but not in the real A-page mask.
    EXPECT_EQ(c.IsPageUsable(5, 10, 1, 0), fallback) << setting;
    EXPECT_EQ(c.IsPageUsable(5, 10, 0, 0), 1);
    EXPECT_EQ(c.IsPageUsable(5, 12, 0, 0), 0);
  }
  // ExtFlag 0x8000 forces the A-page mask even after the fallback.
  Drive forced(Geometry{}, {"FFFF", "FF00"}, 0x8000);
  Planes m(forced);
  CCollset c(forced.entry(), &m.plain, nullptr, 0, 0, nullptr);
  c.SetPageMask(forced.Pages(0, 12));
  EXPECT_EQ(c.IsPageUsable(5, 10, 0, 0), 1);  // the fallback A-mask is the page mask
}

TEST(CollsetMasks, BitmapWithoutMarkerNothingIsUsable) {
  Drive d(Geometry{});
  Planes m(d);
  std::vector<uint8_t> bitmaps(static_cast<size_t>(d.flash()->m_totalBlocks * d.flash()->m_pageMaskBytes), 0xFF);
  CCollset c(d.entry(), &m.plain, nullptr, 0, 0, bitmaps.data());
  c.SetPageMask(d.Pages(0, 16));
  c.SetBlocks({3});
  EXPECT_EQ(c.GetBitmapWithoutMarker(), 1);
  EXPECT_EQ(c.IsPageUsable(3, 0, 0, 0), 0);
}

TEST(CollsetBlocks, ContainsPlaneAndNextUsablePage) {
  Drive d(Geometry{});  // two interleaved planes: even blocks plane 0
  Planes m(d);
  CCollset c(d.entry(), &m.plain, nullptr, 0, 0, nullptr);
  c.SetPageMask(d.Pages(2, 6));
  c.SetBlocks({4, 7});
  EXPECT_EQ(c.ContainsBlock(4, -1), 1);
  EXPECT_EQ(c.ContainsBlock(4, 0), 1);
  EXPECT_EQ(c.ContainsBlock(4, 1), 0);
  EXPECT_EQ(c.ContainsBlock(5, -1), 0);
  EXPECT_EQ(c.FindBlockInPlane(1), 7);
  const int64_t base = 4 * 16;
  EXPECT_EQ(c.GetNextUsablePage(base + 0, 0), base + 2);
  EXPECT_EQ(c.GetNextUsablePage(base + 4, 0), base + 5);
  EXPECT_EQ(c.GetNextUsablePage(base + 5, 0), -1);  // later pages are good but outside the mask
  EXPECT_EQ(c.GetNextUsablePage(5 * 16, 0), -1);    // block not in the collset
  c.RemovePlaneBlocks(0);
  EXPECT_EQ(c.Blocks(), std::vector<int>{7});
}

TEST(CollsetArchive, RoundTripTruncationAndBlocksBeyondTheFlash) {
  Drive d(Geometry{});
  Planes m(d);
  CCollset c(d.entry(), &m.plain, nullptr, 0, 1, nullptr);
  c.SetPageMask(d.Pages(0, 10));
  c.SetSectorMask(d.Sectors(0, 3));
  c.SetPlaneMask({0x02});
  c.SetBlocks({9, 3, 63});
  c.SetSpareSize(42);
  c.SetEcc(17);
  c.SetCapacity(0x1'0000'0001ull);
  std::vector<uint8_t> bytes;
  {
    CArchive ar(bytes, CArchive::store);
    ASSERT_TRUE(c.Serialize(ar));
  }
  const size_t p = static_cast<size_t>(d.flash()->m_pageMaskBytes);
  const size_t s = static_cast<size_t>(d.flash()->m_sectorMaskBytes);
  const size_t l = static_cast<size_t>(d.flash()->m_planeMaskBytes);
  ASSERT_EQ(bytes.size(), 2 * p + s + l + 4 * 3 + 8 + 4 + 4 + 3 * 4);
  // The capacity is a little-endian u64 after the masks and three u32.
  const size_t capAt = 2 * p + s + l + 12;
  EXPECT_EQ(bytes[capAt], 0x01);
  EXPECT_EQ(bytes[capAt + 4], 0x01);

  CCollset back(d.entry(), &m.plain, nullptr, 0, 1, nullptr);
  {
    CArchive ar(bytes, CArchive::load);
    ASSERT_TRUE(back.Serialize(ar));
  }
  EXPECT_EQ(back.Blocks(), c.Blocks());
  EXPECT_EQ(back.PageMask(), c.PageMask());
  EXPECT_EQ(back.APageMask(), c.APageMask());
  EXPECT_EQ(back.SectorMask(), c.SectorMask());
  EXPECT_EQ(back.PlaneMask(), c.PlaneMask());
  EXPECT_EQ(back.GetCapacity(), c.GetCapacity());
  EXPECT_EQ(back.GetSpareSize(), 42);
  EXPECT_EQ(back.GetEcc(), 17);

  for (size_t cut : {size_t{1}, size_t{4}, bytes.size() - capAt}) {
    std::vector<uint8_t> shortBytes(bytes.begin(), bytes.end() - static_cast<long>(cut));
    CCollset t(d.entry(), &m.plain, nullptr, 0, 1, nullptr);
    CArchive ar(shortBytes, CArchive::load);
    EXPECT_FALSE(t.Serialize(ar)) << cut;
  }
  std::vector<uint8_t> beyond = bytes;
  beyond[beyond.size() - 4] = 64;  // block 64 of a 64-block flash
  CCollset t(d.entry(), &m.plain, nullptr, 0, 1, nullptr);
  CArchive ar(beyond, CArchive::load);
  EXPECT_FALSE(t.Serialize(ar));
}

TEST(AddressVote, VoteBitsTable) {
  struct Case {
    std::vector<uint32_t> values;
    int high, low;
    uint32_t mask, value;
  };
  const uint32_t b = 16;  // bound: bits 4 and up are the bank's outside
  const std::vector<Case> cases = {
      // Every value has bit 3 and not bit 0: both decided; the rest in between.
      {{0x8, 0xA, 0xC, 0xE}, 90, 10, ~0xFu | 0x9u, 0x8},
      // Bits 0..3 all in between: the mask is exactly -bound, nothing selected.
      {{0x0, 0xF, 0x5, 0xA}, 90, 10, 0, 0xFFFFFFFFu},
      // A fraction equal to the threshold decides nothing.
      {{0x1, 0x0}, 50, 50, ~0x1u, 0},
      // No values: nothing selected, no division by zero.
      {{}, 90, 10, 0, 0xFFFFFFFFu},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    uint32_t mask = 1, value = 1;
    CBlockAddrRecord::VoteBits(cases[i].values, static_cast<int>(cases[i].values.size()), b, &mask, &value,
                               cases[i].high, cases[i].low);
    EXPECT_EQ(mask, cases[i].mask) << i;
    EXPECT_EQ(value, cases[i].value) << i;
  }
}

TEST(AddressVote, TicksMatchingIndexesBeyondThePowerOfTwoAndSparesCleanBanks) {
  Geometry g;
  g.banks = 2;
  g.blocks = 1024;
  g.validBlocks = 1000;  // B = 512: blocks 512..999 follow j mod 512
  Drive d(g);
  d.user()->BBTPercent = 0;  // even a bank without failures reaches the share
  d.user()->BBTHValue = 90;
  d.user()->BBTLValue = 10;
  std::vector<uint8_t> bytes(static_cast<size_t>(d.flash()->m_totalBlocks), 5);
  for (int j = 0; j < 512; ++j)
    if ((j & 8) != 0) bytes[static_cast<size_t>(j)] = 80;  // bank 0: every index with bit 3 fails
  CBlockAddrRecord r(d.entry());
  r.TickByAddressLine(bytes.data());
  for (int j = 0; j < 1000; ++j) {
    const bool hit = ((j % 512) & 8) != 0;
    ASSERT_EQ(bytes[static_cast<size_t>(j)], hit ? kBlockAddressLine : 5) << j;
  }
  for (int j = 1024; j < 2048; ++j) ASSERT_EQ(bytes[static_cast<size_t>(j)], 5) << j;  // bank 1 untouched
  EXPECT_EQ(r.Masks()[0], static_cast<uint32_t>(-512) | 8u);
  EXPECT_EQ(r.Values()[0], 8u);

  // Restoring: the ticked pattern's indexes are good in the unticked bytes of
  // blocks 8..15 only: too few for GoodPercent 50, nothing comes back.
  std::vector<uint8_t> unticked(bytes.size(), 80);
  for (int j = 8; j < 16; ++j) unticked[static_cast<size_t>(j)] = 3;
  d.user()->GoodPercent = 50;
  std::vector<uint8_t> working = bytes;
  r.RestoreGoodAddresses(working.data(), unticked.data());
  EXPECT_EQ(working, bytes);
  // With GoodPercent 1 the good indexes (8..15: bits 4..8 clear, bit 3 set) are voted back.
  d.user()->GoodPercent = 1;
  d.user()->GoodHValue = 90;
  d.user()->GoodLValue = 10;
  r.RestoreGoodAddresses(working.data(), unticked.data());
  for (int j = 8; j < 16; ++j) EXPECT_EQ(working[static_cast<size_t>(j)], 3) << j;
  EXPECT_EQ(working[24], kBlockAddressLine);
}
