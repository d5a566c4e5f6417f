/*
 * Builds the bad-column table and the read-only header in front of it, either once (copy -1) or
 * once per collset (copies 0 to 3). AllocTable first measures the slots into m_header and then
 * reserves pages for each copy; UpdateTable joins header and column table, cuts them into linked
 * units and stores page images. Only copies -1 and 0 carry the header. The other tables need their
 * pages before UpdateTable runs, because the header records their addresses. CopyHeaderFrom comes
 * last and rebuilds the copy that holds the header.
 */
#include "engine/table/SysBadColumnTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnTable.h"
#include "engine/table/BootIndexTable.h"
#include "engine/table/TableManager.h"

namespace {

constexpr const char* kUnit = "SysBadColumnTable";

// The header is kept in host order; its words are swapped only when MakeReadOnlyHeaderCopy makes
// the big-endian form.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Entry n of the header: RAM offset, offset in its frame, real length.
uint8_t* EntryAt(uint8_t* header, int n) { return header + rohdr::kEntryOffset + 6 * n; }

}  // namespace

CSysBadColumnTable::CSysBadColumnTable(CEntry* entry, CTableManager& manager)
    : CTableObject(entry, &manager, 0), m_manager(manager) {
  m_kind = BADCOLUMN_TABLE;
}

CSysBadColumnTable::~CSysBadColumnTable() = default;

// Returns 0 when the boot sizes are not set, so callers have to check the result before dividing
// by it.
int CSysBadColumnTable::SlotsPerPage() const {
  const int valid = m_manager.GetBootValidBytes();
  const int unit = m_manager.GetBootUnitBytes();
  return valid > 0 && unit > 0 ? valid / unit : 0;
}

// A plane set in the manager wins; otherwise the first plane of its collset counts, with collset 0
// standing in for an unset index.
int CSysBadColumnTable::TablePlane() const {
  if (m_manager.GetPlane() >= 0) return m_manager.GetPlane();
  const std::vector<int> planes = m_manager.GetLink()->GetCollsetPlanes(std::max(m_manager.GetCollIndex(), 0));
  return planes.empty() ? 0 : planes.front();
}

int CSysBadColumnTable::TableCollset() const {
  if (m_manager.GetCollIndex() >= 0) return m_manager.GetCollIndex();
  const ITableCollsetLink* link = m_manager.GetLink();
  const int plane = TablePlane();
  // No collset is set, so the first one that contains the table's plane is taken, and 0 when none
  // does.
  for (int c = 0; c < link->GetCollsetCount(); ++c) {
    const std::vector<int> planes = link->GetCollsetPlanes(c);
    if (std::find(planes.begin(), planes.end(), plane) != planes.end()) return c;
  }
  return 0;
}

int CSysBadColumnTable::GetHeaderSector(int n) const {
  return n >= 0 && n < GetHeaderSectorCount() ? m_slotStarts[n] : 0;
}

int CSysBadColumnTable::GetHeaderSectorLength(int n) const {
  return n >= 0 && n < GetHeaderSectorCount() ? m_slotLengths[n] : 0;
}

// Finds how many bytes a slot really spans from start, and how many bytes its bad columns take in
// the column table. bitColumns holds absolute bit positions and must be ascending, because the
// loop stops at the first one past the end. Bad bits 5, 40 and 41 in a slot from 0 lengthen it by
// two bytes, and give 2 + 3 = 5 entry bytes: one bad bit in byte 0, two in byte 5.
CSysBadColumnTable::Slot CSysBadColumnTable::MeasureSlot(const std::vector<int>& bitColumns, int start) {
  const long long s = 8LL * start;
  long long e = s + 8LL * kNominalSlotBytes;
  int bad = 0;
  std::map<long long, int> bytes;
  for (int c : bitColumns) {
    if (c < s) continue;
    if (c >= e) break;
    ++bad;
    ++bytes[c / 8];
    // Every 16 bad bits, beginning with the first, cost the unit two bytes.
    if (bad % 16 == 1) e += 16;
  }
  int entryBytes = 0;
  for (const auto& [byte, bits] : bytes) entryBytes += bits > 1 ? 3 : 2;
  return {static_cast<int>((e + 7) / 8 - s / 8), entryBytes};
}

