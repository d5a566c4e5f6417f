/*
 * Places the ECC frames of a page around its bad bit columns and picks the ECC level at which they
 * still fit. CalcEccLevels estimates the parity each shape can afford, FitEccLevel lowers the
 * level until a trial layout fits, and the result is the plane's ECC word. BuildFrames turns that
 * word into frames, so a changed low byte calls for a new layout, which RebuildPlane makes.
 * ApplySectorMask clears the valid marks that UpdateBadColumn then reads to move the remaining
 * runs of frames.
 */
#include "engine/flash/BadColumnLayout.h"

#include <algorithm>
#include <cstdlib>

#include "engine/support/Helpers.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"

namespace {

constexpr int kMaxFrameBytes = 4096;
constexpr int kAttempts = 10;

int RoundUpEven(int n) { return n + (n & 1); }

// Bits a frame needs beyond `need` to skip the bad columns it covers from
// `pos` on: the fixed point of the count of columns in [pos, pos + need + extra).
int SkipFixedPoint(const std::vector<int>& columns, long long pos, int need, int extra) {
  // Widening the range can take in more bad columns, so the count repeats until it is stable. With
  // pos 0, need 10 and columns 3, 10 and 11, extra goes 0, 1, 2, 3: 13 bits hold 10 good ones.
  // Starting from 0 finds the smallest answer; a larger start may settle on a larger one. The
  // count cannot exceed the list's size, so the loop ends.
  for (;;) {
    const int next = CountColumnsInRange(columns, pos, pos + need + extra);
    if (next == extra) return extra;
    extra = next;
  }
}

int FreeColumnBits(int pageBytes, int frames, int mode, int minLevel) {
  // Bits left over for bad columns once each frame has its data and parity. The 32 bits are the
  // spare bytes of the first frame, and data beyond 8192 bytes adds a second group, matching
  // HasFrameSpare. The result is negative when the frames do not fit at all.
  int bits = 8 * pageBytes - frames * (EccLevelToParityBits(minLevel) + 4096 * mode) - 32;
  if (frames * 512 * mode > 8192) bits -= 32;
  return bits;
}

}  // namespace

// True for the frame that starts a block of 8 KiB of data, for the first two blocks: k = 0 and 16
// in mode 1, k = 0 and 8 in mode 2.
bool HasFrameSpare(int k, int mode) {
  const long long at = 512LL * k * mode;
  return at == 0 || at == 8192;
}

int CalcFreeColumnBits(const BadColumnContext& context, int mode, int /*ignored*/, int minLevel) {
  return FreeColumnBits(context.pageBytes, context.FrameCount(mode), mode, minLevel);
}

int CalcFreeColumnBits(const CFlash& flash, int mode, int /*ignored*/, int minLevel) {
  return FreeColumnBits(static_cast<int>(flash.m_pSetting->PageBytes), flash.GetFrameCount(mode), mode, minLevel);
}

// Counts the half-open range [lo, hi) by binary search, so `list` must be ascending. A column
// listed twice counts twice.
int CountColumnsInRange(const std::vector<int>& list, long long lo, long long hi) {
  if (hi <= lo) return 0;
  auto first = std::lower_bound(list.begin(), list.end(), lo, [](int c, long long v) { return c < v; });
  auto last = std::lower_bound(first, list.end(), hi, [](int c, long long v) { return c < v; });
  return static_cast<int>(last - first);
}

// Results are relative to `lo`. `out` is cleared before `list` is read, so the two must not be the
// same vector.
int CollectColumnsInRange(const std::vector<int>& list, long long lo, long long hi, std::vector<int>& out) {
  out.clear();
  if (hi <= lo) return 0;
  auto first = std::lower_bound(list.begin(), list.end(), lo, [](int c, long long v) { return c < v; });
  for (auto it = first; it != list.end() && *it < hi; ++it) out.push_back(static_cast<int>(*it - lo));
  return static_cast<int>(out.size());
}

// With a span of 36864 bits, column 40000 belongs to part 1 and comes out as 3136.
int CollectColumnsOfPart(const std::vector<int>& list, int span, int index, std::vector<int>& out) {
  const long long lo = static_cast<long long>(span) * index;
  return CollectColumnsInRange(list, lo, lo + span, out);
}

