/*
 * Turns bad-column records into the byte tables for the controller and reads packed column lists
 * back. BuildColumnTable picks one of two forms: BuildTable writes column lists per shape,
 * BuildFrameTable writes a record per valid frame and lets planes of equal layout share them. Both
 * begin with a 16-bit offset per plane, 0xFFFF for a plane without data, and end their lists with
 * FF FF. PackedListReader must mirror EncodeSegmentedColumns exactly, as the offset lookups at the
 * end build a table and walk it with that reader. Lists that do not fit make the builders return
 * -1.
 */
#include "engine/flash/BadColumnTable.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/flash/BadColumnAnalyzer.h"

namespace {

// Has the form of a several-bit entry for byte column 0x1FFF with an empty mask. Real entries
// carry at least one mask bit, so the zero third byte tells the two apart.
constexpr uint8_t kMarker[3] = {0xFF, 0x9F, 0x00};
constexpr int kLastColumnInSegment = kBadColumnSegmentBytes - 1;

// Calls emit(byteColumn, mask) once per byte column of ascending bit columns.
template <typename Emit>
bool ForEachByteColumn(const std::vector<int>& columns, Emit emit) {
  // Bits of one byte are merged only while they are neighbours, hence the need for ascending
  // order. Columns 17, 19 and 40 give (2, 0x0A) and (5, 0x01). A negative column stops the walk
  // with false.
  size_t i = 0;
  while (i < columns.size()) {
    if (columns[i] < 0) return false;
    const int byte = columns[i] >> 3;
    uint8_t mask = 0;
    for (; i < columns.size() && columns[i] >= 0 && (columns[i] >> 3) == byte; ++i) {
      mask |= static_cast<uint8_t>(1u << (columns[i] & 7));
    }
    if (!emit(byte, mask)) return false;
  }
  return true;
}

// One entry; `byte` must fit the form (12 bits for one bit, 15 for several).
void PutEntry(std::vector<uint8_t>& out, int byte, uint8_t mask) {
  out.push_back(static_cast<uint8_t>(byte & 0xFF));
  // Bit 7 of the second byte separates the forms: the short one holds the bit number in bits 4-6
  // and cannot reach it. Byte 0x123 with mask 0x20 becomes 23 51; with mask 0x21 it becomes 23 81
  // 21.
  if (std::popcount(mask) == 1) {
    out.push_back(static_cast<uint8_t>(((byte >> 8) & 0x0F) | (std::countr_zero(mask) << 4)));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | ((byte >> 8) & 0x7F)));
    out.push_back(mask);
  }
}

void PutEnd(std::vector<uint8_t>& out) {
  out.push_back(0xFF);
  out.push_back(0xFF);
}

}  // namespace

// Writes one list without segments, as used inside frame records. `out` is replaced, not extended,
// and is left empty on failure; no columns at all still give the terminator.
bool EncodeColumnBytes(const std::vector<int>& columns, std::vector<uint8_t>& out) {
  out.clear();
  const bool ok = ForEachByteColumn(columns, [&](int byte, uint8_t mask) {
    // The two forms have different ranges, so a byte column above 0x0FFF can be written only if
    // several of its bits are bad.
    if (byte > (std::popcount(mask) == 1 ? 0x0FFF : 0x7FFF)) return false;
    // FF FF would read as the terminator.
    if ((byte & 0xFF) == 0xFF && (byte >> 8) == 0x7F) return false;
    PutEntry(out, byte, mask);
    return true;
  });
  if (!ok) {
    out.clear();
    return false;
  }
  PutEnd(out);
  return true;
}