int CSysBadColumnTable::GetColumnTable(int collset, std::vector<uint8_t>& out, int firstSlotOffset) const {
  const ITableCollsetLink* link = m_manager.GetLink();
  CBadColumnAnalyzer* analyzer = link->GetBadColumnAnalyzer();
  out.clear();
  if (analyzer == nullptr) return -1;
  std::vector<uint8_t> bitmap;
  if (!link->IsSingleColumnTable()) {
    // One bit per plane, lowest bit first: plane 10 sets 0x04 in byte 1. With a single column
    // table the bitmap stays empty and the analyzer gets a null pointer.
    bitmap.assign(static_cast<size_t>((link->GetPlaneCount() + 7) / 8), 0);
    for (int plane : link->GetCollsetPlanes(collset)) {
      if (plane >= 0 && plane / 8 < static_cast<int>(bitmap.size())) bitmap[plane / 8] |= uint8_t(1u << (plane % 8));
    }
  }
  out.assign(kColumnTableBytes, 0);
  // The frame layout always: the header's RAM offsets count on its frame words.
  const int forced = analyzer->GetContext().icVersion >= 2 ? 1 : 0;
  const int length = analyzer->BuildColumnTable(out.data(), kColumnTableBytes, forced,
                                                bitmap.empty() ? nullptr : bitmap.data(), nullptr, -1,
                                                firstSlotOffset);
  // A table that fails or outgrows its RAM area leaves out empty, so a caller cannot use a partial
  // one.
  if (length < 0 || length > kColumnTableBytes) {
    out.clear();
    return -1;
  }
  out.resize(static_cast<size_t>(length));
  return length;
}

