/*
 * Estimates how many sectors the firmware's own blocks and the start of the file system cost.
 * CalcSystemReserve takes the largest page and sector counts from the mask rows, adds index,
 * system and zone blocks, and converts the sum to sectors. The zone count works on what is left
 * after the index and system blocks, so those come first. DataStartOfLayout gets the file system's
 * part from the formatting library.
 */
#include "engine/collset/SystemReserve.h"

#include <algorithm>

#include "engine/entry/Entry.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"
#include "platform/format/FormatExports.h"

// With 128 pages, 2048 blocks give 2048 / 128 / 4 = 4 and so 5, while 1024 blocks give 2 and fall
// back to 4.
int CalcIndexBlockReserve(int pages, int blocks) {
  if (pages <= 0 || blocks / pages / 4 < 3) return 4;
  return blocks / pages / 4 + 1;
}

int GetSystemBlockCount(CEntry* entry) {
  const FlashSetting* fs = entry->GetFlashSetting();
  IPreScanLink* pre = entry->GetPreScanLink();
  const bool wordLine = pre != nullptr && pre->IsWordLineMode();
  if (fs->ReplaceBlockCount != 0) return fs->ReplaceBlockCount + (wordLine ? 18 : 6);
  return wordLine ? 19 : 7;
}

int CalcZoneCount(int singles, int groups, int bind, int zoneBlocks, int secondCopy) {
  if (zoneBlocks <= 0) return 0;
  const int g = 1 + (secondCopy != 0 ? 1 : 0);
  // With 1000 groups, no singles, bind 2, 128 blocks a zone and no second copy, e is 1000 and q =
  // 1256 / 257 = 4; the remaining 996 groups need 8 zones.
  const int e = groups - singles * zoneBlocks;
  // q = ceil(e / (g + bind x zoneBlocks)), the blocks the zones' spares take.
  const int q = (e + g + bind * zoneBlocks - 1) / (g + bind * zoneBlocks);
  if (q < 0) return (groups + zoneBlocks - 1) / zoneBlocks;
  return (groups - q + zoneBlocks - 1) / zoneBlocks;
}

uint32_t DataStartOfLayout(uint32_t sectors, uint32_t unit) {
  const auto dataStart = formatlib::Bind<formatlib::kGetDataStart>(FormatOrdinals);
  return dataStart(sectors, 0, unit, nullptr, 0, 0, 0);
}

uint64_t CalcSystemReserve(CEntry* entry, int blocks, const uint8_t* pageMasks, const uint8_t* sectorMasks,
                           const CPlaneAddressMapper* mapper, const void* marker, int rows) {
  const CFlash* flash = entry->GetFlash();
  const FlashSetting* fs = flash->m_pSetting;
  IPreScanLink* pre = entry->GetPreScanLink();
  const bool wordLineMode = pre != nullptr && pre->IsWordLineMode();
  const int pBytes = flash->m_pageMaskBytes;
  const int sBytes = flash->m_sectorMaskBytes;
  int pages = 0, sectors = 0, used = 0;
  for (int r = 0; r < rows && pageMasks != nullptr && sectorMasks != nullptr; ++r) {
    const int p = CountBits(pageMasks + static_cast<size_t>(r) * pBytes, pBytes, 1);
    const int s = CountBits(sectorMasks + static_cast<size_t>(r) * sBytes, sBytes, 1);
    if (p == 0 || s == 0) continue;
    ++used;
    pages = std::max(pages, p);
    sectors = std::max(sectors, s);
  }
  if (pages == 0) {
    pages = fs->ValidPageOfBlock;
    used = 1;
  }
  if (sectors == 0) {
    sectors = fs->SectorOfPage;
    used = 1;
  }
  const int bind = mapper != nullptr ? std::max<int>(1, mapper->GetBindCount()) : 1;
  int index = CalcIndexBlockReserve(pages, blocks);
  // With this flag a third of the pages, rounded up, enters the formula and the result is doubled:
  // 258 pages count as 86, and 2048 blocks give 2 x 6 = 12.
  if ((fs->NandFlashFlag & kNandFlagWordLine) != 0) index = 2 * CalcIndexBlockReserve((pages + 2) / 3, blocks);
  const int system = GetSystemBlockCount(entry);
  const int zoneSize = marker != nullptr ? sectors * 512 / 32 : static_cast<int>(static_cast<unsigned>(sectors * 512) /
                                                                                  static_cast<unsigned>(2 * bind));
  const int secondCopy = (fs->NandEnableInfo & 0x800) != 0 ? 1 : 0;
  const int zones = CalcZoneCount(0, blocks - index - system, bind, zoneSize, secondCopy);
  // The counts are per bound group, so bind turns them into blocks. The result multiplies this by
  // used, the number of rows with pages and sectors, but adds fileSystem only once.
  int64_t reserve = static_cast<int64_t>(index + system + zones + 2) * bind;
  if ((fs->NandEnableInfo & 0x800) != 0 || (fs->NandEnableInfo & 0x8000) != 0) reserve *= 2;
  uint64_t fileSystem = 0;
  if (wordLineMode || (fs->ExtFlag & 0x20000) != 0) {
    ++used;
    const uint64_t total = static_cast<uint64_t>(pages) * sectors * static_cast<uint64_t>(std::max(blocks, 0)) * bind;
    fileSystem = DataStartOfLayout(static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu)),
                                    static_cast<uint32_t>(pages * sectors * bind));
  }
  // The reserve is a 32-bit quantity.
  const uint32_t result = static_cast<uint32_t>((reserve * used + 1) * pages * sectors + static_cast<int64_t>(fileSystem));
  return result;
}
