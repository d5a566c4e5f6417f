/*
 * Groups the usable blocks of a flash into collsets, each a set of blocks sharing one page mask
 * and one sector mask, and answers questions about the result. BuildCollset drives it: it fills
 * the per-plane mask rows and the per-block error bytes, lets CollectCollsets turn them into
 * single-plane collsets and then merged ones, may replace these with a bound set, and leaves the
 * result in m_final. The getters read m_final together with m_bind, so these two must change
 * together. Serialize stores the finished state and rebuilds both mappers before the collsets that
 * are given pointers to them.
 */
#include "engine/collset/CollsetManager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "engine/collset/BlockAddrRecord.h"
#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Archive.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/TextHelpers.h"
#include "engine/variant/Variant.h"
#include "platform/paths/StationPaths.h"

namespace {
constexpr const char* kUnit = UnitText(SourceUnit::CollsetManager);

// Two digits for each byte with no separator, so the bytes 0x0F and 0xA0 become "0FA0". The buffer
// has room for two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& mask) {
  std::string s;
  char b[4];
  for (uint8_t v : mask) {
    std::snprintf(b, sizeof b, "%02X", v);
    s += b;
  }
  return s;
}
}  // namespace

// Planes() gives 0 while the entry has no flash model, so construction then leaves an empty size
// table; AllocateBuffers and BuildCollset resize it later.
CCollsetManager::CCollsetManager(CEntry* entry, int sectorMode) : m_sectorMode(sectorMode), m_pEntry(entry) {
  m_blockInfoSizes.assign(static_cast<size_t>(Planes()), 0);
}

CCollsetManager::~CCollsetManager() = default;

CSmartCollManager::CSmartCollManager(CEntry* entry, int sectorMode) : CCollsetManager(entry, sectorMode) {
  m_smart = 1;
}

CFlash* CCollsetManager::Flash() const { return m_pEntry->GetFlash(); }
FlashSetting* CCollsetManager::Setting() const { return Flash()->m_pSetting; }
const UserSetting* CCollsetManager::User() const { return m_pEntry->GetUserSetting(); }
// Tolerates an absent flash model, unlike the accessors around it, which dereference the model and
// need it to exist.
int CCollsetManager::Planes() const { return Flash() != nullptr ? Flash()->m_totalPlanes : 0; }
int CCollsetManager::Blocks() const { return Flash()->m_totalBlocks; }
int CCollsetManager::PageBytes() const { return Flash()->m_pageMaskBytes; }
int CCollsetManager::SectorBytes() const { return Flash()->m_sectorMaskBytes; }

// Rows lie one after another, so plane 3 with 32 bytes a row starts at offset 96. An empty table
// yields nullptr, which callers use to detect that no SLC masks exist. The plane index is not
// checked here and must be in range.
uint8_t* CCollsetManager::PlaneRow(std::vector<uint8_t>& rows, int plane, int bytes) const {
  if (rows.empty()) return nullptr;
  return rows.data() + static_cast<size_t>(plane) * static_cast<size_t>(bytes);
}

// Without a pre-scan link, or when the link has no plane bitmap, every plane counts as analysed.
bool CCollsetManager::IsPlaneAnalysed(int plane) const {
  const uint8_t* bitmap = m_pEntry->GetPreScanLink() != nullptr ? m_pEntry->GetPreScanLink()->GetPlaneBitmap() : nullptr;
  return bitmap == nullptr || TestBit(bitmap, plane);
}

bool CCollsetManager::IsWordLineFlash() const { return (Setting()->NandFlashFlag & kNandFlagWordLine) != 0; }
bool CCollsetManager::IsWordLineMode() const {
  return m_pEntry->GetPreScanLink() != nullptr && m_pEntry->GetPreScanLink()->IsWordLineMode();
}
bool CCollsetManager::IsSlcFallback() const {
  return m_pEntry->GetPreScanLink() != nullptr && m_pEntry->GetPreScanLink()->IsSlcFallback();
}

// Converts sectors to the units of the bin table, 2048 sectors each, so 4194304 sectors become
// 2048. The clamp comes before the narrowing cast, so a huge sum ends at the 32-bit maximum
// instead of wrapping to a small capacity.
int CCollsetManager::Bin(uint64_t sectors, int tolerant) const {
  return FindBinOfCapacity(static_cast<uint32_t>(std::min<uint64_t>(sectors / 2048, 0xFFFFFFFFu)), User(), nullptr,
                           tolerant);
}

// Stays at least 1 even before a bind mapper exists, because the callers multiply by it or step
// through block lists with it.
int CCollsetManager::BindCount() const { return m_bind ? std::max<int>(1, m_bind->GetBindCount()) : 1; }

void CCollsetManager::DumpBytes(const std::vector<uint8_t>& bytes, const char* nameFormat, ...) const {
  if (!CVariant::This().WritesDebugDumps()) return;
  if (m_pEntry->GetMpLog() == nullptr || bytes.empty()) return;  // dumps go with the run's logs
  va_list args;
  va_start(args, nameFormat);
  const std::string name = FormatText(nameFormat, args);
  va_end(args);
  const std::string folder = station::DebugPortFolder(m_pEntry->GetPortIndex());
  station::MakeFolders(folder);
  WriteBinaryFile(bytes.data(), static_cast<int>(bytes.size()), folder + name);
}

// The mapper is passed as a bare pointer, so its ownership stays with the caller's unique_ptr.
std::unique_ptr<CCollset> CCollsetManager::NewCollset(CPlaneAddressMapper* mapper, int blockInfoSize, int slc) {
  return std::make_unique<CCollset>(m_pEntry, mapper, m_pMarker, blockInfoSize, slc, BlockBitmaps());
}

void CCollsetManager::AllocateBuffers() {
  const size_t planes = static_cast<size_t>(Planes());
  m_pageMasks.assign(planes * static_cast<size_t>(PageBytes()), 0);
  m_sectorMasks.assign(planes * static_cast<size_t>(SectorBytes()), 0);
  m_planeSettings.assign(planes, -1);
  // Resized rather than assigned: sizes already set for a plane survive, while the mask rows above
  // start again from zero.
  m_blockInfoSizes.resize(planes, 0);
  m_errorBytes.assign(static_cast<size_t>(Blocks()), kBlockNotScanned);
  if (!m_plain) m_plain = std::make_unique<CPlaneAddressMapper>(Flash(), 0, 0, 0);
  // Only a table that is still empty is created, so page bitmaps that were already filled are not
  // wiped by a second call.
  if (m_pMarker != nullptr && m_pageBitmaps.empty())
    m_pageBitmaps.assign(static_cast<size_t>(Blocks()) * static_cast<size_t>(PageBytes()), 0);
}

