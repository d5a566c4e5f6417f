// Merging single collsets into groups: the capacity of a group, the choice
// of groups and the merged collsets, and the reduction of many singles.
#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/collset/GroupSearch.h"
#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/flash/BlockPagePlanner.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"
#include "flow/FlowControl.h"

namespace {

// Bit i of a group stands for singles[i], so a group is only valid for the list order it was built
// from. Indexes come back ascending: group 0b1011 with count 4 gives 0, 1, 3. The stop at 64 keeps
// the shift inside the 64-bit mask.
std::vector<int> Members(uint64_t group, int count) {
  std::vector<int> m;
  for (int i = 0; i < count && i < 64; ++i)
    if (((group >> i) & 1) != 0) m.push_back(i);
  return m;
}

// Plans the members' concatenated cell tables with the unit mask: the
// common page mask (page-mask bytes) and the chosen members (a bit a row).
bool PlanMembers(const FlashSetting& fs, int pageBytes, size_t members, const std::vector<uint8_t>& table,
                 const std::vector<uint8_t>& unitMask, std::vector<uint8_t>& pm, std::vector<uint8_t>& rows) {
  CBlockPagePlanner planner(static_cast<unsigned>(members), fs.PhysicPageOfBlock, fs.SectorOfPage, table.data(), 0,
                            0, 0);
  if (planner.PlanWithUnitMask(unitMask.data()) == 0) return false;
  // Both outputs are sized and zeroed here, so callers can pass empty vectors. Rows take one bit
  // per member, rounded up: 9 members need 2 bytes.
  pm.assign(static_cast<size_t>(pageBytes), 0);
  rows.assign((members + 7) / 8, 0);
  std::vector<uint8_t> pages((static_cast<size_t>(fs.PhysicPageOfBlock) + 7) / 8, 0);
  planner.GetResult(pages.data(), rows.data(), nullptr);
  // The page bitmap and the page mask may differ in length, so only the shorter length is copied
  // and any rest of the mask stays 0.
  std::copy_n(pages.begin(), std::min(pages.size(), pm.size()), pm.begin());
  return true;
}

}  // namespace

// Writes one byte per cell, page after page: 0 where both the page and the sector are set in their
// masks, 255 otherwise. With 4 sectors a page, page 2 sector 1 lands at index 9. The caller must
// provide pages * sectors bytes.
int CCollsetManager::MakeCellTable(const uint8_t* pageMask, const uint8_t* sectorMask, uint8_t* out) const {
  const FlashSetting* fs = Setting();
  const int pages = fs->PhysicPageOfBlock, sectors = fs->SectorOfPage;
  for (int i = 0; i < pages; ++i)
    for (int j = 0; j < sectors; ++j)
      out[i * sectors + j] = TestBit(pageMask, i) && TestBit(sectorMask, j) ? 0 : 255;
  return pages * sectors;
}

