// The good-page map and plane list from a scan result, the scan's marks
// cleared, and the scan result taken from the flow file instead of a scan.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"
#include "flow/FlowControl.h"

namespace {

// Page 0 is the lowest bit of byte 0, so page 10 sets bit 2 of byte 1. The caller keeps the page
// within the row.
void SetPageBit(uint8_t* row, int page) { row[page / 8] |= static_cast<uint8_t>(1u << (page % 8)); }
bool PageBit(const uint8_t* row, int page) { return ((row[page / 8] >> (page % 8)) & 1) != 0; }

}  // namespace

// Turns scan results into one bit row per block, then judges each plane by its number of good
// pages. The map and the plane list are stored together at the end, unless the flash needs no
// judging.
void CEntry::BuildGoodPageMap(const std::vector<uint8_t>& result, int kind) {
  CFlash* flash = GetFlash();
  const FlashSetting* fs = GetFlashSetting();
  // Cleared first, so the early returns below do not leave the list of an earlier scan in place.
  ClearPlaneList();
  if (flash == nullptr || fs == nullptr) {
    m_pGoodPageMap.clear();
    return;
  }
  const int bytes = flash->m_pageMaskBytes;
  const int blocks = flash->m_totalBlocks;
  const int planes = flash->m_totalPlanes;
  const int pp = fs->PhysicPageOfBlock;
  // Limited to the bits of one row; a larger page number would set bits in the next block's row.
  const int pages = std::min<int>(fs->ValidPageOfBlock, bytes * 8);
  std::vector<uint8_t> map(static_cast<size_t>(blocks) * bytes, 0);
  // Without scan retry every page counts as good and the plane list stays empty.
  if (!flash->IsScanRetry()) {
    std::fill(map.begin(), map.end(), 0xFF);
    m_pGoodPageMap = std::move(map);
    return;
  }
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  const IPreScanLink* pre = GetPreScanLink();
  // The limit is cut to one byte to match the result bytes. Without a pre-scan it is 0, so only a
  // result of 0 passes.
  auto limitOf = [&](int plane) { return pre != nullptr ? pre->GetPlaneErrorLimit(plane, 0) & 0xFF : 0; };
  for (int b = 0; b < blocks; ++b) {
    uint8_t* row = map.data() + static_cast<size_t>(b) * bytes;
    const int limit = limitOf(mapper.GetPlaneIndex(b));
    // Kind 2 has one result byte per block, which decides all its pages; kind 1 has one per page.
    // Units beyond the end of the result stay not good.
    if (kind == 2) {
      if (static_cast<size_t>(b) < result.size() && result[static_cast<size_t>(b)] <= limit)
        for (int p = 0; p < pages; ++p) SetPageBit(row, p);
    } else if (kind == 1) {
      for (int p = 0; p < pages; ++p) {
        // Records are spaced by physical pages, even when fewer are valid: block 3, page 5 with
        // 256 physical pages is byte 773.
        const size_t at = static_cast<size_t>(b) * pp + p;
        if (at < result.size() && result[at] <= limit) SetPageBit(row, p);
      }
    }
  }
  // A plane with too few good pages is not judged by the map: all good, not listed.
  const size_t counted = std::min(map.size(), static_cast<size_t>(flash->GetValidBlockCount()) * bytes);
  // The least number of good pages a plane must have. 1000 valid blocks with 32-byte rows on 2
  // planes give 32000 / 2 / 4 = 4000.
  const long long needed = planes > 0 ? static_cast<long long>(flash->GetValidBlockCount()) * bytes / planes / 4 : 0;
  std::vector<int> listed;
  // Holds the rows of one plane at a time with all the others zero, so one bit count over the
  // buffer gives that plane's good pages. It must be cleared for each plane.
  std::vector<uint8_t> scratch(map.size());
  for (int plane = 0; plane < planes; ++plane) {
    std::fill(scratch.begin(), scratch.end(), 0);
    for (int b = 0; b < blocks; ++b)
      if (mapper.GetPlaneIndex(b) == plane)
        std::memcpy(scratch.data() + static_cast<size_t>(b) * bytes, map.data() + static_cast<size_t>(b) * bytes,
                    static_cast<size_t>(bytes));
    // Rows past the valid block count are left out of the sum.
    const long long good = CountBits(scratch.data(), static_cast<int>(counted), 1);
    if (good < needed) {
      for (int b = 0; b < blocks; ++b)
        if (mapper.GetPlaneIndex(b) == plane)
          std::memset(map.data() + static_cast<size_t>(b) * bytes, 0xFF, static_cast<size_t>(bytes));
    } else {
      listed.push_back(plane);
    }
  }
  // When every plane falls short, all are listed, so later steps do not get an empty list.
  if (listed.empty())
    for (int plane = 0; plane < planes; ++plane) listed.push_back(plane);
  m_pGoodPageMap = std::move(map);
  SetPlaneList(std::move(listed));
}

// Removes the top bit of each result and keeps the rest: 0x85 becomes 0x05. Other kinds than 1 and
// 2 are left unchanged.
void CEntry::ClearPageMarks(std::vector<uint8_t>& result, int kind) {
  CFlash* flash = GetFlash();
  const FlashSetting* fs = GetFlashSetting();
  if (flash == nullptr || fs == nullptr) return;
  // Both halves of a buffer of two reads hold block records.
  if (kind == 2) {
    for (size_t b = 0; b < result.size(); ++b) result[b] &= 0x7F;
  } else if (kind == 1) {
    const int pp = fs->PhysicPageOfBlock;
    // Only valid pages are cleared; bytes of a record beyond them keep their top bit. The limit
    // also keeps the loop inside one record.
    const int pages = std::min<int>(fs->ValidPageOfBlock, pp);
    if (pp <= 0) return;
    // An incomplete record at the end of the buffer is not touched.
    const size_t records = result.size() / static_cast<size_t>(pp);
    for (size_t b = 0; b < records; ++b)
      for (int p = 0; p < pages; ++p) result[b * pp + p] &= 0x7F;
  }
}

