// The partition table of one disk (table kind 16): which blocks of the
// disk's collset form its zones, which are set aside as special blocks
// (partition index, directory exchange, caches, replacement, exchange,
// upgrade), and the pages the data package writes with A4 and checks with
// A3: the 2,048-byte partition index image cut into index pages, one zone
// page per zone directory block and the upgrade page(s), then the same
// again for the second copy (NandEnableInfo 0x800).
//
// Use (one table per final collset, in the partition-table manager):
//   CPartitionTable t(entry, &collsets, &partitionManager);
//   t.SetPartitionIndex(i);
//   t.SetExtraUsedBlocks(partitionManager.GetExcludedBlocks());
//   t.AllocTable();    // chooses the blocks and the pages; 0 with an error entry
//   t.UpdateTable();   // builds the page images; needs the configuration
//                      // record's disk entry i (UpdateLba done) unless
//                      // SetConfigEntry gave one
//   for (j < t.GetPageImageCount()): page t.GetPageAddress(j), image
//   t.GetPageImageCopy(j, out).
// CTableManager::AllocPartitionTable does the first four for every collset.
//
// Every fixed window of the index image is checked at allocation: a list
// that would run into the next field, a mask longer than its room or a block
// number above 16 bits fails the allocation instead of being written.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/TableObject.h"

class CCollset;
class CCollsetManager;
class CEntry;
class CTableManager;

class CPartitionTable : public CTableObject {
 public:
  static constexpr int kIndexImageBytes = 2048;

  // Offsets of the index image (16-bit block numbers big-endian).
  struct Layout {
    static constexpr int kEntryBytes = 56;  // bytes 0-55 of the disk's configuration entry
    static constexpr int kReplaceCount = 56;
    static constexpr int kZoneDirCount = 57;
    static constexpr int kCacheX = 60;
    static constexpr int kCacheXExchange = 124;
    static constexpr int kCache = 188;
    static constexpr int kCacheGroupBytes = 70;
    static constexpr int kExchange = 328;
    static constexpr int kZoneDir = 360;
    static constexpr int kSecondUpgrade = 420;
    static constexpr int kUpgrade = 422;
    static constexpr int kReplace = 488;
    static constexpr int kDirExchange = 554;
    static constexpr int kMarkRecords = 588;
    static constexpr int kMarkRecordBytes = 39;
    static constexpr int kMarkRecordCount = 6;
    static constexpr int kUsableColumns = 790;
    static constexpr int kPageMask = 1772;
    static constexpr int kPreScanMask = 1836;
    static constexpr int kAPageMask = 1900;
    static constexpr int kWideAPageMask = 1964;
  };

  CPartitionTable(CEntry* entry, CCollsetManager* collsets, CTableManager* manager);
  ~CPartitionTable() override;

  void SetPartitionIndex(int index) { m_index = index; }
  int GetPartitionIndex() const { return m_index; }
  // The table manager's excluded blocks; they are avoided like used blocks.
  void SetExtraUsedBlocks(const std::vector<uint32_t>& blocks);
  void SetUpgradeWanted(int wanted) { m_upgradeWanted = wanted; }
  // The disk's 128-byte configuration entry in host order (as
  // CConfigTable::GetEntry gives it); without one UpdateTable asks the
  // entry's configuration record.
  void SetConfigEntry(const uint8_t* entry128);

  int AllocTable() override;
  int UpdateTable() override;

  virtual int GetPageImageCount() const { return static_cast<int>(m_pageImages.size()); }
  // A copy of page image `index` into out; its length, 0 past the list.
  virtual int GetPageImageCopy(int index, std::vector<uint8_t>& out) const;

  int GetZoneBlockCount() const { return static_cast<int>(m_zoneBlocks.size()); }
  int GetZoneBlocksPerZone() const { return m_zoneBlocksPerZone; }
  int GetIndexBlocks(std::vector<int>& out) const;
  int GetSecondIndexBlocks(std::vector<int>& out) const;
  int GetAModeFlag() const { return m_aMode; }
  // Appends the Replace, Cache X, Cache X Exchange, Cache and Exchage blocks
  // (erased bound); returns the list size.
  int GetBindBlocks(std::vector<int>& list) const;
  // Appends the index blocks from the second on, the Dir Exchange block and
  // the second copy's index blocks from the second on (erased one by one).
  int GetSingleBlocks(std::vector<int>& list) const;
  // ExtFlag 0x1: PageBytes lowered by the bad-column frames of the
  // collset's planes, a multiple of 4; else 0.
  int CalcUsableColumnBytes() const;