// Appends to `out`, and `limit` is the size of the whole buffer, not of this list. On failure the
// buffer is cut back to its old length, so earlier lists survive.
bool EncodeSegmentedColumns(const std::vector<int>& columns, std::vector<uint8_t>& out, size_t limit) {
  const size_t start = out.size();
  int segment = 0;
  // An entry at the last column of a segment already moves the reader on.
  bool carry = false;
  const bool ok = ForEachByteColumn(columns, [&](int byte, uint8_t mask) {
    const int s = byte / kBadColumnSegmentBytes;
    const int c = byte % kBadColumnSegmentBytes;
    // One marker per segment crossed. From segment 0 to an entry in segment 2 takes two markers,
    // but just one if the previous entry sat in the last column of segment 0.
    for (; segment < s; ++segment) {
      if (carry) {
        carry = false;
        continue;
      }
      if (out.size() + sizeof kMarker > limit) return false;
      out.insert(out.end(), kMarker, kMarker + sizeof kMarker);
    }
    // Room for the longer form is asked of both. This refuses nothing that would fit, because a
    // two-byte entry still needs two more bytes for the terminator.
    if (out.size() + 3 > limit) return false;
    PutEntry(out, c, mask);
    // Matches the reader, which steps to the next segment by itself after such an entry; a marker
    // here would move the following columns one segment too far.
    carry = c == kLastColumnInSegment;
    return true;
  });
  if (!ok || out.size() + 2 > limit) {
    out.resize(start);
    return false;
  }
  PutEnd(out);
  return true;
}

PackedListReader::PackedListReader(const uint8_t* table, int length, int offset)
    : m_table(table), m_length(length), m_offset(offset) {}

// Returns one item per call. After the end or a malformed item the same item is returned again, so
// a caller cannot run past the list.
PackedListItem PackedListReader::Next() {
  if (m_done) return m_last;
  PackedListItem item;
  item.offset = m_offset;
  auto finish = [&](PackedListItem::Kind kind) {
    item.kind = kind;
    if (kind == PackedListItem::kEnd || kind == PackedListItem::kMalformed) {
      m_done = true;
      m_last = item;
    }
    m_offset += item.size;
    return item;
  };
  // Even the shortest item takes two bytes.
  if (m_table == nullptr || m_offset < 0 || m_offset + 2 > m_length) return finish(PackedListItem::kMalformed);
  const uint8_t* p = m_table + m_offset;
  if (p[0] == 0xFF && p[1] == 0xFF) {
    item.size = 2;
    return finish(PackedListItem::kEnd);
  }
  const bool wide = (p[1] & 0x80) != 0;
  // Has to come before the marker test: the marker's second byte also has bit 7 set, so this check
  // covers the read of p[2] there.
  if (wide && m_offset + 3 > m_length) return finish(PackedListItem::kMalformed);
  if (p[0] == kMarker[0] && p[1] == kMarker[1]) {
    if (p[2] != kMarker[2]) return finish(PackedListItem::kMalformed);
    item.size = 3;
    ++m_segment;
    return finish(PackedListItem::kMarker);
  }
  int c;
  if (wide) {
    c = p[0] | ((p[1] & 0x7F) << 8);
    item.mask = p[2];
    item.size = 3;
    // The encoder writes columns within a segment and masks with at least one bit, so anything
    // else is not a list of this form.
    if (c > kLastColumnInSegment || item.mask == 0) return finish(PackedListItem::kMalformed);
  } else {
    c = p[0] | ((p[1] & 0x0F) << 8);
    item.mask = static_cast<uint8_t>(1u << ((p[1] >> 4) & 7));
    item.size = 2;
  }
  // Adds back the segments passed so far, which makes the column absolute again.
  item.byteColumn = m_segment * kBadColumnSegmentBytes + c;
  if (c == kLastColumnInSegment) ++m_segment;
  return finish(PackedListItem::kEntry);
}

// Returns the offset just past the terminator, where the next list starts, or -1 for a malformed
// list. Without an output vector it merely skips the list. After -1 the vector still holds the
// columns decoded up to that point.
int DecodePackedList(const uint8_t* table, int length, int offset, std::vector<int>* bitColumns) {
  if (bitColumns != nullptr) bitColumns->clear();
  PackedListReader reader(table, length, offset);
  for (;;) {
    const PackedListItem item = reader.Next();
    switch (item.kind) {
      case PackedListItem::kEnd:
        return item.offset + item.size;
      case PackedListItem::kMalformed:
        return -1;
      case PackedListItem::kMarker:
        // The reader has already counted the new segment, so there is nothing to add.
        break;
      case PackedListItem::kEntry:
        if (bitColumns != nullptr) {
          for (int b = 0; b < 8; ++b) {
            // Lowest bit first, which keeps the output ascending: byte 2 with mask 0x0A gives 17
            // and 19.
            if (item.mask & (1u << b)) bitColumns->push_back(item.byteColumn * 8 + b);
          }
        }
        break;
    }
  }
}