// Fills the scan buffers from the flow file as if a scan had run. Returns 1 when they are set, and
// 0 when something is missing or a block number is out of range; in that case the buffers and the
// pre-scan masks are unchanged.
int CEntry::GetGoodBlockInfo() {
  CFlash* flash = GetFlash();
  const FlashSetting* fs = GetFlashSetting();
  CPreScan* pre = GetPreScan();
  CFlowControl* flow = GetFlowControl();
  if (flash == nullptr || fs == nullptr || pre == nullptr || flow == nullptr) {
    AddEntryError(this, Location(SourceUnit::Entry, "GetGoodBlockInfo"), "No flow file, flash model or pre-scan for the good blocks");
    return 0;
  }
  const int blocks = flash->m_totalBlocks;
  const int planes = flash->m_totalPlanes;
  std::vector<uint32_t> good(static_cast<size_t>(blocks), 0);
  // One mask per plane, end to end, so plane 2 starts at 2 * m_pageMaskBytes.
  std::vector<uint8_t> pageMasks(static_cast<size_t>(flash->m_pageMaskBytes) * planes, 0);
  std::vector<uint8_t> sectorMasks(static_cast<size_t>(flash->m_sectorMaskBytes) * planes, 0);
  const int count = flow->GetGoodBlocks(good.data(), good.size());
  const int pageValues = flow->GetGoodPageMask(pageMasks.data(), fs->PhysicPageOfBlock, pageMasks.size());
  const int sectorValues = flow->GetGoodSectorMask(sectorMasks.data(), fs->SectorOfPage, sectorMasks.size());
  // A list without values is as missing as no list.
  if (count <= 0 || pageValues <= 0 || sectorValues <= 0) {
    LogMp(this, 1, "Flow file lacks the good blocks, good page mask or good sector mask");
    return 0;
  }
  // The numbers index the scan buffers: refuse the list when one lies outside the flash.
  good.resize(static_cast<size_t>(count));
  for (uint32_t b : good) {
    if (b >= static_cast<uint32_t>(blocks)) {
      AddEntryError(this, Location(SourceUnit::Entry, "GetGoodBlockInfo"), "Flow good block %u lies outside the flash (%d blocks)", b,
                    blocks);
      return 0;
    }
  }
  // Set only after all checks have passed, so a refused list does not alter the pre-scan.
  pre->SetPageMasks(pageMasks.data(), 1);
  pre->SetSectorMasks(sectorMasks.data());

  const int kind = pre->GetResultKind();
  const int64_t total = flash->GetTotalCount(kind);
  const int pp = fs->PhysicPageOfBlock;
  const int pages = std::min<int>(fs->ValidPageOfBlock, flash->m_pageMaskBytes * 8);
  // Everything starts as bad (0xFF), and only listed good units are set to 0. A negative total
  // gives an empty buffer.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(0, total)), 0xFF);
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  // Results per block have one byte a block: a good block with any good page is good.
  auto unitOf = [&](uint32_t block, int page) {
    return kind == 2 ? static_cast<size_t>(block) : static_cast<size_t>(block) * pp + static_cast<size_t>(page);
  };
  std::vector<std::pair<size_t, uint32_t>> goodUnits;  // unit and block of every good page
  for (uint32_t b : good) {
    const int plane = mapper.GetPlaneIndex(static_cast<int>(b));
    // A block that maps to no known plane has no mask to test and stays bad.
    if (plane < 0 || plane >= planes) continue;
    const uint8_t* mask = pageMasks.data() + static_cast<size_t>(plane) * flash->m_pageMaskBytes;
    for (int p = 0; p < pages; ++p) {
      if (!PageBit(mask, p)) continue;
      const size_t at = unitOf(b, p);
      // The list is checked against the block count, but the buffer size comes from the total for
      // this kind, so each unit is checked again.
      if (at < buffer.size()) {
        buffer[at] = 0;
        // The second value is the page number, which the SLC pass below tests against its mask.
        goodUnits.emplace_back(at, static_cast<uint32_t>(p));
      }
    }
  }
  SetScanBuffer(std::move(buffer));
  if ((fs->NandFlashFlag & kNandFlagWordLine) != 0) {
    // The SLC buffer uses the same units, but a unit is good only if one of its good pages is also
    // in page-mask setting 1. The mask starts at zero, so pages the load does not set stay bad.
    std::vector<uint8_t> slc(static_cast<size_t>(std::max<int64_t>(0, total)), 0xFF);
    std::vector<uint8_t> slcMask(static_cast<size_t>(flash->m_pageMaskBytes), 0);
    flash->LoadPageMaskSetting(1, slcMask.data(), nullptr);
    for (const auto& [at, page] : goodUnits)
      if (PageBit(slcMask.data(), static_cast<int>(page))) slc[at] = 0;
    SetSlcScanBuffer(std::move(slc));
  }
  if (pre->GetReadMode() == 3) pre->SetReadMode(2);
  return 1;
}
