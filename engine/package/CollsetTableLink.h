// What a table copy reads of the drive's collsets and flash: the page
// search in the table collset, the program address of a table page, the
// bad-column bits of the table plane and the slots of a table page. One
// link per table copy; the collset manager outlives it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/table/TableManager.h"

class CCollset;
class CCollsetManager;
class CDataPackage;
class CEntry;

class CCollsetTableLink : public ITableCollsetLink {
 public:
  CCollsetTableLink(CEntry* entry, CCollsetManager* manager);

  void SetTableManager(CTableManager* manager) { m_tables = manager; }
  CCollsetManager* GetCollsetManager() const { return m_manager; }
  // The slots of an ordinary table page: the bad-column table sets them
  // when it is allocated (byte start and length of each).
  void SetSlots(std::vector<int> starts, std::vector<int> lengths);

  int GetPagesPerBlock() const override;
  int GetShapePageBytes() const override;
  bool IsPlainImage() const override;
  uint32_t GetProgramAddress(uint32_t page) const override;
  void MarkBadColumnBits(uint8_t* buffer, int offset, int length) const override;
  // Pages of the table collset (the single-plane collset of that index
  // when the planes are bound, else the final collset) in ascending block
  // order; a page must be usable in its A-page mask and good.
  int64_t FindUsablePage(uint32_t start, int freshBlock, int collset, int plane,
                         const std::function<bool(uint32_t page)>& isFree) override;
  int GetSlotCount() const override { return static_cast<int>(m_slotStarts.size()); }
  int GetSlotStart(int slot) const override;
  int GetSlotLength(int slot) const override;

  // What the boot index and bad-column tables read of the drive.
  uint32_t GetShapeProgramAddress(uint32_t page, int shape) const override;
  void MarkBadColumnBitsOf(int plane, int shape, uint8_t* buffer, int offset, int length) const override;
  CBadColumnAnalyzer* GetBadColumnAnalyzer() const override;
  int GetReadMode() const override;
  int GetPlaneCount() const override;
  int GetShapeCount() const override;
  int GetPageBytes() const override;
  int GetSectorOfPage() const override;
  int GetChipCount() const override;
  uint32_t GetPagesPerChip() const override { return PagesPerChip(); }
  int GetChipByOrder(int n) const override;
  int64_t ProgramToOrderPage(uint32_t programPage, int chip, int packed) const override;
  int GetPlaneOfBlock(uint32_t block) const override;
  int GetCollsetCount() const override;
  bool IsFirstCollsetApart() const override;
  std::vector<int> GetCollsetPlanes(int collset) const override;
  const uint8_t* GetCollsetSectorMask(int collset) const override;
  bool HasSinglePlaneCollset(int plane) const override;
  bool IsBootPageUsable(int collset, int plane, bool singlePlane, int aMask, uint32_t page) const override;
  int GetPlaneColumnCount(int plane) const override;
  bool IsPlaneListed(int plane) const override;
  void ClearPlaneList() override;
  bool IsStopRequested() const override;
  bool IsPageWithinEcc(uint32_t page) const override;
  int GetMpMode() const override;
  int64_t GetRecordedBootPage(int index) const override;
  bool GetToggleFlag() const override;
  uint8_t GetEslcAccessCmd() const override;
  int GetReservedRam() const override;

  // The final collset of an index; null when none.
  CCollset* TableCollset(int index) const;
  // Pages of a chip.
  uint32_t PagesPerChip() const;

 private:
  CEntry* m_entry;
  CCollsetManager* m_manager;
  CTableManager* m_tables = nullptr;
  std::vector<int> m_slotStarts;
  std::vector<int> m_slotLengths;
};

// The factory of a table copy: the tables whose inputs the package holds
// (configuration data, extern code, read-retry, random seeds, USB
// information, MP information); other kinds through GetPackageTableHooks().
CTableManager::TableFactory MakeTableFactory(CDataPackage* package, CCollsetManager* manager, CCollsetTableLink* link);
