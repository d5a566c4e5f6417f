// One copy of the system tables of a drive (or, with copy number 1 in the
// data package, the partition tables): the tables in creation order, the
// bookkeeping that keeps two tables or copies off the same page or block,
// the table collset index and plane, and the updates in order.
//
// The manager is the tables' ITableSite. What it needs of the collsets, the
// flash and the bad-column table (page search, program address, bad-column
// bits, slots) comes through ITableCollsetLink, which the capacity layer
// implements; until then tests give their own.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/TableObject.h"

class CBadColumnAnalyzer;
class CBootIndexTable;
class CCollsetManager;
class CEntry;
class CSysBadColumnTable;

class ITableCollsetLink {
 public:
  virtual ~ITableCollsetLink() = default;
  virtual int GetPagesPerBlock() const = 0;
  virtual int GetShapePageBytes() const = 0;
  virtual bool IsPlainImage() const = 0;
  virtual uint32_t GetProgramAddress(uint32_t page) const = 0;
  virtual void MarkBadColumnBits(uint8_t* buffer, int offset, int length) const = 0;
  // The next usable page of the table collset at or after `start`, in the
  // same block unless freshBlock, skipping what `isFree` refuses (used
  // pages, excluded blocks and, for a fresh block, blocks already used);
  // -1 when none.
  virtual int64_t FindUsablePage(uint32_t start, int freshBlock, int collset, int plane,
                                 const std::function<bool(uint32_t page)>& isFree) = 0;
  // Slots of an ordinary table page. A manager with a bad-column table
  // takes them from its header sectors and asks these only without one.
  virtual int GetSlotCount() const = 0;
  virtual int GetSlotStart(int slot) const = 0;
  virtual int GetSlotLength(int slot) const = 0;

  // ---- What the boot index and bad-column tables read of the drive. The
  // defaults describe a drive without collsets or bad columns.

  // Program address of a page in the given shape (the boot index table's
  // table shape once it has chosen one).
  virtual uint32_t GetShapeProgramAddress(uint32_t page, int /*shape*/) const { return GetProgramAddress(page); }
  // Bad-column bits of a plane and shape in page bytes [offset, offset + length).
  virtual void MarkBadColumnBitsOf(int /*plane*/, int /*shape*/, uint8_t* buffer, int offset, int length) const {
    MarkBadColumnBits(buffer, offset, length);
  }
  // The pre-scan's normal-mode bad-column analyzer (null: none), its read
  // mode (1, 2 or 3) and whether one firmware bad-column table serves every
  // collset.
  virtual CBadColumnAnalyzer* GetBadColumnAnalyzer() const { return nullptr; }
  virtual int GetReadMode() const { return 1; }
  virtual bool IsSingleColumnTable() const { return true; }
  // Flash counts: planes of all chips, ShapeCount, PageBytes, SectorOfPage,
  // the chip count of the chip-information reply, pages of one chip.
  virtual int GetPlaneCount() const { return 1; }
  virtual int GetShapeCount() const { return 1; }
  virtual int GetPageBytes() const { return GetShapePageBytes(); }
  virtual int GetSectorOfPage() const { return 1; }
  virtual int GetChipCount() const { return 1; }
  virtual uint32_t GetPagesPerChip() const { return 0; }
  // Index of the n-th enabled chip; 255 when none.
  virtual int GetChipByOrder(int n) const { return n == 0 ? 0 : 255; }
  // Absolute order page of a program page of a chip; -1 when it has none.
  virtual int64_t ProgramToOrderPage(uint32_t programPage, int chip, int /*packed*/) const {
    return int64_t{programPage} + int64_t{chip} * GetPagesPerChip();
  }
  // Logical plane of a block (mapping without binding).
  virtual int GetPlaneOfBlock(uint32_t /*block*/) const { return 0; }
  // Final collsets: count, whether collset 0 is set apart, their logical
  // planes (plane-mask bits, ascending) and sector masks (null: every sector).
  virtual int GetCollsetCount() const { return 0; }
  virtual bool IsFirstCollsetApart() const { return false; }
  virtual std::vector<int> GetCollsetPlanes(int /*collset*/) const { return {}; }
  virtual const uint8_t* GetCollsetSectorMask(int /*collset*/) const { return nullptr; }
  virtual bool HasSinglePlaneCollset(int /*plane*/) const { return false; }
  // Whether a boot index page may go to `page`: the plane's single-plane
  // collset (singlePlane) or collset `collset` accepts it with or without
  // the A-page mask, engine check on.
  virtual bool IsBootPageUsable(int /*collset*/, int /*plane*/, bool /*singlePlane*/, int /*aMask*/,
                                uint32_t /*page*/) const {
    return false;
  }
  // Entries of the plane's bad-column list (the order of the boot search).
  virtual int GetPlaneColumnCount(int /*plane*/) const { return 0; }
  // The entry's plane list, stop flag, ECC check, MpMode and the boot pages
  // of the production record (header words 0 and 1; -1 none).
  virtual bool IsPlaneListed(int /*plane*/) const { return true; }
  virtual void ClearPlaneList() {}
  virtual bool IsStopRequested() const { return false; }
  virtual bool IsPageWithinEcc(uint32_t /*page*/) const { return true; }
  virtual int GetMpMode() const { return 0; }
  virtual int64_t GetRecordedBootPage(int /*index*/) const { return -1; }
  // The boot record's flash facts: NandFlashFlag bit 0x02 and ESLCAccessCmd.
  virtual bool GetToggleFlag() const { return false; }
  virtual uint8_t GetEslcAccessCmd() const { return 0; }
  // Controller RAM the engine reserves (the read-only header's word 0x08).
  virtual int GetReservedRam() const { return 8192; }
};

