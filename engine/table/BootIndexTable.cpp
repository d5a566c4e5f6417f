/*
 * Chooses the boot page and builds its contents. AllocTable drives AllocBootPage, which finds a
 * page in a collset and then lets CalcShapeFrames derive the table shape, header patterns, unit
 * mask and slot groups from the bad columns. UpdateTable later loads or builds the 8-byte record,
 * and BuildPageImage spreads it over the page. Those steps read the members filled during
 * allocation, so allocation has to come first. The manager's plane and collset selection is shared
 * state: the search changes it while running and leaves the chosen pair set on success.
 */
#include "engine/table/BootIndexTable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BlockPagePlanner.h"
#include "engine/support/Randomizer.h"
#include "engine/table/SysBadColumnTable.h"
#include "engine/table/TableManager.h"

namespace {

constexpr const char* kUnit = "BootIndexTable";
constexpr int kGroupBytes = 32;
constexpr int kUnitData = tableunit::kFillBytes;  // 258

int PopCount(uint32_t v) { return __builtin_popcount(v); }
int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// Valid bits of the 32-byte groups of a shape page from `start` on.
std::vector<uint32_t> GroupBits(const std::vector<uint8_t>& valid, int start) {
  std::vector<uint32_t> groups;
  for (int at = start; at < static_cast<int>(valid.size()); at += kGroupBytes) {
    uint32_t bits = 0;
    // A last group shorter than 32 bytes leaves its upper bits clear, so positions past the page
    // end count as not valid.
    for (int j = 0; j < kGroupBytes && at + j < static_cast<int>(valid.size()); ++j) {
      if (valid[at + j] != 0) bits |= 1u << j;
    }
    groups.push_back(bits);
  }
  return groups;
}

}  // namespace

CBootIndexTable::CBootIndexTable(CEntry* entry, CTableManager& manager, int variant)
    : CTableObject(entry, &manager, variant), m_manager(manager) {
  m_kind = variant == 1 ? INDEX_NEW_TABLE : INDEX_TABLE;
}

CBootIndexTable::~CBootIndexTable() = default;

void CBootIndexTable::Log(const char* format, ...) const {
  // vsnprintf cuts text beyond 511 characters, which the long lists logged by CalcShapeFrames can
  // reach.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  m_manager.LogMp(line);
}

// An index outside the stored patterns gives 0, which BuildPageImage treats as a segment of fill.
uint8_t CBootIndexTable::GetHeaderPattern(int segment) const {
  return segment >= 0 && segment < static_cast<int>(m_headerPatterns.size()) ? m_headerPatterns[segment] : 0;
}

// Scores five byte-position patterns with the planner and keeps the best. Entries missing from a
// short map stay bad because the table starts filled with 1.
uint8_t CBootIndexTable::ChooseHeaderPattern(const std::vector<uint8_t>& valid512) {
  // 64 rows of 8 byte positions; a cell is bad when its byte is not valid.
  std::vector<uint8_t> table(512, 1);
  for (size_t i = 0; i < table.size() && i < valid512.size(); ++i) table[i] = valid512[i] != 0 ? 0 : 1;
  uint8_t best = 0;
  unsigned bestScore = 0;
  for (uint8_t pattern : {uint8_t{0xFF}, uint8_t{0xCC}, uint8_t{0x33}, uint8_t{0xAA}, uint8_t{0x55}}) {
    CBlockPagePlanner planner(1, 64, 8, table.data(), 0, 0, 0);
    unsigned score = planner.PlanWithUnitMask(&pattern);
    // 0xFF has to be worth about twice a half pattern: a score of 400 counts as 200, so 0xCC
    // replaces it from 201 on. On a tie the earlier pattern stays.
    if (pattern == 0xFF) score /= 2;
    if (score > bestScore) {
      bestScore = score;
      best = pattern;
    }
  }
  return best;
}

