// The production record: a 674-byte little-endian header (settings, dates,
// program version and capacities of the first production and of up to five
// re-productions) followed by the compressed engine state (pre-scan result,
// good-page map, collsets) from which a later run produces the drive again.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CEntry;

class CMpInfoManager {
 public:
  static constexpr int kHeaderBytes = 674;
  static constexpr int kBootPageWords = 2;
  static constexpr uint16_t kSchemaVersion = 12;
  // Header offsets.
  static constexpr int kMpModeAt = 8;
  static constexpr int kEccLevelAt = 9;
  static constexpr int kOptimizeTypeAt = 10;
  static constexpr int kTimeAt = 11;
  static constexpr int kVersionAt = 27;
  static constexpr int kSchemaAt = 31;
  static constexpr int kCapacityAt = 33;
  static constexpr int kHistoryCountAt = 37;
  static constexpr int kHistoryAt = 38;
  static constexpr int kHistoryBytes = 24;
  static constexpr int kHistorySlots = 5;
  static constexpr int kPayloadLengthAt = 158;
  static constexpr int kNandFlashFlagAt = 162;
  static constexpr int kNandEnableInfoAt = 164;
  static constexpr int kTablePlaneAt = 166;
  static constexpr int kMultiBindAt = 236;
  static constexpr int kExtFlagAt = 237;
  static constexpr int kMpModeByteAt = 241;
  static constexpr int kTimeBytes = 16;

  explicit CMpInfoManager(CEntry* entry);
  CMpInfoManager(const CMpInfoManager&) = delete;
  CMpInfoManager& operator=(const CMpInfoManager&) = delete;

  // Zero header; settings bytes, local time, program version and schema.
  void InitHeader();
  // Builds the record from the entry's current state; the header is not
  // touched. 0 when the state cannot be stored or compressed.
  int Pack();
  // Loads a stored record into the entry: 1, or 0 when it is shorter than
  // the header, its payload length reaches past the record, or the payload
  // does not expand or load.
  int Unpack(const uint8_t* data, int length);
  // Records the current production with the drive's real capacity.
  void AddHistory(uint32_t realCapacity);

  // Header word 0 or 1: the boot-index page of table copy 0 or 1. Any other
  // index is refused (0): bytes 8 and up are the settings bytes and the time,
  // so a third table copy's boot page is not recorded.
  int SetHeaderValue(int index, uint32_t value);
  void SetMultiBind(uint8_t flag);
  void SetMpModeByte(uint8_t value);
  uint32_t GetHeaderValue(int index) const;
  uint16_t GetSchemaVersion() const;

  const uint8_t* GetHeader() const { return m_header; }
  const uint8_t* GetBuffer() const { return m_buffer.data(); }
  int GetLength() const { return m_length; }

 private:
  void CopyHeaderToBuffer();

  CEntry* m_entry;
  std::vector<uint8_t> m_buffer;
  int m_length = 0;
  uint8_t m_header[kHeaderBytes] = {};
};

// The program's file version text ("a.b.c.d"); empty when it has none.
std::string GetModuleFileVersion();
// a << 24 | b << 16 | c << 8 | d. Missing parts read as 0 and the last part
// always goes into the low byte, so "2.1" gives 0x02000001.
uint32_t ParseVersion(const std::string& text);
void CopyMpInfoHeader(const uint8_t* from, uint8_t* to);
// The local time as the record stores it: year, month, day of week, day,
// hour, minute, second and milliseconds, 16-bit little-endian each.
void PutLocalTime(uint8_t out[CMpInfoManager::kTimeBytes]);