// `columns` are counted from the start of the page, while `pos` restarts in each shape, so `base`
// joins the two. Frame numbers restart as well, which gives each shape its own spare bytes in
// front.
int FitEccLevel(const std::vector<int>& columns, int pageBytes, int frames, int mode, bool evenFrames,
                int maxParityBytes, int sparePerFrame, int shapes) {
  if (shapes <= 0) return 0;
  const int shapeBits = 8 * (pageBytes / shapes);
  const int perShape = frames / shapes;
  for (int level = ParityBytesToEccLevel(maxParityBytes);; --level) {
    const int bits = EccLevelToParityBits(level);
    int end = 0;  // where the last shape examined ended
    for (int i = 0; i < shapes; ++i) {
      const long long base = static_cast<long long>(i) * shapeBits;
      int pos = 0;
      int extra = 0;
      for (int j = 0; j < perShape && pos < shapeBits; ++j) {
        const int need = bits + 4096 * mode + (sparePerFrame != 0 || HasFrameSpare(j, mode) ? 32 : 0);
        // The previous frame's `extra` seeds the search, so it may settle on a larger value than a
        // start from 0 would.
        extra = SkipFixedPoint(columns, base + pos, need, extra);
        int len = (need + extra + 7) / 8;
        if (evenFrames) len = RoundUpEven(len);
        pos += 8 * len;
      }
      end = pos;
      if (pos >= shapeBits) break;
    }
    // Reaching the shape's end exactly counts as not fitting, as in BuildFrames. At level 0 the
    // search stops whether or not the frames fit, so a result of 0 does not prove a fit.
    if (end < shapeBits || level <= 0) return level;
  }
}

// Changes the caller's list: columns of a shape that cannot reach minLevel are erased. The level
// is set by the weakest shape that remains, since all shapes of a plane share one ECC word.
int CalcEccLevels(std::vector<int>& columns, int pageBytes, int frames, int mode, bool evenFrames,
                  int sparePerFrame, int minLevel, int shapes, bool only1K) {
  if (shapes <= 0 || frames / shapes <= 0) return -1;
  const int perShape = frames / shapes;
  const int pageData = frames * mode * 512;
  const int shapeBits = 8 * (pageBytes / shapes);
  int t1 = 0;
  int t2 = 0;
  for (int i = 0; i < shapes; ++i) {
    const long long lo = static_cast<long long>(i) * shapeBits;
    const long long hi = lo + shapeBits;
    const int good = (shapeBits - CountColumnsInRange(columns, lo, hi)) / 8;
    const int s = sparePerFrame != 0 ? 4 * perShape : (pageData > 8192 ? 8 : 4);
    // Parity bytes each frame can have. A single shape of 18432 bytes with 800 bad bits has 18332
    // good ones; 16 frames of 1 KiB and 8 spare bytes leave 1940, so t is 121.
    const int t = (good - mode * perShape * 512 - s) / perShape;
    if (t < 0 || ParityBytesToEccLevel(t) < minLevel) {
      // The shape is given up: without its columns the trial layout sees it as free of bad bits,
      // and it no longer holds down the level of the others.
      columns.erase(std::remove_if(columns.begin(), columns.end(), [&](int c) { return c >= lo && c < hi; }),
                    columns.end());
      continue;
    }
    if (t > 0 && (t1 == 0 || t < t1)) t1 = t;
    if (mode == 2 && !only1K) {
      const int u = CalcDoubledCount(frames, shapes) / shapes;
      if (u > 0) {
        // 516 is 512 data bytes plus 4 spare bytes, charged here to each of the u frames.
        const int t2s = (good - 516 * u) / u;
        if (t2s > 0 && (t2 == 0 || t2s < t2)) t2 = t2s;
      }
    }
  }
  // No shape had parity to offer, so there is no level to search from.
  if (t1 == 0) return -1;
  t1 = std::min(t1, 126);
  t2 = std::min(t2, 126);
  const int low = FitEccLevel(columns, pageBytes, frames, mode, evenFrames, t1, sparePerFrame, shapes);
  int high = 0;
  if (t2 > 0) {
    high = FitEccLevel(columns, pageBytes, CalcDoubledCount(frames, shapes), 1, evenFrames, t1, sparePerFrame,
                       shapes);
  }
  // The low byte is the level of this mode's frames, the high byte that of the 512-byte frames, or
  // 0 if they were not searched. Levels 30 and 26 pack to 26 * 256 + 30 = 6686.
  const int word = high * 256 + low;
  return word == 0 ? -1 : word;
}