// Slot 0 is computed directly, without a look at the group masks. Later slots are found by
// replaying the masks: consecutive non-empty groups are collected until they hold unitSize bytes,
// then the next slot begins. With 20 mask bits and a unit of 258, a slot needs 13 groups (260
// bytes) and spans 416 page bytes.
int CBootIndexTable::GetSlotOffset(int n, int unitSize, int* length) const {
  if (length != nullptr) *length = 0;
  const int c = PopCount(m_unitMask);
  if (c == 0 || n < 0) return -1;
  if (n == 0) {
    if (length != nullptr) *length = kGroupBytes * CeilDiv(unitSize, c);
    return m_firstSlotOffset;
  }
  int found = 0;
  int run = 0;
  int runStart = 0;
  for (int g = 0; g < static_cast<int>(m_groupMasks.size()); ++g) {
    if (m_groupMasks[g] == 0) {
      // A slot is one unbroken run of groups, so an empty group discards what was collected.
      run = 0;
      continue;
    }
    if (run == 0) runStart = g;
    ++run;
    if (run * c >= unitSize) {
      if (found == n) {
        if (length != nullptr) *length = kGroupBytes * run;
        return m_firstSlotOffset + kGroupBytes * runStart;
      }
      // The first complete run is slot 0, so it is counted here before a later run can match n.
      ++found;
      run = 0;
    }
  }
  return -1;
}

// Strict search: the planner picks byte positions over the well-filled groups behind a header
// sector, then the groups are walked from that start while they have all positions of the mask
// valid. The first start whose plan reaches 258 bytes decides the outcome. A result of 0 sends
// FindUnitMask on to the error-tolerant search.
int CBootIndexTable::PlanUnitMask(int shape, const std::vector<uint8_t>& valid) {
  ITableCollsetLink* link = m_manager.GetLink();
  CSysBadColumnTable slots(m_entry, m_manager);
  if (slots.UpdateHeaderSectors(shape) == 0) return 0;
  for (int i = 0; i < slots.GetHeaderSectorCount(); ++i) {
    if (link->IsStopRequested()) return -1;
    const int start = slots.GetHeaderSector(i);
    const std::vector<uint32_t> groups = GroupBits(valid, start);
    std::vector<uint8_t> table;
    for (uint32_t bits : groups) {
      // Groups with 7 or fewer valid bytes take no part in the plan, yet the walk below still
      // meets them in page order.
      if (PopCount(bits) <= 7) continue;
      for (int j = 0; j < kGroupBytes; ++j) table.push_back((bits >> j) & 1 ? 0 : 1);
    }
    if (table.empty()) continue;
    CBlockPagePlanner planner(static_cast<unsigned>(table.size() / kGroupBytes), kGroupBytes, 1, table.data(), 0, 8, 0);
    if (planner.Plan(1, 1000) < static_cast<unsigned>(kUnitData)) continue;
    uint8_t pages[4] = {};
    planner.GetResult(pages, nullptr, nullptr);
    // The cast keeps the shift by 24 unsigned; a plain uint8_t promotes to int, where a set top
    // bit would land in the sign.
    const uint32_t mask = pages[0] | pages[1] << 8 | pages[2] << 16 | uint32_t{pages[3]} << 24;
    const int c = PopCount(mask);
    std::vector<uint32_t> masks(groups.size(), 0);
    int used = 0;
    int count = 0;
    int unitStart = 0;
    for (int g = 0; g < static_cast<int>(groups.size()) && c > 0; ++g) {
      if ((groups[g] & mask) != mask) break;
      // Masks are recorded per complete unit: with 20 mask bits, 12 groups give 240 and the 13th
      // gives 260, above 257, so 13 entries are filled. A trailing partial unit keeps mask 0 and
      // stays out of used.
      if (++count * c > kUnitData - 1) {
        for (int q = unitStart; q <= g; ++q) masks[q] = mask;
        used += count;
        count = 0;
        unitStart = g + 1;
      }
    }
    if (used > 0) {
      m_unitMask = mask;
      m_firstSlotOffset = static_cast<uint16_t>(start);
      m_groupMasks = std::move(masks);
    }
    return used * c;
  }
  return 0;
}

