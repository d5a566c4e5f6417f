// The production data package of one drive: it turns a run's scan buffers
// into collsets (512-byte or 1K sectors, normal or trans-page style, the
// better capacity grade wins), allocates the system tables (the main copy,
// its backups and the partition tables), programs them into the flash,
// reads every page back and compares it, and downloads what the firmware
// needs into controller RAM. Blocks whose table pages fail are kept and
// taken out of the collsets by DropFailedBlocks before the run tries again.
//
// One object per entry, used on the drive's MP thread only. Result
// conventions follow the production steps: 0 / -1 for Process and the
// allocations, 1 / 0 / -1 for the downloads (1 done, 0 a verify failed, -1
// any other failure).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class CArchive;
class CCollset;
class CCollsetManager;
class CEntry;
class CTableManager;
class CTableObject;
class CCollsetTableLink;
struct ConfigDiskInput;
struct FlashSetting;
struct UserSetting;

// One page of the write map.
struct TableWriteRecord {
  int recordKind = 0;  // 0 table page, 2 fill page of random data, 3 fill page of 0xFF
  int tableKind = 0;   // 0 for fill pages
  const uint8_t* image = nullptr;  // borrowed from the table; none for fill pages
  int length = 0;      // fill pages: the shape page size
  int collset = -1;    // fill pages of block 0: -1
  int pageIndex = 0;
  int shape = -1;      // boot index pages: their page shape; -1: the manager's
  CTableManager* manager = nullptr;
};

// One table copy: the manager and the collset link it reads the flash through.
struct TableCopy {
  std::unique_ptr<CCollsetTableLink> link;
  std::unique_ptr<CTableManager> manager;
  TableCopy();
  TableCopy(TableCopy&&) noexcept;
  TableCopy& operator=(TableCopy&&) noexcept;
  ~TableCopy();
};
using TableCopies = std::vector<TableCopy>;

// Test seams: a hook that is set replaces the package's own table classes
// (createTable: null falls back to them) or the partition tables' answers.
struct PackageTableHooks {
  // Creates a table of `kind` for the copy (null: the package's own classes).
  std::function<std::unique_ptr<CTableObject>(int kind, CTableManager& manager, CCollsetTableLink& link)> createTable;
  // The partition tables of the partition manager: 1 allocated / 0.
  std::function<int(CTableManager& partitionManager, CCollsetManager& collsets)> allocPartitions;
  // Sectors of the data area of the partition manager.
  std::function<uint64_t(const CTableManager& partitionManager)> dataSectors;
  // Bound and single special blocks of the partition manager.
  std::function<void(const CTableManager&, std::vector<uint32_t>& bind, std::vector<uint32_t>& single)>
      partitionBlocks;
  // Partition index of a partition table.
  std::function<int(const CTableObject&)> partitionIndex;
  // The partition's part of a disk entry of the configuration record
  // (zone blocks, index blocks) for final collset `index`.
  std::function<void(const CTableManager& partitionManager, int index, ConfigDiskInput& disk)> configDisk;
};
PackageTableHooks& GetPackageTableHooks();

// The partition tables' answers (the hooks when set, else CPartitionTable).
int AllocPartitionTables(CTableManager& partitionManager, CCollsetManager& collsets);
uint64_t PartitionDataSectors(const CTableManager& partitionManager);

class CDataPackage {
 public:
  explicit CDataPackage(CEntry* entry);
  ~CDataPackage();
  CDataPackage(const CDataPackage&) = delete;
  CDataPackage& operator=(const CDataPackage&) = delete;

