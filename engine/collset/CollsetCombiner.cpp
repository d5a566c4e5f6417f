/*
 * Binds the per-plane collsets into wider ones that span several planes or chips, so that one bind
 * group shares one set of masks. CollectCollsetsWithCombiner gets one single-plane collset per
 * plane, lets FindBestBind try the possible shifts, and has BuildFinalCollsets deal the blocks out
 * using the shifts and groups which that search stored in the combiner. Blocks that find no
 * partners stay in cloned remainders for the manager. The singles are indexed by plane number
 * throughout, with null marking a plane that has none. A zero capacity means that binding is not
 * used.
 */
#include "engine/collset/CollsetCombiner.h"

#include <algorithm>
#include <set>

#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "flow/FlowControl.h"

CCollsetCombiner::CCollsetCombiner(CEntry* entry) : m_pEntry(entry) {}
CCollsetCombiner::~CCollsetCombiner() = default;

// Limit on how many page-mask bits two planes may differ in and still be bound. With 256 valid
// pages, the normal limit is 256 >> 4 = 16; with ExtFlag 0x4 it is 256 / 5 * 4 = 204, as the
// integer division comes first and gives 51.
int CCollsetCombiner::AllowError() const {
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  return (fs->ExtFlag & 0x4) != 0 ? fs->ValidPageOfBlock / 5 * 4 : fs->ValidPageOfBlock >> 4;
}

// Finds the multi-plane shifts that every group of neighbouring planes can support, falling back
// to shift 0. It also changes its input: the members of a matching group get the common masks, and
// FindBestBind then counts pages from those narrowed masks.
int CCollsetCombiner::GetMultiPlaneShifts(CollsetList& singles, std::vector<int>& out) {
  out.clear();
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = flash->m_pSetting;
  const int planes = flash->m_totalPlanes;
  const int pBytes = flash->m_pageMaskBytes;
  const bool wordLine = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  const int allow = AllowError();
  bool stop = (fs->NandEnableInfo & 0x100) == 0;
  // The bound is capped at 1, so only pairs are tried however many planes a bank has; the loop
  // body is skipped when NandEnableInfo lacks 0x100.
  for (int s = 1; !stop && s <= std::min(CeilLog2(fs->PlaneOfBank), 1); s *= 2) {
    const int size = 1 << s;
    bool all = true;
    for (int g = 0; g < planes / size && !stop; ++g) {
      // Groups are runs of adjacent planes: with size 2, group 3 is planes 6 and 7.
      CCollset* first = singles[static_cast<size_t>(size * g)].get();
      if (first == nullptr || first->GetPageMask() == nullptr) {
        stop = true;
        break;
      }
      std::vector<uint8_t> common = first->PageMask();
      // Called for its side effect: it builds the A-page mask if absent, so that the copy taken
      // next is not empty merely because nobody had asked for it yet.
      first->GetAPageMask();
      std::vector<uint8_t> commonA = first->APageMask();
      for (int j = 1; j < size; ++j) {
        CCollset* c = singles[static_cast<size_t>(size * g + j)].get();
        bool ok = c != nullptr && c->GetPageMask() != nullptr && c->GetSlcMode() == first->GetSlcMode() &&
                  CountDifferentBits(c->GetPageMask(), common.data(), pBytes) <= allow;
        if (ok) AndMask(common, c->GetPageMask(), static_cast<size_t>(pBytes));
        // A-page masks are compared only for word-line flash outside SLC mode; otherwise the page
        // masks alone decide.
        if (ok && wordLine && first->GetSlcMode() == 0) {
          c->GetAPageMask();
          ok = !commonA.empty() && CountDifferentBits(c->GetAPageMask(), commonA.data(), pBytes) <= allow;
          if (ok) AndMask(commonA, c->GetAPageMask(), static_cast<size_t>(pBytes));
        }
        // Sector mask and spare size must match exactly, with no tolerance, because the bound
        // collset takes a single value of each from its lowest plane.
        ok = ok && c->SectorMask() == first->SectorMask() && c->GetSpareSize() == first->GetSpareSize();
        if (!ok) {
          stop = true;
          all = false;
          break;
        }
      }
      if (stop) break;
      // The members are narrowed to the common masks at once.
      for (int j = 0; j < size; ++j) {
        CCollset* c = singles[static_cast<size_t>(size * g + j)].get();
        c->SetPageMask(common);
        // A common A-page mask with no bits set is not stored, so the member keeps the one it had.
        if (CountMaskBits(commonA) > 0) c->SetAPageMask(commonA);
        if (!wordLine) c->RebuildAPageMask();
      }
    }
    if (all && !stop) out.push_back(s);
  }
  if (out.empty()) out.push_back(0);
  return static_cast<int>(out.size());
}

