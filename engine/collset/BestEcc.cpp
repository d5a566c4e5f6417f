// The search for the strictest ECC limits that still reach the capacity
// grade of the default limits.
#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"

namespace {

// u / range x level in extended precision, truncated toward zero.
int Scale(int u, int range, int level) {
  // Guards the division when there is no range. Otherwise Scale(60, 40, 21) is 31.5 and gives 31.
  if (range <= 0) return 0;
  return static_cast<int>(static_cast<long double>(u) / range * level);
}

}  // namespace

// Bisects a level shared by all planes, with the SLC level moving in step, and judges each level
// by the bin that a full processing run returns. A higher bin number means less capacity, so a bin
// above targetBin means the limits were too strict. Returns the bin of a last run made with the
// limits finally chosen, or 255 if that run fails.
int CCollsetManager::FindBestEcc(const uint8_t* scan, const uint8_t* slcScan, int targetBin) {
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  std::vector<std::vector<uint8_t>> groups;
  GroupPlanes(&groups);
  const bool withSlc = slcScan != nullptr && IsWordLineFlash();
  int lMax = 255, sMax = 255;
  for (const auto& g : groups) {
    const int p = FindBitValue(g.data(), static_cast<int>(g.size()), 1, 1);
    const int lg = pre->GetPlaneErrorLimit(p, 0) & 0xFF;
    // The level range is the smallest limit among the planes picked from the groups. With limits
    // 40 and 60 and an SlcEccPercent of 50, lMax becomes 40 and sMax 20.
    lMax = std::min(lMax, lg);
    sMax = std::min(sMax, fs->SlcEccPercent * lg / 100);
  }
  if (groups.empty()) lMax = 255;
  // Zero switches the SLC half off: m stays 0 and setLevel leaves the SLC limits at 255.
  if (!withSlc || groups.empty()) sMax = 0;
  // A failed run counts as bin 255, the worst grade, so the search reacts to it by loosening the
  // limits.
  auto run = [&]() {
    const int r = m_pMarker != nullptr ? ProcessTransPageMode(scan, slcScan, 1) : ProcessNormalMode(scan, slcScan, 1);
    return r < 0 ? 255 : r;
  };
  // Scales each plane from its own limit, so planes keep their proportions: with lMax 40 and level
  // 20, a plane limited to 40 gets 20 and one limited to 60 gets 30. Planes in no group stay at
  // 255.
  auto setLevel = [&](int l, int m) {
    m_bestEcc.assign(static_cast<size_t>(planes), 255);
    m_bestSlcEcc.assign(static_cast<size_t>(planes), 255);
    for (size_t gi = 0; gi < groups.size(); ++gi)
      for (int o = 0; o < planes; ++o) {
        if (!TestBit(groups[gi].data(), o)) continue;
        const int u = pre->GetPlaneErrorLimit(o, m_analyzerMode) & 0xFF;
        m_bestEcc[static_cast<size_t>(o)] = Scale(u, lMax, l);
        if (sMax > 0) m_bestSlcEcc[static_cast<size_t>(o)] = Scale(u * fs->SlcEccPercent / 100, sMax, m);
        LogMp(m_pEntry, 0, "Level %d, Group %d, Plane %d best ecc=%d, slcecc=%d", l, static_cast<int>(gi), o,
              m_bestEcc[static_cast<size_t>(o)], m_bestSlcEcc[static_cast<size_t>(o)]);
      }
  };
  // lLow is 0 or a level that missed the target; lHigh is lMax, itself untried, or a level that
  // met it. With lMax 40 the search tries 20, then 10 if 20 met the target or 30 if it didn't,
  // until the two are neighbours.
  int lLow = 0, lHigh = lMax, mLow = 0, mHigh = sMax;
  int l = 0, m = 0;
  bool recorded = false;
  int firstL = 0, firstM = 0;
  while (lHigh - lLow > 1) {
    // The SLC range can close before the other one does; m then keeps its last value while l goes
    // on.
    if (mHigh - mLow > 1) m = (mHigh - mLow) / 2 + mLow;
    l = (lHigh - lLow) / 2 + lLow;
    setLevel(l, m);
    const int bin = run();
    LogMp(m_pEntry, 0, "Level %d's Bin is %d", l, bin);
    if (targetBin < bin) {
      lLow = l;
      mLow = m;
    } else {
      if (!recorded) {
        firstL = l;
        firstM = m;
        recorded = true;
      }
      lHigh = l;
      mHigh = m;
    }
  }
  // Reached when every level tried missed the target, or when lMax was too small for the loop to
  // try one. The lists still hold the last failed level, so they are cleared and processing is
  // repeated before the SLC search.
  if (!recorded) {
    m_bestEcc.clear();
    m_bestSlcEcc.clear();
    LogMp(m_pEntry, 0, "!!!Can't find the best ecc, restore default ecc!");
    run();
    if (withSlc) FindBestSlcEcc(slcScan, targetBin, std::vector<int>(static_cast<size_t>(planes), 255));
  } else {
    // The first level that met the target, as the search recorded it.
    m_bestEcc.assign(static_cast<size_t>(planes), 255);
    // Starting limits for the SLC search; 255 tells it to use the plane's default SLC limit
    // instead.
    std::vector<int> candidates(static_cast<size_t>(planes), 255);
    for (const auto& g : groups)
      for (int o = 0; o < planes; ++o) {
        if (!TestBit(g.data(), o)) continue;
        const int u = pre->GetPlaneErrorLimit(o, m_analyzerMode) & 0xFF;
        m_bestEcc[static_cast<size_t>(o)] = Scale(u, lMax, firstL);
        candidates[static_cast<size_t>(o)] = sMax > 0 ? Scale(u * fs->SlcEccPercent / 100, sMax, firstM) : 255;
        LogMp(m_pEntry, 0, "----- HAHA, FIND, Plane %d 's best ecc is %d, slc ecc is %d-----", o,
              m_bestEcc[static_cast<size_t>(o)], candidates[static_cast<size_t>(o)]);
      }
    if (withSlc) FindBestSlcEcc(slcScan, targetBin, candidates);
  }
  // The last trial may have used other limits than those now set, so processing runs again to make
  // the results and the returned bin match them.
  return run();
}