// ---- Builders of the analyzer ----

namespace {

bool IsPlaneEnabled(const uint8_t* bitmap, int plane) {
  return bitmap == nullptr || (bitmap[plane / 8] & (1u << (plane % 8))) != 0;
}

// An index outside the set and a null entry look the same to callers.
const CBadColumnPlane* PlaneOf(const BadColumnSet& set, int plane) {
  return plane >= 0 && static_cast<size_t>(plane) < set.size() ? set[static_cast<size_t>(plane)].get() : nullptr;
}

// Mode 1 reads the second, 512-byte layout; other values read the current one.
const std::vector<CBadColumnFrame>& FramesOf(const CBadColumnList& shape, int mode) {
  return mode == 1 ? shape.m_secondFrames : shape.m_frames;
}

}  // namespace

bool CBadColumnAnalyzer::EncodeShapeColumns(const CBadColumnList& shape, std::vector<uint8_t>& out, size_t limit) {
  return EncodeSegmentedColumns(shape.m_columns, out, limit);
}

bool CBadColumnAnalyzer::EncodeRunColumns(const std::vector<int>& columns, std::vector<uint8_t>& out, size_t limit) {
  return EncodeSegmentedColumns(columns, out, limit);
}

// Writes one list per run of valid frames, for shapes whose valid frames are split by gaps.
// Columns are counted from the start of their run, and the frames' own column lists must be
// filled, as they are the source here.
bool CBadColumnAnalyzer::EncodeShapeRuns(const CBadColumnList& shape, std::vector<uint8_t>& out, size_t limit) {
  const size_t start = out.size();
  // A shape without bad columns gets one empty list, however its frames are split.
  if (shape.m_columns.empty()) {
    if (out.size() + 2 > limit) return false;
    PutEnd(out);
    return true;
  }
  std::vector<int> run;
  bool open = false;
  int base = 0;
  auto close = [&]() {
    open = false;
    if (!EncodeRunColumns(run, out, limit)) return false;
    run.clear();
    return true;
  };
  for (const auto& f : shape.m_frames) {
    if (f.m_nValid != 0) {
      if (!open) {
        open = true;
        base = f.m_nStart;
      }
      // Moves a column from its frame to its run: with the run at byte 1000 and the frame at byte
      // 2100, column 12 becomes 12 + 8 × 1100 = 8812.
      for (int c : f.m_columns) run.push_back(c + 8 * (f.m_nStart - base));
    } else if (open && !close()) {
      // Also removes the runs of this shape that were already written, which the encoder's own
      // cut-back does not cover.
      out.resize(start);
      return false;
    }
  }
  // A run that reaches the last frame has no invalid frame after it to close it.
  if (open && !close()) {
    out.resize(start);
    return false;
  }
  return true;
}