// Tolerant search for a single unit. For each prefix of groups 0 to g it ranks the 32 byte
// positions by how often they are valid and takes them greedily; a position valid throughout is
// free, another costs its bad bits. The prefix grows one group at a time, so the shortest one that
// holds a unit wins. The members are written just before a successful return.
int CBootIndexTable::PlanUnitMaskWithErrors(int shape, const std::vector<uint8_t>& valid, int allowance) {
  ITableCollsetLink* link = m_manager.GetLink();
  const CBadColumnAnalyzer* analyzer = link->GetBadColumnAnalyzer();
  CSysBadColumnTable slots(m_entry, m_manager);
  if (slots.UpdateHeaderSectors(shape) == 0) return 0;
  for (int i = 0; i < slots.GetHeaderSectorCount(); ++i) {
    const int start = slots.GetHeaderSector(i);
    const std::vector<uint32_t> groups = GroupBits(valid, start);
    // Bad bits of byte j of group g: the analyser's count for that page
    // byte; a byte left out for another reason (outside the frames, a
    // masked sector) costs a whole byte.
    const auto badBits = [&](int g, int j) {
      const int bits = analyzer != nullptr ? analyzer->GetByteColumns(m_tablePlane, shape, start + kGroupBytes * g + j) : 0;
      return bits > 0 ? bits : 8;
    };
    for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
      if (link->IsStopRequested()) return -1;
      int counts[kGroupBytes] = {};
      for (int q = 0; q <= g; ++q) {
        for (int j = 0; j < kGroupBytes; ++j) counts[j] += (groups[q] >> j) & 1;
      }
      // Positions from the most to the least often valid, ties in position order.
      int order[kGroupBytes];
      for (int j = 0; j < kGroupBytes; ++j) {
        int at = j;
        while (at > 0 && counts[order[at - 1]] < counts[j]) {
          order[at] = order[at - 1];
          --at;
        }
        order[at] = j;
      }
      uint32_t mask = 0;
      int taken = 0;
      int bytes = 0;
      int errors = 0;
      for (int j : order) {
        if (counts[j] != g + 1) {
          int cost = 0;
          for (int q = 0; q <= g; ++q) {
            if (((groups[q] >> j) & 1) == 0) cost += badBits(q, j);
          }
          // With allowance 0 this stops at the first position that is bad in some group. With 8,
          // the accepted bad bits sum to at most 7, so a byte charged as 8 is never taken.
          if (errors + cost >= allowance) break;
          errors += cost;
        }
        mask |= 1u << j;
        ++taken;
        bytes += g + 1;
        // The unit is rounded up to whole groups: 20 positions need 13 groups, so 260 bytes rather
        // than 258.
        if (bytes >= CeilDiv(kUnitData, taken) * taken) {
          m_unitMask = mask;
          m_firstSlotOffset = static_cast<uint16_t>(start);
          m_groupMasks.assign(groups.size(), 0);
          for (int q = 0; q <= g; ++q) m_groupMasks[q] = mask;
          return bytes;
        }
      }
    }
  }
  return 0;
}

// Tries the strict plan first and accepts bad bits last. The pass with allowance 0 still differs
// from the strict one, as it ranks positions directly instead of using the planner. A stop (-1)
// from the strict plan is nonzero and is passed straight on.
int CBootIndexTable::FindUnitMask(int shape, const std::vector<uint8_t>& valid) {
  const int strict = PlanUnitMask(shape, valid);
  if (strict != 0) return strict;
  for (int allowance : {0, 8}) {
    const int found = PlanUnitMaskWithErrors(shape, valid, allowance);
    if (found < 0 || m_manager.GetLink()->IsStopRequested()) return -1;
    if (found > 0) {
      Log("Allow error bit %d succeeded!", allowance);
      return found;
    }
  }
  return 0;
}

