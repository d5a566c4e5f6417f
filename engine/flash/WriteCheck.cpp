/*
 * Writes sample blocks through a CScan and narrows what the caller may use afterwards: CheckWP
 * clears bits of a plane bitmap, CheckCoincideAddrLine fills a mask of block-address bits for each
 * chip. Both set the scan up step by step (bad-column source, page mask with ECC, blocks, flags)
 * before a Run, and settings not replaced carry over to the next Run. CheckWP judges its status
 * bytes with CheckPageStatus, while the address-line test compares error counts of one page. That
 * test also swaps parameters in controller RAM and has to put them back on each way out.
 */
#include "engine/flash/WriteCheck.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/device/ControllerRam.h"
#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnLayout.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"

// The # turns the argument into text, so PRESCAN_AT(2627) passes "2627". It is a fixed label and
// does not follow the place of the call.
#define PRESCAN_AT(line) Location(SourceUnit::PreScan, #line)

namespace {

constexpr int kTableBytes = 0x2F00;

// Bits count from the lowest of each byte: bit 10 is 0x04 of byte 1.
bool Bit(const uint8_t* mask, int i) { return (mask[i / 8] & (1u << (i % 8))) != 0; }


}  // namespace

// One passing page in any of the blocks is enough for 0. The loops still run to the end, because
// outMask has to lose each page that shows a failure bit in any block; bits are only cleared
// there, so the caller presets it.
int CheckPageStatus(CEntry* entry, const uint8_t* status, int blocks, const uint8_t* pageMask, uint8_t* outMask) {
  const FlashSetting& s = *entry->GetFlashSetting();
  bool passed = false;
  for (int i = 0; i < blocks; ++i)
    for (int j = 0; j < s.ValidPageOfBlock; ++j) {
      if (!Bit(pageMask, j)) continue;
      // Rows are PhysicPageOfBlock bytes apart although only ValidPageOfBlock pages are looked at:
      // with 256 physical pages, page 3 of block 1 is byte 259.
      const uint8_t b = status[i * s.PhysicPageOfBlock + j];
      if ((b & 0x80) != 0) passed = true;
      if (outMask != nullptr && (b & 0x03) != 0) outMask[j / 8] = static_cast<uint8_t>(outMask[j / 8] & ~(1u << (j % 8)));
    }
  return passed ? 0 : -1;
}

int CheckWP(CEntry* entry, const std::vector<int>& sampleBlocks, uint8_t* planeBitmap, int readMode,
            std::unique_ptr<CBadColumnAnalyzer>& analyzer) {
  const FlashSetting& s = *entry->GetFlashSetting();
  CFlash* flash = entry->GetFlash();
  const int planes = flash->m_totalPlanes;
  const int sm = (readMode & 0x2) != 0 ? 2 : 1;
  // Bytes left in a frame beside its sm * 512 data bytes. A page of 18432 bytes with 32 sectors
  // gives 1152 - 1024 = 128 for sm 2 and 576 - 512 = 64 for sm 1; an odd rest is lowered to the
  // next even number.
  int spare = static_cast<int>(s.PageBytes) / (s.SectorOfPage / sm) - sm * 512;
  if (spare % 2 != 0) --spare;

  CScan scan(entry, 0);
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  if (!analyzer) analyzer = std::make_unique<CBadColumnAnalyzer>(entry, sampleBlocks, planeBitmap);
  analyzer->DownloadEmptyTable();

  std::vector<uint8_t> mask(static_cast<size_t>(flash->m_pageMaskBytes), 0);
  const bool wordLine = (s.NandFlashFlag & 0x0008) != 0;
  flash->LoadPageMaskSetting(wordLine ? 1 : 0, mask.data(), nullptr);

  const int frames = flash->GetFrameCount(sm);
  std::vector<int> none;
  const int ecc = CalcEccLevels(none, static_cast<int>(s.PageBytes), frames, sm, true, s.SparePerFrame, 0,
                                s.ShapeCount, entry->GetUserSetting()->SpecSectorMode == 2);
  // One entry for each plane in order, also for planes not in planeBitmap, so that the index in
  // the set equals the plane number. All of them get the same ECC value.
  BadColumnSet set;
  for (int p = 0; p < planes; ++p) {
    auto plane = std::make_unique<CBadColumnPlane>();
    plane->m_nEccWord = ecc;
    analyzer->BuildFrames(frames, *plane, false);
    set.push_back(std::move(plane));
  }
  scan.SetBadColumnSource(&set);
  const int parity = EccLevelToParityBytes(ecc & 0xFF);
  scan.SetEcc(sm == 2 ? parity : 0, sm == 1 ? parity : 0);
  scan.SetExtraParam(0);

  bool anyPage = false;
  for (int j = 0; j < s.ValidPageOfBlock; ++j) anyPage = anyPage || Bit(mask.data(), j);
  // Samples a plane: 8 samples on 4 planes give 2, and those of plane 3 start at index 6. At most
  // the first two of a plane are used.
  const int n = planes > 0 ? static_cast<int>(sampleBlocks.size()) / planes : 0;
  const int perBlock = s.PhysicPageOfBlock;
  for (int p = 0; p < planes; ++p) {
    if (!Bit(planeBitmap, p)) continue;
    std::vector<int> blocks;
    for (int i = 0; i < std::min(2, n); ++i) blocks.push_back(sampleBlocks[static_cast<size_t>(p * n + i)]);
    scan.SetPageMaskAndEcc(mask.data(), sm == 2 ? spare : 0, sm == 1 ? spare : 0);
    std::vector<uint8_t> status(static_cast<size_t>(2 * perBlock), 0xFF);
    // Without samples or without a page to examine nothing can pass, and
    // there is nothing to scan.
    const bool examined = !blocks.empty() && anyPage;
    if (examined) {
      scan.SetScanBlocks(blocks, &mapper, 1, 0);
      scan.SetScanFlag(8, 0, (s.NandEnableInfo & 0x0010) != 0 ? 1 : 0, wordLine ? 1 : 0, 1, 0, 0);
      // A failed run is not a verdict on the plane: it ends the check without setting the drive's
      // error, and planes dropped before it stay dropped.
      if (scan.Run(status.data(), static_cast<unsigned>(status.size()), 1, 0) < 0) return -1;
    }
    if (!examined || CheckPageStatus(entry, status.data(), 2, mask.data(), nullptr) < 0) {
      planeBitmap[p / 8] = static_cast<uint8_t>(planeBitmap[p / 8] & ~(1u << (p % 8)));
      LogMp(entry, 1, "CheckWP: plane %d has no page that programs, dropped", p);
    }
  }
  for (int p = 0; p < planes; ++p)
    if (Bit(planeBitmap, p)) return 0;
  entry->SetError(FailureCode::CodeFileOrNoChip);
  return -1;
}