// ---- the ten operations

CCollset* CCollsetManager::GetCollset(int index) {
  if (index < 0 || index >= static_cast<int>(m_final.size())) return nullptr;
  return m_final[static_cast<size_t>(index)].get();
}

int CCollsetManager::GetCollsetCount() { return static_cast<int>(m_final.size()); }

CCollset* CCollsetManager::GetSingleCollset(int index, int plane) {
  // The index is checked against m_leftover even when a plane is given, so without leftover
  // collsets the remainders cannot be reached either.
  if (m_leftover.empty() || index < 0 || index >= static_cast<int>(m_leftover.size())) return nullptr;
  // Leftovers and remainders are only handed out when planes are really bound; an unbound mapper
  // has a bind count of 1.
  if (!m_bind || m_bind->GetBindCount() == 1) return nullptr;
  CCollset* c = nullptr;
  // Plane -1 selects the leftover collset by index. With a real plane, the first remainder whose
  // plane mask contains it is taken and the index plays no further part.
  if (plane == -1) {
    c = m_leftover[static_cast<size_t>(index)].get();
  } else {
    for (auto& r : m_remainders)
      if (TestBit(r->GetPlaneMask(), plane)) {
        c = r.get();
        break;
      }
  }
  // A collset without blocks is reported as nullptr, so callers need not test for an empty one.
  return c != nullptr && c->GetBlockCount() > 0 ? c : nullptr;
}

CPlaneAddressMapper* CCollsetManager::GetBindMapper() { return m_bind.get(); }
CPlaneAddressMapper* CCollsetManager::GetPlainMapper() { return m_plain.get(); }

int CCollsetManager::GetBlockSectors(int index) {
  CCollset* c = GetCollset(index);
  // A bound block spans one block of each bind member. With 256 pages, 32 sectors and two bound
  // planes it holds 256 * 32 * 2 = 16384 sectors.
  return c == nullptr ? 0 : c->GetPageCount() * c->GetSectorCount() * BindCount();
}

int CCollsetManager::GetPageSectors(int index) {
  CCollset* c = GetCollset(index);
  return c == nullptr ? 0 : c->GetSectorCount() * BindCount();
}

int CCollsetManager::GetMaxBlockSectors() {
  int best = 0;
  for (int i = 0; i < GetCollsetCount(); ++i) best = std::max(best, GetBlockSectors(i));
  return best;
}

int CCollsetManager::GetBlockSectorsAt(int64_t sector) {
  int64_t sum = 0;
  for (int i = 0; i < GetCollsetCount(); ++i) {
    CCollset* c = GetCollset(i);
    // No bind factor here, unlike in GetBlockSectors: the block list counts each member of a bind
    // group separately, so multiplying again would count the capacity twice.
    sum += static_cast<int64_t>(c->GetBlockCount()) * c->GetPageCount() * c->GetSectorCount();
    if (sum >= sector) return GetBlockSectors(i);
  }
  // The sector lies beyond the capacity of all collsets, or there are none.
  return -1;
}

int CCollsetManager::IsSmart() { return m_smart; }

void CCollsetManager::RemoveCollset(int index) {
  if (index < 0 || index >= static_cast<int>(m_final.size())) return;
  // Later collsets move down by one, so an index held by a caller across this call no longer names
  // the same collset.
  m_final.erase(m_final.begin() + index);
}

// ---- limits and plane groups

// The analyzer mode picks the pre-scan's layout: 1 (with the bad-column
// sector masks, 512-byte frames) the 512-byte-frame level, 0 the plane's own.
int CCollsetManager::GetErrorLimit(int plane, int slc, int direct) const {
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  // Without a pre-scan the limit is 0, which admits only blocks with no errors at all.
  if (pre == nullptr) return 0;
  auto pick = [&](const std::vector<int>& list) { return list[static_cast<size_t>(plane)]; };
  const bool inList = plane >= 0 && plane < Planes();
  // A list left by the best-ECC search takes precedence over the pre-scan's limits. An empty list
  // or a plane out of range falls back to the pre-scan, so the indexing in pick stays within the
  // list.
  if (slc == 0) {
    if (m_bestEcc.empty() || !inList) return pre->GetPlaneErrorLimit(plane, m_analyzerMode) & 0xFF;
    return pick(m_bestEcc);
  }
  // The direct form asks the pre-scan for its own single limit, and neither the searched SLC list
  // nor the percentage applies.
  if (direct != 0) return pre->GetPlaneErrorLimitSingle(plane, m_analyzerMode) & 0xFF;
  // With no searched SLC limit, one is derived from the normal limit by integer division: a limit
  // of 45 at 50 percent gives 22.
  if (m_bestSlcEcc.empty() || !inList)
    return (pre->GetPlaneErrorLimit(plane, m_analyzerMode) & 0xFF) * Setting()->SlcEccPercent / 100;
  return pick(m_bestSlcEcc);
}

int CCollsetManager::GroupPlanes(std::vector<std::vector<uint8_t>>* out) {
  // Splits the planes into groups with equal sector masks and equal ECC bytes. Each pass takes the
  // first plane left as leader and compares the others with it alone, which suffices because
  // equality carries over. If planes 0 and 2 match and 1 and 3 match, the bitmaps hold {0,2} and
  // {1,3} and the result is 2. The out list may be null when only the count is wanted; the
  // pre-scan link must exist.
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  const int planes = Planes();
  const int sBytes = SectorBytes();
  std::vector<int> left;
  for (int p = 0; p < planes; ++p) left.push_back(p);
  if (out != nullptr) out->clear();
  int groups = 0;
  auto sameMask = [&](int a, int b) {
    const uint8_t* ma = pre->GetSectorMask(a);
    const uint8_t* mb = pre->GetSectorMask(b);
    // Two absent masks count as equal, one absent mask as different; the test also keeps null
    // pointers away from the byte comparison.
    if (ma == nullptr || mb == nullptr) return ma == mb;
    return std::equal(ma, ma + sBytes, mb);
  };
  while (!left.empty()) {
    const int first = left.front();
    std::vector<uint8_t> bitmap(static_cast<size_t>(Flash()->m_planeMaskBytes), 0);
    std::vector<int> rest;
    SetBit(bitmap.data(), first);
    for (size_t i = 1; i < left.size(); ++i) {
      const int p = left[i];
      if (sameMask(first, p) && pre->GetPlaneEccBytes(first, 0) == pre->GetPlaneEccBytes(p, 0)) {
        SetBit(bitmap.data(), p);
      } else {
        rest.push_back(p);
      }
    }
    left = std::move(rest);
    ++groups;
    if (out != nullptr) out->push_back(std::move(bitmap));
  }
  return groups;
}