// Lists are gathered in `data` and copied behind the offsets at the end. The shapes of a plane
// follow one another without offsets of their own, so a reader has to walk them in order. Offsets
// may already have been written to `out` when -1 is returned.
int CBadColumnAnalyzer::BuildTable(uint8_t* out, int size, const uint8_t* planeBitmap,
                                   const BadColumnSet* set) const {
  const BadColumnSet& planes = set != nullptr ? *set : m_planes;
  const int limit = Budget(size);
  const int header = 2 * m_ctx.planes;
  if (out == nullptr || header > limit) return -1;
  std::vector<uint8_t> data;
  for (int p = 0; p < m_ctx.planes; ++p) {
    const CBadColumnPlane* plane = PlaneOf(planes, p);
    if (plane == nullptr || (planeBitmap != nullptr && !IsPlaneEnabled(planeBitmap, p))) {
      PutBe16(out + 2 * p, 0xFFFF);
      continue;
    }
    // Counted from the start of the table: with 4 planes the first list is at 8, and if that is a
    // single empty list the next plane starts at 10.
    PutBe16(out + 2 * p, header + static_cast<int>(data.size()));
    for (const auto& shape : plane->m_shapes) {
      const size_t room = static_cast<size_t>(limit - header);
      const bool ok = shape.IsContiguous() ? EncodeShapeColumns(shape, data, room) : EncodeShapeRuns(shape, data, room);
      if (!ok) return -1;
    }
  }
  if (!data.empty()) std::memcpy(out + header, data.data(), data.size());
  return header + static_cast<int>(data.size());
}

// True when plane b can use plane a's frame records unchanged. A plane without data or with a gap
// between its valid frames shares with none.
bool CBadColumnAnalyzer::IsSamePlaneLayout(int a, int b, const BadColumnSet& set, int mode) const {
  const CBadColumnPlane* pa = PlaneOf(set, a);
  const CBadColumnPlane* pb = PlaneOf(set, b);
  if (pa == nullptr || pb == nullptr) return false;
  if (!pa->IsAllContiguous() || !pb->IsAllContiguous()) return false;
  const int bytes = (m_ctx.FrameCount(m_nSectorMode) + 7) / 8;
  if (bytes > 0) {
    std::vector<uint8_t> ma(static_cast<size_t>(bytes)), mb(static_cast<size_t>(bytes));
    pa->BuildFrameBitmap(ma.data(), bytes);
    pb->BuildFrameBitmap(mb.data(), bytes);
    if (ma != mb) return false;
  }
  if (pa->m_columns != pb->m_columns) return false;
  // The planes share one copy of the frame records, so those must agree too:
  // equal columns and validity still differ when the ECC levels do.
  if (pa->m_nEccWord != pb->m_nEccWord || pa->m_shapes.size() != pb->m_shapes.size()) return false;
  for (size_t s = 0; s < pa->m_shapes.size(); ++s) {
    const auto& fa = FramesOf(pa->m_shapes[s], mode);
    const auto& fb = FramesOf(pb->m_shapes[s], mode);
    if (fa.size() != fb.size()) return false;
    for (size_t i = 0; i < fa.size(); ++i) {
      if (fa[i].m_nValid != fb[i].m_nValid) return false;
      // EncodePlaneTable writes no record for an invalid frame, so its other fields may differ.
      if (fa[i].m_nValid == 0) continue;
      if (fa[i].m_nStart != fb[i].m_nStart || fa[i].m_nLength != fb[i].m_nLength ||
          fa[i].m_bSpare != fb[i].m_bSpare || fa[i].m_columns != fb[i].m_columns) {
        return false;
      }
    }
  }
  return true;
}

// Writes a 2-byte offset for each valid frame at `base`, followed by the records: start, length
// and column list. Offsets count from the start of `out`, not from `base`. Returns the bytes used,
// or -1 when the limit or an entry's range is exceeded.
int CBadColumnAnalyzer::EncodePlaneTable(uint8_t* out, int limit, const CBadColumnPlane& plane, int forced, int base,
                                         int mode) const {
  int valid = 0;
  for (const auto& shape : plane.m_shapes) valid += mode == 1 ? shape.CountNonZeroSecond() : shape.CountNonZero();
  int slot = base;              // next frame offset
  // The number of valid frames must be known first, since the records begin behind the offsets:
  // base 10 with 16 valid frames puts the first one at 42.
  int record = base + 2 * valid;  // next frame record
  if (record > limit) return -1;
  std::vector<uint8_t> list;
  for (size_t s = 0; s < plane.m_shapes.size(); ++s) {
    const bool firstShape = s == 0;
    for (const auto& f : FramesOf(plane.m_shapes[s], mode)) {
      if (f.m_nValid == 0) continue;
      // Equality fails too, because even an empty column list needs its two terminator bytes.
      if (record + 4 >= limit) return -1;
      if (!EncodeColumnBytes(f.m_columns, list)) return -1;
      if (record + 4 + static_cast<int>(list.size()) > limit) return -1;
      PutBe16(out + slot, record);
      slot += 2;
      // Bit 15 marks a frame outside the first shape: start 1146 is written as 0x047A in shape 0
      // and as 0x847A in shape 1.
      PutBe16(out + record, (f.m_nStart & 0x7FFF) | (firstShape ? 0 : 0x8000));
      // Bit 15 marks the spare bytes and is left out when the frame format was forced.
      PutBe16(out + record + 2, (f.m_nLength & 0x7FFF) | (f.m_bSpare != 0 && forced == 0 ? 0x8000 : 0));
      std::memcpy(out + record + 4, list.data(), list.size());
      record += 4 + static_cast<int>(list.size());
    }
  }
  return record - base;
}