// Builds a valid-byte map per shape from bad columns, frame gaps and masked sectors, and settles
// on the first shape that has both a header pattern and room for a unit. AllocBootPage sets the
// manager's plane and collset beforehand; without them the collset and its first plane are
// defaulted here.
int CBootIndexTable::CalcShapeFrames() {
  ITableCollsetLink* link = m_manager.GetLink();
  const CBadColumnAnalyzer* analyzer = link->GetBadColumnAnalyzer();
  const int collset = m_manager.GetCollIndex() >= 0 ? m_manager.GetCollIndex() : (link->IsFirstCollsetApart() ? 1 : 0);
  const std::vector<int> planes = link->GetCollsetPlanes(collset);
  m_tablePlane = m_manager.GetPlane() >= 0 ? m_manager.GetPlane() : (planes.empty() ? 0 : planes.front());
  const int sectorOfPage = link->GetSectorOfPage();
  const uint8_t* sectorMask = link->GetCollsetSectorMask(collset);
  std::string hex;
  // Sized for the longest item: six digits, a blank and the terminator.
  char item[8];
  for (int i = 0; sectorMask != nullptr && i < (sectorOfPage + 7) / 8; ++i) {
    std::snprintf(item, sizeof item, "%02X", sectorMask[i]);
    hex += item;
  }
  Log("SecotrMask:%s", hex.c_str());

  const int f = analyzer != nullptr && analyzer->GetSectorMode() == 1 ? 1 : 2;
  const int shapes = std::max(link->GetShapeCount(), 1);
  const int sectorsPerShape = sectorOfPage / shapes;
  const int shapeBytes = link->GetShapePageBytes();
  // A page under 1024 bytes is taken as the segment size itself; larger pages are cut into
  // segments of 2112 bytes.
  m_segmentSize = link->GetPageBytes() < 1024 ? link->GetPageBytes() : 2112;
  if (shapeBytes <= 0 || m_segmentSize <= 0) return 0;
  const auto inMask = [&](int sector) {
    return sectorMask == nullptr || (sector >= 0 && (sectorMask[sector / 8] >> (sector % 8)) & 1);
  };

  int found = 0;
  for (int s = 0; s < shapes && found == 0; ++s) {
    std::vector<int> columns, lengths, starts;
    if (analyzer != nullptr) analyzer->GetShapeColumns(m_tablePlane, columns, s, &lengths, &starts);
    std::string list;
    for (int c : columns) {
      std::snprintf(item, sizeof item, "%06d ", c);
      list += item;
    }
    Log("Shape %d ByteBadColumn(%d):%s", s, static_cast<int>(columns.size()), list.c_str());
    std::string startText, countText;
    for (size_t h = 0; h < starts.size(); ++h) {
      std::snprintf(item, sizeof item, "%04x ", starts[h] & 0xFFFF);
      startText += item;
      std::snprintf(item, sizeof item, "%04x ", lengths[h] & 0xFFFF);
      countText += item;
    }
    Log("FrameStartPos:%s", startText.c_str());
    Log("FrameByteCount:%s", countText.c_str());

    std::vector<uint8_t> valid(static_cast<size_t>(shapeBytes), 1);
    // The range is half open and clamped to the map, so an empty or reversed range clears nothing.
    const auto clear = [&valid](int from, int to) {
      for (int b = std::max(from, 0); b < std::min(to, static_cast<int>(valid.size())); ++b) valid[b] = 0;
    };
    for (int c : columns) clear(c, c + 1);
    const int frames = static_cast<int>(starts.size());
    const int expected = f > 0 ? sectorsPerShape / f : 0;
    for (int h = 0; h < std::max(frames, expected); ++h) {
      // First sector of the frame, counted over the whole page. With 16 sectors, 2 shapes and f =
      // 2, expected is 4, so frame 1 of shape 1 gives (4 + 1) * 2 = 10.
      const int sector = (expected * s + h) * f;
      Log("SectorIndex:%d, nSectorOfShape:%d, nSectorOfFrame:%d, i:%d", sector, sectorsPerShape, f, h);
      if (h >= frames) {
        if (!inMask(sector)) {
          // Beyond the analyser's frames there are no start positions, so the first masked-out
          // sector drops the rest of the shape from the last frame's end, or the whole shape when
          // no frame is known.
          clear(frames > 0 ? starts.back() + lengths.back() : 0, shapeBytes);
          break;
        }
        continue;
      }
      if (!inMask(sector)) clear(starts[h], starts[h] + lengths[h]);
      // Also drops the gap in front of the frame: a frame 0 ending at 1100 and a frame 1 starting
      // at 1110 clear bytes 1100 to 1109.
      clear(h == 0 ? 0 : starts[h - 1] + lengths[h - 1], starts[h]);
    }

    const int segments = shapeBytes / m_segmentSize;
    Log("CalcHeaderMask, ShapePageSize:%d/SegMentSize:%d=SegCount:%d", shapeBytes, m_segmentSize, segments);
    std::vector<uint8_t> patterns;
    std::string line;
    int used = 0;
    for (int j = 0; j < segments; ++j) {
      const auto from = valid.begin() + static_cast<long>(j) * m_segmentSize;
      std::vector<uint8_t> first(from, from + std::min(512, m_segmentSize));
      patterns.push_back(ChooseHeaderPattern(first));
      used += patterns.back() != 0 ? 1 : 0;
      std::snprintf(item, sizeof item, "0x%02x, ", patterns.back());
      line += item;
    }
    Log("HeaderMasks: %s", line.c_str());
    // Without a header pattern in some segment, BuildPageImage would place no record at all, so
    // the shape is passed over.
    if (used == 0) continue;
    const int bytes = FindUnitMask(s, valid);
    // A stop returns 0 without an error entry; AllocBootPage tells it from a failure by asking the
    // link again.
    if (bytes < 0 || link->IsStopRequested()) return 0;
    if (bytes > 0) {
      found = bytes;
      // FindUnitMask has already stored mask, first offset and group masks for this shape; shape
      // number and patterns must be kept along with them.
      m_tableShape = s;
      m_headerPatterns = std::move(patterns);
    }
  }
  if (found == 0) {
    m_manager.AddError("BootIndex get max shape fail", kUnit, __LINE__);
    return 0;
  }
  const int c = PopCount(m_unitMask);
  // A unit is padded to whole groups: 20 mask bits make it 260 bytes, and 520 bytes found then
  // hold two units, which UpdateTable counts as slots.
  m_unitBytes = CeilDiv(kUnitData, c) * c;
  m_validBytes = found / m_unitBytes * m_unitBytes;
  Log("Use BAT Mode? %d", m_templateMode);
  Log("AddrTemplete: %04x", m_addressTemplate);
  Log("Mask: %08x", m_unitMask);
  std::string masks;
  char word[12];
  for (uint32_t m : m_groupMasks) {
    std::snprintf(word, sizeof word, "%08x ", m);
    masks += word;
  }
  Log("%s", masks.c_str());
  return m_validBytes > 0 ? 1 : 0;
}

