// The copy-back scan of word-line flash: the copy-back blocks and SLC page
// mask chosen per bind group from the SLC read pass, the copy-back data
// written into them, and the normal scan of a group together with as many
// copy-back blocks as its pages need.
#include <algorithm>
#include <vector>

#include "engine/drive/BlockScans.h"
#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"

namespace {

// Upper limit of SLC blocks that may supply one normal block; a group that needs more is not
// scanned with copy-back.
constexpr int kMaxCopyBackBlocks = 4;

// The entry of the copy-back choice running on this thread: the scan driver
// calls the per-page analysis through a plain function pointer.
thread_local CEntry* t_analysisEntry = nullptr;

// The SLC page mask of a plane from results per page: a page of the mask
// stays when at least half of the plane's scanned blocks read it within the
// SLC limit. Returns the pages kept.
int AnalyseSlcPlane(const uint8_t* results, int plane, uint8_t* pageMask) {
  CEntry* entry = t_analysisEntry;
  if (entry == nullptr || entry->GetFlash() == nullptr || entry->GetPreScanLink() == nullptr) return 0;
  CFlash* flash = entry->GetFlash();
  const FlashSetting* fs = entry->GetFlashSetting();
  // Results are stored with PhysicPageOfBlock bytes per block, while only the valid pages are
  // judged, so the row step and the loop limit differ.
  const int pp = fs->PhysicPageOfBlock;
  const int pages = std::min<int>(fs->ValidPageOfBlock, flash->m_pageMaskBytes * 8);
  // Integer arithmetic: an error limit of 40 at 60 percent gives 24, and fractions are cut off.
  const int limit = entry->GetPreScanLink()->GetPlaneErrorLimit(plane, 0) * fs->SlcEccPercent / 100;
  // Without binding, each block maps to its own physical plane.
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  std::vector<int> within(static_cast<size_t>(pages), 0);
  int scanned = 0;
  for (int b = 0; b < flash->m_totalBlocks; ++b) {
    if (mapper.GetPlaneIndex(b) != plane) continue;
    const uint8_t* row = results + static_cast<size_t>(b) * pp;
    // A block whose masked pages all read 0xFF was not scanned. Leaving it out of the count keeps
    // it from voting against each page.
    bool reached = false;
    for (int p = 0; p < pages; ++p) {
      if (((pageMask[p / 8] >> (p % 8)) & 1) == 0) continue;
      reached = reached || row[p] != 0xFF;
      if (row[p] <= limit) ++within[static_cast<size_t>(p)];
    }
    if (reached) ++scanned;
  }
  int kept = 0;
  for (int p = 0; p < pages; ++p) {
    if (((pageMask[p / 8] >> (p % 8)) & 1) == 0) continue;
    // Doubling avoids a rounded half: with 5 scanned blocks a page needs 3 within the limit, since
    // 2 * 2 = 4 is too few. If no block was scanned, each page is removed and 0 is returned.
    if (scanned > 0 && 2 * within[static_cast<size_t>(p)] >= scanned)
      ++kept;
    else
      pageMask[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
  }
  return kept;
}

}  // namespace

namespace block_scans {

int MakeCopyBackGroup(CEntry& entry, CScan& scan, int group, const std::vector<uint8_t>& groupPlanes, int slc,
                      std::vector<uint8_t>& readBuffer, std::vector<CopyBackGroup>& list) {
  CFlash* flash = entry.GetFlash();
  CPreScan* pre = entry.GetPreScan();
  CopyBackGroup record;
  record.groupIndex = group;
  record.pageBuffer.assign(static_cast<size_t>(flash->m_pageMaskBytes), 0);
  LogMp(&entry, 1, "CalcCopyBackBlock");
  const int kind = pre->GetResultKind();
  // When both modes are read, the SLC results lie in the second half; otherwise the buffer holds
  // just one result and starts at 0.
  const size_t offset = pre->GetReadMode() == 3 ? static_cast<size_t>(std::max(0, scan.GetResultSize(kind, 1))) : 0;
  ScanCollset choice;
  int found = -1;
  if (offset < readBuffer.size()) {
    // Set only around the analysis, which calls AnalyseSlcPlane back on this thread, so no stale
    // entry remains afterwards.
    t_analysisEntry = &entry;
    found = scan.AnalyzeScanResult(readBuffer.data() + offset, kind, choice, groupPlanes.data(), AnalyseSlcPlane);
    t_analysisEntry = nullptr;
  }
  const int pages = choice.pageMask.empty()
                        ? 0
                        : CountBits(choice.pageMask.data(), static_cast<int>(choice.pageMask.size()), 1);
  // A failed choice is recorded with an empty mask and still returns 0: one bad group does not
  // stop the scan. WriteCopyBackBlocks and the final check in ScanBindGroups recognise it by the
  // empty mask.
  if (found < 0 || choice.blocks.empty() || pages == 0) {
    LogMp(&entry, 1, "Group %d SLC Ecc is too large", group);
    record.pageBuffer.clear();
    list.push_back(std::move(record));
    return 0;
  }
  std::copy_n(choice.pageMask.begin(), std::min(choice.pageMask.size(), record.pageBuffer.size()),
              record.pageBuffer.begin());
  record.blocks = std::move(choice.blocks);
  LogMp(&entry, 1, "CalcCopyBackBlock complete");
  // Stored as a copy, because the blocks and the mask of the local record are still needed for the
  // runs below.
  list.push_back(record);

  std::vector<int> remembered;
  // The runs below replace the scan's block list, so the group's own list is saved here and put
  // back at the end.
  scan.GetPhysicalBlocks(remembered);
  CPlaneAddressMapper mapper = BindMapper(entry);
  {
    ProgressPause quiet(entry.GetProgress());
    // The record holds logical blocks while the scan takes physical ones, so each is expanded to
    // its bind members.
    if (scan.SetScanBlocks(ExpandBlocks(mapper, record.blocks), &mapper, 0, 0) < 0) return -1;
    scan.SetPageMask(record.pageBuffer.data());
    scan.SetScanFlag(5, 0, 0, slc, 0, 1, 0);
    LogMp(&entry, 1, "write copyback block data");
    const unsigned length = static_cast<unsigned>(readBuffer.size());
    if (scan.Run(readBuffer.data(), length, kind, 1) < 0) return -1;
    LogMp(&entry, 1, "write copyback block data complete");
    scan.SetScanFlag(9, 0, 0, slc, 0, 0, 0);
    if (scan.Run(readBuffer.data(), length, kind, 1) < 0) return -1;
  }
  scan.SetScanBlocks(remembered, &mapper, 1, 0);
  return 0;
}

}  // namespace block_scans

using namespace block_scans;

// Scans a group's normal blocks together with its copy-back blocks, then the copy-back blocks by
// themselves. It is called once to write and once to read, and the read call depends on the record
// that the write call trimmed. It also removes the copy-back blocks from the caller's list.
int CEntry::WriteCopyBackBlocks(CScan& scan, int group, std::vector<uint8_t>& result, const uint8_t* pageMask,
                                std::vector<int>& blocks, std::vector<CopyBackGroup>& copyBack, int write) {
  CFlash* flash = GetFlash();
  CPreScan* pre = GetPreScan();
  const UserSetting* us = GetUserSetting();
  if (flash == nullptr || pre == nullptr || us == nullptr || pageMask == nullptr) return -1;
  CPlaneAddressMapper mapper = BindMapper(*this);
  CopyBackGroup* record = FindCopyBackGroup(copyBack, group);
  const int maskBytes = flash->m_pageMaskBytes;
  const int slcPages =
      record != nullptr && !record->pageBuffer.empty() ? CountBits(record->pageBuffer.data(), maskBytes, 1) : 0;
  // Without a usable record nothing is scanned and 0 is returned. In the read pass the group's
  // results then stay 0xFF, so its blocks fail.
  if (record == nullptr || slcPages == 0 || record->blocks.empty()) return 0;
  // Rounds up: 700 pages over 256 SLC pages give (700 + 255) / 256 = 3 blocks. The check above
  // rules out a division by zero.
  const int n = (CountBits(pageMask, maskBytes, 1) + slcPages - 1) / slcPages;
  // With 1100 pages over 256 the result is 5, so the group is left unscanned, just as without a
  // record.
  if (n > kMaxCopyBackBlocks) {
    LogMp(this, 1, "Slc page is too little, need %d block to copyback, return 0", n);
    return 0;
  }
  if (write != 0) {
    LogMp(this, 1, "Erase more block, %d block need copyback", n);
    // Changes the shared record itself, so the read call sees the same blocks that were written
    // here.
    if (record->blocks.size() > static_cast<size_t>(n)) record->blocks.resize(static_cast<size_t>(n));
    LogMp(this, 1, "Erase more block, %d block need copyback end", n);
  }
  LogMp(this, 1, "CopyBackBlock:%d == vecBlocks.size:%d", n, static_cast<int>(record->blocks.size()));
  const std::vector<int> physical = ExpandBlocks(mapper, record->blocks);
  if (physical.empty()) return 0;
  // Takes the copy-back blocks out of the group's own list, since they are scanned separately
  // below and would otherwise be run twice.
  for (int b : physical) blocks.erase(std::remove(blocks.begin(), blocks.end(), b), blocks.end());

  const int type = write != 0 ? 0 : 2;
  const int retry = flash->IsScanRetry() ? 1 : 0;
  const unsigned length = static_cast<unsigned>(result.size());
  const int kind = pre->GetResultKind();
  // The retry value comes from the plane of the first remaining block, or of the first copy-back
  // block if none remains.
  const int planeRetry = pre->GetPlaneRetry(mapper.GetPlaneIndex(blocks.empty() ? physical.front() : blocks.front()));
  LogMp(this, 1, "scan write with copyback");
  // A group whose every block became a copy-back block has nothing of its own to scan.
  if (!blocks.empty()) {
    if (scan.SetScanBlocks(blocks, &mapper, us->RandBlockScan, 0) < 0) return -1;
    scan.SetScanFlag(type, retry, planeRetry, 0, 0, 1, 0);
    // Passes pointers into the shared record, so the list of records must not grow before the run
    // has ended.
    scan.SetExtraBlocks(&record->blocks, record->pageBuffer.data());
    if (scan.Run(result.data(), length, kind, 1) < 0) return -1;
  }
  LogMp(this, 1, "Write copyback block");
  CProgressReporter* progress = GetProgress();
  // The copy-back blocks are extra work within the same progress step, so their run does not move
  // the display.
  if (progress != nullptr) progress->SetEnabled(0);
  if (scan.SetScanBlocks(physical, &mapper, us->RandBlockScan, 0) < 0) return -1;
  scan.SetScanFlag(type, retry, planeRetry, 0, 0, 1, 0);
  // Cleared before the copy-back blocks are scanned themselves, so that they are not also used as
  // the extra blocks of their own run.
  scan.SetExtraBlocks(nullptr, nullptr);
  if (scan.Run(result.data(), length, kind, 1) < 0) return -1;
  if (progress != nullptr) progress->SetEnabled(1);
  return 0;
}