// Rebuilds the header's slot entries and the matching lists m_slotStarts and m_slotLengths. A
// negative shape takes the manager's shape and also drops the slots in front of the boot table's
// first slot; a given shape keeps them. The header is cleared first, so the page addresses are
// gone until BuildTableData refreshes them, and a failure leaves the lists empty or incomplete.
int CSysBadColumnTable::UpdateHeaderSectors(int shape) {
  ITableCollsetLink* link = m_manager.GetLink();
  std::memset(m_header, 0, sizeof m_header);
  const uint32_t magic = rohdr::kMagic;
  std::memcpy(m_header, &magic, 4);
  m_slotStarts.clear();
  m_slotLengths.clear();
  const int plane = TablePlane();
  const int collset = TableCollset();
  m_header[0x05] = static_cast<uint8_t>(link->GetPlaneCount());

  CBadColumnAnalyzer* analyzer = link->GetBadColumnAnalyzer();
  const int s = shape < 0 ? m_manager.GetTableShape() : shape;
  if (analyzer == nullptr || s < 0) return 0;
  std::vector<uint8_t> table;
  const int length = GetColumnTable(collset, table, -1);
  // The table opens with one big-endian word per plane, the offset of that plane's list. Plane 3
  // reads bytes 6 and 7 and so needs at least 8 bytes.
  if (length < 2 * (plane + 1)) return 0;
  const int list = GetBe16(table.data() + 2 * plane);
  if (list == 0xFFFF) return 0;

  // k is the number of small frames in a big one: 2 or 4 by the read mode, and 1 or 3 when the
  // plane has fewer than 24 ECC bytes.
  const int m = (link->GetReadMode() & 2) ? 2 : 1;
  int k = 2 * m;
  if (analyzer->GetPlaneEccBytes(plane) < 24) k = m == 1 ? 1 : 3;

  const BadColumnSet& set = analyzer->GetPlaneLists();
  const CBadColumnPlane* record = plane < static_cast<int>(set.size()) ? set[plane].get() : nullptr;
  if (record == nullptr || s >= static_cast<int>(record->m_shapes.size())) return 0;
  // The plane's list runs through the shapes in order. If the shapes before s count 2 and 3
  // frames, n0 is 5 and the first word of this shape lies 10 bytes into the list.
  int n0 = 0;
  for (int earlier = 0; earlier < s; ++earlier) n0 += record->m_shapes[earlier].CountNonZero();
  const CBadColumnList& frames = record->m_shapes[s];
  // One byte holds the count, hence the cap at 255.
  m_header[0x04] = static_cast<uint8_t>(std::min(frames.CountNonZero() * k, 255));

  int entries = 0;
  int b = 0;
  char line[160];
  for (size_t big = 0; big < frames.m_frames.size(); ++big) {
    const CBadColumnFrame& frame = frames.m_frames[big];
    // A frame without valid bytes has no word in the list, so b must not advance for it.
    if (frame.m_nValid == 0) continue;
    const int word = list + 2 * (n0 + b++);
    if (word + 2 > length) return 0;
    const int g = GetBe16(table.data() + word);
    std::vector<int> columns;
    // Frame columns are bits counted from the frame's start, which is in bytes: column 5 of a
    // frame at byte 100 becomes bit 805, the absolute form MeasureSlot expects.
    for (int c : frame.m_columns) columns.push_back(8 * frame.m_nStart + c);
    int r = 0;
    int o = 0;
    // r and o run on through the small frames of one big frame. With g = 200 and 5 entry bytes in
    // the first slot, the RAM offsets are 204 and 209, and the second slot starts where the first
    // one really ends. The entry limit keeps the entries clear of the checksum.
    for (int j = 0; j < k && entries < rohdr::kEntryCount; ++j) {
      const Slot slot = MeasureSlot(columns, o + frame.m_nStart);
      uint8_t* entry = EntryAt(m_header, entries++);
      Put16(entry, static_cast<uint16_t>(r + g + 4));
      Put16(entry + 2, static_cast<uint16_t>(o));
      Put16(entry + 4, static_cast<uint16_t>(slot.realLength));
      m_slotStarts.push_back(static_cast<uint16_t>(o + frame.m_nStart));
      m_slotLengths.push_back(static_cast<uint16_t>(slot.realLength));
      std::snprintf(line, sizeof line,
                    "BigFrame:%d, SmallFrame:%d/%d, RamOffset:%d, SmallFrameDValue:%d, SmallRealLen:%d",
                    static_cast<int>(big), j, k, r + g + 4, o, slot.realLength);
      m_manager.LogMp(line);
      r += slot.entryBytes;
      o += slot.realLength;
    }
  }

  if (shape < 0) {
    const CBootIndexTable* boot = m_manager.GetBootIndexTable();
    const int first = boot != nullptr ? boot->GetFirstSlotOffset() : 0;
    // Without a boot table first is 0 and nothing is dropped.
    int drop = 0;
    while (drop < static_cast<int>(m_slotStarts.size()) && m_slotStarts[drop] < first) ++drop;
    if (drop > 0) {
      m_slotStarts.erase(m_slotStarts.begin(), m_slotStarts.begin() + drop);
      m_slotLengths.erase(m_slotLengths.begin(), m_slotLengths.begin() + drop);
      const int kept = entries - drop;
      // Entries and slot lists must stay in step, so the kept entries move to the front and the
      // freed ones are zeroed: of three entries with one dropped, entries 1 and 2 become 0 and 1,
      // and entry 2 is cleared.
      std::memmove(EntryAt(m_header, 0), EntryAt(m_header, drop), static_cast<size_t>(6 * std::max(kept, 0)));
      std::memset(EntryAt(m_header, std::max(kept, 0)), 0, static_cast<size_t>(6 * std::min(drop, entries)));
      entries = std::max(kept, 0);
    }
  }
  if (entries > 0) {
    const uint8_t* e0 = EntryAt(m_header, 0);
    // Taken after the drop, so it describes the first slot that is left. For a first entry with
    // offset 0 and length 1040 the word is 1040 either way: the second entry of the frame starts
    // there, or the sum gives it.
    const uint16_t word = k > 1 && entries > 1 ? Get16(EntryAt(m_header, 1) + 2)
                                               : static_cast<uint16_t>(Get16(e0 + 2) + Get16(e0 + 4));
    Put16(m_header + 0x06, word);
  }

  m_manager.LogMp("Column Addr List:");
  for (size_t i = 0; i < m_slotStarts.size(); ++i) {
    const int start = m_slotStarts[i];
    const int len = m_slotLengths[i];
    std::snprintf(line, sizeof line, "Start: %d(0x%04x), Lens: %d(0x%04x) = %d(0x%04x)", start, start, len, len,
                  start + len, start + len);
    m_manager.LogMp(line);
  }
  return m_slotStarts.empty() ? 0 : 1;
}