int CalcEccWordForThreshold(const uint16_t* counts, int bitCount, int frames, int threshold, int mode,
                            bool evenFrames, int sparePerFrame, int minLevel, int shapes, bool only1K) {
  // The list is built in ascending order, as the range searches need, and is local, so the columns
  // CalcEccLevels erases do not reach the caller. A threshold of 0 or null counts give an empty
  // list, the case of a page without bad columns.
  std::vector<int> columns;
  if (threshold > 0 && counts != nullptr) {
    for (int k = 0; k < bitCount; ++k) {
      if (counts[k] >= threshold) columns.push_back(k);
    }
  }
  return CalcEccLevels(columns, bitCount / 8, frames, mode, evenFrames, sparePerFrame, minLevel, shapes, only1K);
}

bool IsBadColumnTooMany(const uint8_t* bitmap, int bytes, int sectors, int sectorsPerFrame, int requiredLevel) {
  if (bitmap == nullptr || bytes <= 0) return false;
  const int bad = CountBits(bitmap, bytes, 1);
  // Good bytes beyond the data. For 18432 bytes with 8000 bad bits and 32 sectors, 17432 - 16384 =
  // 1048 remain, or 65 parity bytes for each of 16 two-sector frames.
  const int free = (8 * bytes - bad) / 8 - 512 * sectors;
  // When the data alone does not fit, only the share of bad bits decides. The division truncates,
  // so the share must reach 31 percent to count as too many.
  if (free < 0) return static_cast<long long>(bad) * 100 / (8LL * bytes) > 30;
  const int frames = sectorsPerFrame > 0 ? sectors / sectorsPerFrame : 0;
  if (frames <= 0) return false;
  return ParityBytesToEccLevel(free / frames) < requiredLevel;
}

// ---- Layout members of the analyzer ----

int CBadColumnAnalyzer::BuildFrames(int frames, CBadColumnPlane& plane, bool second) {
  const int mode = second ? 1 : m_nSectorMode;
  const int level = second ? (plane.m_nEccWord >> 8) & 0xFF : plane.m_nEccWord & 0xFF;
  const int frameBits = EccLevelToParityBits(level) + 4096 * mode;
  const int bare = (frameBits + 7) / 8;
  const int shapes = std::max(1, m_ctx.shapes);
  const int shapeBits = m_ctx.ShapeBits();
  const int shapeBytes = m_ctx.ShapeBytes();
  const int perShape = frames / shapes;

  size_t first = 0;
  if (!second) {
    // New shapes are appended behind existing ones and only those are laid out, so a caller that
    // wants a fresh layout clears m_shapes first. The second pass adds no shapes and needs the
    // ones the first pass made, with their columns.
    first = plane.m_shapes.size();
    for (int s = 0; s < shapes; ++s) {
      CBadColumnList list;
      CollectColumnsOfPart(plane.m_columns, shapeBits, s, list.m_columns);
      plane.m_shapes.push_back(std::move(list));
    }
  }

  bool full = false;
  for (size_t s = first; s < plane.m_shapes.size(); ++s) {
    CBadColumnList& shape = plane.m_shapes[s];
    auto& list = second ? shape.m_secondFrames : shape.m_frames;
    int pos = 0;
    int k = 0;
    for (int j = 0; j < perShape; ++j) {
      // k counts the frames laid out so far, not j, so a frame dropped for its length passes its
      // spare bytes on to the next one.
      const int need = frameBits + (m_ctx.sparePerFrame != 0 || HasFrameSpare(k, mode) ? 32 : 0);
      if (pos + need >= shapeBits) {
        // The shape is full; no frame is added for what does not fit.
        full = true;
        // Leaves this shape only; the remaining shapes are still laid out before -1 is returned.
        break;
      }
      CBadColumnFrame f;
      const int extra = SkipFixedPoint(shape.m_columns, pos, need, 0);
      // Frames take an even number of bytes. With need 9224 the bare size is 1153 bytes and the
      // length 1154, so up to 8 bad bits fit without making the frame longer.
      const int len = RoundUpEven((need + extra + 7) / 8);
      f.m_nStart = pos / 8;
      if (len <= kMaxFrameBytes) {
        f.m_nLength = len;
        f.m_nNominalBytes = (need + 7) / 8;
        f.m_bSpare = f.m_nNominalBytes == bare + 4 ? 1 : 0;
        ++k;
        pos += 8 * len;
      } else {
        // Too many bad columns for one frame: it stays in the list as invalid, so later frames
        // keep their index, and only its bare size is passed over.
        f.m_nValid = 0;
        f.m_nLength = bare;
        pos += 8 * bare;
      }
      // Unlike a full shape, this ends the whole call, and the frames already added stay in the
      // plane.
      if (f.m_nStart + f.m_nLength > shapeBytes) return -1;
      CollectColumnsInRange(shape.m_columns, 8LL * f.m_nStart, 8LL * (f.m_nStart + f.m_nLength), f.m_columns);
      list.push_back(std::move(f));
    }
  }
  return full ? -1 : 0;
}

