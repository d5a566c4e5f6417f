// What callers make of scan results: good blocks, a collset's blocks, the
// largest error of a block, and the factory bad-block marks read over A6.
#include <algorithm>
#include <set>
#include <vector>

#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/flash/ScanInternal.h"
#include "engine/settings/FlashSetting.h"

using namespace scan_internal;

namespace {

// The largest frame count of each page of a per-sector block (the frames a
// page has: bytes of 0xFF stand for frames outside the layout or the mask).
std::vector<uint8_t> PageMaxima(const uint8_t* block, int pages, int sectors) {
  // Pages start at 0xFF, so a page without a counted frame keeps the same filler in the result.
  // Frames of 3, 0xFF and 7 give 7; frames that are all 0xFF give 0xFF.
  std::vector<uint8_t> out(static_cast<size_t>(pages), 0xFF);
  for (int p = 0; p < pages; ++p) {
    int worst = -1;
    for (int s = 0; s < sectors; ++s) {
      const uint8_t v = block[p * sectors + s];
      if (v != 0xFF) worst = std::max<int>(worst, v);
    }
    if (worst >= 0) out[static_cast<size_t>(p)] = static_cast<uint8_t>(worst);
  }
  return out;
}

}  // namespace

// Counts the groups of m_groups whose blocks all pass and appends the failing blocks, highest
// number first, behind what bad already holds. One failing block spoils its group, but the rest of
// the group is still tested so that bad names each failing block.
int CScan::CollectGoodBlocks(const uint8_t* results, CPlaneAddressMapper* mapper, int unit, std::vector<int>& bad) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (flash == nullptr || fs == nullptr || results == nullptr) return 0;
  const int pp = fs->PhysicPageOfBlock;
  // Results of normal frames only hold half as many bytes a page.
  const int pageBytes = m_eccMode == 2 ? fs->SectorOfPage / 2 : fs->SectorOfPage;
  // Bytes a block takes in results: with 256 pages and 16 bytes a page that is 4096 per sector,
  // 256 per page and 1 otherwise. The long long keeps block * unitSize from overflowing an int.
  const long long unitSize = unit == kPerSector ? 1LL * pp * pageBytes : unit == kPerPage ? pp : 1;
  const IFlashModelLink* link = m_pEntry->GetFlashLink();
  std::vector<int> found;
  int goodGroups = 0;
  const int n = BindCount();
  for (int logical : m_groups) {
    bool groupGood = true;
    for (int j = 0; j < n; ++j) {
      const int block = n == 1 ? logical : m_pMapper->ToPhysicalBlock(static_cast<unsigned>(logical), j);
      if (block < 0 || block >= flash->m_totalBlocks) continue;
      const int plane = mapper != nullptr ? mapper->GetPlaneIndex(block) : link != nullptr ? link->GetPlaneIndex(block) : 0;
      // Multiplying before the integer division matters: a limit of 40 at 80 percent becomes 32,
      // while 80 / 100 taken first would give 0.
      const int limit = PlaneLimit(plane, 0) * fs->SlcEccPercent / 100;
      const uint8_t* at = results + block * unitSize;
      bool good;
      if (unit == kPerSector) {
        const std::vector<uint8_t> maxima = PageMaxima(at, pp, pageBytes);
        good = flash->HasPageWithinLimit(maxima.data(), kPerPage, m_pageMask.data(), limit);
      } else {
        good = flash->HasPageWithinLimit(at, unit, m_pageMask.data(), limit);
      }
      if (!good) {
        found.push_back(block);
        groupGood = false;
      }
    }
    if (groupGood) ++goodGroups;
  }
  std::sort(found.begin(), found.end(), std::greater<int>());
  bad.insert(bad.end(), found.begin(), found.end());
  return goodGroups;
}

