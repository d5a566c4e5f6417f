/*
 * Splits a collset's blocks into roles and builds the page bytes that describe the split.
 * AllocTable reads the mode flags and lets Initialize hand out blocks: special blocks first, then
 * zone directory and upgrade blocks, with the remaining whole groups becoming the zone list. It
 * then turns the chosen blocks into page addresses. UpdateTable must come after a successful
 * AllocTable, because it fills one image per address and finds each image by its position in that
 * list. Members such as m_bind, m_perBlockInfo, m_wordLine and m_aMode are set once in AllocTable
 * and decide entry sizes in both phases.
 */
#include "engine/table/PartitionTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/collset/Collset.h"
#include "engine/collset/CollsetManager.h"
#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/RandomFill.h"
#include "engine/table/ConfigTable.h"
#include "engine/table/TableManager.h"
#include "engine/variant/Variant.h"

namespace {

constexpr const char* kUnit = "PartitionTable";
constexpr uint16_t kSecondCopyBit = 0x800;   // NandEnableInfo: a second copy of the partition
constexpr uint16_t kAModeBit = 0x8000;       // NandEnableInfo: A-mode
constexpr uint32_t kExtUsableColumns = 0x1;
constexpr uint32_t kExtPreScanMasks = 0x200;
constexpr uint32_t kExtWideMasks = 0x8000;
constexpr uint32_t kExtAModeByMask = 0x100000;
// 31 two-byte block numbers fill the 62 bytes between Layout::kZoneDir (360) and Layout::kUpgrade
// (422).
constexpr int kMaxZones = 31;
constexpr int kMaxBlock = 0xFFFF;  // block numbers are 16 bits in every entry

// Text beyond 127 characters is cut by snprintf. Arguments the format does not mention are
// ignored, so one helper serves one to three numbers.
std::string Format(const char* format, int a, int b = 0, int c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Keeps the low 16 bits only, so 0x1234 is stored as 12 34. CheckImageWindows rejects larger block
// numbers before any image is built.
void PutBe16(uint8_t* at, int value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

int CountBitsOf(const std::vector<uint8_t>& mask) { return CountMaskBits(mask); }

}  // namespace

CPartitionTable::CPartitionTable(CEntry* entry, CCollsetManager* collsets, CTableManager* manager)
    : CTableObject(entry, manager, 0), m_collsets(collsets), m_manager(manager) {
  m_kind = PARTITION_TABLE;
  // A default only: SetUpgradeWanted may change it. Initialize reads it to reserve a block, and
  // IsUpgradeAnnounced reads it again when the image is built.
  m_upgradeWanted = CVariant::This().AlwaysReservesUpgradeArea() ? 1 : 0;
}

CPartitionTable::~CPartitionTable() = default;

void CPartitionTable::SetExtraUsedBlocks(const std::vector<uint32_t>& blocks) { m_extraUsed = blocks; }

// The entry is copied, so the caller's buffer may go away afterwards. Null drops an earlier entry
// and makes BuildIndexImage ask the configuration record again.
void CPartitionTable::SetConfigEntry(const uint8_t* entry128) {
  if (entry128 == nullptr) {
    m_configEntry.clear();
  } else {
    m_configEntry.assign(entry128, entry128 + CConfigTable::kEntryBytes);
  }
}

// Without a site the text is dropped, so the return value is what a caller can rely on to detect
// failure.
void CPartitionTable::Fail(const std::string& text, int line) {
  if (m_site != nullptr) m_site->AddError(text, kUnit, line);
}

void CPartitionTable::Log(const std::string& line) {
  if (m_site != nullptr) m_site->LogMp(line);
}

// Rounds up: pages of 1536 bytes need 2 for the 2048-byte image, pages of 4096 bytes need 1.
// Before AllocTable has set the page size the answer is 0.
int CPartitionTable::GetIndexPageCount() const {
  return m_pageBytes > 0 ? (kIndexImageBytes + m_pageBytes - 1) / m_pageBytes : 0;
}

int CPartitionTable::GetPageImageCopy(int index, std::vector<uint8_t>& out) const {
  if (index < 0 || index >= GetPageImageCount()) {
    out.clear();
    return 0;
  }
  out = m_pageImages[static_cast<std::size_t>(index)];
  return static_cast<int>(out.size());
}

int CPartitionTable::GetIndexBlocks(std::vector<int>& out) const {
  out = m_indexBlocks;
  return static_cast<int>(out.size());
}

int CPartitionTable::GetSecondIndexBlocks(std::vector<int>& out) const {
  out = m_secondIndexBlocks;
  return static_cast<int>(out.size());
}

// Blocks already in the caller's list stay and are counted in the result.
int CPartitionTable::GetBindBlocks(std::vector<int>& list) const {
  for (const auto* blocks : {&m_replace, &m_cacheX, &m_cacheXExchange, &m_cache, &m_exchange})
    list.insert(list.end(), blocks->begin(), blocks->end());
  return static_cast<int>(list.size());
}

int CPartitionTable::GetSingleBlocks(std::vector<int>& list) const {
  if (m_indexBlocks.size() > 1) list.insert(list.end(), m_indexBlocks.begin() + 1, m_indexBlocks.end());
  list.insert(list.end(), m_dirExchange.begin(), m_dirExchange.end());
  if (m_secondCopy && m_secondIndexBlocks.size() > 1)
    list.insert(list.end(), m_secondIndexBlocks.begin() + 1, m_secondIndexBlocks.end());
  return static_cast<int>(list.size());
}

// The number of A-page sets needed to cover all usable pages, rounded up: 300 pages with 128 A
// pages give (300 + 127) / 128 = 3. It scales the cache groups in AllocSpecialBlocks, so
// CheckImageWindows and BuildIndexImage must use the same factor.
int CPartitionTable::WordLineFactor() const {
  if (!m_wordLine) return 1;
  const int pages = CountBitsOf(m_collset->PageMask());
  // Called for its effect, since the result is dropped; APageMask() is read only after it.
  m_collset->GetAPageMask();
  const int aPages = CountBitsOf(m_collset->APageMask());
  return aPages > 0 ? std::max(1, (pages + aPages - 1) / aPages) : 1;
}

// Slot size of the cache and exchange lists. The window check and WriteEntries both use it, so a
// change here moves the entries and their size check together.
int CPartitionTable::ListEntryBytes() const {
  if (m_perBlockInfo) return m_collset->GetBlockInfoSize() + 2;
  return m_aMode != 0 ? 8 : 2;
}

// Unlike ListEntryBytes, A-mode does not widen these slots.
int CPartitionTable::ReplaceEntryBytes() const { return m_perBlockInfo ? m_collset->GetBlockInfoSize() + 2 : 2; }

// Slot size within a zone page. With per-block info but no word-line mode it is a fixed 32 bytes,
// whatever the block info size, so a 4096-byte page lists 128 blocks.
int CPartitionTable::ZoneEntryBytes() const {
  if (!m_perBlockInfo) return 2;
  return m_wordLine ? m_collset->GetBlockInfoSize() + 2 : 32;
}

// ---- allocation

int CPartitionTable::AllocTable() {
  Log(Format("--Alloc Partition %d--", m_index));
  const FlashSetting* fs = m_entry != nullptr ? m_entry->GetFlashSetting() : nullptr;
  m_collset = m_collsets != nullptr ? m_collsets->GetCollset(m_index) : nullptr;
  const int64_t bytes = m_collset != nullptr ? static_cast<int64_t>(m_collset->GetSectorCount()) * 512 : 0;
  // The upper bound keeps the page size within an int, which m_pageBytes and the offset arithmetic
  // use.
  if (fs == nullptr || m_collset == nullptr || bytes <= 0 || bytes > 0x7FFFFFFF) {
    Fail("PartitionTable no validbyte", __LINE__);
    return 0;
  }
  m_pageBytes = static_cast<int>(bytes);
  m_aMode = (fs->NandEnableInfo & kAModeBit) != 0 ? 1 : 0;
  // The flag bit alone does not settle A-mode: with this ExtFlag bit set, a page mask reported as
  // not within the default turns it off again.
  if (m_aMode != 0 && (fs->ExtFlag & kExtAModeByMask) != 0 &&
      m_entry->IsMaskWithinDefault(m_collset->GetPageMask(), 1) == 0)
    m_aMode = 0;
  m_secondCopy = (fs->NandEnableInfo & kSecondCopyBit) != 0;
  m_perBlockInfo = m_collset->GetTransPage() != nullptr;
  m_wordLine = m_collset->IsWordLineMode() != 0;
  CPlaneAddressMapper* mapper = m_collsets->GetBindMapper();
  // Kept at 1 or more because the group arithmetic divides by it.
  m_bind = mapper != nullptr ? std::max<int>(1, mapper->GetBindCount()) : 1;

  if (Initialize() == 0) {
    Fail("PartitionTable Initilize fail", __LINE__);
    return 0;
  }

  // The order of m_pages is a contract: for each copy the index pages, one page per zone directory
  // block, then the upgrade pages. CopyStart and UpdateZoneData compute image positions from it,
  // so a change in order here must be made there too.
  m_pages.clear();
  const int n = GetIndexPageCount();
  const int upgradeArea = CVariant::This().UpgradeAreaPages(m_pageBytes);
  m_upgradePages = m_secondUpgradePages = 0;
  for (int copy = 0; copy < (m_secondCopy ? 2 : 1); ++copy) {
    const std::vector<int>& index = copy == 0 ? m_indexBlocks : m_secondIndexBlocks;
    int taken = 0;
    // Pages are taken block by block until n are found, so later index blocks contribute only when
    // the earlier ones have too few usable pages.
    for (int block : index) {
      if (taken >= n) break;
      taken += TakeUsablePages(block, n - taken, true);
    }
    if (taken < n) {
      // Fewer index pages than the image needs would cut it short.
      Fail("IndexBlock Page could not found!", __LINE__);
      return 0;
    }
    for (int block : copy == 0 ? m_zoneDir : m_secondZoneDir) {
      // Remembers where the new page will land, so that its address can be logged after the call.
      const std::size_t before = m_pages.size();
      if (TakeUsablePages(block, 1) == 0) {
        Fail("Zone Page could not found!", __LINE__);
        return 0;
      }
      Log(Format("Zone Block: %d, Zone Page: %d", block, static_cast<int>(m_pages[before])));
    }
    const int upgrade = copy == 0 ? m_upgrade : m_secondUpgrade;
    // Block number 0 stands for no upgrade block, as Initialize leaves it when none was reserved
    // or found.
    if (upgrade != 0) {
      const int got = TakeUsablePages(upgrade, upgradeArea);
      // A shortage is an error for the main copy only. The second copy accepts fewer pages, and
      // its own count tells UpdateZoneData how many to fill.
      if (copy == 0 && got < upgradeArea) {
        Fail("UPGrade Page could not found!", __LINE__);
        return 0;
      }
      (copy == 0 ? m_upgradePages : m_secondUpgradePages) = got;
    }
  }
  // One empty image per address. UpdateTable refuses to run unless both lists have the same
  // length.
  m_pageImages.assign(m_pages.size(), {});
  return 1;
}

int CPartitionTable::TakeUsablePages(int block, int limit, bool logIndex) {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  int taken = 0;
  for (int page = 0; page < fs->ValidPageOfBlock && taken < limit; ++page) {
    if (m_collset->IsPageUsable(block, page, 1, 0) == 0) continue;
    // The loop stops at ValidPageOfBlock, but addresses step by PhysicPageOfBlock: with 512
    // physical pages per block, page 3 of block 10 is 10 * 512 + 3 = 5123.
    const uint32_t address = static_cast<uint32_t>(block) * fs->PhysicPageOfBlock + static_cast<uint32_t>(page);
    if (logIndex) Log(Format("IndexBlock Page: %d", static_cast<int>(address)));
    m_pages.push_back(address);
    ++taken;
  }
  return taken;
}

// Moves whole groups from the front and returns how many were moved, which is fewer than count
// when the groups run out. A count of zero or less moves nothing.
int CPartitionTable::MoveGroupsToSingles(std::vector<int>& singles, std::vector<int>& groups, int count) {
  int moved = 0;
  while (moved < count && static_cast<int>(groups.size()) >= m_bind) {
    singles.insert(singles.end(), groups.begin(), groups.begin() + m_bind);
    groups.erase(groups.begin(), groups.begin() + m_bind);
    ++moved;
  }
  return moved;
}

int CPartitionTable::Initialize() {
  const UserSetting* user = m_entry->GetUserSetting();
  // Every list is emptied first, so a repeated AllocTable does not add to the blocks of the
  // previous run.
  m_indexBlocks.clear();
  m_secondIndexBlocks.clear();
  m_zoneDir.clear();
  m_secondZoneDir.clear();
  m_replace.clear();
  m_dirExchange.clear();
  m_cacheX.clear();
  m_cacheXExchange.clear();
  m_cache.clear();
  m_exchange.clear();
  m_zoneBlocks.clear();
  m_upgrade = m_secondUpgrade = 0;
  m_searchPos = 0;

  std::vector<int> singles;
  if (CCollset* single = m_collsets->GetSingleCollset(m_index, -1)) singles = single->Blocks();
  // A flat list in which each run of m_bind consecutive entries is one group. The steps below rely
  // on that alignment when they divide a position by m_bind.
  std::vector<int> groups = m_collset->Blocks();
  const int groupCount = static_cast<int>(groups.size()) / m_bind;
  if (groupCount < 1) {
    Fail(Format("good block / bindcount = %d", groupCount), __LINE__);
    return 0;
  }

  std::vector<uint32_t> used;
  if (m_manager != nullptr) m_manager->GetUsedBlocks(used);
  used.insert(used.end(), m_extraUsed.begin(), m_extraUsed.end());
  // Sorting serves the binary search in isUsed. Removing duplicates matters for the count below,
  // where a block named by both sources must weigh only once.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  // A cautious estimate that charges a whole group for each used block, even one outside this
  // collset: 100 groups with 99 used blocks pass, with 100 they fail.
  if (groupCount - static_cast<int>(used.size()) < 1) {
    Fail("block is too small", __LINE__);
    return 0;
  }
  auto isUsed = [&used](int block) { return std::binary_search(used.begin(), used.end(), static_cast<uint32_t>(block)); };
  for (uint32_t u : used) {
    const int block = static_cast<int>(u);
    singles.erase(std::remove(singles.begin(), singles.end(), block), singles.end());
    auto at = std::find(groups.begin(), groups.end(), block);
    if (at == groups.end()) continue;
    // A group with a used block is no group any more: its free blocks serve as singles.
    const std::size_t first = static_cast<std::size_t>((at - groups.begin()) / m_bind) * static_cast<std::size_t>(m_bind);
    const std::size_t last = std::min(groups.size(), first + static_cast<std::size_t>(m_bind));
    for (std::size_t i = first; i < last; ++i) {
      const int b = groups[i];
      // Skips blocks that are used themselves, including those whose turn in the loop is still to
      // come, and blocks already listed as singles.
      if (!isUsed(b) && std::find(singles.begin(), singles.end(), b) == singles.end()) singles.push_back(b);
    }
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(first), groups.begin() + static_cast<std::ptrdiff_t>(last));
  }

  // Special blocks are served before zones are counted, so CalcZoneCount sees only what is left.
  if (AllocSpecialBlocks(singles, groups) == 0) return 0;

  const int blockInfo = m_collset->GetBlockInfoSize();
  m_zoneBlocksPerZone = m_perBlockInfo ? m_pageBytes / (blockInfo + 2) : m_pageBytes / (m_bind * 2);
  int zones = CalcZoneCount(static_cast<int>(singles.size()), static_cast<int>(groups.size()) / m_bind, m_bind,
                            m_zoneBlocksPerZone, m_secondCopy ? 1 : 0);
  // One page less, as the zone directory window holds 31 block numbers.
  if (zones == 32) zones = 31;
  // The count covers both copies, so it must be even to be halved below: 7 becomes 8, giving 4
  // directory blocks per copy.
  if (m_secondCopy && zones % 2 != 0) ++zones;
  // Tops up the singles with as many groups as cover the gap, rounded up: 8 zones, 3 singles and
  // m_bind 4 give (8 + 4 - 3 - 1) / 4 = 2 groups. A short move is not checked here, because
  // TakeSingleBlock can still draw on the groups and reports failure itself.
  if ((!m_perBlockInfo || m_wordLine) && static_cast<int>(singles.size()) < zones)
    MoveGroupsToSingles(singles, groups, (zones + m_bind - static_cast<int>(singles.size()) - 1) / m_bind);
  if (m_secondCopy) zones /= 2;
  for (int copy = 0; copy < (m_secondCopy ? 2 : 1); ++copy) {
    std::vector<int>& dir = copy == 0 ? m_zoneDir : m_secondZoneDir;
    for (int i = 0; i < zones; ++i) {
      const int block = TakeSingleBlock(singles, groups, "Zone dir");
      if (block < 0) return 0;
      dir.push_back(block);
    }
  }
  m_reserveUpgrade = m_upgradeWanted != 0 || (user != nullptr && user->BadInfoBlock != 0);
  if (m_reserveUpgrade) {
    // A failed search returns -1, which becomes 0, meaning no block. The allocation goes on
    // without an upgrade block.
    m_upgrade = std::max(0, TakeSingleBlock(singles, groups, "UpGradeOrBadInfoBlock"));
    if (m_secondCopy) m_secondUpgrade = std::max(0, TakeSingleBlock(singles, groups, "UpGradeOrBadInfoBlock"));
  }
  const std::size_t zoneLimit = static_cast<std::size_t>(std::max(0, m_zoneBlocksPerZone)) * kMaxZones;
  if (groups.size() > zoneLimit) groups.resize(zoneLimit);
  // Restores a whole number of groups: 99 blocks with m_bind 4 lose the first 3. The front is cut
  // because TakeSingleBlock searches the groups from there when it has to break one.
  groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(groups.size() % static_cast<std::size_t>(m_bind)));
  // Blocks no zone page lists would count as capacity the firmware cannot map.
  const std::size_t mapped = m_zoneDir.size() * static_cast<std::size_t>(m_pageBytes / ZoneEntryBytes());
  // Two zone pages of 4096 bytes with 32-byte entries map 256 blocks, so a list of 300 is cut to
  // 256. The result is rounded down so that no group is split.
  if (groups.size() > mapped) {
    Log(Format("Zone list %d cut to %d blocks", static_cast<int>(groups.size()), static_cast<int>(mapped)));
    groups.resize(mapped - mapped % static_cast<std::size_t>(m_bind));
  }
  m_zoneBlocks = std::move(groups);
  return CheckImageWindows();
}

