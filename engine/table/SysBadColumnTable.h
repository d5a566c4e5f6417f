// The system bad-column table (kind 2): the read-only header, then the
// firmware bad-column table of the table collset's planes, laid out in the
// slots the boot index table defines. Measuring the small frames of the
// table plane gives the header's small-frame entries and the slots (header
// sectors) in which every ordinary table puts its 258-byte units.
//
// Created by the manager's factory as CSysBadColumnTable(entry, manager)
// after the boot index table; AllocTable measures the slots and takes the
// pages, UpdateTable builds the data and the page images. With one firmware
// table per collset (the link's IsSingleColumnTable false) every collset
// gets its own copy (0 to 3); the main page list then holds the pages of
// all copies in order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/BootIndex.h"
#include "engine/table/ReadOnlyHeader.h"
#include "engine/table/TableObject.h"

class CTableManager;

class CSysBadColumnTable : public CTableObject {
 public:
  // Room the controller has for the firmware bad-column table.
  static constexpr int kColumnTableBytes = 0x2F00;
  static constexpr int kNominalSlotBytes = 258;

  CSysBadColumnTable(CEntry* entry, CTableManager& manager);
  ~CSysBadColumnTable() override;

  int BuildUnit(int a, const uint8_t* data, std::vector<uint8_t>& out, int length = -1) override;
  int AllocTable() override;
  int UpdateTable() override;

  // Header and slots of shape `shape` (-1: the boot index table's table
  // shape, dropping the slots before its first slot offset). 1 when at
  // least one slot exists.
  int UpdateHeaderSectors(int shape);
  int AllocOneTable(int copy);
  int UpdateOneTable(int copy, int keepHeader);
  // Header (copies -1 and 0) and firmware table of a copy into `out`;
  // returns the bytes written, -1 when the firmware table does not fit.
  int BuildTableData(std::vector<uint8_t>& out, int copy, int keepHeader);
  // The firmware bad-column table of a collset's planes (every plane when
  // one table serves all collsets); its length, -1 when it does not fit.
  int GetColumnTable(int collset, std::vector<uint8_t>& out, int firstSlotOffset = -1) const;
  // The 512-byte header: big-endian as downloaded to controller RAM
  // (checksum zero), or in host order.
  int GetReadOnlyHeader(std::vector<uint8_t>& out, bool bigEndian) const;
  const uint8_t* GetHeader() const { return m_header; }

  int GetHeaderSector(int n) const;
  int GetHeaderSectorLength(int n) const;
  int GetHeaderSectorCount() const { return static_cast<int>(m_slotStarts.size()); }
  int CopyHeaderFrom(const CSysBadColumnTable& other);

  // Slot of a small frame: real length and column-entry bytes of 258 data
  // bytes from `start` when the bad bit columns (ascending, in the same
  // coordinates as 8 x start) are skipped.
  struct Slot {
    int realLength;
    int entryBytes;
  };
  static Slot MeasureSlot(const std::vector<int>& bitColumns, int start);

 private:
  int SlotsPerPage() const;
  int TableCollset() const;
  int TablePlane() const;
  std::vector<uint8_t> BuildCopyImage(const std::vector<uint8_t>& units, int lastSlot) const;

  CTableManager& m_manager;
  BootIndexRecord m_bootRecord{};
  uint8_t m_header[rohdr::kBytes] = {};
  std::vector<uint16_t> m_slotStarts;
  std::vector<uint16_t> m_slotLengths;
  int m_buildCopy = -1;  // the copy whose units BuildUnit makes
};