// ---- orderings and merging

void CCollsetManager::OrderCollsets(CollsetList& list, Order order) const {
  auto key = [&](const CCollset& c) -> int64_t {
    switch (order) {
      case Order::FirstPlane: return c.GetFirstPlane();
      case Order::SlcFirstByMask: return m_pEntry->IsMaskWithinDefault(c.GetPageMask(), 1);
      case Order::SlcFirstByFlag: return c.GetSlcMode();
      case Order::PageCount: return c.GetPageCount();
      case Order::CapacityLargest:
      case Order::CapacitySmallest: return static_cast<int64_t>(c.GetCapacity());
    }
    return 0;
  };
  const size_t n = list.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    const int64_t k = key(*list[i]);
    for (size_t j = i + 1; j < n; ++j) {
      const int64_t kj = key(*list[j]);
      bool beats = false;
      switch (order) {
        case Order::FirstPlane:
        case Order::CapacitySmallest: beats = kj < k; break;
        case Order::SlcFirstByMask:
        case Order::SlcFirstByFlag: beats = k == 0 && kj != 0; break;
        case Order::PageCount:
        case Order::CapacityLargest: beats = kj > k; break;
      }
      if (beats) std::swap(list[i], list[j]);
    }
  }
}

// Folds each later collset into the first one with the same SLC mode, masks and spare size. A
// merged slot is only emptied during the loops, so the indexes stay valid, and the holes are
// removed at the end. A list with masks X, Y, X becomes two collsets, the first holding the blocks
// of both X entries.
int CCollsetManager::CombinationCollset(CollsetList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (!list[j]) continue;
      CCollset& a = *list[i];
      CCollset& b = *list[j];
      if (a.GetSlcMode() != b.GetSlcMode() || a.PageMask() != b.PageMask() || a.SectorMask() != b.SectorMask() ||
          a.GetSpareSize() != b.GetSpareSize())
        continue;
      // In word-line mode the A-page masks must match as well. GetAPageMask is called on both
      // collsets before APageMask is read, the same order DumpFinalCollsets keeps.
      if (a.IsWordLineMode() != 0) {
        a.GetAPageMask();
        b.GetAPageMask();
        if (a.APageMask() != b.APageMask()) continue;
      }
      a.Merge(b);
      list[j].reset();
    }
  }
  std::erase_if(list, [](const std::unique_ptr<CCollset>& c) { return !c; });
  return static_cast<int>(list.size());
}

// ---- single-plane collsets

uint64_t CCollsetManager::BuildSingleCollset(const uint8_t* errorBytes, const std::vector<uint8_t>& planeBitmap,
                                             CCollset& c, int slcBuilder) {
  // Intersects the masks of all planes in the bitmap, so a page or sector survives only if every
  // one of these planes has it, then collects the blocks within their plane's limit. Returns the
  // capacity in sectors. On a result of 0 the collset is left untouched, since all its setters run
  // after the last early return.
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
  // All bits start set because the rows are combined by AND; a zeroed start would clear
  // everything.
  std::vector<uint8_t> page(static_cast<size_t>(pBytes), 0xFF);
  std::vector<uint8_t> aPage(static_cast<size_t>(pBytes), 0xFF);
  std::vector<uint8_t> sector(static_cast<size_t>(sBytes), 0xFF);
  int limitPlane = -1;
  for (int p = 0; p < planes; ++p) {
    if (!TestBit(planeBitmap.data(), p)) continue;
    if (limitPlane < 0) limitPlane = p;
    const uint8_t* slcRow = PlaneRow(m_slcPageMasks, p, pBytes);
    if (slcBuilder == 0) AndMask(page, PlaneRow(m_pageMasks, p, pBytes), static_cast<size_t>(pBytes));
    if (slcRow != nullptr) {
      if (slcBuilder != 0) AndMask(page, slcRow, static_cast<size_t>(pBytes));
      AndMask(aPage, slcRow, static_cast<size_t>(pBytes));
    }
    AndMask(sector, PlaneRow(m_sectorMasks, p, sBytes), static_cast<size_t>(sBytes));
  }
  // Still -1 when the bitmap names no plane within range.
  if (limitPlane < 0) return 0;
  const FlashSetting* fs = Setting();
  // The shift divides by 32: a bank with 2048 valid blocks needs at least 64 good ones, and with
  // 63 the list is cleared and the capacity becomes 0.
  const int minimum = (slcBuilder != 0 ? fs->PhysicBlockOfBank : fs->ValidBlockOfBank) >> 5;
  std::vector<int> good;
  // With no page or no sector in common the capacity is zero whatever the blocks are, so the block
  // search is skipped.
  const bool masks = CountMaskBits(page) > 0 && CountMaskBits(sector) > 0;
  for (int p = 0; p < planes && masks; ++p) {
    if (!TestBit(planeBitmap.data(), p)) continue;
    // The limit is looked up per plane, so planes with different limits can share a collset
    // without one plane's limit being applied to the other's blocks.
    const int limit = GetErrorLimit(p, 0, 0);
    std::vector<int> blocks;
    m_plain->GetPhysicalBlocks(blocks, p, 0);
    for (int b : blocks)
      if (errorBytes[b] <= limit) good.push_back(b);
  }
  if (static_cast<int>(good.size()) < minimum) good.clear();
  // The blocks were gathered plane by plane; sorting puts the combined list in ascending order.
  std::sort(good.begin(), good.end());
  // A 32-bit product, as the firmware's tables count it.
  const uint32_t capacity = static_cast<uint32_t>(good.size()) * static_cast<uint32_t>(CountMaskBits(page)) *
                            static_cast<uint32_t>(CountMaskBits(sector));
  // For example, 1000 blocks with 256 common pages and 32 common sectors give 8192000 sectors.
  if (capacity == 0) return 0;
  c.SetCapacity(capacity);
  c.SetBlocks(good);
  c.SetPageMask(page);
  // For an SLC collset the page mask is already the SLC one and serves as both. Otherwise the
  // intersected SLC rows are used, and only if such rows exist, since aPage would still have all
  // bits set without them.
  if (slcBuilder != 0) {
    c.SetAPageMask(page);
  } else if (!m_slcPageMasks.empty()) {
    c.SetAPageMask(aPage);
  }
  c.SetSectorMask(sector);
  c.SetPlaneMask(planeBitmap);
  return capacity;
}

