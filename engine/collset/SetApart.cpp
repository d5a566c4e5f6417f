// The set-apart system collset: the file system's system area in SLC blocks
// cut from the first final collset, its page mask in trans-page style, and
// extra SLC blocks outside the final collsets.
#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/flash/BlockPagePlanner.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"

namespace {
const int kSetApartMark = 1;

// A unit of 0 or 1 leaves n unchanged; 13 with a unit of 4 becomes 16.
int RoundUp(int n, int unit) { return unit > 1 ? (n + unit - 1) / unit * unit : n; }
}  // namespace

// Fits one page mask to the collset's blocks from their page bitmaps, then rewrites those bitmaps
// to match. A failure resets the caller's pointer and returns 0, so the collset is gone
// afterwards; this happens before any bitmap is changed.
int CCollsetManager::PlanPageMask(std::unique_ptr<CCollset>& collset) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int pBytes = PageBytes();
  const bool wordLine = IsWordLineFlash() || (fs->ExtFlag & 0x80000) != 0;
  const int n = wordLine ? flash->GetPageMapSize() : fs->PhysicPageOfBlock;
  const std::vector<int> blocks = collset->Blocks();
  if (n <= 0 || blocks.empty() || m_pageBitmaps.empty()) {
    collset.reset();
    return 0;
  }
  // The table is a yes/no map: 0 for a page that is in the collset's mask and good in the block,
  // 255 for the rest. The planner gets an error limit of 0 to go with it.
  std::vector<uint8_t> table(blocks.size() * static_cast<size_t>(n), 255);
  for (size_t r = 0; r < blocks.size(); ++r) {
    const uint8_t* own = m_pageBitmaps.data() + static_cast<size_t>(blocks[r]) * pBytes;
    for (int p = 0; p < n && p < pBytes * 8; ++p)
      if (TestBit(collset->GetPageMask(), p) && TestBit(own, p)) table[r * static_cast<size_t>(n) + p] = 0;
  }
  CBlockPagePlanner planner(static_cast<unsigned>(blocks.size()), static_cast<unsigned>(n), 1, table.data(), 0, 0, 0);
  std::vector<uint8_t> chosen((blocks.size() + 7) / 8, 0);
  std::vector<uint8_t> pages((static_cast<size_t>(n) + 7) / 8, 0);
  // The comma expression calls GetResult only after a successful Plan and before the chosen blocks
  // are counted. Fewer than 12 of them is a failure too.
  if (planner.Plan(1, 1000) == 0 || (planner.GetResult(pages.data(), chosen.data(), nullptr),
                                     CountBits(chosen.data(), static_cast<int>(chosen.size()), 1) < 12)) {
    collset.reset();
    return 0;
  }
  std::vector<uint8_t> r(static_cast<size_t>(pBytes), 0);
  std::copy_n(pages.begin(), std::min(pages.size(), r.size()), r.begin());
  if (!wordLine) {
    std::vector<uint8_t> setting(static_cast<size_t>(pBytes), 0);
    flash->LoadPageMaskSetting(1, setting.data(), nullptr);
    AndMask(r, setting.data(), setting.size());
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint8_t* own = m_pageBitmaps.data() + static_cast<size_t>(blocks[i]) * pBytes;
    if (TestBit(chosen.data(), static_cast<int>(i))) {
      std::copy(r.begin(), r.end(), own);
      continue;
    }
    // A block the planner left out keeps one page of its own for each page of r it lacks, lowest
    // numbers first. With r = {0, 1, 2, 3} and own pages {0, 1, 6, 7, 9}, 2 are lacking: 6 and 7
    // stay and 9 is cleared.
    int lacking = 0;
    for (int p = 0; p < pBytes * 8; ++p)
      if (TestBit(r.data(), p) && !TestBit(own, p)) ++lacking;
    for (int p = 0; p < pBytes * 8; ++p) {
      if (TestBit(r.data(), p) || !TestBit(own, p)) continue;
      if (lacking > 0) {
        --lacking;
      } else {
        ClearBit(own, p);
      }
    }
  }
  // The bitmaps above share the planner's numbering with r, so r is converted only once they are
  // written.
  if (wordLine) flash->GetSlcNormalPageMask(r.data(), flash->GetPageMapSize());
  collset->SetPageMask(r);
  collset->SetAPageMask(r);
  collset->SetCapacity(static_cast<uint64_t>(blocks.size()) * collset->GetPageCount() * collset->GetSectorCount());
  return 1;
}