int CPartitionTable::AllocSpecialBlocks(std::vector<int>& singles, std::vector<int>& groups) {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  const int pages = m_collset->GetPageCount();
  // The number of index blocks per copy grows with the collset but stays between 3 and 8, or at
  // most 4 with a second copy. For example, 4096 blocks of 256 pages give 4096 / 256 / 4 = 4.
  int x = pages > 0 ? static_cast<int>(groups.size()) / pages / 4 : 0;
  x = std::clamp(x, 3, 8);
  if (m_secondCopy) x = std::min(x, 4);
  // Wants x index blocks plus the Dir Exchange block as singles. With x = 4, 2 singles and m_bind
  // 4, the gap of 3 needs (4 + 4 - 2) / 4 = 1 group.
  if ((!m_perBlockInfo || m_wordLine) && static_cast<int>(singles.size()) < x + 1) {
    const int want = (x + m_bind - static_cast<int>(singles.size())) / m_bind;
    if (MoveGroupsToSingles(singles, groups, want) < want) {
      Log("Find Partition Index block fail!");
      return 0;
    }
  }
  for (int copy = 0; copy < (m_secondCopy ? 2 : 1); ++copy) {
    for (int i = 0; i < x; ++i) {
      const int block = TakeSingleBlock(singles, groups, "Partition Index");
      if (block < 0) return 0;
      (copy == 0 ? m_indexBlocks : m_secondIndexBlocks).push_back(block);
    }
  }
  // Taken once, outside the copy loop: both copies name the same block.
  const int dir = TakeSingleBlock(singles, groups, "Dir Exchange");
  if (dir < 0) return 0;
  m_dirExchange.push_back(dir);

  const int factor = WordLineFactor();
  // Counts of groups, not blocks. A-mode with a factor of 3 takes 6 groups for each Cache X list
  // and 12 for the cache. The cache is always twice k1, which is why it fills two runs in the
  // image.
  const int k1 = (m_aMode != 0 ? 2 : 1) * factor;
  const int k2 = (m_aMode != 0 ? 4 : 2) * factor;
  for (int i = 0; i < k1; ++i)
    if (TakeBlockGroup(groups, "Cache X", m_cacheX) == 0) return 0;
  for (int i = 0; i < k1; ++i)
    if (TakeBlockGroup(groups, "Cache X Exchange", m_cacheXExchange) == 0) return 0;
  for (int i = 0; i < k2; ++i)
    if (TakeBlockGroup(groups, "Cache", m_cache) == 0) return 0;
  // A configured count of 0 still reserves one group.
  const int replace = std::max(1, static_cast<int>(fs->ReplaceBlockCount));
  for (int i = 0; i < replace; ++i)
    if (TakeBlockGroup(groups, "Replace", m_replace) == 0) return 0;
  if (m_wordLine) {
    for (int i = 0; i < (m_aMode != 0 ? 2 : 1); ++i)
      if (TakeBlockGroup(groups, "Exchage", m_exchange) == 0) return 0;
  }
  return 1;
}