// Tests whether planes at the same position in neighbouring chips are alike enough to bind. The
// running common masks serve only the comparison here; the members keep their own page masks. One
// mismatch in any group rejects the shift and ends the search, and the result is then shift 0
// unless a shift was already accepted.
int CCollsetCombiner::GetChipBindShifts(CollsetList& singles, std::vector<int>& out) {
  out.clear();
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = flash->m_pSetting;
  const int planes = flash->m_totalPlanes;
  const int pBytes = flash->m_pageMaskBytes;
  const bool wordLine = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  const int allow = AllowError();
  LogMp(m_pEntry, 0, "AllowError = %d", allow);
  const int perChip = fs->PlaneOfBank * fs->BankOfChip;
  for (int s = 1; s <= std::min(CeilLog2(flash->m_chipCount), 1); ++s) {
    const int groups = planes >> s;
    for (int g = 0; g < groups; ++g) {
      const int base = (g / perChip) * groups + g % perChip;
      CCollset* first = singles[static_cast<size_t>(base)].get();
      if (first == nullptr || first->GetPageMask() == nullptr) {
        LogMp(m_pEntry, 0, "pPageMask == NULL, goto out");
        goto out;
      }
      std::vector<uint8_t> common = first->PageMask();
      std::vector<uint8_t> commonA(first->GetAPageMask(), first->GetAPageMask() + first->APageMask().size());
      for (int j = 1; j < (1 << s); ++j) {
        // The partner sits one chip's worth of planes further on: with 2 planes per chip, plane 1
        // pairs with plane 3. An index past the last plane becomes null and ends the search.
        const int p = base + j * perChip;
        CCollset* c = p < planes ? singles[static_cast<size_t>(p)].get() : nullptr;
        if (c == nullptr || c->GetPageMask() == nullptr) {
          LogMp(m_pEntry, 0, "vecCollsets[nPlane:%d]->GetPageMask() == NULL, goto out", p);
          goto out;
        }
        if (c->GetSlcMode() != first->GetSlcMode()) {
          LogMp(m_pEntry, 0, "bSlcMode != vecCollsets[nPlane:%d]->GetSlcMode(), goto out", p);
          goto out;
        }
        const int bits = CountDifferentBits(c->GetPageMask(), common.data(), pBytes);
        if (bits > allow) {
          LogMp(m_pEntry, 0, "nBitError:%d > nAllowError:%d, goto out", bits, allow);
          goto out;
        }
        AndMask(common, c->GetPageMask(), static_cast<size_t>(pBytes));
        if (wordLine && first->GetSlcMode() == 0) {
          const int aBits = CountDifferentBits(c->GetAPageMask(), commonA.data(), pBytes);
          if (aBits > allow) {
            LogMp(m_pEntry, 0, "SLC, nBitError:%d > nAllowError:%d, goto out", aBits, allow);
            goto out;
          }
          AndMask(commonA, c->GetAPageMask(), static_cast<size_t>(pBytes));
        }
        if (c->SectorMask() != first->SectorMask()) {
          LogMp(m_pEntry, 0, "SLC, pSectorMask != vecCollsets[nPlane:%d]->GetSectorMask(), goto out", p);
          goto out;
        }
        if (c->GetSpareSize() != first->GetSpareSize()) {
          LogMp(m_pEntry, 0, "nSpareSize != vecCollsets[nPlane]->GetSpareSize(), goto out");
          goto out;
        }
      }
    }
    LogMp(m_pEntry, 0, "nMaxChip = nBind:%d", s);
    out.push_back(s);
  }
out:
  if (out.empty()) out.push_back(0);
  return static_cast<int>(out.size());
}

