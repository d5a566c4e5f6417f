/*
 * Searches, counts, clears, copies and archives the bad-column records, which nest as set, plane,
 * shape and frame. Storing and loading share one path: the set calls its planes, a plane its
 * shapes, a shape its two frame lists, and the archive's direction decides which way the data
 * moves. Failures stay in the archive, so the frame lists, the planes and the set test Good()
 * after reading and empty themselves when it is false. The column lists of shapes and frames are
 * not stored and come back empty. The checksum runs the storing path into memory, so it covers
 * exactly what is archived.
 */
#include "engine/flash/BadColumnRecords.h"

#include <algorithm>

#include "engine/support/Archive.h"
#include "engine/support/Helpers.h"

namespace {

// Archive sizes of the smallest record of each level, used to refuse counts
// that the bytes left could not hold.
constexpr size_t kFrameBytes = 5 * 4;
// Two frame counts, which a shape stores even when both of its lists are empty.
constexpr size_t kShapeBytes = 2 * 4;
// The ECC word, the shape count and the column count of a plane that has no shapes or columns.
constexpr size_t kPlaneBytes = 3 * 4;

// n moves only on a match, down to 0 from the front or up to 0 from the back. With m_nValid 1, 0,
// 1, 1 and value 1, both n = 1 and n = -2 give index 2.
int FindNthIn(const std::vector<CBadColumnFrame>& frames, int n, int value) {
  const int size = static_cast<int>(frames.size());
  if (n >= 0) {
    for (int i = 0; i < size; ++i) {
      if (frames[i].m_nValid == value && n-- == 0) return i;
    }
  } else {
    for (int i = size - 1; i >= 0; --i) {
      if (frames[i].m_nValid == value && ++n == 0) return i;
    }
  }
  return -1;
}

int CountValid(const std::vector<CBadColumnFrame>& frames) {
  return static_cast<int>(
      std::count_if(frames.begin(), frames.end(), [](const CBadColumnFrame& f) { return f.m_nValid != 0; }));
}

void SerializeFrames(std::vector<CBadColumnFrame>& frames, CArchive& ar, int version) {
  if (ar.IsStoring()) {
    ar << static_cast<int32_t>(frames.size());
    for (auto& f : frames) f.Serialize(ar, version);
    return;
  }
  frames.clear();
  const int32_t count = ar.ReadCount(kFrameBytes);
  frames.resize(static_cast<size_t>(count));
  for (auto& f : frames) {
    f.Serialize(ar, version);
    if (!ar.Good()) break;
  }
  if (!ar.Good()) frames.clear();
}

// Refuses negative and repeated columns as well as falling ones; an empty list passes.
bool IsStrictlyAscending(const std::vector<int>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] < 0 || (i > 0 && columns[i] <= columns[i - 1])) return false;
  }
  return true;
}

}  // namespace

void CBadColumnFrame::Serialize(CArchive& ar, int /*version*/) {
  ar.Transfer(m_nValid);
  ar.Transfer(m_nNominalBytes);
  ar.Transfer(m_nLength);
  ar.Transfer(m_nStart);
  ar.Transfer(m_bSpare);
  if (ar.IsLoading()) {
    m_columns.clear();
    m_nGoodBytes = 0;
    // Tested only while the archive is good, since after a failed read the fields need not hold
    // archived values.
    if (ar.Good() && ((m_nValid != 0 && m_nValid != 1) || (m_bSpare != 0 && m_bSpare != 1) ||
                      m_nNominalBytes < 0 || m_nLength < 0 || m_nStart < 0)) {
      ar.Fail("bad-column frame with impossible fields");
    }
  }
}

bool CBadColumnList::IsContiguous() const {
  if (m_frames.empty()) return true;
  if (m_frames.front().m_nValid == 0) return false;
  bool gap = false;
  for (const auto& f : m_frames) {
    // The first invalid frame ends the leading run, and a valid one after it breaks the rule: 1,
    // 1, 0 passes, 1, 0, 1 does not.
    if (f.m_nValid == 0) {
      gap = true;
    } else if (gap) {
      return false;
    }
  }
  return true;
}

int CBadColumnList::FindNth(int n, int value) const { return FindNthIn(m_frames, n, value); }

int CBadColumnList::FindNthSecond(int n, int value) const { return FindNthIn(m_secondFrames, n, value); }

int CBadColumnList::CountNonZero() const { return CountValid(m_frames); }

int CBadColumnList::CountNonZeroSecond() const { return CountValid(m_secondFrames); }

void CBadColumnList::Serialize(CArchive& ar, int version) {
  SerializeFrames(m_frames, ar, version);
  SerializeFrames(m_secondFrames, ar, version);
  // Columns left from before the load would describe other frames.
  if (ar.IsLoading()) {
    m_columns.clear();
    m_candidates.clear();
  }
}

bool CBadColumnPlane::IsAllContiguous() const {
  return std::all_of(m_shapes.begin(), m_shapes.end(), [](const CBadColumnList& s) { return s.IsContiguous(); });
}

int CBadColumnPlane::BuildFrameBitmap(uint8_t* buffer, int bytes) const {
  if (buffer == nullptr || bytes <= 0) return 0;
  std::fill(buffer, buffer + bytes, 0);
  const long long limit = 8LL * bytes;
  int set = 0;
  for (size_t i = 0; i < m_shapes.size(); ++i) {
    const auto& frames = m_shapes[i].m_frames;
    for (size_t j = 0; j < frames.size(); ++j) {
      if (frames[j].m_nValid == 0) continue;
      // Frame 2 of shape 1, with 4 frames per shape, is bit 2 + 1 × 4 = 6: byte 0, mask 0x40.
      const long long bit = static_cast<long long>(j) + static_cast<long long>(i) * frames.size();
      if (bit >= limit) continue;
      uint8_t& byte = buffer[bit / 8];
      const auto mask = static_cast<uint8_t>(1u << (bit % 8));
      // Counting a bit only when it is new keeps the return equal to the set bits even if two
      // frames map to one bit.
      if ((byte & mask) == 0) ++set;
      byte |= mask;
    }
  }
  return set;
}