void CBadColumnAnalyzer::RebuildPlane(CBadColumnPlane& plane, int frames) {
  const int shapes = std::max(1, m_ctx.shapes);
  // Dropping the shapes also drops their candidates and valid marks. The ECC word must be set
  // beforehand, because both layouts take their level from it.
  plane.m_shapes.clear();
  BuildFrames(frames, plane, false);
  if ((plane.m_nEccWord >> 8) & 0xFF) BuildFrames(shapes * (CalcDoubledCount(frames, shapes) / shapes), plane, true);
}

void CBadColumnAnalyzer::AlignPlaneEcc() {
  const int planes = std::min(m_ctx.planes, static_cast<int>(m_planes.size()));
  if (m_ctx.planes <= 1) return;
  const int tolerance = (m_ctx.extFlag & 0x2) != 0 ? 20 : 2;
  const int perBank = std::max(1, m_ctx.planeOfBank);
  const int frames = m_ctx.FrameCount(m_nSectorMode);
  for (int bank = 0; bank < planes; bank += perBank) {
    const int bankEnd = std::min(bank + perBank, planes);
    // Tries the largest group first and halves it down to pairs, so planes that do not match as a
    // whole can still match in parts. A bank of 4 is tried as 4 planes, then as 2 and 2.
    for (int c = CeilLog2(perBank); c >= 1; --c) {
      const int size = 1 << c;
      for (int group = bank; group < bankEnd; group += size) {
        const int groupEnd = std::min(group + size, bankEnd);
        int m = -1;
        bool fits = true;
        for (int p = group; p < groupEnd && fits; ++p) {
          const CBadColumnPlane* rec = Plane(p);
          if (rec == nullptr) continue;
          const int level = rec->m_nEccWord & 0xFF;
          if (m < 0) {
            m = level;
          } else if (std::abs(level - m) > tolerance) {
            // Each level is compared with the lowest so far, not with all others, so the order
            // matters. With tolerance 2, levels 10, 12, 8 become 8, while 8, 10, 12 fail at 12.
            fits = false;
          } else {
            m = std::min(m, level);
          }
        }
        if (!fits || m <= 0) continue;
        for (int p = group; p < groupEnd; ++p) {
          CBadColumnPlane* rec = Plane(p);
          if (rec == nullptr || (rec->m_nEccWord & 0xFF) == m) continue;
          // Levels only go down to the group's lowest. The 512-byte level in the high byte is
          // kept, and the frames are laid out again because their size follows from the level.
          rec->m_nEccWord = (rec->m_nEccWord & ~0xFF) | m;
          RebuildPlane(*rec, frames);
        }
      }
    }
  }
}

void CBadColumnAnalyzer::SetSectorMode(int mode) {
  // Besides saving work, this keeps a repeated call with mode 1 from shifting the ECC word twice
  // and losing the level.
  if (mode == m_nAllowedModes) return;
  if (mode == 1) {
    m_nAllowedModes = 1;
    m_nSectorMode = 1;
    for (auto& plane : m_planes) {
      if (plane == nullptr) continue;
      // The 512-byte level and frames take the place of the 1 KiB ones, which are gone afterwards;
      // a later change to mode 2 does not bring them back.
      plane->m_nEccWord >>= 8;
      for (auto& shape : plane->m_shapes) {
        shape.m_frames = std::move(shape.m_secondFrames);
        shape.m_secondFrames.clear();
      }
    }
  } else {
    m_nAllowedModes = 2;
    m_nSectorMode = 2;
  }
}

