#include "engine/package/CollsetTableLink.h"

#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/flash/Flash.h"
#include "engine/package/DataPackage.h"
#include "engine/settings/FlashSetting.h"

CCollsetTableLink::CCollsetTableLink(CEntry* entry, CCollsetManager* manager) : m_entry(entry), m_manager(manager) {}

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
  return static_cast<uint32_t>(fs->BankOfChip) * fs->PhysicPageOfBlock * fs->PhysicBlockOfBank;
}

uint32_t CCollsetTableLink::GetProgramAddress(uint32_t page) const {
  CFlash* flash = m_entry->GetFlash();
  const uint32_t perChip = PagesPerChip();
  if (flash == nullptr || perChip == 0) return page;
  int inChip = static_cast<int>(page % perChip);
  const PackageTableHooks& hooks = GetPackageTableHooks();
  const int shape = hooks.tableShape && m_tables != nullptr ? hooks.tableShape(*m_tables) : -1;
  if (shape >= 0) inChip = flash->GetShapePage(inChip, shape);
  const int program = flash->OrderPage2ProgramPage(static_cast<unsigned>(inChip), false);
  return static_cast<uint32_t>(program >= 0 ? program : inChip);
}

void CCollsetTableLink::MarkBadColumnBits(uint8_t* buffer, int offset, int length) const {
  const PackageTableHooks& hooks = GetPackageTableHooks();
  if (hooks.markBadColumnBits && m_tables != nullptr) hooks.markBadColumnBits(*m_tables, buffer, offset, length);
}

CCollset* CCollsetTableLink::TableCollset(int index) const {
  if (m_manager == nullptr || index < 0) return nullptr;
  if (CCollset* single = m_manager->GetSingleCollset(index, -1)) return single;
  return m_manager->GetCollset(index);
}

int64_t CCollsetTableLink::FindUsablePage(uint32_t start, int freshBlock, int collset, int plane,
                                          const std::function<bool(uint32_t page)>& isFree) {
  CCollset* c = TableCollset(collset);
  const FlashSetting* fs = m_entry->GetFlashSetting();
  IFlashModelLink* model = m_entry->GetFlashLink();
  if (c == nullptr || fs == nullptr || fs->PhysicPageOfBlock == 0) return -1;
  const uint32_t perBlock = fs->PhysicPageOfBlock;
  const int valid = std::min<int>(fs->ValidPageOfBlock, static_cast<int>(perBlock));
  std::vector<int> blocks = c->Blocks();
  if (plane >= 0 && model != nullptr)
    std::erase_if(blocks, [&](int b) { return model->GetPlaneIndex(b) != plane; });
  std::sort(blocks.begin(), blocks.end());
  const int startBlock = static_cast<int>(start / perBlock);
  const auto firstIn = [&](int block, int from) -> int64_t {
    for (int p = from; p < valid; ++p) {
      const uint32_t page = static_cast<uint32_t>(block) * perBlock + static_cast<uint32_t>(p);
      if (c->IsPageUsable(block, p, 1, 1) != 0 && isFree(page)) return page;
    }
    return -1;
  };
  if (freshBlock == 0 && std::binary_search(blocks.begin(), blocks.end(), startBlock)) {
    const int64_t page = firstIn(startBlock, static_cast<int>(start % perBlock));
    if (page >= 0) return page;
  }
  for (int b : blocks) {
    // A new block must hold no page of this copy or of the copies before it.
    if (b <= startBlock || (m_tables != nullptr && m_tables->IsBlockUsed(static_cast<uint32_t>(b)))) continue;
    const int64_t page = firstIn(b, 0);
    if (page >= 0) return page;
  }
  return -1;
}
