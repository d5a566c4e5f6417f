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

  // The table collset of an index (see FindUsablePage); null when none.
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