// Turns candidate j into an order page of the chip it belongs to. It fails when the chip count is
// unsupported, the chip order has no chip, or the address does not convert.
bool CBootIndexTable::ToCandidatePage(int j, int* chip, uint32_t* page, int* shape) const {
  const ITableCollsetLink* link = m_manager.GetLink();
  int order = 0;
  uint32_t address = 0;
  if (!GetBootPageCandidate(link->GetChipCount(), j, &order, &address)) return false;
  *chip = link->GetChipByOrder(order);
  if (*chip == 255) return false;
  const uint32_t perChip = link->GetPagesPerChip();
  // The conversion is done for chip 0 first, because there the result can be compared directly
  // with the size of one chip.
  const int64_t first = link->ProgramToOrderPage(address, 0, m_variant);
  if (first < 0 || (perChip != 0 && first >= perChip)) return false;
  const int64_t converted = link->ProgramToOrderPage(address, *chip, m_variant);
  if (converted < 0) return false;
  // Splits the order page into a shape and the matching page in the block's first shape range.
  // With 576 pages per block and 3 shapes, page 1000 lies 424 into block 1, so the shape is 424 /
  // 192 = 2 and the page 576 + 40 = 616.
  const uint32_t perBlock = static_cast<uint32_t>(std::max(m_manager.GetPagesPerBlock(), 1));
  const uint32_t perShape = std::max<uint32_t>(perBlock / static_cast<uint32_t>(std::max(link->GetShapeCount(), 1)), 1);
  const uint32_t p = static_cast<uint32_t>(converted);
  *shape = static_cast<int>((p % perBlock) / perShape);
  *page = p / perBlock * perBlock + p % perShape;
  return true;
}

// Rejects pages on another chip, pages or blocks already used or excluded, and, when the manager
// has a plane set, blocks of other planes. A chip size of 0 skips the chip comparison.
bool CBootIndexTable::IsCandidateFree(uint32_t page, int chip) const {
  const ITableCollsetLink* link = m_manager.GetLink();
  const uint32_t perChip = link->GetPagesPerChip();
  if (perChip != 0 && static_cast<int>(page / perChip) != chip) return false;
  const uint32_t block = page / static_cast<uint32_t>(std::max(m_manager.GetPagesPerBlock(), 1));
  if (m_manager.IsPageUsed(page) || m_manager.IsBlockUsed(block) || m_manager.IsBlockExcluded(block)) return false;
  return m_manager.GetPlane() < 0 || link->GetPlaneOfBlock(block) == m_manager.GetPlane();
}

