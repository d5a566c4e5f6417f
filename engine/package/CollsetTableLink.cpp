/*
 * Answers questions about slots, geometry, bad columns and collsets by asking the entry, its links
 * and the collset manager at each call; of the answers only the slot lists are stored here. Where
 * a source object is absent, the getters return a neutral value such as 0, 1, -1 or null, so
 * callers need no checks of their own for it. The entry itself is used without a test and has to
 * exist. FindUsablePage brings the parts together: it walks the blocks of up to two collsets and
 * takes the first page that both the collset and the caller accept.
 */
#include "engine/package/CollsetTableLink.h"

#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnRecords.h"
#include "engine/flash/Flash.h"
#include "engine/package/DataPackage.h"
#include "engine/record/MpInfoManager.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"

CCollsetTableLink::CCollsetTableLink(CEntry* entry, CCollsetManager* manager) : m_entry(entry), m_manager(manager) {}

// Lengths are cut or filled with 0 to the number of starts, so one slot index fits both lists:
// three starts with two lengths give the third slot length 0.
void CCollsetTableLink::SetSlots(std::vector<int> starts, std::vector<int> lengths) {
  lengths.resize(starts.size(), 0);
  m_slotStarts = std::move(starts);
  m_slotLengths = std::move(lengths);
}

int CCollsetTableLink::GetSlotStart(int slot) const {
  return slot >= 0 && slot < GetSlotCount() ? m_slotStarts[static_cast<size_t>(slot)] : 0;
}

int CCollsetTableLink::GetSlotLength(int slot) const {
  return slot >= 0 && slot < GetSlotCount() ? m_slotLengths[static_cast<size_t>(slot)] : 0;
}

int CCollsetTableLink::GetPagesPerBlock() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  return fs != nullptr ? fs->PhysicPageOfBlock : 0;
}

// A ShapeCount of 0 gives 0 here, which avoids the division, whereas GetShapeCount reports 1 for
// the same setting.
int CCollsetTableLink::GetShapePageBytes() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  if (fs == nullptr || fs->ShapeCount == 0) return 0;
  return static_cast<int>(fs->PageBytes / fs->ShapeCount);
}

bool CCollsetTableLink::IsPlainImage() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  return fs != nullptr && (fs->ExtFlag & 0x100) != 0;
}

uint32_t CCollsetTableLink::PagesPerChip() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  if (fs == nullptr) return 0;
  // The cast comes first so that the whole product is formed in unsigned 32-bit arithmetic.
  return static_cast<uint32_t>(fs->BankOfChip) * fs->PhysicPageOfBlock * fs->PhysicBlockOfBank;
}

// Maps a page to its program page within the chip; the chip number is dropped. With 524288 pages a
// chip, page 524300 is looked up as 12. A negative shape skips the shape step, and a page without
// a program page comes back as its in-chip number. Without flash or settings the page is returned
// unreduced.
uint32_t CCollsetTableLink::GetShapeProgramAddress(uint32_t page, int shape) const {
  CFlash* flash = m_entry->GetFlash();
  const uint32_t perChip = PagesPerChip();
  if (flash == nullptr || perChip == 0) return page;
  int inChip = static_cast<int>(page % perChip);
  if (shape >= 0) inChip = flash->GetShapePage(inChip, shape);
  const int program = flash->OrderPage2ProgramPage(static_cast<unsigned>(inChip), false);
  return static_cast<uint32_t>(program >= 0 ? program : inChip);
}

uint32_t CCollsetTableLink::GetProgramAddress(uint32_t page) const { return GetShapeProgramAddress(page, -1); }

void CCollsetTableLink::MarkBadColumnBits(uint8_t* buffer, int offset, int length) const {
  // Without tables the plane is -1 and the buffer stays as it is. Otherwise the columns of shape 0
  // are marked.
  const int plane = m_tables != nullptr ? m_tables->GetPlane() : -1;
  if (plane >= 0) MarkBadColumnBitsOf(plane, 0, buffer, offset, length);
}

// Sets a bit in buffer for each bad column in the window of length bytes from byte offset. Other
// bits are kept, so calls for several shapes can add up in one buffer. A plane or shape outside
// the lists marks nothing.
void CCollsetTableLink::MarkBadColumnBitsOf(int plane, int shape, uint8_t* buffer, int offset, int length) const {
  const CBadColumnAnalyzer* analyzer = GetBadColumnAnalyzer();
  if (analyzer == nullptr || buffer == nullptr || plane < 0 || shape < 0) return;
  const BadColumnSet& planes = analyzer->GetPlaneLists();
  if (static_cast<size_t>(plane) >= planes.size() || planes[static_cast<size_t>(plane)] == nullptr) return;
  const CBadColumnPlane& p = *planes[static_cast<size_t>(plane)];
  if (static_cast<size_t>(shape) >= p.m_shapes.size()) return;
  for (int column : p.m_shapes[static_cast<size_t>(shape)].m_columns) {
    // Columns are numbered in bits, the window in bytes. For offset 512 and length 16 the window
    // is 4096 to 4223; column 4101 becomes bit 5 and sets 0x20 in buffer[0].
    if (column < 8 * offset || column >= 8 * (offset + length)) continue;
    const int bit = column - 8 * offset;
    buffer[bit / 8] = static_cast<uint8_t>(buffer[bit / 8] | (1u << (bit % 8)));
  }
}

