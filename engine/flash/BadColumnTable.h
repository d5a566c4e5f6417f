// Byte formats of the controller's bad-column tables: column entry lists and
// the reader of the packed table. The table builders themselves are members
// of CBadColumnAnalyzer (BadColumnAnalyzer.h).
//
// A column entry describes one byte column c that holds bad bits:
//   one bad bit b:   c & 0xFF, ((c >> 8) & 0x0F) | (b << 4)
//   several bits:    c & 0xFF, 0x80 | ((c >> 8) & 0x7F), mask
// and a list ends with FF FF. In the packed table c is taken within its
// 4096-byte segment; the marker FF 9F 00 moves the reader on one segment, and
// so does an entry at c = 4095 by itself (no marker follows it for that step).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kBadColumnSegmentBytes = 4096;

// Entry list of ascending bit columns without segments (frame table, column
// descriptor), terminator included. False when a byte column is too large
// for the entry form.
bool EncodeColumnBytes(const std::vector<int>& columns, std::vector<uint8_t>& out);

// Packed (segmented) entry list of ascending bit columns, appended to `out`;
// false when `out` would grow past `limit` bytes.
bool EncodeSegmentedColumns(const std::vector<int>& columns, std::vector<uint8_t>& out, size_t limit);

// One item of a packed entry list.
struct PackedListItem {
  enum Kind { kEntry, kMarker, kEnd, kMalformed };
  Kind kind = kMalformed;
  int offset = 0;      // of the item in the table
  int size = 0;        // bytes
  int byteColumn = 0;  // entries: segment × 4096 + column in the segment
  uint8_t mask = 0;    // entries: the bad bits
};

// Walks one packed entry list of a table, never past its length.
class PackedListReader {
 public:
  PackedListReader(const uint8_t* table, int length, int offset);
  // The next item; after the terminator or a malformed item the same item
  // comes again.
  PackedListItem Next();

 private:
  const uint8_t* m_table;
  int m_length;
  int m_offset;
  int m_segment = 0;
  bool m_done = false;
  PackedListItem m_last;
};

// Decodes the packed list at `offset` into bit columns (when given); returns
// the offset after its terminator, or -1 when the list is malformed or runs
// past `length`.
int DecodePackedList(const uint8_t* table, int length, int offset, std::vector<int>* bitColumns);

// Big-endian 16-bit field.
inline void PutBe16(uint8_t* p, int value) {
  p[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(value & 0xFF);
}
inline int GetBe16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