int64_t CBootIndexTable::FindBootPage(int collset, int singlePlane) {
  const ITableCollsetLink* link = m_manager.GetLink();
  // The whole candidate list is run with aMask 1 before 0 is tried, so a late candidate of the
  // first pass beats an early one of the second.
  for (int aMask : {1, 0}) {
    for (int j = 0; j < kCandidates; ++j) {
      int order = 0;
      // j is in range here, so a failure means an unsupported chip count and no later candidate
      // could succeed.
      if (!GetBootPageCandidate(link->GetChipCount(), j, &order, nullptr)) return -1;
      int chip = 0, shape = 0;
      uint32_t page = 0;
      if (!ToCandidatePage(j, &chip, &page, &shape) || !IsCandidateFree(page, chip)) continue;
      if (!link->IsBootPageUsable(collset, m_manager.GetPlane(), singlePlane != 0, aMask, page)) continue;
      m_bootPageShape = shape;
      Log("Boot page index found at %d", j);
      return page;
    }
  }
  return -1;
}

// Fallback for a collset in which FindBootPage found nothing. Outside mode 2 it walks the same
// candidates, but asks for the ECC check and a plane of the collset instead of IsBootPageUsable.
int64_t CBootIndexTable::FindRecordedBootPage(int collset) {
  const ITableCollsetLink* link = m_manager.GetLink();
  if (link->GetMpMode() == 2) {
    // Re-production: the page the production record kept, unchecked.
    const int64_t first = link->GetRecordedBootPage(0);
    // The first recorded page is skipped when absent or already used; the second is returned as it
    // is, possibly negative. The boot page shape is left unchanged on this path.
    if (first >= 0 && !m_manager.IsPageUsed(static_cast<uint32_t>(first))) return first;
    return link->GetRecordedBootPage(1);
  }
  const std::vector<int> planes = link->GetCollsetPlanes(collset);
  for (int j = 0; j < kCandidates; ++j) {
    int chip = 0, shape = 0;
    uint32_t page = 0;
    int order = 0;
    if (!GetBootPageCandidate(link->GetChipCount(), j, &order, nullptr)) return -1;
    if (!ToCandidatePage(j, &chip, &page, &shape) || !IsCandidateFree(page, chip)) continue;
    if (!link->IsPageWithinEcc(page)) continue;
    const int plane = link->GetPlaneOfBlock(page / static_cast<uint32_t>(std::max(m_manager.GetPagesPerBlock(), 1)));
    if (std::find(planes.begin(), planes.end(), plane) == planes.end()) continue;
    m_bootPageShape = shape;
    return page;
  }
  return -1;
}