int CBadColumnAnalyzer::BuildFrameTable(uint8_t* out, int size, int forced, const uint8_t* planeBitmap,
                                        BadColumnSet& set, int sectorMode, int trailer) const {
  if (out == nullptr || size <= 0) return -1;
  std::memset(out, 0, static_cast<size_t>(size));
  const int planes = m_ctx.planes;
  // Unlike BuildTable, this falls back to the pre-scan bitmap when the caller gives none.
  const uint8_t* bitmap = planeBitmap != nullptr ? planeBitmap : m_pPreScanBitmap;
  int mode = sectorMode == -1 ? 2 : sectorMode;
  // Overrides the caller's choice: with a specified sector mode or a one-sector page, the frames
  // come from m_frames.
  if (m_ctx.specSectorMode != 0 || m_ctx.sectorOfPage == 1) mode = 2;

  // group[p]: first plane of p's group, or -1.
  std::vector<int> group(static_cast<size_t>(planes), -1);
  // Planes are compared with the first plane of a group, so a group's leader has the lowest number
  // in it. The output loop below depends on that.
  for (int f = 0; f < planes; ++f) {
    if (group[f] >= 0 || !IsPlaneEnabled(bitmap, f) || PlaneOf(set, f) == nullptr) continue;
    group[f] = f;
    for (int g = f + 1; g < planes; ++g) {
      if (group[g] < 0 && IsPlaneEnabled(bitmap, g) && PlaneOf(set, g) != nullptr &&
          IsSamePlaneLayout(f, g, set, mode)) {
        group[g] = f;
      }
    }
  }

  const int limit = Budget(size);
  // One slot more than there are planes; the last one leads to the trailer.
  int pos = 2 * (planes + 1);
  if (pos > limit) return -1;
  for (int p = 0; p < planes; ++p) {
    if (group[p] < 0) {
      PutBe16(out + 2 * p, 0xFFFF);
    } else if (group[p] == p) {
      PutBe16(out + 2 * p, pos);
      const int n = EncodePlaneTable(out, limit, *PlaneOf(set, p), forced, pos, mode);
      if (n < 0) return -1;
      pos += n;
    } else {
      // The leader comes earlier in the loop, so its offset is already in place to be copied.
      std::memcpy(out + 2 * p, out + 2 * group[p], 2);
    }
  }
  if (pos + 4 > limit) return -1;
  // The trailer is reached through two offsets, like a frame record of a plane. With 2 planes and
  // pos 100, the slot at 4 holds 100, the word at 100 holds 102, and the value is at 102.
  PutBe16(out + 2 * planes, pos);
  PutBe16(out + pos, pos + 2);
  PutBe16(out + pos + 2, trailer < 1 ? 0 : trailer);
  return pos + 4;
}