class CTableManager : public ITableSite {
 public:
  using TableFactory = std::function<std::unique_ptr<CTableObject>(int kind, CTableManager& manager)>;

  CTableManager(CEntry* entry, ITableCollsetLink* link, int copyNumber);
  ~CTableManager() override;
  CTableManager(const CTableManager&) = delete;
  CTableManager& operator=(const CTableManager&) = delete;

  // Creates and allocates kinds 0 to 10 in order (kind 1 only with
  // NandFlashFlag 0x20 or ExtFlag 0x8000); a table without pages is
  // dropped. 0 with "alloc table:%s fail!" at the first that fails.
  int AllocTables(int ignored = 0);
  void SetFactory(TableFactory factory) { m_factory = std::move(factory); }
  std::unique_ptr<CTableObject> CreateTable(int kind);
  // One partition table per final collset (partition index = collset
  // index), each avoiding this manager's used and excluded blocks; 0 at the
  // first that fails (error entries recorded).
  int AllocPartitionTable(CCollsetManager* collsets);
  // Sectors of the data area: the zone lists of the partition tables.
  uint64_t GetDataSectors() const;
  // Updates every table in list order; 0 at the first failure. The
  // partition manager (partitionManager == this) hands `value` to its
  // partition tables as their upgrade-wanted value first.
  int UpdateTables(CTableManager* partitionManager, int value);
  void SetFirstCollsetApart(bool apart) { m_firstApart = apart; }

  CTableObject* GetTable(int kind) const;
  CTableObject* GetTableAt(int index) const;
  int GetTableCount() const { return static_cast<int>(m_tables.size()); }
  void AddTable(std::unique_ptr<CTableObject> table) { m_tables.push_back(std::move(table)); }
  CTableManager* GetPartitionManager() const { return m_partitionManager; }
  int GetCopyNumber() const { return m_copyNumber; }

  bool IsPageUsed(uint32_t page) const;
  void MarkPageUsed(uint32_t page) override;
  bool IsBlockUsed(uint32_t block) const;
  void MarkBlockUsed(uint32_t block);
  bool IsBlockExcluded(uint32_t block) const;
  void AddExcludedBlock(uint32_t block);
  int GetUsedBlocks(std::vector<uint32_t>& out) const;
  void AddUsedBlocks(const std::vector<uint32_t>& blocks);
  void AddExcludedBlocks(const std::vector<uint32_t>& blocks);
  const std::vector<uint32_t>& GetExcludedBlocks() const { return m_excludedBlocks; }

  void SetCollIndex(int index) { m_collIndex = index; }
  int GetCollIndex() const { return m_collIndex; }
  void SetPlane(int plane) { m_plane = plane; }
  int GetPlane() const { return m_plane; }

  int GetPageDataSize() const { return GetSlotCount() * tableunit::kFillBytes; }
  ITableCollsetLink* GetLink() const { return m_link; }
  // This copy's boot index and bad-column tables (null: none yet).
  CBootIndexTable* GetBootIndexTable() const;
  CSysBadColumnTable* GetBadColumnTable() const;
  // Boot index values; -1 without a boot index table.
  int GetBootValidBytes() const;
  int GetBootUnitBytes() const;
  int GetBootPageShape() const;
  int GetTableShape() const;
  // The other copy's page addresses into this copy's read-only header, and
  // its pages rebuilt; 0 when the other manager or a bad-column table is
  // missing.
  int CopyBadColumnHeader(CTableManager* other);
  // Blocks of every page of every table (each copy's list for a table that
  // keeps copies), ascending, each once.
  int GetTableBlocks(std::vector<uint32_t>& out) const;

  // ITableSite
  int GetSlotCount() const override;
  int GetSlotStart(int slot) const override;
  int GetSlotLength(int slot) const override;
  uint32_t GetProgramAddress(uint32_t page) const override;
  void MarkBadColumnBits(uint8_t* buffer, int offset, int length) const override;
  int GetShapePageBytes() const override;
  bool IsPlainImage() const override;
  int GetPagesPerBlock() const override;
  int64_t GetNextValidPage(uint32_t start, int freshBlock) override;
  uint32_t GetFirstPage() const override;
  std::string GetDumpPath(const std::string& name) const override;
  bool IsLoadTable() const override;
  void LogMp(const std::string& line) override;
  void AddError(const std::string& text, const char* unit, int line) override;

 private:
  CEntry* m_entry;
  ITableCollsetLink* m_link;
  CTableManager* m_partitionManager = nullptr;
  int m_copyNumber;
  std::vector<std::unique_ptr<CTableObject>> m_tables;
  std::vector<uint32_t> m_usedPages;
  std::vector<uint32_t> m_usedBlocks;
  std::vector<uint32_t> m_excludedBlocks;
  int m_collIndex = -1;
  int m_plane = -1;
  bool m_firstApart = false;
  TableFactory m_factory;
};