int CSysBadColumnTable::AllocTable() {
  // Runs before any page is taken, so a failure here costs none.
  if (UpdateHeaderSectors(-1) == 0) {
    m_manager.AddError("UpdateHeaderSectors fail", kUnit, __LINE__);
    return 0;
  }
  const ITableCollsetLink* link = m_manager.GetLink();
  m_perCollsetCopies = link->IsSingleColumnTable() ? 0 : 1;
  // AllocOneTable appends each collset's pages to m_pages, so the list has to start empty.
  m_pages.clear();
  if (m_perCollsetCopies == 0) return AllocOneTable(-1);
  char text[96];
  // When the first collset is set apart, copy 0 gets no pages and no copy carries the header.
  for (int c = link->IsFirstCollsetApart() ? 1 : 0; c < link->GetCollsetCount(); ++c) {
    if (c >= kCopies) {
      // A copy is kept per collset index 0 to 3 only; a fifth would have no place.
      std::snprintf(text, sizeof text, "BadColumn AllocOneTable(%d) fail: at most %d collsets carry a copy", c,
                    kCopies);
      m_manager.AddError(text, kUnit, __LINE__);
      return 0;
    }
    if (AllocOneTable(c) == 0) {
      std::snprintf(text, sizeof text, "BadColumn AllocOneTable(%d) fail", c);
      m_manager.AddError(text, kUnit, __LINE__);
      return 0;
    }
  }
  return 1;
}

int CSysBadColumnTable::AllocOneTable(int copy) {
  if (!IsValidCopy(copy)) return 0;
  const int collset = copy >= 0 ? copy : m_manager.GetCollIndex();
  if (collset < 0) {
    m_manager.AddError("GetCollIndex fail", kUnit, __LINE__);
    return 0;
  }
  if (m_manager.GetBootValidBytes() <= 0 || SlotsPerPage() <= 0) {
    m_manager.AddError("SysBadColumnTable no valid bytes", kUnit, __LINE__);
    return 0;
  }
  const CBootIndexTable* boot = m_manager.GetBootIndexTable();
  std::vector<uint8_t> table;
  // BuildTableData must pass the same first slot offset, or the table built there could differ in
  // length from the one sized here.
  const int length = GetColumnTable(collset, table, boot != nullptr ? boot->GetFirstSlotOffset() : -1);
  if (length < 0) {
    m_manager.AddError("BadColumn table does not fit its RAM", kUnit, __LINE__);
    return 0;
  }
  // Only copies -1 and 0 make room for the header: a column table of 1000 bytes needs 1518 there
  // and 1006 in copies 1 to 3.
  const int raw = length + 6 + (copy <= 0 ? rohdr::kBytes : 0);
  const Sizing sizing = SizeTable(raw, SlotsPerPage());
  std::vector<uint32_t> pages;
  uint32_t start = m_manager.GetFirstPage();
  for (int i = 0; i < sizing.pages; ++i) {
    const int64_t page = m_manager.GetNextValidPage(start, i == 0 ? 1 : 0);
    if (page < 0) {
      m_manager.AddError("GetNextValidPage fail", kUnit, __LINE__);
      return 0;
    }
    pages.push_back(static_cast<uint32_t>(page));
    // Marks the page at once, and the next search starts from it.
    m_manager.MarkPageUsed(static_cast<uint32_t>(page));
    start = static_cast<uint32_t>(page);
  }
  if (copy < 0) {
    m_pages = pages;
    m_dataLength = sizing.dataLength;
  } else {
    // Each copy keeps its own page list and length, since its links and unit count are worked out
    // from them; m_pages gathers the pages of all copies.
    m_copyPages[copy] = pages;
    m_copyDataLength[copy] = sizing.dataLength;
    m_pages.insert(m_pages.end(), pages.begin(), pages.end());
  }
  LogPages();
  return 1;
}

