// The bad-column description of a drive: per plane, which bit columns are bad
// and how each shape of the page is cut into ECC frames around them.
//
// Bit columns are 8 × byte + bit, counted from the start of the page
// (plane-relative), of a shape (shape-relative) or of a frame (frame-relative).
// Every column list is unique and ascending.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class CArchive;

// One ECC frame of one shape.
class CBadColumnFrame {
 public:
  int m_nValid = 1;         // 0: skipped (cannot be laid out, or dropped by the sector mask)
  int m_nNominalBytes = 0;  // data + parity (+ 4 spare bytes), bad columns not counted
  int m_nLength = 0;        // bytes taken in the shape, bad columns included
  int m_nStart = 0;         // first byte, from the start of the shape
  int m_bSpare = 0;         // 1 when the frame carries the 4 spare bytes
  std::vector<int> m_columns;  // bad columns inside the frame, frame-relative
  int m_nGoodBytes = 0;     // set by the scan-descriptor builder

  // Archives the first five fields; loading leaves the column list empty.
  void Serialize(CArchive& ar, int version);
};

// The frame layout of one shape of one plane.
class CBadColumnList {
 public:
  std::vector<CBadColumnFrame> m_frames;        // current sector mode, page order
  std::vector<CBadColumnFrame> m_secondFrames;  // 512-byte layout when the plane has a second level
  std::vector<int> m_columns;     // the shape's bad columns, shape-relative
  std::vector<int> m_candidates;  // the same by falling error count: given up from the back

  // True when the valid frames form one leading run (an empty list counts;
  // a list whose first frame is invalid does not).
  bool IsContiguous() const;
  // Index of the n-th frame whose m_nValid equals `value`: n >= 0 from the
  // front, n < 0 from the back (-1 = last); -1 when there is none.
  int FindNth(int n, int value) const;
  int FindNthSecond(int n, int value) const;
  int CountNonZero() const;
  int CountNonZeroSecond() const;

  // Archives both frame lists; the column lists are not archived.
  void Serialize(CArchive& ar, int version);
};

// Everything about one plane.
class CBadColumnPlane {
 public:
  std::vector<CBadColumnList> m_shapes;
  std::vector<int> m_columns;  // plane-relative; shape s owns [s × shape bits, (s + 1) × shape bits)
  int m_nEccWord = 0;          // bits 0-7 level of m_frames, bits 8-15 level of m_secondFrames
  int m_nCapacity512 = 0;      // usable sectors with 512-byte frames (capacity measurement)
  int m_nCapacity1K = 0;       // usable sectors with 1 KiB frames

  bool IsAllContiguous() const;
  // Zeroes `bytes` bytes, sets bit j + i × n_i for every valid frame j of
  // shape i (n_i frames) that falls inside them; returns the set bits.
  int BuildFrameBitmap(uint8_t* buffer, int bytes) const;
  // Gives the plane's columns up: empties every column list but the
  // candidates and invalidates every frame; returns the number of shapes.
  int ClearColumns();
  // Gives up about `count` columns, taken from each shape's least-erring
  // candidates in proportion to its share; the frames are not touched.
  void TickColumns(int count, int shapeBits);

  // Archives the ECC word, the shapes and the plane columns; the capacities
  // are not archived.
  void Serialize(CArchive& ar, int version);
};

// One entry per plane of the flash (index = plane number); null = no data.
using BadColumnSet = std::vector<std::unique_ptr<CBadColumnPlane>>;

void DeleteBadColumnSet(BadColumnSet& set);
bool IsBadColumnSetContiguous(const BadColumnSet& set);
// Deep copy, null entries kept.
BadColumnSet CopyBadColumnSet(const BadColumnSet& set);
// Storing writes a null entry as an empty plane so that the planes after it
// keep their index; loading replaces the set. Returns ar.Good().
bool SerializeBadColumnSet(BadColumnSet& set, CArchive& ar, int version);
// 16-bit checksum of the set's archive form; tells whether a table built
// from the set earlier is still current.
uint16_t GetBadColumnSetChecksum(const BadColumnSet& set);