  // What the allocation chose, for the record, the logs and the tests.
  int GetPageBytes() const { return m_pageBytes; }
  int GetIndexPageCount() const;
  int GetUpgradePageCount() const { return m_upgradePages; }
  int GetSecondUpgradePageCount() const { return m_secondUpgradePages; }
  const std::vector<int>& ZoneBlocks() const { return m_zoneBlocks; }
  const std::vector<int>& ZoneDirBlocks(int copy = 0) const { return copy == 0 ? m_zoneDir : m_secondZoneDir; }
  const std::vector<int>& ReplaceBlocks() const { return m_replace; }
  const std::vector<int>& CacheXBlocks() const { return m_cacheX; }
  const std::vector<int>& CacheXExchangeBlocks() const { return m_cacheXExchange; }
  const std::vector<int>& CacheBlocks() const { return m_cache; }
  const std::vector<int>& ExchangeBlocks() const { return m_exchange; }
  const std::vector<int>& DirExchangeBlocks() const { return m_dirExchange; }
  int GetUpgradeBlock(int copy = 0) const { return copy == 0 ? m_upgrade : m_secondUpgrade; }
  bool HasSecondCopy() const { return m_secondCopy; }
  const std::vector<uint8_t>& GetIndexImage() const { return m_indexImage; }
  // Sectors of the zone list (two zone blocks fewer for partition 0 when
  // collset 0 is set apart): the partition's share of the data area.
  uint64_t GetDataSectors() const;

 private:
  // The upgrade block is announced in the image when it was reserved (the
  // wanted value or BadInfoBlock at allocation) or is wanted now.
  bool IsUpgradeAnnounced() const { return m_reserveUpgrade || m_upgradeWanted != 0; }
  int Initialize();
  int AllocSpecialBlocks(std::vector<int>& singles, std::vector<int>& groups);
  int TakeSingleBlock(std::vector<int>& singles, std::vector<int>& groups, const char* name);
  int TakeBlockGroup(std::vector<int>& groups, const char* name, std::vector<int>& out);
  int MoveGroupsToSingles(std::vector<int>& singles, std::vector<int>& groups, int count);
  // Pages of `block` usable with the A-page mask, at most `limit`, appended.
  int TakeUsablePages(int block, int limit, bool logIndex = false);
  int CheckImageWindows();
  int UpdateIndexTable(int copy);
  int UpdateZoneData(int copy);
  int BuildIndexImage();
  int CopyStart(int copy) const;
  int ZoneEntryBytes() const;
  int ListEntryBytes() const;
  int ReplaceEntryBytes() const;
  int WordLineFactor() const;
  void WriteEntries(const std::vector<int>& blocks, int offset, int entryBytes);
  void Fail(const std::string& text, int line);
  void Log(const std::string& line);

  CCollsetManager* m_collsets;
  CTableManager* m_manager;
  CCollset* m_collset = nullptr;

  std::vector<std::vector<uint8_t>> m_pageImages;
  int m_upgradeWanted;
  int m_index = -1;
  std::vector<int> m_replace, m_dirExchange, m_cacheX, m_cacheXExchange, m_cache, m_exchange, m_zoneBlocks;
  int m_upgrade = 0;
  int m_secondUpgrade = 0;
  int m_aMode = 0;
  std::vector<int> m_indexBlocks, m_zoneDir, m_secondIndexBlocks, m_secondZoneDir;
  std::vector<uint32_t> m_extraUsed;
  std::vector<uint8_t> m_indexImage;
  int m_zoneBlocksPerZone = 0;

  // Derived at allocation.
  int m_pageBytes = 0;
  int m_bind = 1;
  bool m_secondCopy = false;
  bool m_perBlockInfo = false;
  bool m_wordLine = false;
  bool m_reserveUpgrade = false;
  int m_upgradePages = 0;        // pages of the main copy's upgrade area taken
  int m_secondUpgradePages = 0;
  std::size_t m_searchPos = 0;   // where the last single-block search stopped
  std::vector<uint8_t> m_configEntry;  // given entry (empty: ask the record)
};