// Fills out with the header, where the copy has one, and the column table behind it. Returns the
// bytes used, or -1 when they do not fit. The rest of the buffer stays zero.
int CSysBadColumnTable::BuildTableData(std::vector<uint8_t>& out, int copy, int keepHeader) {
  const int length = GetDataLength(copy);
  out.assign(static_cast<size_t>(std::max(length, 0)), 0);
  int at = 0;
  if (copy <= 0) {
    // A non-zero keepHeader leaves m_header as it stands; a refresh would wipe the other copy's
    // addresses that CopyHeaderFrom has just put in.
    if (keepHeader == 0) {
      std::string error;
      const ITableCollsetLink* link = m_manager.GetLink();
      if (RefreshReadOnlyHeader(m_header, m_manager, link->GetReservedRam(), link->GetPlaneCount(), &error) == 0) {
        m_manager.AddError(error, kUnit, __LINE__);
        return -1;
      }
    }
    if (length < rohdr::kBytes) return -1;
    MakeReadOnlyHeaderCopy(m_header, out.data(), false);
    at = rohdr::kBytes;
  }
  const CBootIndexTable* boot = m_manager.GetBootIndexTable();
  std::vector<uint8_t> table;
  const int n = GetColumnTable(copy >= 0 ? copy : m_manager.GetCollIndex(), table,
                               boot != nullptr ? boot->GetFirstSlotOffset() : -1);
  // With more than one slot per page, one unit in each page is a fill unit. It counts in the data
  // length but carries no table bytes, so one unit per page is taken off the room.
  const int fill = SlotsPerPage() > 1 ? GetPageCount(copy) * tableunit::kDataBytes : 0;
  if (n < 0 || at + n > length - fill) return -1;
  std::memcpy(out.data() + at, table.data(), static_cast<size_t>(n));
  return at + n;
}