int CBadColumnAnalyzer::ApplySectorMask(int plane, const uint8_t* sectorMask) {
  CBadColumnPlane* rec = Plane(plane);
  if (rec == nullptr) return 0;
  if (sectorMask == nullptr) return static_cast<int>(rec->m_shapes.size());
  const int perShape = m_ctx.sectorOfPage / std::max(1, m_ctx.shapes);
  const int sectors = 8 * ((m_ctx.sectorOfPage + 7) / 8);
  for (size_t i = 0; i < rec->m_shapes.size(); ++i) {
    auto& frames = rec->m_shapes[i].m_frames;
    for (size_t j = 0; j < frames.size(); ++j) {
      // First sector of the frame within the page. With 32 sectors in 2 shapes and mode 2, frame 3
      // of shape 1 starts at 16 + 6 = 22, which is bit 6 of mask byte 2.
      const long long sector = static_cast<long long>(perShape) * i + static_cast<long long>(j) * m_nSectorMode;
      const bool set = sector < sectors && (sectorMask[sector / 8] & (1u << (sector % 8))) != 0;
      // Marks are only cleared, so masks applied one after another add up. Only m_frames is
      // thinned, not the 512-byte second layout.
      if (!set) frames[j].m_nValid = 0;
    }
  }
  return static_cast<int>(rec->m_shapes.size());
}