// Net sectors a group would give if merged, without building the collset. Zero means the group is
// empty, its members don't match, planning failed or the reserve uses everything up; the group
// search skips such entries.
uint64_t CCollsetManager::GroupCapacity(const CollsetList& singles, uint64_t group) {
  const int count = static_cast<int>(singles.size());
  const std::vector<int> members = Members(group, count);
  if (members.empty()) return 0;
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  const FlashSetting* fs = Setting();
  const int cells = fs->PhysicPageOfBlock * fs->SectorOfPage;
  const CCollset& first = *singles[static_cast<size_t>(members.front())];
  const std::vector<uint8_t>& r = first.SectorMask();
  const int e = pre->GetPlaneEccBytes(first.GetFirstPlane(), 0);
  std::vector<uint8_t> table(static_cast<size_t>(cells) * members.size());
  for (size_t m = 0; m < members.size(); ++m) {
    const CCollset& c = *singles[static_cast<size_t>(members[m])];
    // Members must share the first one's sector mask and ECC bytes exactly. MergeGroupIntoCollset
    // differs here: it intersects unequal sector masks instead of refusing them.
    if (m > 0 && (c.SectorMask() != r || pre->GetPlaneEccBytes(c.GetFirstPlane(), 0) != e)) return 0;
    MakeCellTable(c.GetPageMask(), r.data(), table.data() + m * static_cast<size_t>(cells));
  }
  std::vector<uint8_t> pm, rows;
  if (!PlanMembers(*fs, PageBytes(), members.size(), table, r, pm, rows)) return 0;
  int64_t blocks = 0;
  // The planner may leave members out, and only the blocks of those it chose count towards the
  // capacity.
  for (size_t m = 0; m < members.size(); ++m)
    if (TestBit(rows.data(), static_cast<int>(m))) blocks += singles[static_cast<size_t>(members[m])]->GetBlockCount();
  // Widened to 64 bits before multiplying. For example, 256 common pages, 1000 blocks and 16
  // sectors a page give 4,096,000 sectors before the reserve is taken off.
  const int64_t cap = static_cast<int64_t>(CountMaskBits(pm)) * blocks * CountMaskBits(r);
  const int64_t reserve = static_cast<int64_t>(
      CalcSystemReserve(m_pEntry, static_cast<int>(blocks), pm.data(), r.data(), m_plain.get(), m_pMarker, 1));
  return cap > reserve ? static_cast<uint64_t>(cap - reserve) : 0;
}

// Plans the group like GroupCapacity, then fills x with the result. On an early return of 0, x is
// untouched; when the reserve exceeds the capacity, x is already filled and 0 is still returned.
// The SLC mode is read from x, so the caller must have set it.
uint64_t CCollsetManager::MergeGroupIntoCollset(const CollsetList& singles, uint64_t group, CCollset& x,
                                                int skipChecks) {
  const int count = static_cast<int>(singles.size());
  const std::vector<int> members = Members(group, count);
  if (members.empty()) return 0;
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  const FlashSetting* fs = Setting();
  const int cells = fs->PhysicPageOfBlock * fs->SectorOfPage;
  std::vector<uint8_t> m(static_cast<size_t>(SectorBytes()), 0xFF);
  std::vector<uint8_t> table(static_cast<size_t>(cells) * members.size());
  const CCollset& s0 = *singles[0];
  for (size_t i = 0; i < members.size(); ++i) {
    const CCollset& c = *singles[static_cast<size_t>(members[i])];
    // The reference for these checks is the list's first single, whether or not it belongs to the
    // group. FindMaxCapacityGroups skips them, since its groups have a nonzero GroupCapacity and
    // so already agree in sector mask and ECC bytes.
    if (skipChecks == 0 && members[i] != 0) {
      if (c.GetSpareSize() != s0.GetSpareSize()) return 0;
      if (m_pMarker != nullptr) {
        const int p0 = s0.GetFirstPlane(), pc = c.GetFirstPlane();
        if (p0 < 0 || pc < 0 || m_blockInfoSizes[static_cast<size_t>(p0)] != m_blockInfoSizes[static_cast<size_t>(pc)])
          return 0;
      }
    }
    AndMask(m, c.GetSectorMask(), c.SectorMask().size());
    MakeCellTable(c.GetPageMask(), m.data(), table.data() + i * static_cast<size_t>(cells));
  }
  std::vector<uint8_t> pm, rows;
  if (!PlanMembers(*fs, PageBytes(), members.size(), table, m, pm, rows)) return 0;
  std::vector<int> blocks;
  std::vector<uint8_t> planeMask(static_cast<size_t>(Flash()->m_planeMaskBytes), 0);
  for (size_t i = 0; i < members.size(); ++i) {
    // A member the planner left out adds neither blocks nor planes, so its planes stay free for
    // another collset.
    if (!TestBit(rows.data(), static_cast<int>(i))) continue;
    const CCollset& c = *singles[static_cast<size_t>(members[i])];
    blocks.insert(blocks.end(), c.Blocks().begin(), c.Blocks().end());
    for (size_t k = 0; k < planeMask.size() && k < c.PlaneMask().size(); ++k) planeMask[k] |= c.PlaneMask()[k];
  }
  x.SetBlocks(blocks);
  x.SetPlaneMask(planeMask);
  x.SetPageMask(pm);
  x.SetSectorMask(m);
  // One plane stands for the whole collset: its ECC bytes and error limit apply to all merged
  // blocks.
  const int first = x.GetFirstPlane();
  x.SetSpareSize(pre->GetPlaneEccBytes(first, 0));
  x.SetEcc(GetErrorLimit(first, x.GetSlcMode(), x.GetSlcMode()));
  const int64_t cap = static_cast<int64_t>(blocks.size()) * CountMaskBits(pm) * CountMaskBits(m);
  const int64_t reserve = static_cast<int64_t>(CalcSystemReserve(m_pEntry, static_cast<int>(blocks.size()), pm.data(),
                                                                 m.data(), m_plain.get(), m_pMarker, 1));
  const uint64_t result = cap > reserve ? static_cast<uint64_t>(cap - reserve) : 0;
  x.SetCapacity(result);
  return result;
}