// Tries each combination of chip, interleave and multi-plane shifts, estimates the capacity left
// after the system reserve, and keeps the one with the lowest bin. The winning shifts, plane masks
// and block counts go into members that BuildFinalCollsets reads, so this has to run first.
// Returns 0 if no combination binds more than one plane.
uint64_t CCollsetCombiner::FindBestBind(CollsetList& singles) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = flash->m_pSetting;
  std::vector<int> chips, inter = {0}, multi;
  if (m_pEntry->GetUserSetting()->OptimizeType == 2) {
    GetChipBindShifts(singles, chips);
  } else {
    chips = {0};
  }
  GetMultiPlaneShifts(singles, multi);
  int fm = 0, fi = 0, fc = 0;
  const CFlowControl* flow = m_pEntry->GetFlowControl();
  if (flow != nullptr && flow->GetMpBindInfo(fm, fi, fc) >= 0 && CPlaneAddressMapper::AreShiftsInRange(fm, fi, fc)) {
    // Limits a list to what the flow control permits. If nothing survives, the limit itself
    // becomes the only candidate: {1} with limit 0 turns into {0}.
    auto cap = [](std::vector<int>& list, int limit) {
      std::erase_if(list, [&](int v) { return v > limit; });
      if (list.empty()) list.push_back(limit);
    };
    cap(multi, fm);
    cap(inter, fi);
    cap(chips, fc);
  }
  // Largest shifts come first. Since a later candidate must have a strictly lower bin to win, the
  // wider bind is kept on a tie.
  for (auto* list : {&chips, &inter, &multi}) std::sort(list->rbegin(), list->rend());
  int bestBin = 255;
  uint64_t bestCap = 0;
  const int planes = flash->m_totalPlanes;
  for (int c : chips)
    for (int i : inter)
      for (int m : multi) {
        CPlaneAddressMapper mapper(flash, m, i, c);
        const int bind = mapper.GetBindCount();
        // A bind of one plane is no combination; the caller already has the single-plane result to
        // compare with.
        if (bind <= 1) continue;
        std::vector<std::vector<uint8_t>> masks;
        std::vector<int> counts;
        int64_t capacity = 0;
        const uint8_t* keptPage = nullptr;
        const uint8_t* keptSector = nullptr;
        int sumBlocks = 0;
        for (int l = 0; l < planes / bind; ++l) {
          std::vector<int> phys;
          mapper.GetPhysicalBlocks(phys, l, 0);
          if (phys.empty()) continue;
          const int logical = mapper.ToLogicalBlock(static_cast<unsigned>(phys.front()));
          std::vector<uint8_t> gm(static_cast<size_t>(flash->m_planeMaskBytes), 0);
          int count = 0x7FFFFFFF, pages = 0, sectors = 0;
          std::vector<int> members;
          for (int k = 0; k < bind; ++k) {
            const int p = mapper.GetPlaneIndex(mapper.ToPhysicalBlock(static_cast<unsigned>(logical), k));
            if (p < 0 || p >= planes) continue;
            SetBit(gm.data(), p);
            members.push_back(p);
            CCollset* s = singles[static_cast<size_t>(p)].get();
            // A bound block needs one block from each member, so the scarcest plane sets the
            // count: 1000 and 990 blocks give 990. A plane without a collset brings the group to
            // 0.
            count = std::min(count, s != nullptr ? s->GetBlockCount() : 0);
            pages = s != nullptr ? s->GetPageCount() : 0;
            sectors = s != nullptr ? s->GetSectorCount() : 0;
            if (keptPage == nullptr && s != nullptr) {
              keptPage = s->GetPageMask();
              keptSector = s->GetSectorMask();
            }
          }
          if (count == 0x7FFFFFFF) count = 0;
          // With ExtFlag 0x10, blocks may only be bound at matching positions, so the minimum is
          // replaced by the number of logical blocks whose physical block is present in every
          // member plane.
          if ((fs->ExtFlag & 0x10) != 0) {
            std::set<int> logicals;
            for (int b : phys)
              if (flash->IsBlockValid(static_cast<unsigned>(b))) logicals.insert(mapper.ToLogicalBlock(static_cast<unsigned>(b)));
            count = 0;
            for (int lb : logicals) {
              bool all = true;
              for (int k = 0; k < bind && all; ++k) {
                const int pb = mapper.ToPhysicalBlock(static_cast<unsigned>(lb), k);
                CCollset* s = pb >= 0 ? singles[static_cast<size_t>(mapper.GetPlaneIndex(pb))].get() : nullptr;
                all = s != nullptr && s->ContainsBlock(pb, -1) != 0;
              }
              if (all) ++count;
            }
          }
          capacity += static_cast<int64_t>(bind) * count * pages * sectors;
          sumBlocks += count;
          // Masks and counts are pushed together, and skipped groups add to neither, so the same
          // index refers to the same group in both lists.
          masks.push_back(std::move(gm));
          counts.push_back(count);
        }
        const int64_t reserve =
            static_cast<int64_t>(CalcSystemReserve(m_pEntry, sumBlocks, keptPage, keptSector, &mapper, nullptr, 1));
        // The reserve can exceed a small capacity; clamping keeps the later unsigned conversions
        // from wrapping to a huge value.
        capacity = std::max<int64_t>(0, capacity - reserve);
        const int bin = FindBinOfCapacity(static_cast<uint32_t>(capacity / 2048), m_pEntry->GetUserSetting(), nullptr, 0);
        if (bin < bestBin) {
          bestBin = bin;
          bestCap = static_cast<uint64_t>(capacity);
          m_chipShift = c;
          m_interleaveShift = i;
          m_multiPlaneShift = m;
          m_groupPlaneMasks = std::move(masks);
          m_groupBlockCounts = std::move(counts);
        }
      }
  return bestBin == 255 ? 0 : bestCap;
}