// Makes one collset per plane, then in word-line mode a second, SLC collset per plane from
// m_slcErrorBytes. With requireMasks at 0 empty collsets are kept, so the first entries can be
// indexed by plane; otherwise planes without pages, sectors or capacity are left out and positions
// no longer match plane numbers.
uint64_t CCollsetManager::GetSinglePlaneInfos(const uint8_t* errorBytes, CollsetList& out, int requireMasks) {
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  uint64_t total = 0;
  for (int a = 0; a < planes; ++a) {
    uint8_t* page = PlaneRow(m_pageMasks, a, pBytes);
    uint8_t* sector = PlaneRow(m_sectorMasks, a, sBytes);
    if (requireMasks != 0 && (CountBits(page, pBytes, 1) == 0 || CountBits(sector, sBytes, 1) == 0)) continue;
    // On word-line flash a plane whose page mask lies within the default mask of setting 1 is
    // treated as SLC, and its limit is taken from the direct SLC path.
    const int slc = IsWordLineFlash() && m_pEntry->IsMaskWithinDefault(page, 1) != 0 ? 1 : 0;
    auto c = NewCollset(m_plain.get(), m_blockInfoSizes[static_cast<size_t>(a)], slc);
    c->SetSpareSize(pre->GetPlaneEccBytes(a, 0));
    c->SetEcc(GetErrorLimit(a, slc, slc));
    std::vector<uint8_t> bitmap(static_cast<size_t>(Flash()->m_planeMaskBytes), 0);
    SetBit(bitmap.data(), a);
    const uint64_t cap = BuildSingleCollset(errorBytes, bitmap, *c, 0);
    if (requireMasks == 0 || cap > 0) {
      total += cap;
      out.push_back(std::move(c));
    }
  }
  // An empty m_slcErrorBytes means no SLC error table was made for this run, so the second pass
  // has nothing to judge blocks by.
  if (IsWordLineFlash() && IsWordLineMode() && (Setting()->ExtFlag & 0x4) == 0 && !m_slcErrorBytes.empty()) {
    for (int j = 0; j < planes; ++j) {
      if (requireMasks != 0) {
        if (CountBits(PlaneRow(m_sectorMasks, j, sBytes), sBytes, 1) == 0) continue;
        if (!m_slcPageMasks.empty() && CountBits(PlaneRow(m_slcPageMasks, j, pBytes), pBytes, 1) == 0) continue;
      }
      auto c = NewCollset(m_plain.get(), 30, 1);
      c->SetSpareSize(pre->GetPlaneEccBytes(j, 0));
      c->SetEcc(GetErrorLimit(j, 1, 1));
      std::vector<uint8_t> bitmap(static_cast<size_t>(Flash()->m_planeMaskBytes), 0);
      SetBit(bitmap.data(), j);
      const uint64_t cap = BuildSingleCollset(m_slcErrorBytes.data(), bitmap, *c, 1);
      if (requireMasks == 0 || cap > 0) {
        total += cap;
        out.push_back(std::move(c));
      }
    }
  }
  return total;
}

uint64_t CCollsetManager::CollectCollsets(uint8_t* errorBytes, CollsetList& out) {
  // Cleared first, so a caller may pass a list still holding an earlier attempt, and finds it
  // empty when 0 is returned.
  out.clear();
  LogCode(m_pEntry, 1, "GetSinglePlaneInfos");
  CollsetList singles;
  uint64_t capacity = GetSinglePlaneInfos(errorBytes, singles, 1);
  if (capacity == 0) return 0;
  // Either flag keeps planes with equal masks as separate collsets.
  if ((Setting()->NandFlashFlag & 0x8000) == 0 && (Setting()->ExtFlag & 0x200) == 0) {
    LogCode(m_pEntry, 1, "CombinationCollset");
    CombinationCollset(singles);
  }
  for (size_t i = 0; i < singles.size(); ++i) {
    CCollset& c = *singles[i];
    LogMp(m_pEntry, 0, "---Before Combination Plane[%d]---", static_cast<int>(i));
    LogMp(m_pEntry, 0, "PageMask:%s(%d)", Hex(c.PageMask()).c_str(), c.GetPageCount());
    LogMp(m_pEntry, 0, "A PageMask:%s(%d)", Hex(c.APageMask()).c_str(), CountMaskBits(c.APageMask()));
    LogMp(m_pEntry, 0, "SectorMask:%s(%d)", Hex(c.SectorMask()).c_str(), c.GetSectorCount());
    LogMp(m_pEntry, 0, "PlaneMask:%s(%d)", Hex(c.PlaneMask()).c_str(), CountMaskBits(c.PlaneMask()));
    LogMp(m_pEntry, 0, "EccByteCount:%d", c.GetSpareSize());
    LogMp(m_pEntry, 0, "GoodBlocks:(%d)", c.GetBlockCount());
  }
  const size_t n = singles.size();
  // Several different collsets on ordinary flash go through the group search, whose capacity
  // replaces the plain sum. Word-line flash keeps up to four as they are, as one plane can supply
  // both a normal and an SLC collset; a fifth triggers the search there too.
  if ((n > 1 && !IsWordLineFlash()) || n > 4) {
    LogCode(m_pEntry, 1, "GetMaxCollset new style");
    capacity = FindMaxCapacityGroups(singles, out);
    singles.clear();
    if (capacity == 0) {
      out.clear();
      return 0;
    }
  } else {
    out = std::move(singles);
  }
  LogCode(m_pEntry, 1, "Sorting block and collset");
  OrderCollsets(out, Order::FirstPlane);
  if (!IsSlcFallback()) OrderCollsets(out, Order::SlcFirstByFlag);
  for (size_t i = 0; i < out.size(); ++i) {
    // The returned capacity was computed before this call and is not recalculated after it.
    out[i]->SortAndTrimBlocks(errorBytes);
    LogMp(m_pEntry, 0, "---Collset[%d]---", static_cast<int>(i));
    LogMp(m_pEntry, 0, "PageMask:%s(%d)", Hex(out[i]->PageMask()).c_str(), out[i]->GetPageCount());
    LogMp(m_pEntry, 0, "SectorMask:%s(%d)", Hex(out[i]->SectorMask()).c_str(), out[i]->GetSectorCount());
    LogMp(m_pEntry, 0, "GoodBlocks:(%d)", out[i]->GetBlockCount());
  }
  return capacity;
}

