/*
 * Creates one copy's tables through a factory, keeps them in creation order and answers the
 * questions they ask while placing and building their pages. Allocation comes first: a table
 * searches with GetNextValidPage and records what it takes with MarkPageUsed, so later searches of
 * the same manager skip it. UpdateTables then builds the contents in list order. Slots and program
 * addresses come from this copy's own bad-column and boot index tables once those are in the list,
 * and from the collset link before that.
 */
#include "engine/table/TableManager.h"

#include <algorithm>
#include <cstdio>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/settings/FlashSetting.h"
#include "engine/table/BootIndexTable.h"
#include "engine/table/PartitionTable.h"
#include "engine/table/SysBadColumnTable.h"
#include "platform/paths/StationPaths.h"

namespace {

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

CTableManager::CTableManager(CEntry* entry, ITableCollsetLink* link, int copyNumber)
    : m_entry(entry), m_link(link), m_copyNumber(copyNumber) {}

CTableManager::~CTableManager() {
  // The entry must outlive the manager, since its code log is written here. The tables themselves
  // are still alive in this loop; m_tables releases them after the body.
  for (const auto& table : m_tables) {
    if (m_entry != nullptr && m_entry->GetCodeLog() != nullptr) {
      char line[64];
      std::snprintf(line, sizeof line, "Delete TableOjbect:%d", table->GetTableKind());
      m_entry->GetCodeLog()->WriteLine(line, 1);
    }
  }
}

// Null covers three cases alike: no factory, a kind the factory does not make, and a failed
// AllocTable, where the new table is destroyed on return.
std::unique_ptr<CTableObject> CTableManager::CreateTable(int kind) {
  if (!m_factory) return nullptr;
  std::unique_ptr<CTableObject> table = m_factory(kind, *this);
  if (table == nullptr) return nullptr;
  if (table->AllocTable() == 0) return nullptr;
  return table;
}

int CTableManager::AllocTables(int) {
  // Only the list is emptied. Used pages and blocks stay marked, so allocating again with the same
  // manager does not hand out the earlier pages.
  m_tables.clear();
  const FlashSetting* setting = m_entry != nullptr ? m_entry->GetFlashSetting() : nullptr;
  const bool newIndex = setting != nullptr && ((setting->NandFlashFlag & 0x20) || (setting->ExtFlag & 0x8000));
  for (int kind = INDEX_TABLE; kind <= READRETRY_NEW_TABLE; ++kind) {
    if (kind == INDEX_NEW_TABLE && !newIndex) continue;
    std::unique_ptr<CTableObject> table = CreateTable(kind);
    if (table == nullptr) {
      AddError(std::string("alloc table:") + TableKindName(kind) + " fail!", "TableManager", __LINE__);
      return 0;
    }
    // Having no pages is not a failure: the table is dropped and the loop goes on. A table joins
    // the list only after its own allocation, so while it allocates, GetTable finds just the
    // tables kept before it.
    if (table->GetPageCount() == 0) continue;
    m_tables.push_back(std::move(table));
  }
  return 1;
}

int CTableManager::UpdateTables(CTableManager* partitionManager, int value) {
  // Stored before the loop so that a table can already reach the partition manager from its
  // UpdateTable.
  m_partitionManager = partitionManager;
  for (const auto& table : m_tables) {
    if (partitionManager == this) {
      if (auto* partition = dynamic_cast<CPartitionTable*>(table.get())) partition->SetUpgradeWanted(value);
    }
    if (m_entry != nullptr && m_entry->GetCodeLog() != nullptr) {
      m_entry->GetCodeLog()->WriteLine(std::string("Update Table:") + TableKindName(table->GetTableKind()), 1);
    }
    if (table->UpdateTable() == 0) return 0;
  }
  if (m_firstApart) {
    // The configuration data's addresses must see the final layout.
    if (CTableObject* config = GetTable(CONFIG_TABLE)) {
      if (config->UpdateTable() == 0) return 0;
    }
  }
  return 1;
}

CTableObject* CTableManager::GetTable(int kind) const {
  for (const auto& table : m_tables) {
    if (table->IsKind(kind)) return table.get();
  }
  return nullptr;
}

CTableObject* CTableManager::GetTableAt(int index) const {
  return index >= 0 && index < GetTableCount() ? m_tables[index].get() : nullptr;
}

bool CTableManager::IsPageUsed(uint32_t page) const { return Contains(m_usedPages, page); }

// Marks the page and the block around it, so a fresh-block search avoids the whole block. With 256
// pages per block, page 600 marks block 2. Without a link the block size is 0 and only the page is
// recorded.
void CTableManager::MarkPageUsed(uint32_t page) {
  if (!IsPageUsed(page)) m_usedPages.push_back(page);
  const int perBlock = GetPagesPerBlock();
  if (perBlock > 0) MarkBlockUsed(page / static_cast<uint32_t>(perBlock));
}

bool CTableManager::IsBlockUsed(uint32_t block) const { return Contains(m_usedBlocks, block); }

void CTableManager::MarkBlockUsed(uint32_t block) {
  if (!IsBlockUsed(block)) m_usedBlocks.push_back(block);
}

// Excluded blocks are refused in every page search, whereas used blocks are refused only when a
// fresh block is asked for.
bool CTableManager::IsBlockExcluded(uint32_t block) const { return Contains(m_excludedBlocks, block); }

void CTableManager::AddExcludedBlock(uint32_t block) {
  if (!IsBlockExcluded(block)) m_excludedBlocks.push_back(block);
}

int CTableManager::GetUsedBlocks(std::vector<uint32_t>& out) const {
  out = m_usedBlocks;
  return static_cast<int>(out.size());
}

void CTableManager::AddUsedBlocks(const std::vector<uint32_t>& blocks) {
  for (uint32_t block : blocks) MarkBlockUsed(block);
}

void CTableManager::AddExcludedBlocks(const std::vector<uint32_t>& blocks) {
  for (uint32_t block : blocks) AddExcludedBlock(block);
}

int CTableManager::GetTableBlocks(std::vector<uint32_t>& out) const {
  out.clear();
  const int perBlock = GetPagesPerBlock();
  if (perBlock <= 0) return 0;
  for (const auto& table : m_tables) {
    bool copies = false;
    for (int copy = 0; copy < CTableObject::kCopies; ++copy) {
      for (int i = 0; i < table->GetPageCount(copy); ++i) {
        out.push_back(static_cast<uint32_t>(table->GetPageAddress(i, copy)) / perBlock);
        copies = true;
      }
    }
    // The main list is read only for a table whose copies hold no pages; otherwise the copy lists
    // already gave its blocks.
    if (copies) continue;
    for (int i = 0; i < table->GetPageCount(); ++i) {
      out.push_back(static_cast<uint32_t>(table->GetPageAddress(i)) / perBlock);
    }
  }
  // unique removes only neighbouring duplicates, so the sort has to come first: 5, 3, 5 becomes 3,
  // 5, 5 and then 3, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return static_cast<int>(out.size());
}

// Searches by class rather than kind, so the first boot index table in creation order is the one
// used.
CBootIndexTable* CTableManager::GetBootIndexTable() const {
  for (const auto& table : m_tables) {
    if (auto* boot = dynamic_cast<CBootIndexTable*>(table.get())) return boot;
  }
  return nullptr;
}

CSysBadColumnTable* CTableManager::GetBadColumnTable() const {
  return dynamic_cast<CSysBadColumnTable*>(GetTable(BADCOLUMN_TABLE));
}

int CTableManager::GetBootValidBytes() const {
  const CBootIndexTable* boot = GetBootIndexTable();
  return boot != nullptr ? boot->GetValidBytes() : -1;
}
int CTableManager::GetBootUnitBytes() const {
  const CBootIndexTable* boot = GetBootIndexTable();
  return boot != nullptr ? boot->GetUnitBytes() : -1;
}
int CTableManager::GetBootPageShape() const {
  const CBootIndexTable* boot = GetBootIndexTable();
  return boot != nullptr ? boot->GetBootPageShape() : -1;
}
int CTableManager::GetTableShape() const {
  const CBootIndexTable* boot = GetBootIndexTable();
  return boot != nullptr ? boot->GetTableShape() : -1;
}

int CTableManager::CopyBadColumnHeader(CTableManager* other) {
  if (other == nullptr) return 0;
  CSysBadColumnTable* mine = GetBadColumnTable();
  const CSysBadColumnTable* theirs = other->GetBadColumnTable();
  if (mine == nullptr || theirs == nullptr) return 0;
  return mine->CopyHeaderFrom(*theirs);
}

int CTableManager::GetSlotCount() const {
  if (const CSysBadColumnTable* columns = GetBadColumnTable()) return columns->GetHeaderSectorCount();
  return m_link != nullptr ? m_link->GetSlotCount() : 0;
}
// Without a bad-column table this needs the link. GetSlotCount gives 0 when both are absent, so a
// loop bounded by it never gets here in that state.
int CTableManager::GetSlotStart(int slot) const {
  if (const CSysBadColumnTable* columns = GetBadColumnTable()) return columns->GetHeaderSector(slot);
  return m_link->GetSlotStart(slot);
}
int CTableManager::GetSlotLength(int slot) const {
  if (const CSysBadColumnTable* columns = GetBadColumnTable()) return columns->GetHeaderSectorLength(slot);
  return m_link->GetSlotLength(slot);
}
uint32_t CTableManager::GetProgramAddress(uint32_t page) const {
  // Shape 0 is a real shape; only a negative value means that no table shape is available and
  // selects the link's plain mapping.
  const int shape = GetTableShape();
  return shape >= 0 ? m_link->GetShapeProgramAddress(page, shape) : m_link->GetProgramAddress(page);
}
void CTableManager::MarkBadColumnBits(uint8_t* buffer, int offset, int length) const {
  if (m_link == nullptr) return;
  const int shape = GetTableShape();
  // The plane-specific marking needs both a table shape and a plane set through SetPlane; if
  // either is missing, the link's general marking is used.
  if (shape >= 0 && m_plane >= 0) {
    m_link->MarkBadColumnBitsOf(m_plane, shape, buffer, offset, length);
  } else {
    m_link->MarkBadColumnBits(buffer, offset, length);
  }
}
int CTableManager::GetShapePageBytes() const { return m_link != nullptr ? m_link->GetShapePageBytes() : 0; }
bool CTableManager::IsPlainImage() const { return m_link != nullptr && m_link->IsPlainImage(); }
int CTableManager::GetPagesPerBlock() const { return m_link != nullptr ? m_link->GetPagesPerBlock() : 0; }

// Needs SetCollIndex first, else the result is -1. Nothing is reserved here: the caller has to
// mark the page it takes, or a later search may return it again. With 256 pages per block and page
// 600 used, page 601 passes the filter for freshBlock 0 but is refused for freshBlock 1, because
// block 2 is in use.
int64_t CTableManager::GetNextValidPage(uint32_t start, int freshBlock) {
  if (m_collIndex < 0 || m_link == nullptr) return -1;
  const int perBlock = GetPagesPerBlock();
  // A fresh block is one no table of this copy uses yet.
  const auto isFree = [this, perBlock, freshBlock](uint32_t page) {
    const uint32_t block = perBlock > 0 ? page / static_cast<uint32_t>(perBlock) : 0;
    return !IsPageUsed(page) && !IsBlockExcluded(block) && (freshBlock == 0 || !IsBlockUsed(block));
  };
  return m_link->FindUsablePage(start, freshBlock, m_collIndex, m_plane, isFree);
}

// 0 is returned both when there is no first page and when the first page is page 0, so callers
// cannot tell these apart.
uint32_t CTableManager::GetFirstPage() const {
  if (m_tables.empty() || m_tables.front()->GetPageCount() == 0) return 0;
  return static_cast<uint32_t>(m_tables.front()->GetPageAddress(0));
}

std::string CTableManager::GetDumpPath(const std::string& name) const {
  if (m_entry == nullptr) return {};
  return station::DebugTableFolder(m_entry->GetPortIndex()) + name + ".bin";
}

bool CTableManager::IsLoadTable() const { return m_entry != nullptr && m_entry->IsLoadTable() != 0; }

void CTableManager::LogMp(const std::string& line) {
  if (m_entry != nullptr && m_entry->GetMpLog() != nullptr) m_entry->GetMpLog()->WriteLine(line, 1);
}

void CTableManager::AddError(const std::string& text, const char* unit, int line) {
  char location[64];
  std::snprintf(location, sizeof location, ".\\%s:%d", unit, line);
  // The text goes in as an argument, not as the format, so a percent sign in it is printed
  // literally.
  AddEntryError(m_entry, location, "%s", text.c_str());
}

int CTableManager::AllocPartitionTable(CCollsetManager* collsets) {
  if (collsets == nullptr) return 0;
  for (int p = 0; p < collsets->GetCollsetCount(); ++p) {
    auto table = std::make_unique<CPartitionTable>(m_entry, collsets, this);
    table->SetPartitionIndex(p);
    // The partition index and the excluded blocks have to be set before AllocTable, which places
    // the table using them.
    table->SetExtraUsedBlocks(m_excludedBlocks);
    if (table->AllocTable() == 0) return 0;
    // Tables are appended without clearing the list, and those allocated before a failure stay in
    // it. GetDataSectors counts whatever partition tables the list holds, so a second call would
    // add their sectors again.
    m_tables.push_back(std::move(table));
  }
  return 1;
}

uint64_t CTableManager::GetDataSectors() const {
  uint64_t sectors = 0;
  for (const auto& table : m_tables) {
    if (const auto* partition = dynamic_cast<const CPartitionTable*>(table.get())) sectors += partition->GetDataSectors();
  }
  return sectors;
}