  // ---- collset processing and table allocation
  // 0 when a collset manager was built, -1 otherwise. The buffers get the
  // marks of AverageScanBuffer.
  int Process(uint8_t* scan, uint8_t* slcScan, int type);
  // Tolerant bin of the manager kept in `out`; -1 when none was built.
  int CompareNormalAndEx(const uint8_t* scan, const uint8_t* slcScan, int type,
                         std::unique_ptr<CCollsetManager>& out, int mode, int bestEcc);
  std::unique_ptr<CCollsetManager> ProcessNormal(uint8_t* scan, uint8_t* slcScan, int type, int mode, int bestEcc,
                                                 uint64_t* capacity);
  std::unique_ptr<CCollsetManager> ProcessTransPage(uint8_t* scan, uint8_t* slcScan, int type, int mode,
                                                    int bestEcc, uint64_t* capacity);
  // Marks units far above their plane's average with 249. An AvgEccDiv of
  // 0 is taken as 1.
  void AverageScanBuffer(uint8_t* buffer, int slc, int slcOnly, int type, int analyserMode);
  void FitEccToBin(int targetBin);
  int AllocTables(CCollsetManager* manager, TableCopies& out, int logging, int pack);
  int AllocTableBackups(CCollsetManager* manager, TableCopies& out, int commit);
  int SerializeCollsets(CArchive& archive, int version);
  int RebuildScanBuffer();
  // Takes the failed blocks out of the collsets: in a collset of one bind
  // group per block the block's plane goes; in a bound collset the whole
  // bind group of the block goes (every block whose group holds it), and
  // the collset's capacity is counted again. 1 while collsets remain; 0
  // when nothing was failed or none is left.
  int DropFailedBlocks();
  bool IsMultiBind() const;
  CCollsetManager* GetCollsetManager() const { return m_manager.get(); }
  // The manager the production record is packed from right now.
  CCollsetManager* GetActiveManager() const { return m_active; }
  void SetCollsetManager(std::unique_ptr<CCollsetManager> manager);
  CCollset* FindCollsetOfBlock(int block, int* index) const;
  int GetBin() const { return m_bin; }

  // ---- programming, verifying and downloading
  int WriteSystemTables();
  void CollectTableBlocks(TableCopies& copies, int bootPass);
  int DownloadTables(int bootPass);
  int WritePage(uint32_t page, const uint8_t* data, int length, int mode, CTableManager* manager, int shape,
                int aMode);
  int VerifyTable(uint32_t page, const TableWriteRecord& record, int aMode);
  int VerifyBootIndex(uint32_t page, const TableWriteRecord& record);
  int VerifyBadColumn(uint32_t page, const TableWriteRecord& record, int aMode);
  int VerifyTablePages(uint32_t page, const TableWriteRecord& record, int aMode);
  int VerifyExternCodeNew(uint32_t page, const TableWriteRecord& record, int aMode);
  int EraseTableBlocks();
  int DownloadPartition();
  int DownloadPartitionParam(int index, int withRetry);
  int DownloadAddrInfo();
  int DownloadDiskInfo(int lun, int disk, int clearProtection, int withRefresh);
  // Sectors of disk `index` in the main copy's USB information table.
  uint32_t GetUsbInfo(int index) const;

  // ---- state readers
  const std::map<uint32_t, TableWriteRecord>& GetWriteMap() const { return m_writeMap; }
  TableCopies& GetTableCopies() { return m_tables; }
  const std::vector<uint32_t>& GetFailedBlocks() const { return m_failedBlocks; }
  void AddFailedBlock(uint32_t block);
  int GetFailedTableKind() const { return m_failedTableKind; }

 private:
  FlashSetting* Setting() const;
  UserSetting* User() const;
  int Bin(uint64_t capacityMB, int tolerant) const;
  void LogMp(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Error(int line, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  std::unique_ptr<CCollsetManager> ProcessStyle(uint8_t* scan, uint8_t* slcScan, int type, int mode, int bestEcc,
                                                uint64_t* capacity, bool transPage);
  TableCopy NewCopy(CCollsetManager* manager, int copyNumber);
  CTableManager* MainManager() const;
  CTableManager* PartitionManager() const;
  int ModeOf(const TableWriteRecord& record) const;
  int DownloadModeTables(const TableWriteRecord& record);
  int RetryKindOf(int collsetIndex, bool byPlane) const;
  void ChipAndPage(uint32_t page, int* chip, uint32_t* inChip) const;
  int VerifyUnits(uint32_t page, const TableWriteRecord& record, int aMode, int kindRow);
  void LogDiskLayout() const;

  CEntry* m_entry;
  std::map<uint32_t, TableWriteRecord> m_writeMap;
  std::unique_ptr<CCollsetManager> m_manager;
  // The manager the record is packed from: the member one, or a trial
  // manager while AllocTables packs for it.
  CCollsetManager* m_active = nullptr;
  TableCopies m_tables;
  std::vector<uint32_t> m_failedBlocks;
  int m_failedTableKind = -1;
  int m_bin = 255;
};

// The entry's link to its package (the builder of EntryLayerBuilders).
class IDataPackageLink;
std::unique_ptr<IDataPackageLink> NewDataPackageLink(CEntry& entry);