uint64_t CCollsetManager::FindGroups(uint64_t used, int count, std::vector<uint64_t>& out,
                                     const std::vector<uint64_t>& table, int depth) {
  // The limit is the largest number of groups that may be picked. A positive flow value replaces
  // the default of 4, and -1 together with flag 0x800 allows a single group. Anything else, such
  // as 0 or no flow control, keeps 4.
  int limit = 4;
  const CFlowControl* flow = m_pEntry->GetFlowControl();
  const int flowLimit = flow != nullptr ? flow->GetMaxCollset() : 0;
  if (flowLimit > 0) {
    limit = flowLimit;
  } else if (flowLimit == -1 && (Setting()->ExtFlag & 0x800) != 0) {
    limit = 1;
  }
  return FindGroupsMemo(table, count, limit, used, depth, out);
}

// Rates every possible group of singles, lets FindGroups pick disjoint ones with the best total,
// and appends one merged collset for each to out. Above 16 singles, the caller's list itself is
// reduced first, and 0 is returned if it is still too long.
uint64_t CCollsetManager::FindMaxCapacityGroups(CollsetList& singles, CollsetList& out) {
  if (singles.size() > 16) ReduceSingleCollsets(singles);
  const int count = static_cast<int>(singles.size());
  if (count == 0 || count > 16) return 0;
  // Group g is stored at g - 1, as the empty group has no entry: 3 singles give 7 entries, with
  // group 0b101 at index 4. The size doubles with each single and every entry costs a planner run,
  // hence the cap at 16 (65,535 entries).
  std::vector<uint64_t> table((size_t{1} << count) - 1);
  for (uint64_t g = 1; g <= table.size(); ++g) table[g - 1] = GroupCapacity(singles, g);
  std::vector<uint64_t> groups;
  const uint64_t best = FindGroups(0, count, groups, table, 1);
  for (uint64_t g : groups) {
    // The lowest set bit is the first member, which supplies the block info size and SLC mode:
    // 0b1100 gives index 2. Picked groups are never 0, for which this builtin is undefined.
    const int d = __builtin_ctzll(g);
    const CCollset& s = *singles[static_cast<size_t>(d)];
    const int plane = s.GetFirstPlane();
    auto c = NewCollset(m_plain.get(), plane >= 0 ? m_blockInfoSizes[static_cast<size_t>(plane)] : 0, s.GetSlcMode());
    MergeGroupIntoCollset(singles, g, *c, 1);
    out.push_back(std::move(c));
  }
  return best;
}