// Builds unit a of the copy named by m_buildCopy: a unit header with its link, then table data or
// a fill pattern. Returns the size, or 0 with out empty when there is no boot table or a lies
// outside the table.
int CSysBadColumnTable::BuildUnit(int a, const uint8_t* data, std::vector<uint8_t>& out, int length) {
  using namespace tableunit;
  const CBootIndexTable* boot = m_manager.GetBootIndexTable();
  const int d = SlotsPerPage();
  const int dataLength = length < 0 ? GetDataLength(m_buildCopy) : length;
  const int n = dataLength / kDataBytes;
  out.clear();
  if (boot == nullptr || d <= 0 || a < 0 || a >= n) return 0;
  const int p = a / d;
  const int s = a % d;
  const UnitPlace place = GetUnitKind(a, d, n);
  int slotLength = 0;
  const int offset = boot->GetSlotOffset(s, kFillBytes, &slotLength);
  uint16_t lengthWord = kDataWord;
  uint32_t link = 0;
  const auto programAddress = [this](int index) -> uint32_t {
    // Pages are looked up within the copy being built, so a link never leads into another copy; an
    // index without a page gives address 0.
    const int64_t page = GetPageAddress(index, m_buildCopy);
    return page < 0 ? 0 : m_manager.GetProgramAddress(static_cast<uint32_t>(page));
  };
  switch (place.kind) {
    case UNIT_FILL:
      lengthWord = kFillWord;
      break;
    case UNIT_LAST:
      link = 0;  // this table's last unit links nowhere
      break;
    case UNIT_PAGE_END:
      // The link keeps the low 24 bits of the page address and combines them with the next-page
      // mark. For d = 4, a = 3 and t = 0 the index is 1, the following page.
      link = (programAddress((a + place.t + 1) / d) & 0xFFFFFF) | kLinkNextPage;
      break;
    case UNIT_NEXT_SLOT: {
      // From slot 0 the link steps over slot 1: with d = 4 and t = 0, unit 0 links to slot 2 and
      // unit 2 to slot 3.
      const int next = s == 0 ? (a + place.t + 2) % d : (a + place.t + 1) % d;
      link = kLinkNextSlot + static_cast<uint32_t>(boot->GetSlotOffset(next, kFillBytes, nullptr));
      break;
    }
  }
  uint8_t extra[8];
  std::memcpy(extra, boot->GetRecord().bytes + 4, 4);
  const uint32_t mask = boot->GetUnitMask();
  // The mask goes out high byte first, behind bytes 4 to 7 of the boot record.
  for (int i = 0; i < 4; ++i) extra[4 + i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
  const int bytes = place.kind == UNIT_FILL ? kFillBytes : kDataBytes;
  out.assign(static_cast<size_t>(kHeaderBytes + bytes), 0);
  WriteUnitHeader(out.data(), static_cast<uint16_t>(std::max(offset, 0)), lengthWord, static_cast<uint8_t>(s), link,
                  extra);
  if (place.kind == UNIT_FILL) {
    // The pattern depends on the page the unit lies in, so it changes when the table moves to
    // other pages.
    FillUnitPattern(static_cast<uint16_t>(programAddress(p) & 0xFFFF), out.data() + kHeaderBytes);
  } else {
    // Maps the unit to its block of data, leaving out slot 1 of each page. With d = 4, slots 0, 2
    // and 3 of page 0 take blocks 0, 1 and 2, and slot 0 of page 1 takes block 3. With one slot
    // per page the two numbers are equal.
    const int k = d > 1 ? (d - 1) * p + s - (s > 1 ? 1 : 0) : a;
    // A block past the end of the data leaves the unit's payload zero.
    if (data != nullptr && (k + 1) * kDataBytes <= dataLength) {
      std::memcpy(out.data() + kHeaderBytes, data + static_cast<size_t>(k) * kDataBytes, kDataBytes);
    }
  }
  return static_cast<int>(out.size());
}

// Completes a page image by covering the space behind its last slot with gap records. Plain
// images, and pages with a tail of at most kSmallGap bytes, are returned unchanged. The boot table
// must exist, which UpdateOneTable checks beforehand.
std::vector<uint8_t> CSysBadColumnTable::BuildCopyImage(const std::vector<uint8_t>& units, int lastSlot) const {
  std::vector<uint8_t> image = units;
  if (m_manager.IsPlainImage()) return image;
  const CBootIndexTable* boot = m_manager.GetBootIndexTable();
  int length = 0;
  const int start = boot->GetSlotOffset(lastSlot, tableunit::kFillBytes, &length);
  const int end = std::max(start, 0) + length;
  const int tail = m_manager.GetShapePageBytes() - end;
  if (tail > tableunit::kSmallGap) AppendGapRecords(image, end, tail, static_cast<uint8_t>(lastSlot));
  return image;
}

// Builds the page images of one copy from its data, unit by unit. AllocOneTable must have given
// the copy its pages, because the data length and the links come from them.
int CSysBadColumnTable::UpdateOneTable(int copy, int keepHeader) {
  const CBootIndexTable* boot = m_manager.GetBootIndexTable();
  if (boot == nullptr || !IsValidCopy(copy)) return 0;
  m_bootRecord = boot->GetRecord();
  if (!LinksFit(copy)) return 0;
  auto& images = copy < 0 ? m_images : m_copyImages[copy];
  if (keepHeader != 0) images.clear();
  std::vector<uint8_t> data;
  if (BuildTableData(data, copy, keepHeader) < 0) {
    m_manager.AddError("BadColumn table data does not fit its pages", kUnit, __LINE__);
    return 0;
  }
  const std::string path = m_manager.GetDumpPath(std::string(TableKindName(m_kind)) + "_" + std::to_string(copy));
  LoadTableData(data.data(), static_cast<int>(data.size()), path);
  SaveTableData(data.data(), static_cast<int>(data.size()), path);

  images.assign(PagesOf(copy).size(), {});
  // BuildUnit reads the data length and the page addresses through m_buildCopy, so it must be set
  // before the loop; it goes back to -1 afterwards.
  m_buildCopy = copy;
  const int d = SlotsPerPage();
  const int n = static_cast<int>(data.size()) / tableunit::kDataBytes;
  std::vector<uint8_t> page;
  std::vector<uint8_t> unit;
  int pageIndex = 0;
  int inPage = 0;
  for (int a = 0; a < n; ++a) {
    BuildUnit(a, data.data(), unit);
    // Fill and data units can differ in size; padding to one record size keeps each slot at a
    // fixed place in the image.
    unit.resize(tableunit::kRecordBytes, 0);
    page.insert(page.end(), unit.begin(), unit.end());
    ++inPage;
    // A page closes when it is full or the units run out: ten units at d = 4 give pages of 4, 4
    // and 2 units, with last slots 3, 3 and 1.
    if (inPage == d || a == n - 1) {
      SetPageImage(copy, pageIndex++, BuildCopyImage(page, inPage - 1));
      page.clear();
      inPage = 0;
    }
  }
  m_buildCopy = -1;
  if (copy >= 0) {
    // The main list holds every copy's pages in order; so do its images.
    m_images.clear();
    for (int c = 0; c < kCopies; ++c) m_images.insert(m_images.end(), m_copyImages[c].begin(), m_copyImages[c].end());
  }
  return 1;
}

int CSysBadColumnTable::UpdateTable() {
  char text[64];
  if (m_perCollsetCopies == 0) {
    if (UpdateOneTable(-1, 0) != 0) return 1;
    m_manager.AddError("UpdateOneTable(-1) fail", kUnit, __LINE__);
    return 0;
  }
  for (int c = 0; c < kCopies; ++c) {
    // Copies without pages are passed over, such as copy 0 when the first collset is set apart.
    if (GetPageCount(c) == 0) continue;
    if (UpdateOneTable(c, 0) == 0) {
      std::snprintf(text, sizeof text, "UpdateOneTable(%d) fail", c);
      m_manager.AddError(text, kUnit, __LINE__);
      return 0;
    }
  }
  return 1;
}

int CSysBadColumnTable::GetReadOnlyHeader(std::vector<uint8_t>& out, bool bigEndian) const {
  out.assign(m_header, m_header + rohdr::kBytes);
  // This is the RAM form, so its checksum dword is zero.
  if (bigEndian) MakeReadOnlyHeaderCopy(m_header, out.data(), true);
  return rohdr::kBytes;
}

// Links this header to the other table's copy and rebuilds the pages that hold it. Both tables
// must have run UpdateTable before: the addresses taken from other are set there, and a later
// UpdateTable here would reset the linked words.
int CSysBadColumnTable::CopyHeaderFrom(const CSysBadColumnTable& other) {
  CopyReadOnlyHeaderFrom(m_header, other.m_header);
  const int copy = m_perCollsetCopies != 0 ? 0 : -1;
  // With collset 0 set apart no copy carries the header.
  if (GetPageCount(copy) == 0) return 1;
  return UpdateOneTable(copy, 1);
}