CBadColumnAnalyzer* CCollsetTableLink::GetBadColumnAnalyzer() const {
  IPreScanLink* pre = m_entry->GetPreScanLink();
  return pre != nullptr ? pre->GetBadColumnAnalyzer() : nullptr;
}

int CCollsetTableLink::GetReadMode() const {
  IPreScanLink* pre = m_entry->GetPreScanLink();
  const int mode = pre != nullptr ? pre->GetReadMode() : 0;
  // A missing link and a mode of 0 or below both read as mode 1.
  return mode > 0 ? mode : 1;
}

int CCollsetTableLink::GetPlaneCount() const {
  CFlash* flash = m_entry->GetFlash();
  return flash != nullptr ? flash->m_totalPlanes : 1;
}

int CCollsetTableLink::GetShapeCount() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  return fs != nullptr && fs->ShapeCount > 0 ? fs->ShapeCount : 1;
}

int CCollsetTableLink::GetPageBytes() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  return fs != nullptr ? static_cast<int>(fs->PageBytes) : 0;
}

int CCollsetTableLink::GetSectorOfPage() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  return fs != nullptr ? fs->SectorOfPage : 1;
}

int CCollsetTableLink::GetChipCount() const {
  CFlash* flash = m_entry->GetFlash();
  return flash != nullptr && flash->m_chipCount > 0 ? flash->m_chipCount : 1;
}

int CCollsetTableLink::GetChipByOrder(int n) const {
  CFlash* flash = m_entry->GetFlash();
  // Without flash there is one chip, as in GetChipCount: position 0 is chip 0 and any other
  // position gives 255.
  return flash != nullptr ? flash->GetChipByOrder(n) : (n == 0 ? 0 : 255);
}

int64_t CCollsetTableLink::ProgramToOrderPage(uint32_t programPage, int chip, int packed) const {
  CFlash* flash = m_entry->GetFlash();
  if (flash == nullptr) return -1;
  return flash->ProgramPage2OrderPage(programPage, chip, packed != 0);
}

int CCollsetTableLink::GetPlaneOfBlock(uint32_t block) const {
  IFlashModelLink* model = m_entry->GetFlashLink();
  return model != nullptr ? model->GetPlaneIndex(static_cast<int>(block)) : 0;
}

int CCollsetTableLink::GetCollsetCount() const { return m_manager != nullptr ? m_manager->GetCollsetCount() : 0; }

bool CCollsetTableLink::IsFirstCollsetApart() const {
  return m_manager != nullptr && m_manager->GetFirstCollsetInfo() != nullptr;
}

// Shared lookup of the collset queries: a missing manager or a negative index becomes null, so
// they have one case to test.
CCollset* CCollsetTableLink::TableCollset(int index) const {
  return m_manager != nullptr && index >= 0 ? m_manager->GetCollset(index) : nullptr;
}

// Lists the planes in ascending order; an unknown collset gives an empty list.
std::vector<int> CCollsetTableLink::GetCollsetPlanes(int collset) const {
  std::vector<int> planes;
  const CCollset* c = TableCollset(collset);
  if (c == nullptr) return planes;
  const std::vector<uint8_t>& mask = c->PlaneMask();
  for (int p = 0; p < static_cast<int>(mask.size()) * 8; ++p)
    if (TestBit(mask.data(), p)) planes.push_back(p);
  return planes;
}

const uint8_t* CCollsetTableLink::GetCollsetSectorMask(int collset) const {
  CCollset* c = TableCollset(collset);
  return c != nullptr ? c->GetSectorMask() : nullptr;
}

bool CCollsetTableLink::HasSinglePlaneCollset(int plane) const {
  return m_manager != nullptr && plane >= 0 && m_manager->GetSingleCollset(0, plane) != nullptr;
}

// With singlePlane the collset index is ignored and the plane's own collset decides. A collset
// that does not exist makes the page unusable.
bool CCollsetTableLink::IsBootPageUsable(int collset, int plane, bool singlePlane, int aMask, uint32_t page) const {
  if (m_manager == nullptr) return false;
  CCollset* c = singlePlane ? m_manager->GetSingleCollset(0, plane) : TableCollset(collset);
  return c != nullptr && c->IsAddressUsable(page, plane, aMask, 1) != 0;
}