uint64_t CCollsetManager::DropSmallCollsets(uint8_t* scan, uint8_t* slcScan, int type, CollsetList& list,
                                            int targetBin) {
  // Gives up collsets from the front of the list while the rest still reaches a bin number no
  // higher than targetBin, and returns the capacity that stays.
  uint64_t total = 0;
  for (auto& c : list) total += c->GetCapacity();
  OrderCollsets(list, Order::CapacitySmallest);
  size_t drop = 0;
  uint64_t remaining = total;
  // Say 8000 units are held and the first two entries have 100 and 200. If 7900 still falls in the
  // target bin the first goes; if 7700 does not, the second stays and 7900 remains. The test comes
  // before the subtraction is accepted, so the target bin is not lost.
  while (drop < list.size()) {
    const uint64_t next = remaining - list[drop]->GetCapacity();
    if (FindBinOfCapacity(static_cast<uint32_t>(next / 2048), User(), nullptr, 0) > targetBin) break;
    remaining = next;
    ++drop;
  }
  const int pages = Setting()->PhysicPageOfBlock;
  for (size_t i = 0; i < drop; ++i) {
    for (int b : list[i]->Blocks()) {
      // The mark goes into the error bytes and into the scan rows, so steps that read either of
      // them afterwards see the block as dropped.
      m_errorBytes[static_cast<size_t>(b)] = kBlockDroppedSmall;
      // Type 1 rows hold one byte per page: with 256 pages, block 10 covers 256 bytes from offset
      // 2560. Otherwise a block is a single byte.
      const size_t row = type == 1 ? static_cast<size_t>(b) * pages : static_cast<size_t>(b);
      const size_t len = type == 1 ? static_cast<size_t>(pages) : 1;
      if (scan != nullptr) std::fill(scan + row, scan + row + len, kBlockDroppedSmall);
      if (slcScan != nullptr) std::fill(slcScan + row, slcScan + row + len, kBlockDroppedSmall);
    }
  }
  list.erase(list.begin(), list.begin() + static_cast<long>(drop));
  OrderCollsets(list, Order::FirstPlane);
  return remaining;
}

// Applies new error limits to the finished collsets using m_errorBytes. Entry i of limits belongs
// to m_final[i], and a negative or absent entry leaves that collset alone. Returns 0 if a
// rechecked collset falls below 1/32 of the bank's valid blocks, else 1.
int CCollsetManager::ReTickBlocksByEcc(const std::vector<int>& limits, int dropSmall) {
  const int bind = BindCount();
  const int minimum = Setting()->ValidBlockOfBank / 32;
  int ok = 1;
  // When a collset has been set apart, index 0 is passed over and keeps its blocks.
  for (size_t i = m_pSetApart != nullptr ? 1 : 0; i < m_final.size(); ++i) {
    if (i >= limits.size() || limits[i] < 0) continue;
    CCollset& c = *m_final[i];
    // The SLC collsets of word-line mode are skipped; BuildCollset keeps a separate SLC error
    // table for that mode, while this check reads m_errorBytes.
    if (c.GetSlcMode() != 0 && IsWordLineMode()) continue;
    std::vector<int> kept;
    const std::vector<int>& blocks = c.Blocks();
    // Whole bind groups only: a group with one member over the limit goes.
    for (size_t g = 0; g + static_cast<size_t>(bind) <= blocks.size(); g += static_cast<size_t>(bind)) {
      // With two bound planes, blocks {10, 11, 20, 21, 30} and only 21 over the limit, just 10 and
      // 11 are kept: 20 goes with its partner, and 30 has no complete group. Keeping single
      // members would shift the pairing of all blocks after them.
      bool good = true;
      for (int k = 0; k < bind; ++k)
        if (m_errorBytes[static_cast<size_t>(blocks[g + static_cast<size_t>(k)])] > limits[i]) good = false;
      if (good) kept.insert(kept.end(), blocks.begin() + static_cast<long>(g), blocks.begin() + static_cast<long>(g) + bind);
    }
    c.SetBlocks(kept);
    c.SetEcc(limits[i]);
    // The capacity follows the list; a stale one would mislead every later sum.
    c.SetCapacity(static_cast<uint64_t>(kept.size()) * c.GetPageCount() * c.GetSectorCount());
    if (static_cast<int>(kept.size()) < minimum) ok = 0;
  }
  // Removal waits until the loop is done, since erasing inside it would break the pairing of
  // m_final with limits.
  if (dropSmall != 0)
    std::erase_if(m_final, [&](const std::unique_ptr<CCollset>& c) { return c->GetBlockCount() < minimum; });
  return ok;
}

int CCollsetManager::DumpFinalCollsets() {
  LogMp(m_pEntry, 0, "-----------The finnal collsets info-------------");
  const FlashSetting* fs = Setting();
  for (size_t i = 0; i < m_final.size(); ++i) {
    CCollset& c = *m_final[i];
    LogMp(m_pEntry, 0, "Collset:%d --->", static_cast<int>(i));
    LogMp(m_pEntry, 0, "PageMask:%s(%d)", Hex(c.PageMask()).c_str(), c.GetPageCount());
    // Bounded by the mask's bits as well as the page count, so a block with more pages than the
    // mask covers is not read past its end.
    for (int p = 0; p < fs->ValidPageOfBlock && p < PageBytes() * 8; ++p) {
      if (!TestBit(c.GetPageMask(), p)) continue;
      // The letter is the first page mask setting that contains the page: setting 1 gives A,
      // setting 2 gives B, and X means no setting has it.
      char letter = 'X';
      for (int j = 0; j < fs->CellNum; ++j)
        if (Flash()->IsPageInMaskSetting(static_cast<unsigned>(p), j + 1)) {
          letter = static_cast<char>('A' + j);
          break;
        }
      LogMp(m_pEntry, 0, "---%03d:(%c)---", p, letter);
    }
    c.GetAPageMask();
    LogMp(m_pEntry, 0, "A PageMask:%s(%d)", Hex(c.APageMask()).c_str(), CountMaskBits(c.APageMask()));
    LogMp(m_pEntry, 0, "SectorMask:%s(%d)", Hex(c.SectorMask()).c_str(), c.GetSectorCount());
    LogMp(m_pEntry, 0, "PlaneMask:%s(%d)", Hex(c.PlaneMask()).c_str(), CountMaskBits(c.PlaneMask()));
    LogMp(m_pEntry, 0, "Spare:%d, Ecc:%d", c.GetSpareSize(), c.GetEcc());
    LogMp(m_pEntry, 0, "GoodBlocks:(%d)", c.GetBlockCount());
  }
  return static_cast<int>(m_final.size());
}

void CCollsetManager::ClearFillPage() {
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  for (size_t p = 0; p < m_planeSettings.size(); ++p) {
    // Planes start at -1, and 0 needs no reset either, so only planes given a positive setting
    // have their retry cleared. The settings themselves stay as they are.
    if (m_planeSettings[p] <= 0) continue;
    if (pre != nullptr) pre->SetPlaneRetry(static_cast<int>(p), 0);
    LogMp(m_pEntry, 0, "Plane %d Set Fill Page False", static_cast<int>(p));
  }
}