// Builds collset from the logical blocks whose member blocks all lie on planes of planeBitmap and
// stay within their plane's scaled limit. Only kPerPage and kPerBlock results are accepted; on -1
// collset is unchanged.
int CScan::AnalyzeScanResult(const uint8_t* results, int type, ScanCollset& collset, const uint8_t* planeBitmap,
                             int (*analysePlanes)(const uint8_t*, int, uint8_t*)) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (flash == nullptr || fs == nullptr || results == nullptr || planeBitmap == nullptr) return -1;
  const int planes = flash->m_totalPlanes;
  int first = 0;
  while (first < planes && !TestBit(planeBitmap, first)) ++first;
  if (first >= planes) return -1;
  // A copy, because analysePlanes is handed a writable mask and m_pageMask has to stay as it was
  // set.
  std::vector<uint8_t> mask = m_pageMask;
  if (type == kPerPage) {
    // Results per page go through capacity planning's per-plane analysis.
    if (analysePlanes == nullptr || analysePlanes(results, first, mask.data()) <= 0) return -1;
  } else if (type != kPerBlock) {
    return -1;
  }
  int planeShift = 0, bankShift = 0, chipShift = 0;
  if (const IPreScanLink* pre = m_pEntry->GetPreScanLink()) pre->GetBindShifts(&planeShift, &bankShift, &chipShift);
  CPlaneAddressMapper mapper(flash, planeShift, bankShift, chipShift);
  const int n = mapper.GetBindCount();
  std::set<int> logicals;
  // Blocks bound together share a logical number; the set keeps it once and yields ascending
  // order.
  for (int b = 0; b < flash->m_totalBlocks; ++b) logicals.insert(mapper.ToLogicalBlock(static_cast<unsigned>(b)));
  collset.pageMask = mask;
  collset.blocks.clear();
  const int pp = fs->PhysicPageOfBlock;
  for (int logical : logicals) {
    bool joins = true;
    for (int j = 0; j < n && joins; ++j) {
      const int block = mapper.ToPhysicalBlock(static_cast<unsigned>(logical), j);
      if (block < 0 || block >= flash->m_totalBlocks) {
        joins = false;
        break;
      }
      const int plane = mapper.GetPlaneIndex(block);
      const int limit = PlaneLimit(plane, 0) * fs->SlcEccPercent / 100;
      if (plane < 0 || plane >= planes || !TestBit(planeBitmap, plane)) joins = false;
      if (type == kPerBlock) {
        joins = joins && results[block] <= limit;
      } else {
        // Each page of the mask has to pass in each member block. The byte is compared as it
        // stands, so 0xFF fails any limit below 255.
        for (int p = 0; p < pp && joins; ++p)
          if (TestBit(mask.data(), p) && results[1LL * block * pp + p] > limit) joins = false;
      }
    }
    if (joins) collset.blocks.push_back(logical);
  }
  return 0;
}

// Returns the largest byte among the selected frames; a null mask selects all of them. Unlike
// PageMaxima this counts 0xFF as 255, so only the masks keep filler out of the answer. Unusable
// arguments give 0, the same as a block without errors.
uint8_t CScan::GetMaxBlockError(const uint8_t* results, int block, const uint8_t* pageMask, int pages,
                                const uint8_t* sectorMask, int sectors) {
  if (results == nullptr || block < 0 || pages <= 0 || sectors <= 0) return 0;
  uint8_t worst = 0;
  const uint8_t* at = results + 1LL * block * pages * sectors;
  for (int p = 0; p < pages; ++p) {
    if (pageMask != nullptr && !TestBit(pageMask, p)) continue;
    for (int s = 0; s < sectors; ++s) {
      if (sectorMask != nullptr && !TestBit(sectorMask, s)) continue;
      worst = std::max(worst, at[p * sectors + s]);
    }
  }
  return worst;
}

// Writes 0xFF or 0 at result[block] for the blocks GetPhysicalBlocks lists and leaves other
// entries alone. A stop request or a failed command returns -1 and keeps the entries written so
// far.
int CScan::ScanFactoryBadBlock(uint8_t* result) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  CIcControl* ic = m_pEntry->GetIcControl();
  if (flash == nullptr || fs == nullptr || ic == nullptr || result == nullptr || flash->m_blocksPerChip <= 0) return -1;
  std::vector<int> blocks;
  GetPhysicalBlocks(blocks);
  const bool toggle = (fs->NandFlashFlag & kNandFlagToggle) != 0;
  const int dataLength = fs->Factory_DataLen;
  // Rounds up to whole 64-byte units: 1 becomes 64 and 65 becomes 128. A length of 0 stays 0; then
  // no page is read and the listed blocks get 0.
  const int readLength = (dataLength + 63) / 64 * 64;
  std::vector<uint8_t> data(static_cast<size_t>(std::max(readLength, 64)));
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int block = blocks[i];
    if (i % 16 == 0)
      if (CProgressReporter* progress = m_pEntry->GetProgress()) progress->ReportStep(static_cast<int>(i));
    if (m_pEntry->IsStopRequested() != 0) {
      AddEntryError(m_pEntry, SCAN_HERE, "Aobrt by user");
      return -1;
    }
    if (block < 0 || block >= flash->m_totalBlocks) continue;
    bool marked = false;
    for (int k = 0; k < 4 && readLength > 0; ++k) {
      const int page = fs->Factory_Page[k];
      if (page < 0) break;
      // The row counts pages within the chip: with 2048 blocks a chip and 256 pages a block, block
      // 5000 is block 904 of chip 2, and its page 0 is row 231424.
      const uint32_t row = static_cast<uint32_t>(block % flash->m_blocksPerChip) * fs->PhysicPageOfBlock + page;
      const int sent = ic->SendCmdA6(fs->Factory_Column, static_cast<uint8_t>(block / flash->m_blocksPerChip), toggle,
                                     flash->m_chipInfo[13], 0, row, static_cast<uint16_t>(readLength),
                                     toggle ? 12 : 4, data.data(), readLength);
      if (sent == 0 || ic->GetLastStatus() != 0) {
        AddEntryError(m_pEntry, SCAN_HERE, "SendCmdA6 fail");
        return -1;
      }
      // Bytes added by the rounding are not judged. marked carries over from page to page, so one
      // byte other than 0xFF on any page read is enough.
      for (int b = 0; b < dataLength; ++b) marked = marked || data[static_cast<size_t>(b)] != 0xFF;
    }
    result[block] = marked ? 0xFF : 0;
  }
  return 0;
}
