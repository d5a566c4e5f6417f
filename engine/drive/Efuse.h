// The controller's e-fuse record: 16 one-time-programmable bytes holding a
// header byte, a packed list of (command code, value) items and a check
// nibble. Bit n is bit n % 8 of byte n / 8. Items start at bit 8 in
// ascending code order: 4 bits of code, then the value in the code's width
// (least significant bit first; a 32-bit value byte-swapped first), ending
// at bit 124 at the latest; bits 124-127 hold the check nibble.
//
// Burned bits cannot be cleared: WriteRecord refuses to write over a record
// that is burned and differs, and MarkBad touches only a blank or valid
// record. Messages go to the entry's run error object ("Efuse" unit).
#pragma once
#include <cstdint>
#include <map>

class CEntry;

class CEfuse {
 public:
  static constexpr int kRecordBytes = 16;
  static constexpr int kBlockBytes = 64;

  explicit CEfuse(CEntry* entry) : m_pEntry(entry) {}

  void SetHeader(uint8_t header) { m_header = header; }
  // A second item with a code already present is ignored.
  void AddItem(uint8_t code, uint32_t value) { m_items.emplace(code, value); }
  // 4 (codes 3-6), 8 (7-10), 32 (11-15); 0: the code cannot be written.
  static int GetItemBits(int code);
  // ORs the check nibble into the high nibble of byte 15 (clear before).
  static void SetCheckNibble(uint8_t* record);
  // The nibble the record's bytes give (its own high nibble not counted).
  static uint8_t CheckNibbleOf(const uint8_t* record);

  // 1 and min(length, 64) bytes of the record block; 0 when AB failed.
  int Read(uint8_t* buffer, int length);
  // B0 with min(length, 64) bytes in a zeroed 64-byte block; 1 when sent.
  int Write(const uint8_t* data, int length);
  // 1 written and read back equal; 0 refused or failed (the burned record
  // stays as it was on every refusal).
  int WriteRecord();
  // Burns bits so that the record no longer passes its check: 1 marked and
  // read back, 0 the burned record is neither blank nor valid, -1 I/O
  // failure or a read-back that differs.
  int MarkBad();

 private:
  bool BuildRecord(uint8_t* record);

  CEntry* m_pEntry;
  std::map<uint8_t, uint32_t> m_items;
  uint8_t m_header = 0;
};