// For each chip: erase the neighbours, write the reference block, read it, then read the
// neighbours and compare. The erase has to come before the write, since a neighbour that shares
// the reference's cells would otherwise wipe the data to be found. The early return of 0 leaves
// chipAddrMasks untouched.
int CheckCoincideAddrLine(CEntry* entry, const AddressLineInput& input, std::vector<int>& chipAddrMasks) {
  const FlashSetting& s = *entry->GetFlashSetting();
  CFlash* flash = entry->GetFlash();
  if (input.goodBlocks == nullptr || input.goodBlocks->empty() || (s.NandFlashFlag & 0x0008) != 0 ||
      (s.ExtFlag & 0x00000400) != 0)
    return 0;
  IPreScanLink* link = entry->GetPreScanLink();
  if (link == nullptr || input.analyzer == nullptr) return -1;

  ProgressPause pause(entry->GetProgress());
  const int chips = flash->m_chipCount;
  const int bc = flash->m_blocksPerChip;
  const int perBlock = s.PhysicPageOfBlock;
  // Grows the list with zeros but never shrinks it. Chips skipped below keep the value that stands
  // here.
  chipAddrMasks.resize(static_cast<size_t>(std::max<int>(chips, static_cast<int>(chipAddrMasks.size()))), 0);

  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  CScan scan(entry, 0);
  // Without a configuration record there are no parameter blocks to swap;
  // the neighbours are then read with the parameters in place.
  IConfigRecordLink* config = entry->GetConfigLink();
  uint8_t real[IConfigRecordLink::kNandParamBytes] = {};
  uint8_t flat[IConfigRecordLink::kNandParamBytes] = {};
  const bool swap = config != nullptr && config->GetFlatNandParam(flat);
  // The real parameters are fetched before anything is downloaded over them, so that they can be
  // restored after the neighbours are read.
  if (swap) config->GetNandParam(real);
  const int paramBytes = IConfigRecordLink::kNandParamBytes;
  std::vector<uint8_t> table(kTableBytes, 0xFF);

  auto fail = [&](const std::string& location, const char* text) {
    AddEntryError(entry, location, "%s", text);
    return -1;
  };
  for (int c = 0; c < chips; ++c) {
    const auto hit = std::find_if(input.goodBlocks->begin(), input.goodBlocks->end(),
                                  [&](int b) { return b / bc == c; });
    if (hit == input.goodBlocks->end()) continue;
    const int o = *hit % bc;
    std::fill(table.begin(), table.end(), 0xFF);
    const int q = mapper.GetPlaneIndex(c * bc + o);
    const int e = link->GetPlaneEccBytes(q, 0);
    const uint8_t* testMask = link->GetPageMask(q, 0);
    if (testMask == nullptr || CountBits(testMask, flash->m_pageMaskBytes, 1) == 0) continue;
    const int f = FindBitValue(testMask, flash->m_pageMaskBytes, 1, 1);

    std::vector<int> neighbours;
    std::vector<int> bitOf;  // address bit k of each neighbour
    // Flips one address bit at a time. With 1000 blocks a chip k runs from 0 to 9; for o = 990, k
    // = 5 gives 1022, which is off the chip and left out. Neighbours on other planes are left out
    // too, because the table downloaded below is built for plane q alone.
    for (int k = 0; (1 << k) < bc; ++k) {
      const int nb = c * bc + ((1 << k) ^ o);
      if (((1 << k) ^ o) < bc && mapper.GetPlaneIndex(nb) == q) neighbours.push_back(nb), bitOf.push_back(k);
    }
    if (neighbours.empty()) continue;

    if (entry->EraseBlocks(neighbours.data(), static_cast<int>(neighbours.size()), &mapper, 0) != 1)
      return fail(PRESCAN_AT(2627), "EraseSpecBlocks fail");
    scan.SetBadColumnSource(&input.analyzer->GetPlaneLists());
    const int t = input.analyzer->BuildSinglePlaneTable(table.data(), kTableBytes, 0, q);
    if (t <= 0 || entry->DownloadBufferToRam(0, static_cast<uint16_t>(entry->GetReservedRamAddress()), table.data(),
                                             t, 0) != 1)
      return fail(PRESCAN_AT(2638), "Download badcolumn fail");

    const int retry = input.planeRetry != nullptr && q < static_cast<int>(input.planeRetry->size())
                          ? (*input.planeRetry)[static_cast<size_t>(q)]
                          : 0;
    const int scanRetry = flash->IsScanRetry() ? 1 : 0;
    scan.SetPageMaskAndEcc(testMask, input.readMode == 1 ? 0 : e, input.readMode == 1 ? e : 0);
    scan.SetScanBlocks({c * bc + o}, &mapper, 0, 0);
    scan.SetScanFlag(0, scanRetry, retry, 0, 0, 0, 0);
    if (scan.Run(nullptr, 0, 1, 0) < 0) return fail(PRESCAN_AT(2656), "Scan writeonly fail");

    scan.SetPageMask(testMask);
    scan.SetScanFlag(2, scanRetry, retry, 0, 0, 0, 0);
    std::vector<uint8_t> status(neighbours.size() * static_cast<size_t>(perBlock), 0xFF);
    if (scan.Run(status.data(), static_cast<unsigned>(perBlock), 1, 0) < 0)
      return fail(PRESCAN_AT(2666), "Scan ori block fail");
    // Taken out now, because the neighbours' results overwrite the same buffer. Page f stands for
    // the whole block in the comparison.
    const int reference = status[static_cast<size_t>(f)];

    if ((link->GetPlaneErrorLimit(q, 0) & 0xFF) < reference) {
      // This chip's reference reads too badly to compare with; its mask
      // stays 0 and the other chips are still tested.
      LogMp(entry, 1, "CheckCoincideAddrLine Chip%d reference block %d reads %d errors, not tested", c, c * bc + o,
            reference);
      continue;
    }
    if (swap && entry->DownloadBufferToRam(0, ctlram::kNandParams, flat, paramBytes, 0) != 1)
      return fail(PRESCAN_AT(2679), "Down phyparams fail");
    scan.SetScanBlocks(neighbours, &mapper, 0, 0);
    scan.SetPlaneSn(q);
    const int read = scan.Run(status.data(), static_cast<unsigned>(status.size()), 1, 0);
    // Reset before the result is tested, so that the failure path leaves no plane number set
    // either.
    scan.SetPlaneSn(-1);
    if (read < 0) {
      // The real parameters go back before giving up.
      if (swap) entry->DownloadBufferToRam(0, ctlram::kNandParams, real, paramBytes, 0);
      return fail(PRESCAN_AT(2687), "Scan line block fail");
    }
    if (swap && entry->DownloadBufferToRam(0, ctlram::kNandParams, real, paramBytes, 0) != 1)
      return fail(PRESCAN_AT(2695), "Down phyparams fail");

    int m = 0;
    // An erased neighbour should not read like written data. With a reference of 6 errors, 25 is a
    // match (difference 19) and 26 is not.
    for (size_t x = 0; x < neighbours.size(); ++x)
      if (std::abs(status[x * static_cast<size_t>(perBlock) + static_cast<size_t>(f)] - reference) < 20)
        m |= 1 << bitOf[x];
    // More than two matching bits are not taken as shared lines: 0x30 is kept, 0x70 becomes 0.
    if (CountBits(reinterpret_cast<const uint8_t*>(&m), sizeof(m), 1) > 2) m = 0;
    chipAddrMasks[static_cast<size_t>(c)] = m;
    LogMp(entry, 1, "CheckCoincideAddrLine Chip%d BlockAddrMask = 0x%08x", c, static_cast<unsigned>(m));
  }
  return 0;
}
