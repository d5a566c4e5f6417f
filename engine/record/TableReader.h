// Reads system tables back from a produced drive: the controller walks the
// table on the flash and returns it a page at a time (vendor command AA),
// each reply carrying the page's data, its ECC status, the number of valid
// bytes and the link to the table's next page.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

class CEntry;

class CTableReader {
 public:
  // AA reply layout.
  static constexpr int kReplyBytes = 0x4000;
  static constexpr int kDataBytes = 0x3FF8;
  static constexpr int kEccStatusAt = 0x3FF8;
  static constexpr int kValidLengthAt = 0x3FFA;
  static constexpr int kLinkAt = 0x3FFC;
  static constexpr uint32_t kEndLink = 0xFFFFFF;
  // Sources of AA.
  static constexpr uint8_t kBootIndex = 0, kBadColumn = 1, kMpInfo = 44, kPage = 255;
  // More pages than any production record takes: a walk past it is refused.
  static constexpr int kMaxPages = 1024;

  // One AA read into a kReplyBytes reply; non-zero when the command went through.
  using PageSource = std::function<int(uint8_t source, uint32_t page, uint8_t* reply)>;

  // Reads through the entry's controller.
  explicit CTableReader(CEntry* entry);
  // Reads through `source` (tests, or another transport).
  CTableReader(CEntry* entry, PageSource source);

  // The production record (MP information table): 1 read, 0 failed.
  int ReadMpInfo();
  // Bytes read (what was read before a failure stays); copies them to `out`.
  int GetData(std::vector<uint8_t>& out) const;
  // 0 when the drive's real capacity was read and stored in the entry, -1 otherwise.
  int ReadRealCapacity();

 private:
  int Read(uint8_t source, uint32_t page);

  CEntry* m_entry;
  PageSource m_source;
  std::vector<uint8_t> m_reply;
  std::vector<uint8_t> m_data;
};

// Reads the production record of the entry's drive into `record`: its
// length, or 0 when it cannot be read (the identification's reader).
int ReadProductionRecord(CEntry& entry, std::vector<uint8_t>& record);