// Shrinks the list by merging singles of similar page count, then tries to merge what is left
// over. The list is sorted in place first, so all indexes and group masks below refer to the
// sorted order.
int CCollsetManager::ReduceSingleCollsets(CollsetList& singles) {
  if (singles.empty()) return 0;
  const int tolerance = Setting()->ValidPageOfBlock / 8;
  OrderCollsets(singles, Order::PageCount);
  const int n = static_cast<int>(singles.size());
  std::vector<bool> remaining(static_cast<size_t>(n), true);
  std::vector<int> open;
  const int refSlc = singles[0]->GetSlcMode();
  int refPages = 0;
  CollsetList kept;
  auto mask = [](const std::vector<int>& members) {
    uint64_t g = 0;
    for (int m : members)
      if (m < 64) g |= uint64_t{1} << m;
    return g;
  };
  // A merge may leave members out, so what leaves the set is decided by the planes x really holds,
  // not by the group passed in.
  auto dropHolders = [&](const CCollset& x) {
    // Every single that is the first to hold one of x's planes leaves the set.
    for (int p = 0; p < static_cast<int>(x.PlaneMask().size()) * 8; ++p) {
      if (!TestBit(x.PlaneMask().data(), p)) continue;
      for (int i = 0; i < n; ++i)
        if (TestBit(singles[static_cast<size_t>(i)]->GetPlaneMask(), p)) {
          remaining[static_cast<size_t>(i)] = false;
          break;
        }
    }
  };
  auto blockInfo = [&](int member) {
    const int plane = singles[static_cast<size_t>(member)]->GetFirstPlane();
    return plane >= 0 ? m_blockInfoSizes[static_cast<size_t>(plane)] : 0;
  };
  auto close = [&](bool always) {
    if (open.empty()) return;
    const int lowest = *std::min_element(open.begin(), open.end());
    if (open.size() > 1 || always) {
      if (open.size() == 1) {
        auto x = NewCollset(m_plain.get(), blockInfo(lowest), refSlc);
        // The copy comes first so that refSlc has the last word on the mode.
        x->CopyFrom(*singles[static_cast<size_t>(lowest)]);
        x->SetSlcMode(refSlc);
        dropHolders(*x);
        kept.push_back(std::move(x));
        return;
      }
      auto x = NewCollset(m_plain.get(), blockInfo(lowest), refSlc);
      if (MergeGroupIntoCollset(singles, mask(open), *x, 0) > 0) {
        dropHolders(*x);
        kept.push_back(std::move(x));
      } else {
        // A group that can't be merged is given up as a whole: it isn't kept, and its members
        // don't return in the rounds below.
        for (int m : open) remaining[static_cast<size_t>(m)] = false;
      }
    } else {
      auto x = NewCollset(m_plain.get(), blockInfo(lowest), refSlc);
      x->CopyFrom(*singles[static_cast<size_t>(lowest)]);
      x->SetSlcMode(refSlc);
      dropHolders(*x);
      kept.push_back(std::move(x));
    }
  };
  for (int i = 0; i < n; ++i) {
    const CCollset& c = *singles[static_cast<size_t>(i)];
    // Page counts are compared with the one that opened the group, not with the previous
    // neighbour, so a group can't drift. With a tolerance of 32, counts 256, 230, 220 put 230 with
    // 256 (26 apart), while 220 (36 apart) starts a new group.
    if (c.GetSlcMode() == refSlc && std::abs(c.GetPageCount() - refPages) > tolerance) {
      close(false);
      refPages = c.GetPageCount();
      open.clear();
    }
    if (c.GetSlcMode() != refSlc)
      for (int m : open) remaining[static_cast<size_t>(m)] = false;
    open.push_back(i);
  }
  // The loop closes a group only when the next one starts, so the last one is still open here.
  close(true);
  // Singles a merge left out get another try in the next round. The loop ends when none remain,
  // when a merge yields 0 or after six rounds; singles remaining then are not in the result.
  for (int round = 0; round < 6; ++round) {
    std::vector<int> rest;
    for (int i = 0; i < n; ++i)
      if (remaining[static_cast<size_t>(i)]) rest.push_back(i);
    if (rest.empty()) break;
    auto x = NewCollset(m_plain.get(), blockInfo(rest.front()), 0);
    if (MergeGroupIntoCollset(singles, mask(rest), *x, 0) == 0) break;
    dropHolders(*x);
    kept.push_back(std::move(x));
  }
  // Replaced only now, because the merges and the plane lookup above read the old list. The new
  // length may still exceed 16, which FindMaxCapacityGroups checks.
  singles = std::move(kept);
  return static_cast<int>(singles.size());
}