// Runs the planner over all blocks on a copy of the SLC scan in which the blocks claimed by final
// collsets are overwritten with 255. Returns the planner's value; both output vectors are touched
// only when it is above 0.
int CCollsetManager::PlanExtraCollset(const uint8_t* slcScan, std::vector<uint8_t>& pageMask,
                                      std::vector<uint8_t>& blockBitmap) {
  const FlashSetting* fs = Setting();
  const int pages = fs->PhysicPageOfBlock;
  const int blocks = Blocks();
  if (slcScan == nullptr || m_final.empty()) return 0;
  std::vector<uint8_t> table(slcScan, slcScan + static_cast<size_t>(blocks) * pages);
  auto blank = [&](int b) { std::fill_n(table.begin() + static_cast<long>(b) * pages, fs->ValidPageOfBlock, 255); };
  const std::vector<uint8_t>& firstSectors = m_final[0]->SectorMask();
  for (auto& c : m_final) {
    // A collset with the same sector mask as the first one rules out only its own blocks; one with
    // a different mask rules out every block of its planes.
    if (c->SectorMask() == firstSectors) {
      for (int b : c->Blocks()) blank(b);
    } else {
      for (int b = 0; b < blocks; ++b)
        if (TestBit(c->GetPlaneMask(), m_plain->GetPlaneIndex(b))) blank(b);
    }
  }
  // One planner run covers the blocks of all planes, so the lowest plane limit has to serve for
  // all.
  int limit = 255;
  for (int p = 0; p < Planes(); ++p) limit = std::min(limit, GetErrorLimit(p, 0, 0));
  CBlockPagePlanner planner(static_cast<unsigned>(blocks), static_cast<unsigned>(pages), 1, table.data(), limit, 0, 0);
  const unsigned result = planner.Plan(1, 1000);
  if (result > 0) {
    std::vector<uint8_t> p((static_cast<size_t>(pages) + 7) / 8, 0);
    blockBitmap.assign((static_cast<size_t>(blocks) + 7) / 8, 0);
    planner.GetResult(p.data(), blockBitmap.data(), nullptr);
    pageMask.assign(static_cast<size_t>(PageBytes()), 0);
    std::copy_n(p.begin(), std::min(p.size(), pageMask.size()), pageMask.begin());
    ClearBit(blockBitmap.data(), 0);
  }
  return static_cast<int>(result);
}