// Turns the groups stored by FindBestBind into collsets appended to out, and returns their total
// capacity less the system reserve. The singles are left unchanged; used blocks are taken out of
// the clones in remainders, which end up holding what was not bound.
uint64_t CCollsetCombiner::BuildFinalCollsets(CollsetList& singles, CollsetList& out, CollsetList& remainders) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = flash->m_pSetting;
  m_bindMapper = std::make_unique<CPlaneAddressMapper>(flash, m_multiPlaneShift, m_interleaveShift, m_chipShift);
  const int bind = m_bindMapper->GetBindCount();
  remainders.clear();
  // Null entries are kept so that the index is still the plane number.
  for (auto& s : singles) remainders.emplace_back(s ? s->Clone() : nullptr);
  uint64_t total = 0;
  int sumBlocks = 0;
  for (size_t i = 0; i < m_groupPlaneMasks.size(); ++i) {
    const std::vector<uint8_t>& gm = m_groupPlaneMasks[i];
    std::vector<int> planes;
    for (int p = 0; p < flash->m_totalPlanes; ++p)
      if (TestBit(gm.data(), p)) planes.push_back(p);
    if (planes.empty() || !singles[static_cast<size_t>(planes.front())]) continue;
    const CCollset& low = *singles[static_cast<size_t>(planes.front())];
    // The collset only borrows the mapper, which the combiner owns. The caller must set another
    // mapper on it before the combiner goes away.
    auto c = std::make_unique<CCollset>(m_pEntry, m_bindMapper.get(), nullptr, 0, 0, nullptr);
    c->SetPlaneMask(gm);
    c->SetSlcMode(low.GetSlcMode());
    c->SetPageMask(low.PageMask());
    c->SetAPageMask(low.APageMask());
    c->SetSectorMask(low.SectorMask());
    c->SetSpareSize(low.GetSpareSize());
    c->SetEcc(low.GetEcc());
    std::vector<int> blocks;
    if ((fs->ExtFlag & 0x10) != 0) {
      // Takes a block position only if every plane of the group still has it, then moves the whole
      // set over, so no partial set enters the collset.
      for (int b = 0; b < fs->ValidBlockOfBank / std::max<int>(1, fs->PlaneOfBank); ++b) {
        bool all = true;
        for (int p : planes)
          all = all && remainders[static_cast<size_t>(p)] &&
                remainders[static_cast<size_t>(p)]->ContainsBlock(m_bindMapper->MakePhysicalBlock(b, p), -1) != 0;
        if (!all) continue;
        for (int p : planes) {
          const int pb = m_bindMapper->MakePhysicalBlock(b, p);
          remainders[static_cast<size_t>(p)]->RemoveBlock(pb);
          blocks.push_back(pb);
        }
      }
    } else {
      // Deals blocks out in turn, one per plane and round, so blocks of one bind stay adjacent.
      // Planes holding [4, 6] and [5, 7, 9] with a count of 2 give 4, 5, 6, 7, and 9 stays in the
      // remainder.
      for (int round = 0; round < m_groupBlockCounts[i]; ++round)
        for (int p : planes) {
          CCollset* r = remainders[static_cast<size_t>(p)].get();
          if (r == nullptr || r->GetBlockCount() == 0) continue;
          blocks.push_back(r->GetBlockAt(0));
          r->EraseBlockAt(0);
        }
    }
    c->SetBlocks(blocks);
    // The first factor is widened so the whole product is computed in 64 bits: 2 planes * 1000
    // blocks * 256 pages * 16 sectors = 8,192,000 sectors.
    const uint64_t cap = static_cast<uint64_t>(bind) * m_groupBlockCounts[i] * c->GetPageCount() * c->GetSectorCount();
    c->SetCapacity(cap);
    total += cap;
    sumBlocks += m_groupBlockCounts[i];
    out.push_back(std::move(c));
  }
  // out may already hold collsets when 0 is returned here, so the caller has to clear it.
  if (sumBlocks == 0 || !singles[0]) return 0;
  const int64_t reserve = static_cast<int64_t>(CalcSystemReserve(m_pEntry, sumBlocks, singles[0]->GetPageMask(),
                                                                 singles[0]->GetSectorMask(), m_bindMapper.get(),
                                                                 nullptr, 1));
  return static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(total) - reserve));
}