// Sorts collsets by the sum of their planes' column counts, lowest first, so those are tried
// earlier. The stable sort keeps index order on ties, and a collset 0 that stands apart is left
// out.
std::vector<int> CBootIndexTable::CollsetOrder() const {
  const ITableCollsetLink* link = m_manager.GetLink();
  std::vector<std::pair<int, int>> keyed;
  for (int i = link->IsFirstCollsetApart() ? 1 : 0; i < link->GetCollsetCount(); ++i) {
    int columns = 0;
    for (int plane : link->GetCollsetPlanes(i)) columns += link->GetPlaneColumnCount(plane);
    keyed.emplace_back(columns, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> order;
  for (const auto& [columns, index] : keyed) order.push_back(index);
  return order;
}

// Planes with fewer columns come first. A nonzero listedPlanes keeps just the listed planes, so
// the result can be empty.
std::vector<int> CBootIndexTable::PlaneOrder(int collset, int listedPlanes) const {
  const ITableCollsetLink* link = m_manager.GetLink();
  std::vector<int> planes;
  for (int plane : link->GetCollsetPlanes(collset)) {
    if (listedPlanes == 0 || link->IsPlaneListed(plane)) planes.push_back(plane);
  }
  std::stable_sort(planes.begin(), planes.end(),
                   [link](int a, int b) { return link->GetPlaneColumnCount(a) < link->GetPlaneColumnCount(b); });
  return planes;
}

// Walks the collsets until one yields both a page and a usable table layout. A page alone is not
// enough: when CalcShapeFrames fails, the next collset is tried, and the two flags below decide
// which error is reported at the end.
int CBootIndexTable::AllocBootPage(int listedPlanes) {
  ITableCollsetLink* link = m_manager.GetLink();
  const uint32_t perBlock = static_cast<uint32_t>(std::max(m_manager.GetPagesPerBlock(), 1));
  const auto twoTries = [&](int collset) {
    int64_t page = -1;
    if (link->HasSinglePlaneCollset(m_manager.GetPlane())) page = FindBootPage(collset, 1);
    return page >= 0 ? page : FindBootPage(collset, 0);
  };
  bool anyPage = false;
  int64_t chosen = -1;
  char text[64];
  for (int collset : CollsetOrder()) {
    int64_t page = -1;
    if (m_manager.GetPlane() < 0) {
      for (int plane : PlaneOrder(collset, listedPlanes)) {
        // FindBootPage and IsCandidateFree read the plane from the manager, so it is set for the
        // try and put back to -1 afterwards. The fallback search then accepts any plane of the
        // collset.
        m_manager.SetPlane(plane);
        page = twoTries(collset);
        if (page >= 0) break;
      }
      m_manager.SetPlane(-1);
    } else {
      page = twoTries(collset);
    }
    if (page < 0) page = FindRecordedBootPage(collset);
    if (page < 0) {
      std::snprintf(text, sizeof text, "Can't find boot index page in coll %d!", collset);
      m_manager.AddError(text, kUnit, __LINE__);
      continue;
    }
    anyPage = true;
    // CalcShapeFrames takes its plane and collset from the manager, so both must be set to those
    // of the found page first.
    m_manager.SetPlane(link->GetPlaneOfBlock(static_cast<uint32_t>(page) / perBlock));
    m_manager.SetCollIndex(collset);
    if (CalcShapeFrames() != 0) {
      chosen = page;
      break;
    }
    if (link->IsStopRequested()) return 0;
  }
  if (!anyPage) {
    m_manager.AddError("Can't find boot index page in all coll!", kUnit, __LINE__);
    return 0;
  }
  if (chosen < 0) {
    m_manager.AddError("UpdateBadcolInfo fail!", kUnit, __LINE__);
    return 0;
  }
  // Marked after the layout has succeeded, so pages from collsets that failed stay free.
  m_manager.MarkPageUsed(static_cast<uint32_t>(chosen));
  m_pages.assign(1, static_cast<uint32_t>(chosen));
  LogPages();
  return 1;
}

// First restricts the search to listed planes, then repeats it over all planes of the collsets.
int CBootIndexTable::AllocTable() {
  const int plane = m_manager.GetPlane();
  const int collset = m_manager.GetCollIndex();
  if (AllocBootPage(1) != 0) return 1;
  if (m_manager.GetLink()->IsStopRequested()) return 0;
  // The failed attempt may have moved the manager's plane and collset; both go back to their entry
  // values so that the second search starts from the same selection.
  m_manager.GetLink()->ClearPlaneList();
  m_manager.SetPlane(plane);
  m_manager.SetCollIndex(collset);
  return AllocBootPage(0);
}

// Emits, per segment, the pattern unit, the record unit and fill, all addressed by page offset.
// The record is repeated in each segment that has a header pattern.
std::vector<uint8_t> CBootIndexTable::BuildPageImage(const uint8_t record[8]) {
  using namespace tableunit;
  const int shapeBytes = m_manager.GetShapePageBytes();
  const int segments = m_segmentSize > 0 ? shapeBytes / m_segmentSize : 0;
  std::vector<uint8_t> image;
  const std::string dump = DefaultDumpPath();
  for (int j = 0; j < segments; ++j) {
    const int base = j * m_segmentSize;
    const uint8_t pattern = GetHeaderPattern(j);
    if (pattern == 0) {
      AppendGapRecords(image, base, m_segmentSize, 0);
      continue;
    }
    uint8_t source[kPatternBytes];
    uint8_t mixed[kPatternBytes] = {};
    for (int i = 0; i < kPatternBytes; ++i) source[i] = (i % 2) == 0 ? 0x55 : 0xAA;
    RandomizeBuffer(source, kPatternBytes, DefaultRandSeed(j % kDefaultSeedCount), mixed);
    // Positions are kept as indices because resize can move the buffer; pointers taken from it
    // hold until the next resize.
    size_t at = image.size();
    image.resize(at + kRecordBytes, 0);
    WriteUnitHeader(image.data() + at, static_cast<uint16_t>(base), kPatternWord, 0, 0);
    uint8_t* data = image.data() + at + kHeaderBytes;
    if (pattern == 0xFF) {
      std::memcpy(data, mixed, kPatternBytes);
    } else {
      // Positions whose pattern bit is set take the first half, the others the second.
      int first = 0;
      int second = kPatternBytes / 2;
      // A half pattern sets 4 of 8 bits, so the 376 positions split evenly into 188 and 188. With
      // 0xCC, positions 2, 3, 6 and 7 take mixed bytes 0 to 3, while 0, 1, 4 and 5 take 188 to
      // 191.
      for (int k = 0; k < kPatternBytes; ++k) data[k] = (pattern >> (k % 8)) & 1 ? mixed[first++] : mixed[second++];
    }
    m_manager.MarkBadColumnBits(data, base, kPatternBytes);

    at = image.size();
    image.resize(at + kRecordBytes, 0);
    // The index is 0 to 4, since ChooseHeaderPattern yields one of these five values or 0, and 0
    // was handled above.
    const int index = static_cast<int>(std::find(kHeaderPatterns, kHeaderPatterns + 5, pattern) - kHeaderPatterns);
    WriteUnitHeader(image.data() + at, static_cast<uint16_t>(base + kPatternBytes), kRecordWord,
                static_cast<uint8_t>(index), m_unitMask);
    std::memcpy(image.data() + at + kHeaderBytes, record, 8);
    SaveTableData(record, 8, dump);

    const int from = base + 380 + (pattern == 0xFF ? 136 : 272);
    // Can be negative for a short segment: 512 bytes with 0xFF give 512 - 516 = -4, and no fill is
    // added. A 2112-byte segment gives 1596.
    const int length = base + m_segmentSize - from;
    if (length > 0) AppendGapRecords(image, from, length, 0);
  }
  // Bytes behind the last whole segment still need fill records to cover the shape page.
  const int tail = shapeBytes - segments * m_segmentSize;
  if (tail > 0) AppendGapRecords(image, segments * m_segmentSize, tail, 0);
  return image;
}

// Uses a record loaded from the dump path when there is one; otherwise it builds one, which
// requires the bad-column table to have its pages already.
int CBootIndexTable::UpdateTable() {
  uint8_t record[8] = {};
  if (LoadTableData(record, 8, DefaultDumpPath()) == 0) {
    const CSysBadColumnTable* columns = m_manager.GetBadColumnTable();
    if (columns == nullptr || columns->GetPageCount() == 0) {
      m_manager.AddError("Update Boot Index Table fail", kUnit, __LINE__);
      return 0;
    }
    const uint32_t address = m_manager.GetProgramAddress(static_cast<uint32_t>(columns->GetFirstPageAddress()));
    // BuildBootIndexRecord masks the address without notice, so a larger one has to be refused
    // here.
    if (address > 0x7FFFFF) {
      // The record keeps 23 bits of it.
      m_manager.AddError("Update Boot Index Table fail: bad-column page above 23 bits", kUnit, __LINE__);
      return 0;
    }
    int length = 0;
    const int slot0 = GetSlotOffset(0, kUnitData, &length);
    const int slots = m_unitBytes > 0 ? m_validBytes / m_unitBytes : 0;
    // With a single slot the end of slot 0 is stored: first offset 1024 and 13 groups give 1024 +
    // 416 = 1440. A missing slot (-1) is stored as 0 below.
    const int second = slots >= 2 ? GetSlotOffset(1, kUnitData, nullptr) : slot0 + length;
    const ITableCollsetLink* link = m_manager.GetLink();
    m_record = BuildBootIndexRecord(address, link->GetToggleFlag(), link->GetEslcAccessCmd(), m_firstSlotOffset,
                                    static_cast<uint16_t>(std::max(second, 0)));
    std::memcpy(record, m_record.bytes, 8);
  } else {
    // Keeps GetRecord in step with the bytes that go into the page.
    std::memcpy(m_record.bytes, record, 8);
  }
  std::vector<uint8_t> image = BuildPageImage(record);
  if (image.empty()) {
    m_manager.AddError("Update Boot Index Table fail", kUnit, __LINE__);
    return 0;
  }
  m_images.clear();
  SetPageImage(-1, 0, std::move(image));
  return 1;
}