int CCollsetTableLink::GetPlaneColumnCount(int plane) const {
  const CBadColumnAnalyzer* analyzer = GetBadColumnAnalyzer();
  if (analyzer == nullptr || plane < 0) return 0;
  const BadColumnSet& planes = analyzer->GetPlaneLists();
  if (static_cast<size_t>(plane) >= planes.size() || planes[static_cast<size_t>(plane)] == nullptr) return 0;
  // Counts the plane's own list, not the lists by shape that MarkBadColumnBitsOf reads.
  return static_cast<int>(planes[static_cast<size_t>(plane)]->m_columns.size());
}

bool CCollsetTableLink::IsPlaneListed(int plane) const { return m_entry->IsPlaneListed(plane) != 0; }
void CCollsetTableLink::ClearPlaneList() { m_entry->ClearPlaneList(); }
bool CCollsetTableLink::IsStopRequested() const { return m_entry->IsStopRequested() != 0; }
bool CCollsetTableLink::IsPageWithinEcc(uint32_t page) const { return m_entry->IsPageWithinEcc(page) != 0; }

int CCollsetTableLink::GetMpMode() const {
  const UserSetting* user = m_entry->GetUserSetting();
  return user != nullptr ? user->ScanLevel : 0;
}

int64_t CCollsetTableLink::GetRecordedBootPage(int index) const {
  const CMpInfoManager* record = m_entry->GetMpInfoManager();
  if (record == nullptr || index < 0 || index > 1) return -1;
  const uint32_t page = record->GetHeaderValue(index);
  // 0xFFFFFFFF stands for no recorded page. The 64-bit result keeps -1 apart from high page
  // numbers: 0xFFFFFFFE stays positive.
  return page == 0xFFFFFFFFu ? -1 : int64_t{page};
}

bool CCollsetTableLink::GetToggleFlag() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  return fs != nullptr && (fs->NandFlashFlag & kNandFlagToggle) != 0;
}

uint8_t CCollsetTableLink::GetEslcAccessCmd() const {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  return fs != nullptr ? fs->ESLCAccessCmd : 0;
}

int CCollsetTableLink::GetReservedRam() const {
  const int reserved = m_entry->GetReservedRamAddress();
  // A reserved address of 0 or below is replaced by 8192.
  return reserved > 0 ? reserved : 8192;
}

// Tries each collset in turn: first the rest of the start block, unless freshBlock is set, then
// later blocks in ascending order. The second collset is searched only when the first yields
// nothing, so its page may lie in an earlier block than some of the first collset's. Returns -1
// when no page passes.
int64_t CCollsetTableLink::FindUsablePage(uint32_t start, int freshBlock, int collset, int plane,
                                          const std::function<bool(uint32_t page)>& isFree) {
  const FlashSetting* fs = m_entry->GetFlashSetting();
  IFlashModelLink* model = m_entry->GetFlashLink();
  if (m_manager == nullptr || fs == nullptr || fs->PhysicPageOfBlock == 0) return -1;
  // The single-plane collset of the table plane first, then the table collset.
  std::vector<CCollset*> order;
  if (plane >= 0)
    if (CCollset* single = m_manager->GetSingleCollset(0, plane)) order.push_back(single);
  if (CCollset* c = TableCollset(collset)) order.push_back(c);
  const uint32_t perBlock = fs->PhysicPageOfBlock;
  // Capped at the physical count, since a larger p would run into the pages of the next block.
  const int valid = std::min<int>(fs->ValidPageOfBlock, static_cast<int>(perBlock));
  const int startBlock = static_cast<int>(start / perBlock);
  for (CCollset* c : order) {
    // Filtered and sorted in a local list, which leaves the collset's own order alone.
    std::vector<int> blocks = c->Blocks();
    if (plane >= 0 && model != nullptr)
      std::erase_if(blocks, [&](int b) { return model->GetPlaneIndex(b) != plane; });
    // Needed by the binary search for the start block and by the ascending walk after it.
    std::sort(blocks.begin(), blocks.end());
    // Finds the first page of a block at or after from. isFree is asked only about pages the
    // collset accepts. With 256 pages a block, page 5 of block 3 is page 773.
    const auto firstIn = [&](int block, int from) -> int64_t {
      for (int p = from; p < valid; ++p) {
        const uint32_t page = static_cast<uint32_t>(block) * perBlock + static_cast<uint32_t>(p);
        if (c->IsPageUsable(block, p, 1, 1) != 0 && isFree(page)) return page;
      }
      return -1;
    };
    if (freshBlock == 0 && std::binary_search(blocks.begin(), blocks.end(), startBlock)) {
      // The start page itself can be the answer: start 770 with 256 pages a block searches block 3
      // from page 2.
      const int64_t page = firstIn(startBlock, static_cast<int>(start % perBlock));
      if (page >= 0) return page;
    }
    for (int b : blocks) {
      // A new block must hold no page of this copy or of the copies before it.
      if (b <= startBlock || (m_tables != nullptr && m_tables->IsBlockUsed(static_cast<uint32_t>(b)))) continue;
      const int64_t page = firstIn(b, 0);
      if (page >= 0) return page;
    }
  }
  return -1;
}