// Takes one block from the singles, or from the groups when no single qualifies; the latter leaves
// a group incomplete. Returns -1 when neither list has a suitable block.
int CPartitionTable::TakeSingleBlock(std::vector<int>& singles, std::vector<int>& groups, const char* name) {
  auto pick = [this](std::vector<int>& list, std::size_t from) -> std::ptrdiff_t {
    // With per-block info a block qualifies only if its page bitmap is valid; otherwise the first
    // entry will do.
    for (std::size_t i = from; i < list.size(); ++i)
      if (!m_perBlockInfo || m_collset->IsBlockPageBitmapValid(list[i]) != 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
  };
  std::ptrdiff_t at = pick(singles, m_perBlockInfo ? std::min(m_searchPos, singles.size()) : 0);
  std::vector<int>* list = &singles;
  if (at >= 0) {
    // The entry found is erased below, so this position then names its successor. Entries before
    // it were rejected for their bitmap and need no second look.
    m_searchPos = static_cast<std::size_t>(at);
  } else {
    list = &groups;
    at = pick(groups, 0);
  }
  if (at < 0) {
    Log(std::string("Find ") + name + " block fail!");
    return -1;
  }
  const int block = (*list)[static_cast<std::size_t>(at)];
  list->erase(list->begin() + at);
  Log(std::string(name) + Format(" block: %d", block));
  return block;
}

// Moves the first m_bind blocks to the end of `out`, keeping their order, so every list filled
// here consists of whole groups.
int CPartitionTable::TakeBlockGroup(std::vector<int>& groups, const char* name, std::vector<int>& out) {
  // An empty (or short) list would name block 0 as a special block.
  if (static_cast<int>(groups.size()) < m_bind) {
    Log(std::string("Find ") + name + " block fail!");
    Fail(std::string("Find ") + name + " block fail!", __LINE__);
    return 0;
  }
  Log(std::string(name) + Format(" block: %d", groups.front()));
  out.insert(out.end(), groups.begin(), groups.begin() + m_bind);
  groups.erase(groups.begin(), groups.begin() + m_bind);
  return 1;
}

// Runs at the end of Initialize, once all lists are final. BuildIndexImage copies without bounds
// checks of its own for most fields and depends on this result.
int CPartitionTable::CheckImageWindows() {
  using L = Layout;
  const FlashSetting* fs = m_entry->GetFlashSetting();
  const bool announced = IsUpgradeAnnounced();
  const int e = ListEntryBytes();
  const int c = (m_aMode != 0 ? 2 : 1) * WordLineFactor();
  // The blocks in one cache run. Each run has its own 70-byte slot, so a run is checked against
  // that slot and the number of runs against the whole 140-byte cache window.
  const int run = m_bind * c;
  const int cacheRuns = (static_cast<int>(m_cache.size()) + run - 1) / run;
  const int words = static_cast<int>(m_zoneDir.size() + m_secondZoneDir.size());
  // An announced second upgrade block occupies offset 420, which leaves the zone directory 60
  // bytes instead of 62, or 30 block numbers instead of 31.
  const int zoneDirEnd = (m_secondCopy && announced && m_secondUpgrade != 0) ? L::kSecondUpgrade : L::kUpgrade;
  // The wide layout moves the A-page mask from 1900 to 1964, giving the page mask 192 bytes
  // instead of 128 and the A-page mask 64 instead of 128. In both layouts the A-page mask ends at
  // 2028, inside the image.
  const bool wide = (fs->ExtFlag & kExtWideMasks) != 0;
  const int maskBytes = static_cast<int>(m_collset->PageMask().size());
  struct Window {
    const char* name;
    int need;
    int room;
  };
  const Window windows[] = {
      {"Cache X", static_cast<int>(m_cacheX.size()) * e, L::kCacheXExchange - L::kCacheX},
      {"Cache X Exchange", static_cast<int>(m_cacheXExchange.size()) * e, L::kCache - L::kCacheXExchange},
      {"Cache group", std::min(run, static_cast<int>(m_cache.size())) * e, L::kCacheGroupBytes},
      {"Cache", cacheRuns * L::kCacheGroupBytes, L::kExchange - L::kCache},
      {"Exchage", static_cast<int>(m_exchange.size()) * e, L::kZoneDir - L::kExchange},
      {"Zone dir", 2 * words, zoneDirEnd - L::kZoneDir},
      {"Replace", static_cast<int>(m_replace.size()) * ReplaceEntryBytes(), L::kDirExchange - L::kReplace},
      {"Page mask", maskBytes, (wide ? L::kWideAPageMask : L::kAPageMask) - L::kPageMask},
      {"A-page mask", maskBytes, wide ? 64 : 128},
  };
  for (const Window& w : windows) {
    if (w.need > w.room) {
      Fail(std::string("Partition ") + w.name + Format(" needs %d bytes, room %d", w.need, w.room), __LINE__);
      return 0;
    }
  }
  for (const auto* blocks : {&m_indexBlocks, &m_secondIndexBlocks, &m_zoneDir, &m_secondZoneDir, &m_replace,
                             &m_dirExchange, &m_cacheX, &m_cacheXExchange, &m_cache, &m_exchange, &m_zoneBlocks}) {
    for (int block : *blocks) {
      if (block < 0 || block > kMaxBlock) {
        Fail(Format("Partition block %d above 16 bits", block), __LINE__);
        return 0;
      }
    }
  }
  if (m_upgrade > kMaxBlock || m_secondUpgrade > kMaxBlock) {
    Fail(Format("Partition block %d above 16 bits", std::max(m_upgrade, m_secondUpgrade)), __LINE__);
    return 0;
  }
  return 1;
}

// ---- page images

int CPartitionTable::CopyStart(int copy) const {
  // The second copy begins behind everything the main copy placed in m_pages: 1 index page, 2 zone
  // pages and 4 upgrade pages put it at 7.
  if (copy == 0) return 0;
  return GetIndexPageCount() + static_cast<int>(m_zoneDir.size()) + m_upgradePages;
}

int CPartitionTable::UpdateTable() {
  // Also catches a call before AllocTable or after one that failed early, when there are no pages
  // to fill.
  if (m_collset == nullptr || m_pageImages.size() != m_pages.size() || m_pages.empty()) {
    Fail("UpdateIndexTable fail", __LINE__);
    return 0;
  }
  for (int copy = 0; copy < (m_secondCopy ? 2 : 1); ++copy) {
    if (UpdateIndexTable(copy) <= 0) {
      Fail("UpdateIndexTable fail", __LINE__);
      return 0;
    }
    UpdateZoneData(copy);
  }
  return 1;
}

void CPartitionTable::WriteEntries(const std::vector<int>& blocks, int offset, int entryBytes) {
  // The buffer holds the largest entry, block info plus the 2-byte number. What is copied is
  // limited to the slot size, so an entry cannot spill into its neighbour; a shorter one leaves
  // the rest of its slot zero.
  std::vector<uint8_t> entry(static_cast<std::size_t>(m_collset->GetBlockInfoSize()) + 2);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const int at = offset + static_cast<int>(i) * entryBytes;
    const int length = std::min(m_collset->GetBlockEntry(blocks[i], entry.data()), entryBytes);
    std::memcpy(m_indexImage.data() + at, entry.data(), static_cast<std::size_t>(std::max(length, 0)));
  }
}

