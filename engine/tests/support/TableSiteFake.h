// A table copy's services for table tests: slots, a program-address rule,
// bad columns as a set of page bit columns and a page supply.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/table/TableObject.h"

namespace tabletest {

struct Slot {
  int start;
  int length;
};

class FakeTableSite : public ITableSite {
 public:
  std::vector<Slot> slots;
  int shapePageBytes = 8192;
  bool plainImage = false;
  int pagesPerBlock = 64;
  uint32_t addressXor = 0;  // program address = page ^ addressXor (low 24 bits)
  std::set<int> badColumns;  // bit columns of the table plane
  std::vector<uint32_t> freePages;  // handed out in order
  std::vector<uint32_t> usedPages;
  std::vector<std::string> errors;
  std::vector<std::string> log;

  int GetSlotCount() const override { return static_cast<int>(slots.size()); }
  int GetSlotStart(int slot) const override { return slots[slot].start; }
  int GetSlotLength(int slot) const override { return slots[slot].length; }
  uint32_t GetProgramAddress(uint32_t page) const override { return page ^ addressXor; }
  void MarkBadColumnBits(uint8_t* buffer, int offset, int length) const override {
    for (int column : badColumns) {
      if (column >= 8 * offset && column < 8 * (offset + length)) {
        const int bit = column - 8 * offset;
        buffer[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
  int GetShapePageBytes() const override { return shapePageBytes; }
  bool IsPlainImage() const override { return plainImage; }
  int GetPagesPerBlock() const override { return pagesPerBlock; }
  int64_t GetNextValidPage(uint32_t, int) override {
    if (next >= freePages.size()) return -1;
    return freePages[next++];
  }
  void MarkPageUsed(uint32_t page) override { usedPages.push_back(page); }
  uint32_t GetFirstPage() const override { return 0; }
  std::string GetDumpPath(const std::string&) const override { return {}; }
  bool IsLoadTable() const override { return false; }
  void LogMp(const std::string& line) override { log.push_back(line); }
  void AddError(const std::string& text, const char*, int) override { errors.push_back(text); }

 private:
  size_t next = 0;
};

// One 512-byte record of a page image, its header read big-endian.
struct Record {
  int slotOffset;
  int lengthWord;
  int slotIndex;
  uint32_t link;
  std::vector<uint8_t> data;  // length word bits 0-13 bytes
  std::vector<uint8_t> extra;  // header bytes 12-19
  bool tailZero;  // bytes behind the data are zero
};

std::vector<Record> ParseImage(const uint8_t* image, int length);

}  // namespace tabletest