// Bisects the SLC limits alone and leaves the result in m_bestSlcEcc; it returns 1 whether or not
// a level met the target. Instead of a full processing run, each trial converts the SLC scan,
// recomputes the capacity, subtracts the system reserve and grades what is left.
int CCollsetManager::FindBestSlcEcc(const uint8_t* slcScan, int targetBin, const std::vector<int>& candidates) {
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  std::vector<std::vector<uint8_t>> groups;
  GroupPlanes(&groups);
  auto defaultSlc = [&](int p) { return (pre->GetPlaneErrorLimit(p, m_analyzerMode) & 0xFF) * fs->SlcEccPercent / 100; };
  int sMax = 255;
  for (const auto& g : groups) {
    const int p = FindBitValue(g.data(), static_cast<int>(g.size()), 1, 1);
    const int c = p < static_cast<int>(candidates.size()) ? candidates[static_cast<size_t>(p)] : 255;
    // A candidate of 255 means none was found, so the default counts: a limit of 40 at 50 percent
    // gives 20.
    sMax = std::min(sMax, c == 255 ? defaultSlc(p) : c);
  }
  auto setLevel = [&](int d) {
    m_bestSlcEcc.assign(static_cast<size_t>(planes), 255);
    for (const auto& g : groups)
      for (int o = 0; o < planes; ++o)
        if (TestBit(g.data(), o)) m_bestSlcEcc[static_cast<size_t>(o)] = Scale(defaultSlc(o), sMax, d);
  };
  int low = 0, high = sMax;
  int smallest = -1;
  const int rows = std::min(planes, 4);
  while (high - low > 1) {
    const int d = (high - low) / 2 + low;
    setLevel(d);
    std::vector<uint8_t> blockBytes(static_cast<size_t>(Blocks()), kBlockNotScanned);
    std::vector<uint8_t> slcMasks(static_cast<size_t>(planes) * pBytes, 0);
    std::vector<int> caps;
    const uint64_t s = ConvertPage2Block_Buff(slcScan, blockBytes.data(), slcMasks.data(), 1, caps, 0);
    // Nothing came out of the conversion at this level, so it counts as too strict and the search
    // moves up.
    if (s == 0) {
      low = d;
      continue;
    }
    // Lets a rejected trial put the page masks back, so the next level starts from the same ones.
    const std::vector<uint8_t> saved = m_pageMasks;
    if (TickFillPages(slcMasks.data()) > 0) {
      m_pageMasks = saved;
      LogMp(m_pEntry, 0, "PageMask is too small, need Tick TLC Page, so continue!");
      low = d;
      continue;
    }
    // Bad blocks are ticked in a copy, so one trial's blocks don't carry over into the next.
    std::vector<uint8_t> errors = m_errorBytes;
    TickBadBlock(errors.data(), blockBytes.data());
    // A plane without a sector mask keeps its row of zeros.
    std::vector<uint8_t> preSectors(static_cast<size_t>(planes) * SectorBytes(), 0);
    for (int i = 0; i < planes; ++i)
      if (const uint8_t* sm = pre->GetSectorMask(i))
        std::copy_n(sm, SectorBytes(), preSectors.begin() + static_cast<long>(i) * SectorBytes());
    const uint64_t cap = ReCalcCapacity(errors.data(), m_pageMasks.data(), preSectors.data());
    LogMp(m_pEntry, 0, "Capacity: %dM", static_cast<int>(cap / 2048));
    const uint64_t reserve = CalcSystemReserve(m_pEntry, rows > 0 ? Flash()->GetValidBlockCount() / rows : 0,
                                               m_pageMasks.data(), preSectors.data(), m_plain.get(), m_pMarker, rows);
    LogMp(m_pEntry, 0, "ManagerCapacity: %d MB", static_cast<int>(reserve / 2048));
    // Both values are unsigned; without the test, a reserve larger than the capacity would wrap to
    // a huge number and pass as a good grade.
    const uint64_t left = cap > reserve ? cap - reserve : 0;
    if (targetBin < Bin(left, 0)) {
      low = d;
    } else {
      high = d;
      smallest = smallest < 0 ? d : std::min(smallest, d);
    }
  }
  // No level reached the target: each plane falls back to its candidate, or to its default SLC
  // limit where it has none.
  if (smallest < 0) {
    m_bestSlcEcc.assign(static_cast<size_t>(planes), 255);
    for (int o = 0; o < planes; ++o) {
      const int c = o < static_cast<int>(candidates.size()) ? candidates[static_cast<size_t>(o)] : 255;
      m_bestSlcEcc[static_cast<size_t>(o)] = c == 255 ? defaultSlc(o) : c;
    }
    LogMp(m_pEntry, 0, "Con't find the best slc ecc, restore default!");
  } else {
    // The last level tried may have been one that failed, so the smallest one that passed is set
    // again.
    setLevel(smallest);
    for (int o = 0; o < planes; ++o)
      LogMp(m_pEntry, 0, "-----HAHA, FIND SLC Plane %d 's best ecc is %d-----", o, m_bestSlcEcc[static_cast<size_t>(o)]);
  }
  return 1;
}