// ---- BuildCollset

int CCollsetManager::BuildCollset(const uint8_t* scan, const uint8_t* slcScan, int type, int searchBestEcc,
                                  int badColumnSectorMasks) {
  // For type 1 the scan holds one byte per page for each block, for type 2 one byte per block.
  // Returns the number of final collsets, or -1 on failure. The masks and error bytes are reset
  // before the later checks, so after most failures the earlier tables are already gone.
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  CFlash* flash = Flash();
  if (pre == nullptr || flash == nullptr || scan == nullptr) return -1;
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
  // 1. and 2. masks
  m_pageMasks.assign(static_cast<size_t>(planes) * pBytes, 0);
  m_sectorMasks.assign(static_cast<size_t>(planes) * sBytes, 0);
  m_planeSettings.assign(static_cast<size_t>(planes), -1);
  m_blockInfoSizes.resize(static_cast<size_t>(planes), 0);
  // Emptiness is the sign that no SLC masks exist, so rows from an earlier build must not survive
  // into this one.
  m_slcPageMasks.clear();
  CBadColumnAnalyzer* analyzer = pre->GetBadColumnAnalyzer();
  if (badColumnSectorMasks != 0 && analyzer != nullptr) {
    // Set before any grouping, because GetErrorLimit passes this mode to the pre-scan and the
    // limits must fit the sector layout chosen here.
    m_analyzerMode = 1;
    const BadColumnSet& lists = analyzer->GetPlaneLists();
    const int shapes = std::max(1, flash->GetShapeCount());
    for (int i = 0; i < planes && i < static_cast<int>(lists.size()); ++i) {
      // The plane's row stays all zero, so GetSinglePlaneInfos later leaves the plane out.
      if (!lists[static_cast<size_t>(i)]) continue;
      const auto& plane = *lists[static_cast<size_t>(i)];
      // The per-sector flags of a shape are its frames' valid flags (one
      // frame a sector in 512-byte mode).
      for (int s = 0; s < shapes && s < static_cast<int>(plane.m_shapes.size()); ++s) {
        const auto& frames = plane.m_shapes[static_cast<size_t>(s)].m_frames;
        for (size_t k = 0; k < frames.size(); ++k) {
          // Each shape owns an equal slice of the page's sectors: with 32 sectors and two shapes,
          // frame 3 of shape 1 sets bit 16 + 3 = 19.
          const int bit = s * fs->SectorOfPage / shapes + static_cast<int>(k);
          if (frames[k].m_nValid != 0 && bit < sBytes * 8) SetBit(PlaneRow(m_sectorMasks, i, sBytes), bit);
        }
      }
    }
  } else {
    m_analyzerMode = 0;
    for (int i = 0; i < planes; ++i) {
      const uint8_t* m = pre->GetSectorMask(i);
      if (m != nullptr) std::copy(m, m + sBytes, PlaneRow(m_sectorMasks, i, sBytes));
    }
  }
  // 3. buffers
  m_pageMaskSettingResult = 0;
  // Rebuilt before the steps below, since the single-plane collsets take their block lists from
  // this mapper.
  m_plain = std::make_unique<CPlaneAddressMapper>(flash, 0, 0, 0);
  m_errorBytes.assign(static_cast<size_t>(Blocks()), kBlockNotScanned);
  m_slcErrorBytes.clear();
  // The table exists only in word-line mode on word-line flash; elsewhere it stays empty, which
  // switches off the SLC pass and the bitmap step further down.
  if (IsWordLineFlash() && IsWordLineMode()) m_slcErrorBytes.assign(static_cast<size_t>(Blocks()), kBlockNotScanned);
  const bool trans = m_pMarker != nullptr;
  const char* suffix = trans ? "_Ex" : "";
  if (type == 1) {
    // The steps may mark dropped blocks in the scan rows: work on copies.
    const size_t rowBytes = static_cast<size_t>(Blocks()) * fs->PhysicPageOfBlock;
    std::vector<uint8_t> scanCopy(scan, scan + rowBytes);
    std::vector<uint8_t> slcCopy;
    if (slcScan != nullptr) slcCopy.assign(slcScan, slcScan + rowBytes);
    const uint8_t* slc = slcScan != nullptr ? slcCopy.data() : nullptr;
    const bool transSlc = IsWordLineFlash() || (fs->ExtFlag & 0x80000) != 0;
    int bin;
    if (trans) {
      bin = ProcessTransPageMode(scanCopy.data(), transSlc ? slc : nullptr, 0);
      LogMp(m_pEntry, 0, "Page trans mode default ecc's bin is %d", bin);
    } else {
      bin = ProcessNormalMode(scanCopy.data(), slc, 0);
      LogMp(m_pEntry, 0, "default mode default ecc's bin is %d", bin);
    }
    if (bin < 0) return -1;
    // A provisional grouping, used to find the reachable bin, drop small collsets and choose page
    // mask settings. It is thrown away, and the real one is built below from the masks and error
    // bytes these steps leave behind.
    CollsetList temp;
    const uint64_t cap = CollectCollsets(m_errorBytes.data(), temp);
    if (cap == 0) {
      AddEntryError(m_pEntry, kUnit, "BuildCollset SingleCapacity <= 0");
      return -1;
    }
    const int u = Bin(cap, 1);
    // A bin outside 0 to 254 gives no target to hold, so nothing is dropped.
    if (u >= 0 && u < 255 && (trans || (fs->ExtFlag & 0x4) == 0))
      DropSmallCollsets(scanCopy.data(), slcScan != nullptr ? slcCopy.data() : nullptr, 1, temp, u);
    if ((fs->CellNum > 1 && !IsWordLineFlash()) || (IsWordLineFlash() && IsWordLineMode()))
      m_pageMaskSettingResult = ChoosePlanePageMaskSettings(temp);
    temp.clear();
    // The search for better limits runs only if asked for and only when the default limits already
    // reached a bin that is not empty.
    if (searchBestEcc != 0 && IsBinEmpty(bin, User()) == 0 && (trans || (fs->ExtFlag & 0x4) == 0))
      FindBestEcc(scanCopy.data(), trans ? (transSlc ? slc : nullptr) : slc, bin);
    if (trans) DumpBytes(m_pageBitmaps, "blockbitmap.bin");
  } else if (type == 2) {
    std::copy(scan, scan + Blocks(), m_errorBytes.begin());
    int plane = 0;
    for (int b = 0; b < Blocks(); ++b) {
      // The plane is carried over from the last valid block, so an invalid block after one of
      // plane 1 is judged by plane 1's limit; before the first valid block it is plane 0.
      if (flash->IsBlockValid(static_cast<unsigned>(b))) plane = m_plain->GetPlaneIndex(b);
      if (m_errorBytes[static_cast<size_t>(b)] > (pre->GetPlaneErrorLimit(plane, 0) & 0xFF))
        m_errorBytes[static_cast<size_t>(b)] = kBlockTooManyErrors;
    }
    for (int i = 0; i < planes; ++i) {
      const uint8_t* m = pre->GetPageMask(i, 0);
      if (m != nullptr) std::copy(m, m + pBytes, PlaneRow(m_pageMasks, i, pBytes));
    }
    if (IsWordLineFlash()) {
      // The SLC rows are the normal page masks cut down to the pages of setting 1, so they can
      // never contain a page the plane's own mask lacks.
      m_slcPageMasks = m_pageMasks;
      std::vector<uint8_t> setting(static_cast<size_t>(pBytes), 0);
      flash->LoadPageMaskSetting(1, setting.data(), nullptr);
      for (int i = 0; i < planes; ++i)
        for (int k = 0; k < pBytes; ++k) PlaneRow(m_slcPageMasks, i, pBytes)[k] &= setting[static_cast<size_t>(k)];
    }
  } else {
    return -1;
  }
  // 6. and 7.
  m_errorBytes[0] = kBlockZero;
  DumpBytes(m_errorBytes, "blockbuffer_ori_%d%s.bin", m_sectorMode == 2 ? 1024 : 512, suffix);
  // 8.
  if (trans && !m_slcErrorBytes.empty() && !m_slcPageMasks.empty() && !m_pageBitmaps.empty()) {
    for (int b = 0; b < Blocks(); ++b) {
      // Blocks the SLC scan did not reach keep their own page bitmap. For the others it is
      // replaced by their plane's SLC mask, which GetSlcWordlinePageMask then works on in place.
      if (m_slcErrorBytes[static_cast<size_t>(b)] == kBlockNotScanned) continue;
      uint8_t* own = m_pageBitmaps.data() + static_cast<size_t>(b) * pBytes;
      const uint8_t* slcMask = PlaneRow(m_slcPageMasks, m_plain->GetPlaneIndex(b), pBytes);
      std::copy(slcMask, slcMask + pBytes, own);
      flash->GetSlcWordlinePageMask(own);
    }
  }
  // 9. and 10.
  LogCode(m_pEntry, 1, "BuildCollset");
  CollsetList candidates;
  uint64_t capacity = CollectCollsets(m_errorBytes.data(), candidates);
  if (capacity == 0) {
    AddEntryError(m_pEntry, kUnit, "BuildCollset SingleCapacity <= 0");
    return -1;
  }
  // The bin reached before the address-line vote is the mark the vote is measured against. A
  // higher number is a worse bin here.
  const int binCap = Bin(capacity, 1);
  const int binDefault = FindBinOfCapacity(m_pEntry->GetDefaultCapacity(), User(), nullptr, 1);
  // 11. address-line vote
  if (fs->TickBlockByAddrLine != 0 && (fs->ExtFlag & 0x4) == 0) {
    // The vote works on a copy, so the original error bytes remain available for restoring.
    std::vector<uint8_t> copy = m_errorBytes;
    CBlockAddrRecord record(m_pEntry);
    record.TickByAddressLine(copy.data());
    capacity = CollectCollsets(copy.data(), candidates);
    // If the vote costs a bin, good addresses are restored first; if that still falls short, the
    // copy goes back to the original bytes. With binCap 1, a vote giving bin 2 and a restore
    // giving bin 1, the restored copy is kept.
    if (binCap < Bin(capacity, 0)) {
      record.RestoreGoodAddresses(copy.data(), m_errorBytes.data());
      capacity = CollectCollsets(copy.data(), candidates);
      if (binCap < Bin(capacity, 0)) {
        copy = m_errorBytes;
        capacity = CollectCollsets(copy.data(), candidates);
      }
    }
    // The kept copy is the one the last CollectCollsets call used, so the error bytes and the
    // candidates describe the same blocks.
    m_errorBytes = std::move(copy);
  }
  // 12. binding
  m_final = std::move(candidates);
  // Binding is tried when OptimizeType is 2, flag 0x8000 is clear and the capacity lies in the
  // default bin. ExtFlag 0x4 asks for it regardless of these three. SLC fallback rules it out in
  // both cases.
  const bool noBinding = (User()->OptimizeType != 2 || (fs->NandEnableInfo & 0x8000) != 0 || IsSlcFallback() ||
                          binCap != binDefault) &&
                         ((fs->ExtFlag & 0x4) == 0 || IsSlcFallback());
  // An unbound mapper is always put in place first, so m_bind is valid with a bind count of 1 if
  // no binding is accepted.
  m_bind = std::make_unique<CPlaneAddressMapper>(flash, 0, 0, 0);
  if (!noBinding && !trans) {
    CollsetList second;
    std::unique_ptr<CPlaneAddressMapper> mapper;
    const uint64_t combined = CollectCollsetsWithCombiner(m_errorBytes.data(), second, capacity, mapper);
    // With this flag any binding that yields capacity is accepted, without the loss check below.
    // List and mapper move together, because BindCount reads m_bind to size the blocks of m_final.
    if ((fs->ExtFlag & 0x4) != 0 && combined > 0) {
      m_final = std::move(second);
      m_bind = std::move(mapper);
    } else {
      const int64_t def = m_pEntry->GetDefaultCapacity();
      // The least capacity a binding must exceed: a default of 64000 with 5 percent allowed loss
      // gives 64000 - 3200 = 60800.
      const int64_t d = def - def * User()->CapLostPercent / 100;
      if (static_cast<int64_t>(combined / 2048) > d && mapper) {
        m_final = std::move(second);
        m_bind = std::move(mapper);
      }
      // Otherwise the bind mapper stays unbound; the plain mapper is kept apart.
    }
  }
  // 13. - 16.
  DumpBytes(m_errorBytes, "blockbuffer_tickblock_%d%s.bin", m_sectorMode == 2 ? 1024 : 512, suffix);
  OrderCollsets(m_final, Order::CapacityLargest);
  // Done after the ordering, because ReTickBlocksByEcc takes index 0 for the collset set apart;
  // reordering m_final afterwards would break that.
  if (SetApartSystemCollset(slcScan) == 0) m_pSetApart = nullptr;
  return static_cast<int>(m_final.size());
}