void CCollsetCombiner::BuildLeftover(CollsetList& remainders, CollsetList& out) {
  if (m_groupPlaneMasks.empty()) return;
  CFlash* flash = m_pEntry->GetFlash();
  const int first = FindBitValue(m_groupPlaneMasks[0].data(), static_cast<int>(m_groupPlaneMasks[0].size()), 1, 1);
  if (first < 0 || !remainders[static_cast<size_t>(first)]) return;
  std::unique_ptr<CCollset> left(remainders[static_cast<size_t>(first)]->Clone());
  for (const auto& gm : m_groupPlaneMasks) {
    std::vector<int> blocks;
    for (int p = 0; p < flash->m_totalPlanes; ++p)
      if (TestBit(gm.data(), p) && remainders[static_cast<size_t>(p)])
        blocks.insert(blocks.end(), remainders[static_cast<size_t>(p)]->Blocks().begin(),
                      remainders[static_cast<size_t>(p)]->Blocks().end());
    left->SetBlocks(blocks);
  }
  // An empty leftover is dropped, so out grows by one collset at most.
  if (left->GetBlockCount() > 0) out.push_back(std::move(left));
}

// Returns the combined capacity, or 0 when the single-plane result should stand. On success it
// fills out, hands the caller the mapper those collsets point to, and stores the unbound blocks in
// m_remainders and m_leftover. The caller must keep that mapper alive as long as the collsets use
// it.
uint64_t CCollsetManager::CollectCollsetsWithCombiner(uint8_t* errorBytes, CollsetList& out, uint64_t singleCapacity,
                                                      std::unique_ptr<CPlaneAddressMapper>& mapper) {
  LogCode(m_pEntry, 1, "GetSinglePlaneInfos");
  CollsetList singles;
  if (GetSinglePlaneInfos(errorBytes, singles, 0) == 0) return 0;
  // Indexed by plane: the first pass made one collset per plane in order.
  singles.resize(static_cast<size_t>(Planes()));
  const int binBefore = Bin(singleCapacity, 0);
  CCollsetCombiner combiner(m_pEntry);
  const uint64_t combined = combiner.FindBestBind(singles);
  // A lower bin is better, so binding is given up when it would land in a worse bin than the
  // single planes; an equal bin still binds. ExtFlag 0x4 skips this comparison and the zero check
  // below.
  if ((Setting()->ExtFlag & 0x4) == 0 && binBefore < Bin(combined, 0)) return 0;
  if (combined == 0 && (Setting()->ExtFlag & 0x4) == 0) return 0;
  CollsetList remainders;
  const uint64_t capacity = combiner.BuildFinalCollsets(singles, out, remainders);
  singles.clear();
  if (capacity == 0) {
    out.clear();
    return 0;
  }
  if ((Setting()->NandFlashFlag & 0x8000) == 0 && (Setting()->ExtFlag & 0x4) == 0) CombinationCollset(out);
  m_remainders = std::move(remainders);
  std::erase_if(m_remainders, [](const std::unique_ptr<CCollset>& c) { return !c; });
  combiner.BuildLeftover(m_remainders, m_leftover);
  // The clones still carry the mapper of the single-plane collsets; as their blocks are not bound,
  // they go back to the manager's plain mapper.
  for (auto& r : m_remainders) r->SetMapper(m_plain.get());
  for (auto& l : m_leftover) l->SetMapper(m_plain.get());
  mapper = std::make_unique<CPlaneAddressMapper>(Flash(), combiner.GetMultiPlaneShift(), combiner.GetInterleaveShift(),
                                                 combiner.GetChipShift());
  // Replaces the pointer to the combiner's own mapper, which is destroyed when this function
  // returns; without this step the collsets would be left with a dangling pointer.
  for (auto& c : out) c->SetMapper(mapper.get());
  return capacity;
}