int CBadColumnAnalyzer::UpdateBadColumn(int plane, int parityBytes, bool second) {
  CBadColumnPlane* old = Plane(plane);
  if (old == nullptr) return 0;
  const int mode = second ? 1 : m_nSectorMode;
  const int level = second ? (old->m_nEccWord >> 8) & 0xFF : old->m_nEccWord & 0xFF;
  const int frameBits = EccLevelToParityBits(level) + 4096 * mode;
  // `parityBytes` goes only into the nominal size; the length on the page follows from the level
  // in the ECC word.
  const int baseBytes = parityBytes + 512 * mode;
  const int shapes = std::max(1, m_ctx.shapes);
  const int perShape = m_ctx.FrameCount(mode) / shapes;
  const int shapeBytes = m_ctx.ShapeBytes();
  auto listOf = [second](CBadColumnList& s) -> std::vector<CBadColumnFrame>& {
    return second ? s.m_secondFrames : s.m_frames;
  };

  struct Run {
    int shape, start, end;  // [start, end) within the shape
    bool spare;
    int moveOff;
  };
  std::vector<Run> runs;
  int previous = 0;  // length of the previous run
  for (size_t s = 0; s < old->m_shapes.size(); ++s) {
    const auto& frames = listOf(old->m_shapes[s]);
    const int n = std::min(perShape, static_cast<int>(frames.size()));
    const int base = static_cast<int>(s) * perShape;  // global index of the shape's first frame
    for (int j = 0; j < n;) {
      if (frames[j].m_nValid == 0) {
        ++j;
        continue;
      }
      const int start = j;
      while (j < n && frames[j].m_nValid != 0) ++j;
      const bool closedByInvalid = j < n;
      bool spare;
      if (closedByInvalid) {
        // Frame 0 of the page is excluded, as nothing lies in front of it to move into.
        spare = base + start > 0 && HasFrameSpare(previous + j, mode);
      } else {
        spare = base + start > 0 && start > 0 && HasFrameSpare(previous + perShape - 1, mode);
      }
      runs.push_back({static_cast<int>(s), start, j, spare, 0});
      previous = j - start;
    }
  }

  Log(true, "Start UpdateBadColumn Data:");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt starts from a new plane, so shifts made by a failed one do not pile up. The old
    // plane stays in place until an attempt succeeds; only the runs' moveOff carries over.
    auto fresh = std::make_unique<CBadColumnPlane>();
    fresh->m_nEccWord = old->m_nEccWord;
    fresh->m_columns = old->m_columns;
    fresh->m_nCapacity512 = old->m_nCapacity512;
    fresh->m_nCapacity1K = old->m_nCapacity1K;
    BuildFrames(shapes * (m_ctx.FrameCount(m_nSectorMode) / shapes), *fresh, false);
    if ((fresh->m_nEccWord >> 8) & 0xFF) BuildFrames(shapes * (m_ctx.frames512 / shapes), *fresh, true);
    for (size_t s = 0; s < fresh->m_shapes.size() && s < old->m_shapes.size(); ++s) {
      CBadColumnList& to = fresh->m_shapes[s];
      const CBadColumnList& from = old->m_shapes[s];
      // Ticking columns later needs the candidates of the old layout.
      to.m_candidates = from.m_candidates;
      for (size_t j = 0; j < to.m_frames.size() && j < from.m_frames.size(); ++j) {
        to.m_frames[j].m_nValid = from.m_frames[j].m_nValid;
      }
      for (size_t j = 0; j < to.m_secondFrames.size() && j < from.m_secondFrames.size(); ++j) {
        to.m_secondFrames[j].m_nValid = from.m_secondFrames[j].m_nValid;
      }
    }

    bool failed = false;
    int n = 0;
    for (size_t r = 0; r < runs.size() && !failed; ++r) {
      Run& run = runs[r];
      if (static_cast<size_t>(run.shape) >= fresh->m_shapes.size()) {
        failed = true;
        break;
      }
      CBadColumnList& shape = fresh->m_shapes[static_cast<size_t>(run.shape)];
      auto& frames = listOf(shape);
      // Also catches a layout that BuildFrames cut short, since its result is not checked above.
      if (static_cast<size_t>(run.end) > frames.size()) {
        failed = true;
        break;
      }
      const int count = run.end - run.start;
      int pos = frames[static_cast<size_t>(run.start)].m_nStart;
      if (run.spare) {
        // Move the run back to make room for the spare bytes in front of it.
        int x = 0;
        for (;;) {
          const long long lo = (static_cast<long long>(pos) - 4 - count) * 8 - x - run.moveOff;
          const int c = CountColumnsInRange(shape.m_columns, lo, 8LL * pos);
          if (x >= c) break;
          // Rounds to 16 bits so that the move is in whole byte pairs. 5 bad bits give x = 16; for
          // a run of 2 frames at byte 3000 with no moveOff the new start is 3000 - 2 - 2 - 4 =
          // 2992.
          x = (c + 15) / 16 * 16;
        }
        pos = pos - count - (x + 7) / 8 - run.moveOff - 4;
      }
      if (pos < 0) {
        // Nothing in front of the shape's start to move into.
        Log(false, "Break:%d's column:%d < 0", static_cast<int>(r), pos);
        failed = true;
        break;
      }
      for (int w = run.start; w < run.end; ++w) {
        CBadColumnFrame& f = frames[static_cast<size_t>(w)];
        // n runs on through all runs and shapes, so spare bytes follow the count of frames still
        // valid rather than their index in the page.
        const bool spare = HasFrameSpare(n, mode);
        const int bits = frameBits + (spare ? 32 : 0);
        f.m_nStart = pos;
        f.m_bSpare = spare ? 1 : 0;
        const int extra = SkipFixedPoint(shape.m_columns, 8LL * pos, bits, 0);
        f.m_nLength = RoundUpEven((bits + extra + 7) / 8);
        f.m_nNominalBytes = baseBytes + (spare ? 4 : 0);
        CollectColumnsInRange(shape.m_columns, 8LL * f.m_nStart, 8LL * (f.m_nStart + f.m_nLength), f.m_columns);
        Log(true, "Break:%d, MoveOff:%d, Shape:%d, Frame:%d, StartColumn:0x%x, Len:%d", static_cast<int>(r),
            run.moveOff, run.shape, w, f.m_nStart, f.m_nLength);
        // Frames of a run follow each other without a gap, so a longer frame pushes on all those
        // behind it.
        pos = f.m_nStart + f.m_nLength;
        if (pos > shapeBytes) {
          Log(false, "Break:%d's column:%d > PageSize:%d", static_cast<int>(r), pos, shapeBytes);
          // The first overrun asks for a move by the bytes that stuck out, and each later one adds
          // 1. The value is used only for a run with `spare` set.
          run.moveOff = run.moveOff != 0 ? run.moveOff + 1 : pos - shapeBytes;
          failed = true;
          break;
        }
        ++n;
      }
    }
    if (!failed) {
      // This frees the old record: `old` and any pointer to this plane or its frames that was
      // taken earlier must not be used from here on.
      m_planes[static_cast<size_t>(plane)] = std::move(fresh);
      // A thinned plane can change the table size: the limit runs again.
      MergeAndLimit();
      return 0;
    }
  }
  // All attempts failed and the plane keeps its former layout, with the frames still marked
  // invalid.
  return 1;
}

int CBadColumnAnalyzer::GetPlaneEccBytes(int plane) const {
  const CBadColumnPlane* rec = Plane(plane);
  // The low byte belongs to the current main layout, so after SetSectorMode(1) this is the parity
  // of a 512-byte frame. A plane without a record falls back to the context's value.
  return rec != nullptr ? EccLevelToParityBytes(rec->m_nEccWord & 0xFF) : m_ctx.spareBytes1K;
}

int CBadColumnAnalyzer::GetPlaneSlcEccBytes(int plane) const {
  const CBadColumnPlane* rec = Plane(plane);
  return rec != nullptr ? EccLevelToParityBytes((rec->m_nEccWord >> 8) & 0xFF) : m_ctx.spareBytes512;
}
