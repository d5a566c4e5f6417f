// The boot index table (kinds 0 and 1): the one page the firmware finds by
// searching the fixed candidate list. Allocating it picks a free, usable
// candidate page in one of the collsets, and with it the table collset, the
// table plane, the shape of every table page, the unit mask (which bytes of
// each 32-byte group carry table data) and the slots of the bad-column
// table's pages. Its page is one segment after the other: a randomized
// pattern unit, the record unit with the 8-byte boot record, and fill.
//
// Created by the manager's factory as CBootIndexTable(entry, manager,
// variant) before every other table; it reads the drive through the
// manager's ITableCollsetLink.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/table/BootIndex.h"
#include "engine/table/TableObject.h"

class CTableManager;

// The header patterns in index order (the record unit's byte 4).
inline constexpr uint8_t kHeaderPatterns[5] = {0x55, 0xAA, 0x33, 0xCC, 0xFF};

class CBootIndexTable : public CTableObject {
 public:
  static constexpr int kCandidates = 256;
  static constexpr int kPatternBytes = 376;
  static constexpr uint16_t kPatternWord = 0xC178;
  static constexpr uint16_t kRecordWord = 0x0008;

  CBootIndexTable(CEntry* entry, CTableManager& manager, int variant);
  ~CBootIndexTable() override;

  int AllocTable() override;
  int UpdateTable() override;
  // Table shape, unit mask, slots and header patterns for the manager's
  // collset and plane; 1 when a shape has valid bytes.
  virtual int CalcShapeFrames();

  // The first free, usable candidate page of `collset` (with the
  // single-plane collset of the manager's plane when singlePlane); -1 none.
  int64_t FindBootPage(int collset, int singlePlane);
  int AllocBootPage(int listedPlanes);
  // Start of slot n of a bad-column table page (258-byte units), its
  // length in *length; -1 when there is no such slot.
  int GetSlotOffset(int n, int unitSize, int* length) const;
  // Header pattern of a segment's first 512 bytes (valid[k]: page byte k of
  // the segment is good); 0 when no pattern scores.
  static uint8_t ChooseHeaderPattern(const std::vector<uint8_t>& valid512);

  int GetValidBytes() const { return m_validBytes; }
  int GetUnitBytes() const { return m_unitBytes; }
  int GetBootPageShape() const { return m_bootPageShape; }
  int GetTableShape() const { return m_tableShape; }
  int GetSegmentSize() const { return m_segmentSize; }
  uint32_t GetUnitMask() const { return m_unitMask; }
  int GetFirstSlotOffset() const { return m_firstSlotOffset; }
  const BootIndexRecord& GetRecord() const { return m_record; }
  uint8_t GetHeaderPattern(int segment) const;
  const std::vector<uint32_t>& GetGroupMasks() const { return m_groupMasks; }

 protected:
  // Unit mask search of one shape over its valid-byte map (one byte per
  // page byte, 1 = good): bytes of table data found, 0 none, -1 stopped.
  int FindUnitMask(int shape, const std::vector<uint8_t>& valid);
  int PlanUnitMask(int shape, const std::vector<uint8_t>& valid);
  int PlanUnitMaskWithErrors(int shape, const std::vector<uint8_t>& valid, int allowance);
  std::vector<uint8_t> BuildPageImage(const uint8_t record[8]);

  CTableManager& m_manager;
  int m_bootPageShape = 0;
  int m_tableShape = -1;
  int m_segmentSize = 2112;
  int m_tablePlane = -1;
  uint32_t m_unitMask = 0;
  uint16_t m_addressTemplate = 0;
  uint16_t m_firstSlotOffset = 0;
  BootIndexRecord m_record{};
  int m_validBytes = 0;
  int m_unitBytes = 0;
  int m_templateMode = 0;
  std::vector<uint8_t> m_headerPatterns;
  std::vector<uint32_t> m_groupMasks;

 private:
  int64_t FindRecordedBootPage(int collset);
  bool IsCandidateFree(uint32_t page, int chip) const;
  bool ToCandidatePage(int j, int* chip, uint32_t* page, int* shape) const;
  std::vector<int> CollsetOrder() const;
  std::vector<int> PlaneOrder(int collset, int listedPlanes) const;
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};