// Returns 1 with the new collset at the front of m_final and m_pSetApart set, otherwise 0. A
// return of 0 can still leave m_final in a new order.
int CCollsetManager::SetApartSystemCollset(const uint8_t* slcScan) {
  const FlashSetting* fs = Setting();
  m_pSetApart = nullptr;
  if ((fs->ExtFlag & 0x200000) == 0 || m_final.empty()) return 0;
  // Only null or not null matters here. It ends up null when a final collset already counts as
  // SLC, by its mode or by its page mask, and then nothing is cut.
  const void* marker = nullptr;
  if (m_final.size() > 3) {
    OrderCollsets(m_final, Order::SlcFirstByMask);
    return 0;
  }
  if (IsWordLineMode()) {
    marker = &kSetApartMark;
    for (auto& c : m_final)
      if (c->GetSlcMode() != 0) marker = nullptr;
    if (marker == nullptr) OrderCollsets(m_final, Order::SlcFirstByFlag);
  } else if ((fs->ExtFlag & 0x20000) != 0) {
    marker = &kSetApartMark;
    for (auto& c : m_final)
      if (m_pEntry->IsMaskWithinDefault(c->GetPageMask(), 1) != 0) marker = nullptr;
    if (marker == nullptr) {
      OrderCollsets(m_final, Order::SlcFirstByMask);
    } else {
      std::vector<uint8_t> setting(static_cast<size_t>(PageBytes()), 0);
      Flash()->LoadPageMaskSetting(1, setting.data(), nullptr);
      size_t found = m_final.size();
      for (size_t i = 0; i < m_final.size(); ++i) {
        std::vector<uint8_t> m = m_final[i]->PageMask();
        AndMask(m, setting.data(), setting.size());
        // The first collset that shares at least 8 pages with page mask setting 1 moves to the
        // front, because the blocks are cut from m_final[0] below.
        if (CountMaskBits(m) > 7) {
          found = i;
          break;
        }
      }
      if (found == m_final.size()) {
        marker = nullptr;
      } else if (found != 0) {
        std::swap(m_final[0], m_final[found]);
      }
    }
  }
  if (marker == nullptr) return 0;
  if ((fs->ExtFlag & 0x400000) != 0 && !IsWordLineFlash() && slcScan != nullptr) {
    if (PlanExtraCollset(slcScan, m_extraPageMask, m_extraBlockBitmap) < 1) {
      m_extraPageMask.clear();
      m_extraBlockBitmap.clear();
    }
  }
  const int spare = (fs->NandEnableInfo & 0x8000) != 0 || (fs->NandEnableInfo & 0x800) != 0 ? 24 : 12;
  uint64_t total = 0;
  for (auto& c : m_final) total += c->GetCapacity();
  CCollset& first = *m_final[0];
  std::vector<uint8_t> a(first.GetAPageMask(), first.GetAPageMask() + first.APageMask().size());
  if (!m_extraPageMask.empty()) {
    std::vector<uint8_t> a2 = m_extraPageMask;
    AndMask(a2, a.data(), a.size());
    // The extra blocks are used only if their mask shares at least half of collset 0's pages: 64
    // of 128 pass, 63 do not. The shared pages then become the mask, which also makes unit
    // smaller.
    if (CountMaskBits(a2) * 2 >= CountMaskBits(a)) {
      a = a2;
    } else {
      m_extraPageMask.clear();
      m_extraBlockBitmap.clear();
    }
  }
  const int unit = CountMaskBits(a) * first.GetSectorCount() / 2;
  // A unit of 0 (one page of one sector) cannot size the area.
  if (unit <= 0) return 0;
  const uint32_t d = DataStartOfLayout(static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu)),
                                       static_cast<uint32_t>(unit));
  const int bind = BindCount();
  // With d = 10000 and a unit of 2048, 5 blocks are needed, and a bind count of 2 rounds them up
  // to 6.
  int needed = RoundUp(static_cast<int>((d + static_cast<uint32_t>(unit) - 1) / static_cast<uint32_t>(unit)), bind);
  const int plane = first.GetFirstPlane();
  auto x = NewCollset(m_plain.get(), plane >= 0 ? m_blockInfoSizes[static_cast<size_t>(plane)] : 0, 1);
  x->CopyFrom(first);
  x->SetSlcMode(1);
  x->SetMapper(m_plain.get());
  if (first.GetBlockCount() < needed) return 0;
  if (IsWordLineFlash()) needed *= 2;
  std::vector<int> xBlocks;
  if (!m_extraBlockBitmap.empty()) {
    for (int b = 0; b < Blocks(); ++b) {
      if (!TestBit(m_extraBlockBitmap.data(), b)) continue;
      xBlocks.push_back(b);
      // Each extra block saves one from collset 0, and needed may drop below 0: 6 needed less 10
      // extra is -4, so with 12 spare blocks 8 are still taken.
      --needed;
      if (m_pMarker != nullptr && !m_pageBitmaps.empty())
        std::copy(a.begin(), a.end(), m_pageBitmaps.begin() + static_cast<long>(b) * PageBytes());
    }
    x->SetAPageMask(a);
    x->SetPageMask(a);
  }
  // Never more blocks than collset 0 holds.
  std::vector<int> firstBlocks = first.Blocks();
  const size_t take = std::min(firstBlocks.size(), static_cast<size_t>(std::max(0, needed + spare)));
  xBlocks.insert(xBlocks.end(), firstBlocks.begin(), firstBlocks.begin() + static_cast<long>(take));
  firstBlocks.erase(firstBlocks.begin(), firstBlocks.begin() + static_cast<long>(take));
  x->SetBlocks(xBlocks);
  first.SetBlocks(firstBlocks);
  first.SetCapacity(static_cast<uint64_t>(firstBlocks.size()) * first.GetPageCount() * first.GetSectorCount());
  x->UseAPageMask();
  if (m_pMarker != nullptr && PlanPageMask(x) == 0) {
    // The planner could not fit a page mask: nothing is set apart, and the
    // blocks go back to collset 0 in their order.
    std::vector<int> back = xBlocks;
    back.insert(back.end(), firstBlocks.begin(), firstBlocks.end());
    first.SetBlocks(back);
    first.SetCapacity(static_cast<uint64_t>(back.size()) * first.GetPageCount() * first.GetSectorCount());
    return 0;
  }
  const int64_t perBlock = static_cast<int64_t>(x->GetPageCount()) * x->GetSectorCount();
  // PlanPageMask may have left fewer pages a block, so the capacity is checked again. With d =
  // 10000, 1000 sectors a block, 12 spare blocks and a capacity of 20000, 2000 sectors are short:
  // 2 more blocks, before rounding to the bind count. The signed type lets a surplus come out
  // negative.
  const int64_t shortfall = static_cast<int64_t>(d) + perBlock * spare - static_cast<int64_t>(x->GetCapacity());
  if (shortfall > 0 && perBlock > 0) {
    size_t more = static_cast<size_t>(RoundUp(static_cast<int>((shortfall + perBlock - 1) / perBlock), bind));
    std::vector<int> rest = first.Blocks();
    more = std::min(more, rest.size());
    std::vector<int> xb = x->Blocks();
    xb.insert(xb.end(), rest.begin(), rest.begin() + static_cast<long>(more));
    rest.erase(rest.begin(), rest.begin() + static_cast<long>(more));
    x->SetBlocks(xb);
    first.SetBlocks(rest);
    x->SetCapacity(static_cast<uint64_t>(xb.size()) * perBlock);
    first.SetCapacity(static_cast<uint64_t>(rest.size()) * first.GetPageCount() * first.GetSectorCount());
  }
  m_final.insert(m_final.begin(), std::move(x));
  m_pSetApart = &kSetApartMark;
  return 1;
}