int CBadColumnPlane::ClearColumns() {
  m_columns.clear();
  for (auto& shape : m_shapes) {
    shape.m_columns.clear();
    for (auto* list : {&shape.m_frames, &shape.m_secondFrames}) {
      for (auto& f : *list) {
        f.m_columns.clear();
        f.m_nValid = 0;
      }
    }
  }
  return static_cast<int>(m_shapes.size());
}

// The total is the old column count, and each share is cut to a whole number: with 10 columns,
// count 3 and shapes of 6 and 4 candidates, the shares 1.8 and 1.2 give up one column each. The
// candidates must be filled beforehand, because a shape without any ends up with no columns.
void CBadColumnPlane::TickColumns(int count, int shapeBits) {
  const size_t total = m_columns.size();
  if (total == 0) return;
  m_columns.clear();
  for (size_t i = 0; i < m_shapes.size(); ++i) {
    auto& shape = m_shapes[i];
    const size_t n = shape.m_candidates.size();
    const double share = static_cast<double>(n) / static_cast<double>(total) * count;
    // A negative share must not reach the cast, as converting it to size_t is undefined.
    const auto k = share > 0 ? static_cast<size_t>(share) : 0;
    if (k < n) {
      shape.m_candidates.resize(n - k);
      // The candidates stay in error order for the next call, so the sorting is done on the copy.
      shape.m_columns = shape.m_candidates;
      std::sort(shape.m_columns.begin(), shape.m_columns.end());
      for (int c : shape.m_columns) m_columns.push_back(shapeBits * static_cast<int>(i) + c);
    } else {
      shape.m_candidates.clear();
      shape.m_columns.clear();
    }
  }
  std::sort(m_columns.begin(), m_columns.end());
}

void CBadColumnPlane::Serialize(CArchive& ar, int version) {
  if (ar.IsStoring()) {
    ar << static_cast<int32_t>(m_nEccWord);
    ar << static_cast<int32_t>(m_shapes.size());
    for (auto& s : m_shapes) s.Serialize(ar, version);
    ar << static_cast<int32_t>(m_columns.size());
    if (!m_columns.empty()) ar.WriteInts(m_columns);
    return;
  }
  m_shapes.clear();
  m_columns.clear();
  // The capacities belong to the records being replaced and have to be measured again.
  m_nCapacity512 = 0;
  m_nCapacity1K = 0;
  ar >> m_nEccWord;
  const int32_t shapes = ar.ReadCount(kShapeBytes);
  m_shapes.resize(static_cast<size_t>(shapes));
  for (auto& s : m_shapes) {
    s.Serialize(ar, version);
    if (!ar.Good()) break;
  }
  const int32_t columns = ar.ReadCount(4);
  ar.ReadInts(m_columns, columns);
  if (ar.Good() && !IsStrictlyAscending(m_columns)) ar.Fail("bad-column list is not ascending");
  if (!ar.Good()) {
    m_shapes.clear();
    m_columns.clear();
  }
}

void DeleteBadColumnSet(BadColumnSet& set) { set.clear(); }

bool IsBadColumnSetContiguous(const BadColumnSet& set) {
  // A plane without data does not count against the set.
  return std::all_of(set.begin(), set.end(), [](const auto& p) { return p == nullptr || p->IsAllContiguous(); });
}

BadColumnSet CopyBadColumnSet(const BadColumnSet& set) {
  BadColumnSet copy;
  copy.reserve(set.size());
  for (const auto& p : set) copy.push_back(p != nullptr ? std::make_unique<CBadColumnPlane>(*p) : nullptr);
  return copy;
}

bool SerializeBadColumnSet(BadColumnSet& set, CArchive& ar, int version) {
  if (ar.IsStoring()) {
    ar << static_cast<int32_t>(set.size());
    for (auto& p : set) {
      if (p != nullptr) {
        p->Serialize(ar, version);
      } else {
        // After loading, such an entry is a plane with no shapes, no longer a null pointer.
        CBadColumnPlane empty;
        empty.Serialize(ar, version);
      }
    }
    return ar.Good();
  }
  set.clear();
  const int32_t planes = ar.ReadCount(kPlaneBytes);
  for (int32_t i = 0; i < planes && ar.Good(); ++i) {
    auto plane = std::make_unique<CBadColumnPlane>();
    plane->Serialize(ar, version);
    set.push_back(std::move(plane));
  }
  if (!ar.Good()) set.clear();
  return ar.Good();
}

// A null entry and an empty plane give the same checksum, and changes to capacities, candidates or
// the column lists of shapes and frames do not alter it.
uint16_t GetBadColumnSetChecksum(const BadColumnSet& set) {
  std::vector<uint8_t> bytes;
  bytes.reserve(4096);
  CArchive ar(bytes, CArchive::store);
  // Storing leaves the set as it is.
  SerializeBadColumnSet(const_cast<BadColumnSet&>(set), ar, 12);
  if (bytes.empty()) return 0xFFFF;
  // The table checksum leaves out the last word, where a table keeps its
  // checksum; an archive has none, so a zero word stands in for it and every
  // archived byte counts.
  bytes.resize(bytes.size() + 4, 0);
  return static_cast<uint16_t>(CalcTableChecksum(bytes.data(), static_cast<int>(bytes.size())) & 0xFFFF);
}