// ---- archive

bool CCollsetManager::Serialize(CArchive& ar, int version) {
  CFlash* flash = Flash();
  if (flash == nullptr) {
    ar.Fail("manager without a flash model");
    return false;
  }
  const size_t blocks = static_cast<size_t>(Blocks());
  const size_t pBytes = static_cast<size_t>(PageBytes());
  const int planes = Planes();
  if (ar.IsStoring()) {
    ar << static_cast<uint32_t>(blocks);
    // Copies are padded to the flash model's lengths, leaving the members unchanged. The loader
    // reads exactly these lengths, so a short table would shift everything after it.
    std::vector<uint8_t> bytes = m_errorBytes;
    bytes.resize(blocks, kBlockNotScanned);
    ar.Write(bytes.data(), blocks);
    ar << static_cast<uint32_t>(m_pMarker != nullptr ? 1 : 0);
    if (m_pMarker != nullptr) {
      std::vector<uint8_t> bitmaps = m_pageBitmaps;
      bitmaps.resize(blocks * pBytes, 0);
      ar.Write(bitmaps.data(), bitmaps.size());
    }
    for (int p = 0; p < planes; ++p)
      ar << static_cast<uint32_t>(p < static_cast<int>(m_blockInfoSizes.size()) ? m_blockInfoSizes[static_cast<size_t>(p)] : 0);
    const CPlaneAddressMapper* bind = m_bind.get();
    ar << static_cast<uint32_t>(bind != nullptr ? bind->GetPlaneShift() : 0);
    ar << static_cast<uint32_t>(bind != nullptr ? bind->GetBankShift() : 0);
    ar << static_cast<uint32_t>(bind != nullptr ? bind->GetChipShift() : 0);
    // The loader reads the three lists in this same order and nothing in the data names them, so
    // both loops must change together.
    for (CollsetList* list : {&m_final, &m_leftover, &m_remainders}) {
      ar << static_cast<uint32_t>(list->size());
      for (auto& c : *list) {
        if (version >= 6) ar << static_cast<uint32_t>(c->GetSlcMode());
        c->Serialize(ar);
      }
    }
    if (version >= 10) ar << static_cast<uint32_t>(m_pSetApart != nullptr ? 1 : 0);
    return ar.Good();
  }
  // Loading: every length comes from the flash model; counts are checked
  // against it and against the bytes left.
  uint32_t ignored = 0;
  ar >> ignored;
  m_errorBytes.assign(blocks, 0);
  ar.Read(m_errorBytes.data(), blocks);
  uint32_t marker = 0;
  ar >> marker;
  // The marker is only tested for being non-null. A static gives it something to point at that
  // outlives the manager.
  static const int kTransPage = 1;
  m_pMarker = marker != 0 ? &kTransPage : nullptr;
  m_pageBitmaps.clear();
  if (marker != 0) {
    if (ar.Remaining() < blocks * pBytes) ar.Fail("page bitmaps cut short");
    m_pageBitmaps.assign(blocks * pBytes, 0);
    ar.Read(m_pageBitmaps.data(), m_pageBitmaps.size());
  }
  m_blockInfoSizes.assign(static_cast<size_t>(planes), 0);
  for (int p = 0; p < planes; ++p) {
    uint32_t v = 0;
    ar >> v;
    m_blockInfoSizes[static_cast<size_t>(p)] = static_cast<int>(v);
  }
  uint32_t shifts[3] = {};
  for (uint32_t& s : shifts) {
    ar >> s;
    if (s > static_cast<uint32_t>(CPlaneAddressMapper::kMaxBindShift)) ar.Fail("bind shift beyond the flash");
  }
  // Each shift was checked alone above; this checks the three in combination.
  if (!CPlaneAddressMapper::AreShiftsInRange(static_cast<int>(shifts[0]), static_cast<int>(shifts[1]),
                                             static_cast<int>(shifts[2])))
    ar.Fail("bind shift beyond the flash");
  // Leaves before a mapper is built from shifts that were rejected or not fully read.
  if (!ar.Good()) return false;
  // Both mappers must exist before the lists are read: final collsets are given the bind mapper,
  // leftovers and remainders the plain one.
  m_bind = std::make_unique<CPlaneAddressMapper>(flash, static_cast<int>(shifts[0]), static_cast<int>(shifts[1]),
                                                 static_cast<int>(shifts[2]));
  m_plain = std::make_unique<CPlaneAddressMapper>(flash, 0, 0, 0);
  // The smallest stored collset: its masks, five fields (28 bytes with the
  // block count) and, from version 6 on, the SLC flag before it.
  const size_t minCollset =
      2 * pBytes + static_cast<size_t>(SectorBytes()) + flash->m_planeMaskBytes + 28 + (version >= 6 ? 4 : 0);
  // With 32 page-mask bytes, 4 sector-mask bytes and 1 plane-mask byte, a version 6 collset takes
  // at least 64 + 4 + 1 + 28 + 4 = 101 bytes. ReadCount gets this size so that a count too large
  // for the data can be refused.
  for (CollsetList* list : {&m_final, &m_leftover, &m_remainders}) {
    list->clear();
    const int32_t count = ar.ReadCount(minCollset, 4096);
    for (int32_t i = 0; i < count && ar.Good(); ++i) {
      // Archives before version 6 carry no SLC flag, so it is taken from the pre-scan's fallback
      // state.
      uint32_t slc = IsSlcFallback() ? 1 : 0;
      if (version >= 6) ar >> slc;
      auto c = NewCollset(list == &m_final ? m_bind.get() : m_plain.get(), 0, static_cast<int>(slc));
      if (!c->Serialize(ar)) break;
      // The block info size is not stored with the collset but looked up through its first plane;
      // a plane out of range gives 0.
      const int first = c->GetFirstPlane();
      c->SetBlockInfoSize(first >= 0 && first < planes ? m_blockInfoSizes[static_cast<size_t>(first)] : 0);
      list->push_back(std::move(c));
    }
  }
  static const int kSetApart = 1;
  m_pSetApart = nullptr;
  // From version 10 on the flag is stored. For older archives the system collset is set apart
  // again, without an SLC scan, if the flash setting asks for it and the data so far was read
  // without error.
  if (version >= 10) {
    uint32_t setApart = 0;
    ar >> setApart;
    if (setApart != 0) m_pSetApart = &kSetApart;
  } else if ((Setting()->ExtFlag & 0x200000) != 0 && ar.Good()) {
    if (SetApartSystemCollset(nullptr) == 0) m_pSetApart = nullptr;
  }
  return ar.Good();
}