int CPartitionTable::BuildIndexImage() {
  using L = Layout;
  const FlashSetting* fs = m_entry->GetFlashSetting();
  uint8_t configEntry[CConfigTable::kEntryBytes];
  // An entry given through SetConfigEntry takes precedence over the configuration record.
  if (!m_configEntry.empty()) {
    std::memcpy(configEntry, m_configEntry.data(), sizeof configEntry);
  } else {
    CConfigTable* config = m_entry->GetConfigTable();
    if (config == nullptr || config->GetEntry(m_index, configEntry) != 0) return -1;
  }
  // Swaps the local copy. m_configEntry must stay in host order, because the image is built again
  // for the second copy.
  CConfigTable::SwapConfigEntry(configEntry);

  m_indexImage.assign(kIndexImageBytes, 0);
  uint8_t* image = m_indexImage.data();
  const int e = ListEntryBytes();
  WriteEntries(m_cacheX, L::kCacheX, e);
  WriteEntries(m_cacheXExchange, L::kCacheXExchange, e);
  // Must equal the run in CheckImageWindows, or the cache groups would be split differently from
  // what was checked.
  const std::size_t run = static_cast<std::size_t>(m_bind * (m_aMode != 0 ? 2 : 1) * WordLineFactor());
  for (std::size_t g = 0; g * run < m_cache.size(); ++g) {
    const std::vector<int> group(m_cache.begin() + static_cast<std::ptrdiff_t>(g * run),
                                 m_cache.begin() + static_cast<std::ptrdiff_t>(std::min(m_cache.size(), (g + 1) * run)));
    // Run 0 starts at 188 and run 1 at 258, whatever number of bytes the entries really use.
    WriteEntries(group, L::kCache + L::kCacheGroupBytes * static_cast<int>(g), e);
  }
  WriteEntries(m_exchange, L::kExchange, e);
  // Only the first two bytes of each 39-byte record are set; the others keep the zero fill.
  for (int r = 0; r < L::kMarkRecordCount; ++r) PutBe16(image + L::kMarkRecords + L::kMarkRecordBytes * r, 0xFFFF);
  if (m_secondCopy) {
    // With two copies the directory is interleaved: main block k is at 360 + 4k and its
    // counterpart at 362 + 4k. A single copy packs its numbers 2 bytes apart.
    for (std::size_t k = 0; k < m_zoneDir.size(); ++k) {
      PutBe16(image + L::kZoneDir + 4 * static_cast<int>(k), m_zoneDir[k]);
      if (k < m_secondZoneDir.size()) PutBe16(image + L::kZoneDir + 4 * static_cast<int>(k) + 2, m_secondZoneDir[k]);
    }
  } else {
    for (std::size_t k = 0; k < m_zoneDir.size(); ++k) PutBe16(image + L::kZoneDir + 2 * static_cast<int>(k), m_zoneDir[k]);
  }
  const bool announced = IsUpgradeAnnounced();
  if (announced && m_secondCopy && m_secondUpgrade != 0) PutBe16(image + L::kSecondUpgrade, m_secondUpgrade);
  if (announced && m_upgrade != 0) PutBe16(image + L::kUpgrade, m_upgrade);
  if (!m_dirExchange.empty()) PutBe16(image + L::kDirExchange, m_dirExchange.front());
  WriteEntries(m_replace, L::kReplace, ReplaceEntryBytes());
  image[L::kReplaceCount] = static_cast<uint8_t>(m_replace.size());
  // Counts the directory blocks of both copies together.
  image[L::kZoneDirCount] = static_cast<uint8_t>(m_zoneDir.size() + m_secondZoneDir.size());
  std::memcpy(image, configEntry, L::kEntryBytes);
  image[L::kUsableColumns] = static_cast<uint8_t>(CalcUsableColumnBytes());

  // Mask lengths were checked against their windows at allocation.
  const std::vector<uint8_t>& pageMask = m_collset->PageMask();
  std::copy(pageMask.begin(), pageMask.end(), image + L::kPageMask);
  m_collset->GetAPageMask();
  const std::vector<uint8_t>& aMask = m_collset->APageMask();
  if ((fs->ExtFlag & kExtWideMasks) != 0) {
    std::copy_n(aMask.begin(), std::min<std::size_t>(aMask.size(), 64), image + L::kWideAPageMask);
  } else {
    std::copy_n(aMask.begin(), std::min<std::size_t>(aMask.size(), 128), image + L::kAPageMask);
    IPreScanLink* pre = m_entry->GetPreScanLink();
    const uint8_t* preMask = pre != nullptr ? pre->GetPageMask(m_collset->GetFirstPlane(), 0) : nullptr;
    // The 64-byte limit matches the gaps from 1772 to 1836 and from 1836 to 1900: a longer page
    // mask would be overwritten by the copy at kPreScanMask, which in turn would run into the
    // A-page mask.
    if ((fs->ExtFlag & kExtPreScanMasks) != 0 && pageMask.size() <= 64 && preMask != nullptr) {
      std::memcpy(image + L::kPreScanMask, preMask, pageMask.size());
      std::memcpy(image + L::kWideAPageMask, preMask, pageMask.size());
    }
  }
  return 1;
}