int CBadColumnAnalyzer::BuildColumnTable(uint8_t* out, int size, int forceFrameFormat, const uint8_t* planeBitmap,
                                         BadColumnSet* set, int sectorMode, int trailer) {
  BadColumnSet& planes = set != nullptr ? *set : m_planes;
  // The list form needs icVersion 2 or higher and no forced frame format; it takes no notice of
  // sectorMode and trailer.
  if (forceFrameFormat != 0 || m_ctx.icVersion < 2) {
    return BuildFrameTable(out, size, forceFrameFormat, planeBitmap, planes, sectorMode, trailer);
  }
  return BuildTable(out, size, planeBitmap, &planes);
}

// Builds the data of one plane and points the slots of all the planes at it. This works for both
// table forms, since both start with one 2-byte offset per plane.
int CBadColumnAnalyzer::BuildSinglePlaneTable(uint8_t* out, int size, int forceFrameFormat, int plane) {
  if (plane < 0 || plane >= m_ctx.planes) return -1;
  std::vector<uint8_t> bitmap(static_cast<size_t>((m_ctx.planes + 7) / 8), 0);
  bitmap[plane / 8] = static_cast<uint8_t>(1u << (plane % 8));
  const int length = BuildColumnTable(out, size, forceFrameFormat, bitmap.data(), nullptr, -1, -1);
  if (length < 0) return length;
  for (int p = 0; p < m_ctx.planes; ++p) {
    if (p != plane) std::memcpy(out + 2 * p, out + 2 * plane, 2);
  }
  return length;
}

// Builds the table in memory and returns the offset of the first entry at or after byte column
// `column`. 0 means nothing was found, which is unambiguous because the plane offsets occupy the
// start of the table.
int CBadColumnAnalyzer::GetPlaneEntries(int plane, int group, int column, const uint8_t* planeBitmap,
                                        const BadColumnSet* set) const {
  if (plane < 0 || plane >= m_ctx.planes) return 0;
  std::vector<uint8_t> table(static_cast<size_t>(Budget(m_ctx.ramBudget)));
  const int length = BuildTable(table.data(), static_cast<int>(table.size()), planeBitmap, set);
  if (length < 0) return 0;
  int offset = GetBe16(&table[2 * static_cast<size_t>(plane)]);
  if (offset == 0xFFFF) return 0;
  // Any group above 0 skips exactly one list, so this reaches the plane's first two lists.
  if (group > 0) {
    offset = DecodePackedList(table.data(), length, offset, nullptr);
    if (offset < 0) return 0;
  }
  PackedListReader reader(table.data(), length, offset);
  for (bool first = true;; first = false) {
    const PackedListItem item = reader.Next();
    // An empty list yields the position of its terminator; a list whose entries all lie before
    // `column` yields 0.
    if (item.kind == PackedListItem::kEnd) return first ? offset : 0;
    if (item.kind == PackedListItem::kMalformed) return 0;
    if (item.kind == PackedListItem::kEntry && item.byteColumn >= column) return item.offset;
  }
}

// Returns the offset of the plane's n-th list, counted from 0, or 0 on failure. n must stay below
// the number of lists the plane has, because the walk does not see where the next plane begins.
uint16_t CBadColumnAnalyzer::GetEntryOffset(int plane, int n, const uint8_t* planeBitmap,
                                            const BadColumnSet* set) const {
  if (plane < 0 || plane >= m_ctx.planes) return 0;
  std::vector<uint8_t> table(static_cast<size_t>(Budget(m_ctx.ramBudget)));
  const int length = BuildTable(table.data(), static_cast<int>(table.size()), planeBitmap, set);
  if (length < 0) return 0;
  int offset = GetBe16(&table[2 * static_cast<size_t>(plane)]);
  if (offset == 0xFFFF || offset + 2 > length) return 0;
  // If the plane's first list is empty, its own offset is returned whatever n is.
  if (n <= 0 || (table[offset] == 0xFF && table[offset + 1] == 0xFF)) return static_cast<uint16_t>(offset);
  // Walks whole entries: FF FF can also turn up across a mask byte and the
  // next entry, which a byte search would take for a terminator.
  for (int i = 0; i < n; ++i) {
    offset = DecodePackedList(table.data(), length, offset, nullptr);
    if (offset < 0) return 0;
  }
  return static_cast<uint16_t>(offset);
}