// Rebuilds the image for each copy and cuts it into pages, stored from CopyStart(copy) onwards.
int CPartitionTable::UpdateIndexTable(int copy) {
  if (BuildIndexImage() <= 0) return -1;
  const std::string path = m_site != nullptr ? m_site->GetDumpPath(Format("Partition_%d", m_index)) : std::string();
  LoadTableData(m_indexImage.data(), kIndexImageBytes, path);
  SaveTableData(m_indexImage.data(), kIndexImageBytes, path);
  const int n = GetIndexPageCount();
  const int start = CopyStart(copy);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> page(static_cast<std::size_t>(m_pageBytes));
    // The fill comes first so that bytes behind the image keep it: with 4096-byte pages, the image
    // covers 2048 bytes and the fill remains in the other 2048.
    FillRandom(page.data(), static_cast<unsigned>(page.size()), 0);
    const int from = i * m_pageBytes;
    const int length = std::min(m_pageBytes, kIndexImageBytes - from);
    std::memcpy(page.data(), m_indexImage.data() + from, static_cast<std::size_t>(length));
    m_pageImages[static_cast<std::size_t>(start + i)] = std::move(page);
  }
  return 1;
}

int CPartitionTable::UpdateZoneData(int copy) {
  if (m_entry != nullptr && m_entry->GetCodeLog() != nullptr)
    m_entry->GetCodeLog()->WriteLine("Start Partition UpdateZoneData", 1);
  const int zoneList = static_cast<int>(m_zoneBlocks.size());
  Log(Format("Zone block %d * bindnum(%d) = %d", zoneList, m_bind, zoneList * m_bind));
  const int f = ZoneEntryBytes();
  const int perPage = m_pageBytes / f;
  const int start = CopyStart(copy) + GetIndexPageCount();
  const std::vector<int>& dir = copy == 0 ? m_zoneDir : m_secondZoneDir;
  std::vector<uint8_t> entry(static_cast<std::size_t>(m_collset->GetBlockInfoSize()) + 2);
  for (int z = 0; z < static_cast<int>(dir.size()); ++z) {
    std::vector<uint8_t> page(static_cast<std::size_t>(m_pageBytes));
    FillRandom(page.data(), static_cast<unsigned>(page.size()), 0);
    // Page z lists entries z * perPage up to the next page's start: with 128 per page, page 1
    // holds blocks 128 to 255. Both copies list the same m_zoneBlocks, and slots behind the last
    // block keep the random fill.
    for (int k = z * perPage; k < std::min((z + 1) * perPage, zoneList); ++k) {
      const int length = std::min(m_collset->GetBlockEntry(m_zoneBlocks[static_cast<std::size_t>(k)], entry.data()), f);
      std::memcpy(page.data() + (k - z * perPage) * f, entry.data(), static_cast<std::size_t>(std::max(length, 0)));
    }
    // The dump path carries no copy number, so only the main copy's pages go through it.
    if (copy == 0) {
      const std::string path =
          m_site != nullptr ? m_site->GetDumpPath(Format("Zone_p_%d_%d", m_index, z)) : std::string();
      LoadTableData(page.data(), m_pageBytes, path);
      SaveTableData(page.data(), m_pageBytes, path);
    }
    m_pageImages[static_cast<std::size_t>(start + z)] = std::move(page);
  }
  const int upgradeStart = start + static_cast<int>(dir.size());
  // Upgrade pages are filled with zeros, using the page counts AllocTable recorded for this copy.
  for (int u = 0; u < (copy == 0 ? m_upgradePages : m_secondUpgradePages); ++u)
    m_pageImages[static_cast<std::size_t>(upgradeStart + u)].assign(static_cast<std::size_t>(m_pageBytes), 0);
  return 1;
}

int CPartitionTable::CalcUsableColumnBytes() const {
  const FlashSetting* fs = m_entry != nullptr ? m_entry->GetFlashSetting() : nullptr;
  if (fs == nullptr || (fs->ExtFlag & kExtUsableColumns) == 0 || m_collset == nullptr) return 0;
  int value = static_cast<int>(fs->PageBytes);
  IPreScanLink* pre = m_entry->GetPreScanLink();
  CBadColumnAnalyzer* analyzer = pre != nullptr ? pre->GetBadColumnAnalyzer() : nullptr;
  const std::vector<uint8_t>& planes = m_collset->PlaneMask();
  if (analyzer != nullptr) {
    const BadColumnSet& set = analyzer->GetPlaneLists();
    for (int p = 0; p < static_cast<int>(planes.size()) * 8; ++p) {
      if (!TestBit(planes.data(), p) || p >= static_cast<int>(set.size()) || set[static_cast<std::size_t>(p)] == nullptr)
        continue;
      for (const CBadColumnList& shape : set[static_cast<std::size_t>(p)]->m_shapes) {
        // Walks each shape's frames from the back and uses the first one that does not start at 0.
        // With PageBytes 16384, a frame at 101 of length 28 gives 16384 - 129 = 16255; the
        // smallest value over all shapes counts, and the return rounds it down to 16252.
        for (auto frame = shape.m_frames.rbegin(); frame != shape.m_frames.rend(); ++frame) {
          if (frame->m_nStart == 0) continue;
          value = std::min(value, static_cast<int>(fs->PageBytes) - (frame->m_nStart + frame->m_nLength));
          break;
        }
      }
    }
  }
  return std::max(0, value) / 4 * 4;
}

// Gives 0 before a collset is assigned.
uint64_t CPartitionTable::GetDataSectors() const {
  if (m_collset == nullptr) return 0;
  int blocks = GetZoneBlockCount();
  // The set-apart system collset keeps two zone blocks of partition 0.
  if (m_index == 0 && m_collsets != nullptr && m_collsets->GetFirstCollsetInfo() != nullptr) blocks = std::max(0, blocks - 2);
  // The factors are widened before multiplying, because the product can exceed 32-bit int: 65535
  // blocks of 1152 pages with 32 sectors are 2,415,882,240 sectors.
  return static_cast<uint64_t>(blocks) * static_cast<uint64_t>(m_collset->GetPageCount()) *
         static_cast<uint64_t>(m_collset->GetSectorCount());
}
