/*
 * Turns the error counts read back from a drive's sample blocks into page masks, sector masks,
 * good-block lists and a capacity for two frame modes. DetectPlane shows the path: Reset, download
 * of the bad-column table, masks and blocks set on the scan, ReadBadColumnBuffer into one buffer
 * with the mode 1 counts ahead of the mode 2 counts, then AnalyzePlane for the modes that were
 * read. AnalyzePlane fills the rows of its mode, and the getters choose a mode through Winner at
 * the moment they are called. Fixed masks, default mask, plane bitmap and analysers are borrowed
 * pointers that must outlive their use.
 */
#include "engine/flash/MaskAnalyzer.h"

#include <algorithm>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BlockPagePlanner.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "platform/paths/StationPaths.h"

namespace {

// Size of the buffer a column table is built in; the build call returns the shorter length that is
// really downloaded.
constexpr int kTableBytes = 0x2F00;
constexpr uint16_t kSecondTableAddress = 0x6200;

std::string DebugFile(int port, const std::string& name) { return station::DebugPortFolder(port) + name; }

// Bit 0 is the lowest bit of byte 0, so page 10 sits in byte 1 under mask 0x04. There is no range
// check: the caller keeps i inside the mask.
bool Bit(const uint8_t* mask, int i) { return (mask[i / 8] & (1u << (i % 8))) != 0; }
void SetBit(uint8_t* mask, int i) { mask[i / 8] = static_cast<uint8_t>(mask[i / 8] | (1u << (i % 8))); }
void ClearBit(uint8_t* mask, int i) { mask[i / 8] = static_cast<uint8_t>(mask[i / 8] & ~(1u << (i % 8))); }

}  // namespace

// Works from a copy, because frame i writes bits 2i and 2i+1 of the same bytes and would overwrite
// frames not yet read. With 8 sectors, frames 0 and 2 (0x05) become sectors 0, 1, 4 and 5 (0x33).
void ExpandSectorMask(uint8_t* mask, int sectorOfPage) {
  const int bytes = (sectorOfPage + 7) / 8;
  std::vector<uint8_t> frames(mask, mask + bytes);
  std::fill(mask, mask + bytes, 0);
  for (int i = 0; i < sectorOfPage / 2; ++i)
    if (Bit(frames.data(), i)) SetBit(mask, 2 * i), SetBit(mask, 2 * i + 1);
}

// A frame survives only if both of its sectors are set: with 8 sectors, 0x37 has the pairs 0-1 and
// 4-5 complete but lacks sector 3, so it packs to 0x05. An odd last sector has no partner and is
// dropped.
void PackSectorMask(uint8_t* mask, int sectorOfPage) {
  const int bytes = (sectorOfPage + 7) / 8;
  std::vector<uint8_t> sectors(mask, mask + bytes);
  std::fill(mask, mask + bytes, 0);
  for (int i = 0; i + 1 < sectorOfPage; i += 2)
    if (Bit(sectors.data(), i) && Bit(sectors.data(), i + 1)) SetBit(mask, i / 2);
}

// The sample blocks must be ordered plane after plane with the same number for each, since a
// plane's share is found by position alone. The flash geometry is copied here and sizes the
// tables, so it has to be known before construction.
CMaskAnalyzer::CMaskAnalyzer(CEntry* entry, std::vector<int> sampleBlocks, const uint8_t* planeBitmap)
    : m_pEntry(entry), m_pFlash(entry->GetFlash()), m_pScan(std::make_unique<CScan>(entry, 0)),
      m_sampleBlocks(std::move(sampleBlocks)), m_pPlaneBitmap(planeBitmap) {
  if (IPreScanLink* link = entry->GetPreScanLink()) m_pNormalAnalyzer = link->GetBadColumnAnalyzer();
  m_totalPlanes = m_pFlash->m_totalPlanes;
  m_pageMaskBytes = m_pFlash->m_pageMaskBytes;
  m_sectorMaskBytes = m_pFlash->m_sectorMaskBytes;
  m_sectorsPerBlock = m_pFlash->m_sectorsPerBlock;
  AllocTables();
}

CMaskAnalyzer::~CMaskAnalyzer() = default;

void CMaskAnalyzer::SetAnalyzers(CBadColumnAnalyzer* normal, CBadColumnAnalyzer* slc) {
  m_pNormalAnalyzer = normal;
  m_pSlcAnalyzer = slc;
}

void CMaskAnalyzer::AllocTables() {
  // The division rounds down: 10 blocks on 4 planes give 2 per plane, and the last 2 belong to no
  // plane's share.
  m_nBlocksPerPlane = m_totalPlanes > 0 ? static_cast<int>(m_sampleBlocks.size()) / m_totalPlanes : 0;
  for (int m = 1; m <= 2; ++m) {
    m_pageMasks[m].assign(static_cast<size_t>(m_pageMaskBytes * m_totalPlanes), 0);
    m_sectorMasks[m].assign(static_cast<size_t>(m_sectorMaskBytes * m_totalPlanes), 0);
  }
}

// A non-empty tick table is itself the switch: AnalyzePlane ticks pages only when it finds one,
// and GetTickMask returns null without it.
void CMaskAnalyzer::AllocTickMasks() {
  for (int m = 1; m <= 2; ++m) m_tickMasks[m].assign(static_cast<size_t>(m_pageMaskBytes * m_totalPlanes), 0);
}

// Clears results but keeps the sample blocks and the fixed masks, so those can be set before a run
// even though the run starts with this call. It frees the error buffers, which ends the life of
// pointers taken from GetErrorBuffer.
void CMaskAnalyzer::Reset() {
  for (int m = 1; m <= 2; ++m) {
    std::fill(m_pageMasks[m].begin(), m_pageMasks[m].end(), 0);
    std::fill(m_sectorMasks[m].begin(), m_sectorMasks[m].end(), 0);
    m_capacity[m] = 0;
    m_goodBlocks[m].clear();
  }
  m_errorBuffers.clear();
  m_errorBufferMode1Bytes.clear();
}

// Unlike Reset this also drops the fixed masks and the tick tables, and divides the new blocks
// among the planes again. Pointers to mask rows taken earlier must not be used afterwards.
void CMaskAnalyzer::ResetWithBlocks(std::vector<int> sampleBlocks) {
  m_sampleBlocks = std::move(sampleBlocks);
  AllocTables();
  m_capacity[1] = m_capacity[2] = 0;
  m_pFixedPageMask = nullptr;
  m_pFixedSectorMask = nullptr;
  for (int m = 1; m <= 2; ++m) m_tickMasks[m].clear();
}

const FlashSetting& CMaskAnalyzer::Setting() const { return *m_pEntry->GetFlashSetting(); }
const UserSetting& CMaskAnalyzer::User() const { return *m_pEntry->GetUserSetting(); }

int CMaskAnalyzer::PlaneEccBytes(int plane) const {
  IPreScanLink* link = m_pEntry->GetPreScanLink();
  return link != nullptr ? link->GetPlaneEccBytes(plane, 0) : 0;
}

// The limit is reached in two steps, parity bytes to ECC level and level to error bits. Without a
// pre-scan link the parity bytes are 0, and the limit is the one for that level.
int CMaskAnalyzer::PlaneLimit(int plane, int flag) const {
  return CalcErrorBitLimit(ParityBytesToEccLevel(PlaneEccBytes(plane)), User().EccLevel, flag, Setting().CellNum);
}

bool CMaskAnalyzer::PlaneEnabled(int plane) const {
  return m_pPlaneBitmap == nullptr || Bit(m_pPlaneBitmap, plane);
}

// Counts only pages below ValidPageOfBlock, so stray bits in the tail of the last mask byte do not
// add to the number.
int CMaskAnalyzer::PagesOf(const uint8_t* mask) const {
  int n = 0;
  for (int p = 0; p < Setting().ValidPageOfBlock; ++p) n += Bit(mask, p) ? 1 : 0;
  return n;
}

// The plane must be in range. With 4 blocks per plane, plane 3 gets positions 12 to 15.
std::vector<int> CMaskAnalyzer::PlaneSamples(int plane) const {
  const auto first = m_sampleBlocks.begin() + static_cast<long>(plane) * m_nBlocksPerPlane;
  return std::vector<int>(first, first + m_nBlocksPerPlane);
}

// One byte per sector for mode 1 plus one per two sectors for mode 2, hence three halves. With
// 1024 sectors a block and 2 blocks that is 2048 + 1024 = 3072 bytes.
int CMaskAnalyzer::ErrorBufferBytes(int blocks) const { return 3 * m_sectorsPerBlock * blocks / 2; }

int CMaskAnalyzer::Winner() const {
  // With 1000 in mode 1 the threshold is 800: 799 in mode 2 selects mode 1, 800 selects mode 2.
  // When both are 0 the test is false and mode 2 is returned.
  return m_capacity[2] < static_cast<uint32_t>(m_capacity[1] * 80u / 100u) ? 1 : 2;
}

int CMaskAnalyzer::GetBestCapacity() const { return static_cast<int>(m_capacity[Winner()]); }

// A page of one sector cannot form a two-sector frame, so it is mode 1 whatever the user set. The
// user's mode changes this answer only; the masks and block lists still follow Winner.
int CMaskAnalyzer::GetSectorMode() const {
  if (Setting().SectorOfPage == 1) return 1;
  if (User().SpecSectorMode != 0) return User().SpecSectorMode;
  return Winner();
}

uint8_t* CMaskAnalyzer::GetPageMask(int plane) { return PageRow(Winner(), plane); }
uint8_t* CMaskAnalyzer::GetSectorMask(int plane) { return SectorRow(Winner(), plane); }

uint8_t* CMaskAnalyzer::GetTickMask(int plane) {
  std::vector<uint8_t>& t = m_tickMasks[Winner()];
  return t.empty() ? nullptr : &t[static_cast<size_t>(plane * m_pageMaskBytes)];
}

// Appends to out and returns its whole size, so entries the caller already had there are counted
// too.
int CMaskAnalyzer::GetGoodBlocks(std::vector<int>& out) const {
  const auto& g = m_goodBlocks[Winner()];
  out.insert(out.end(), g.begin(), g.end());
  return static_cast<int>(out.size());
}

int CMaskAnalyzer::GetAverageErrors(std::vector<int>& out) const {
  const auto& a = m_averageErrors[Winner()];
  out.insert(out.end(), a.begin(), a.end());
  return static_cast<int>(out.size());
}

// -1 stands both for no analysis yet and for a mask that had no page to average.
int CMaskAnalyzer::GetFirstAverageError() const {
  const auto& a = m_averageErrors[Winner()];
  return a.empty() ? -1 : a.front();
}

// The index is the order in which buffers were stored: the plane number after RunWordLine, 0 after
// DetectPlane. Mode 2 data starts right behind the mode 1 bytes noted for that buffer. The
// analyser keeps ownership.
uint8_t* CMaskAnalyzer::GetErrorBuffer(int index, int mode) {
  if (index < 0 || index >= static_cast<int>(m_errorBuffers.size()) || !m_errorBuffers[static_cast<size_t>(index)])
    return nullptr;
  uint8_t* b = m_errorBuffers[static_cast<size_t>(index)].get();
  return mode == 2 ? b + m_errorBufferMode1Bytes[static_cast<size_t>(index)] : b;
}

// A plane count of zero or less means the enabled planes. 100 pages of 16 sectors on 4 planes with
// 2 blocks each give 12800.
unsigned CMaskAnalyzer::CalcSampleSectors(const uint8_t* pageMask, int planes) const {
  int p = planes;
  if (p <= 0) {
    p = 0;
    for (int i = 0; i < m_totalPlanes; ++i) p += PlaneEnabled(i) ? 1 : 0;
  }
  return static_cast<unsigned>(m_pFlash->CountPageMaskBits(pageMask)) * Setting().SectorOfPage *
         static_cast<unsigned>(p) * static_cast<unsigned>(User().ScanBlockCount);
}

// Scales the sampled sectors up to the valid blocks of the drive; the plane and block factors
// cancel out again. With 12800 sample sectors from 4 planes of 2 blocks, 4096 valid blocks and 4
// planes in total: 12800 x 4096 / 4 / 8 = 1638400 sectors, and 2048 sectors of 512 bytes to the
// MiB make 800.
int CMaskAnalyzer::GetCapacityBin(const uint8_t* pageMask, int planes) const {
  int p = planes;
  if (p <= 0) {
    p = 0;
    for (int i = 0; i < m_totalPlanes; ++i) p += PlaneEnabled(i) ? 1 : 0;
  }
  const uint64_t perSample = static_cast<uint64_t>(p) * static_cast<uint64_t>(std::max(0, User().ScanBlockCount));
  // Both values are divisors below, so a sample of nothing is binned as capacity 0.
  if (perSample == 0 || m_totalPlanes == 0) return FindBinOfCapacity(0, &User(), nullptr, 0);
  const uint64_t sectors = static_cast<uint64_t>(CalcSampleSectors(pageMask, p)) *
                           static_cast<uint64_t>(m_pFlash->GetValidBlockCount()) /
                           static_cast<uint64_t>(m_totalPlanes) / perSample;
  return FindBinOfCapacity(static_cast<uint32_t>(sectors / 2048), &User(), nullptr, 0);
}

// Makes two scan passes: the first programs the pages, the second reads the counts into buffer.
// Where the first pass also delivers counts, each byte ends as the larger of the two, so an error
// seen in either pass is kept: 3 and 7 give 7. After a failed first pass the second is not
// started.
int CMaskAnalyzer::ReadBadColumnBuffer(uint8_t* buffer, int length, int ignoreImmediate, int altRead,
                                       int option) {
  // Reporting comes back on every path: a failed read must not leave the
  // drive's progress silent for the rest of the run.
  ProgressPause pause(m_pEntry->GetProgress());
  const FlashSetting& s = Setting();
  const bool extRead = (s.ExtFlag & 0x4) != 0;
  const bool second = ignoreImmediate == 0 || extRead;
  const int type = ignoreImmediate == 0 ? 1 : 0;
  const int retry = (m_pFlash->IsScanRetry() && altRead == 0) ? 1 : 0;
  int v = extRead ? 1 : 0;
  if ((s.NandFlashFlag & 0x0008) != 0 && altRead == 0) v = 0;
  std::vector<uint8_t> other(second ? static_cast<size_t>(length) : 0, 0);
  int r = 0;
  m_pScan->SetScanFlag(type, retry, option, altRead, 0, 0, v);
  if (m_pScan->Run(second ? other.data() : nullptr, second ? static_cast<unsigned>(length) : 0, 0, 0) < 0) r = -1;
  // The read-back makes sense only on pages the first pass has programmed. Result logging is on
  // for this one run and is turned off again even when it fails.
  if (r == 0) {
    m_pScan->SetScanFlag(2, retry, option, altRead, 0, 0, 0);
    m_pScan->SetLogResult(1);
    if (m_pScan->Run(buffer, static_cast<unsigned>(length), 0, 0) < 0) r = -1;
    m_pScan->SetLogResult(0);
  }
  if (r == 0 && second)
    for (int i = 0; i < length; ++i) buffer[i] = std::max(buffer[i], other[static_cast<size_t>(i)]);
  return r;
}

// The return value tells which modes the buffer will hold, as bits 1 and 2, and callers must
// analyse just those. Mode 1 alone passes eccBytes in the 512-byte position and ignores
// eccBytes512. The fixed mask is a table with a row per plane, while pageMask is a single row used
// for whichever plane is given.
int CMaskAnalyzer::SetScanMasks(CScan* scan, const uint8_t* pageMask, int plane, int eccBytes, int eccBytes512,
                                int frameModes) {
  const uint8_t* mask = m_pFixedPageMask != nullptr ? m_pFixedPageMask + plane * m_pageMaskBytes : pageMask;
  if (frameModes == 1) {
    scan->SetPageMaskAndEcc(mask, 0, eccBytes);
    return 1;
  }
  if ((frameModes & 1) != 0) {
    scan->SetPageMaskAndEcc(mask, eccBytes, eccBytes512);
    return 3;
  }
  scan->SetPageMaskAndEcc(mask, eccBytes, 0);
  return 2;
}

// A page counts with its worst frame, and the average runs over those maxima for the pages of a
// mask in the plane's sample blocks. Maxima of 3, 5 and 8 give 16 / 3 = 5, rounded down. A mask
// without pages gives -1.
void CMaskAnalyzer::AverageErrors(const uint8_t* work, int pagesPerBlock, int frames, std::vector<int>& out,
                                  int allStoredMasks) {
  out.clear();
  const int n = m_nBlocksPerPlane;
  std::vector<int> maxima(static_cast<size_t>(n * pagesPerBlock), 0);
  for (int e = 0; e < n * pagesPerBlock; ++e) {
    int m = 0;
    for (int k = 0; k < frames; ++k) m = std::max<int>(m, work[e * frames + k]);
    maxima[static_cast<size_t>(e)] = m;
  }
  // Pages map to entries one to one; in the word-line form only the first
  // pagesPerBlock pages of a mask have an entry.
  const int pages = std::min<int>(Setting().ValidPageOfBlock, pagesPerBlock);
  auto average = [&](const uint8_t* mask) {
    int64_t sum = 0, count = 0;
    for (int b = 0; b < n; ++b)
      for (int p = 0; p < pages; ++p)
        if (Bit(mask, p)) sum += maxima[static_cast<size_t>(b * pagesPerBlock + p)], ++count;
    return count > 0 ? static_cast<int>(sum / count) : -1;
  };
  if (allStoredMasks != 0) {
    std::vector<uint8_t> mask(static_cast<size_t>(m_pageMaskBytes), 0);
    // A stored mask that is not special still adds a -1, so position c in out stays the number of
    // the setting. The first one that fails to load ends the list.
    for (int c = 0; c < 255; ++c) {
      bool special = false;
      if (!m_pFlash->LoadPageMaskSetting(c, mask.data(), &special)) break;
      out.push_back(special ? average(mask.data()) : -1);
    }
  } else {
    out.push_back(m_pDefaultMask != nullptr ? average(m_pDefaultMask) : -1);
  }
}

// A page is ticked as soon as one sample block holds it within the limit; a bad copy in another
// block does not take the tick away. The sector mask must be in frame bits of this mode, and
// m_tickPlane must be set beforehand.
void CMaskAnalyzer::TickPages(const uint8_t* errors, const uint8_t* sectorMask, uint8_t* tickMask, int mode,
                              int reliable) {
  const FlashSetting& s = Setting();
  std::fill(tickMask, tickMask + m_pageMaskBytes, 0);
  const int limit = CalcErrorBitLimit(ParityBytesToEccLevel(PlaneEccBytes(m_tickPlane)), User().EccLevel, reliable,
                                      s.CellNum);
  const int frames = s.SectorOfPage / mode;
  for (int i = 0; i < m_nBlocksPerPlane; ++i)
    for (int p = 0; p < s.ValidPageOfBlock; ++p) {
      bool good = true;
      // Offsets are computed in sectors and then divided by the mode. In mode 2 with 4096 sectors
      // a block and 16 a page, block 1 page 3 starts at (4096 + 48) / 2 = 2072.
      for (int k = 0; k < frames && good; ++k)
        if (Bit(sectorMask, k) && errors[(i * m_sectorsPerBlock + p * s.SectorOfPage) / mode + k] > limit)
          good = false;
      if (good) SetBit(tickMask, p);
    }
}

// Expects errors to point at the counts of this mode, not at the start of the shared buffer. The
// result is the score times the mode, so a two-sector frame weighs as two sectors and Winner can
// compare both modes. 0 means that no usable choice was found.
int CMaskAnalyzer::AnalyzePlane(const uint8_t* errors, int plane, int mode, int reliable, int forceFactor) {
  const FlashSetting& s = Setting();
  const int n = m_nBlocksPerPlane;
  const int frames = s.SectorOfPage / mode;
  int limit = PlaneLimit(plane, 0);
  // A reliable run has a limit of its own: either the one CalcErrorBitLimit gives for flag 1, or a
  // percentage of the normal limit, for example 60 percent of 40 = 24.
  if (reliable != 0) limit = forceFactor != 0 ? PlaneLimit(plane, 1) : s.SlcEccPercent * limit / 100;

  // With both masks fixed there is nothing to plan: a block is good when its masked pages and
  // frames stay within the limit, and the masks are copied as results. 3 good blocks, 100 pages
  // and 7 frames in mode 2 score 2 x 2100 = 4200. No averages and no tick mask are made on this
  // path.
  if (m_pFixedPageMask != nullptr && m_pFixedSectorMask != nullptr) {
    const uint8_t* f = m_pFixedPageMask + plane * m_pageMaskBytes;
    const uint8_t* sm = m_pFixedSectorMask + plane * m_sectorMaskBytes;
    std::vector<int> usable;
    // The fixed mask is in sector bits, so a mode 2 frame needs both of its bits.
    for (int k = 0; k < frames; ++k)
      if (mode == 1 ? Bit(sm, k) : (Bit(sm, 2 * k) && Bit(sm, 2 * k + 1))) usable.push_back(k);
    const int blockLimit = PlaneLimit(plane, reliable);
    int good = 0;
    for (int i = 0; i < n; ++i) {
      bool ok = true;
      for (int p = 0; p < s.ValidPageOfBlock && ok; ++p) {
        if (!Bit(f, p)) continue;
        for (int k : usable)
          if (errors[(i * s.PhysicPageOfBlock + p) * frames + k] > blockLimit) ok = false;
      }
      if (ok) {
        ++good;
        m_goodBlocks[mode].push_back(m_sampleBlocks[static_cast<size_t>(plane * n + i)]);
      }
    }
    std::memcpy(PageRow(mode, plane), f, static_cast<size_t>(m_pageMaskBytes));
    std::memcpy(SectorRow(mode, plane), sm, static_cast<size_t>(m_sectorMaskBytes));
    const int score = good * CountBits(f, m_pageMaskBytes, 1) * static_cast<int>(usable.size());
    return mode * score;
  }

  // From here the counts are a private copy, because word-line flash replaces pages by h converted
  // rows per block and the later steps must use h instead of the page count. A conversion without
  // rows ends with 0. A reliable run keeps plain pages.
  const int entries = m_sectorsPerBlock * n / mode;
  std::vector<uint8_t> work(static_cast<size_t>(entries), 0);
  const bool wordLine = (s.NandFlashFlag & 0x0020) != 0 && reliable == 0;
  int h = s.PhysicPageOfBlock;
  if (wordLine) {
    h = m_pFlash->ConvertSectorWordLineBuff(errors, mode, n, work.data(), entries);
    if (h <= 0) return 0;
  } else {
    std::memcpy(work.data(), errors, work.size());
  }
  // Averages are taken before planning, so they exist even if the planner finds nothing. The
  // stored masks are gone through only when the default mask matches stored setting 0; otherwise
  // there is one entry, for the default mask.
  AverageErrors(work.data(), h, frames, m_averageErrors[mode],
                m_pFlash->MatchesPageMaskSetting(0, m_pDefaultMask) ? 1 : 0);

  CBlockPagePlanner planner(static_cast<unsigned>(n), static_cast<unsigned>(h), static_cast<unsigned>(frames),
                            work.data(), limit, 8, 0);
  unsigned score = 0;
  if (m_pFixedPageMask != nullptr) {
    // Copied because the word-line conversion works in place and would otherwise change the
    // caller's mask.
    std::vector<uint8_t> copy(m_pFixedPageMask + plane * m_pageMaskBytes,
                              m_pFixedPageMask + (plane + 1) * m_pageMaskBytes);
    // Without word lines the planner's rows are pages: the fixed mask is
    // used as it is.
    if (wordLine) m_pFlash->GetWordlinePageMask(copy.data());
    score = planner.PlanWithPageMask(copy.data(), 1, 1000);
  } else if (m_pFixedSectorMask != nullptr) {
    std::vector<uint8_t> units(m_pFixedSectorMask + plane * m_sectorMaskBytes,
                               m_pFixedSectorMask + (plane + 1) * m_sectorMaskBytes);
    units.resize(std::max<size_t>(units.size(), 4), 0);
    // The planner's units are frames, so in mode 2 the sector bits are packed before they are
    // handed over.
    if (mode == 2) PackSectorMask(units.data(), s.SectorOfPage);
    score = planner.PlanWithUnitMask(units.data());
  } else {
    score = planner.Plan(1, 1000);
  }
  // Leaves before the rows are written, so a failed plan does not touch what Reset cleared.
  if (score == 0) return 0;

  std::vector<uint8_t> pages(static_cast<size_t>((h + 7) / 8), 0), units(static_cast<size_t>((frames + 7) / 8), 0),
      blocks(static_cast<size_t>((n + 7) / 8), 0);
  planner.GetResult(pages.data(), blocks.data(), units.data());
  uint8_t* pageRow = PageRow(mode, plane);
  uint8_t* sectorRow = SectorRow(mode, plane);
  // The planner's masks can be shorter than the rows, so the rows are cleared first and the copies
  // are cut to the smaller size.
  std::fill(pageRow, pageRow + m_pageMaskBytes, 0);
  std::fill(sectorRow, sectorRow + m_sectorMaskBytes, 0);
  std::memcpy(pageRow, pages.data(), std::min<size_t>(pages.size(), static_cast<size_t>(m_pageMaskBytes)));
  std::memcpy(sectorRow, units.data(), std::min<size_t>(units.size(), static_cast<size_t>(m_sectorMaskBytes)));
  for (int i = 0; i < n; ++i)
    if (Bit(blocks.data(), i)) m_goodBlocks[mode].push_back(m_sampleBlocks[static_cast<size_t>(plane * n + i)]);

  // Turns the chosen rows back into pages in place and scales the score to match: 1000 over h = 64
  // rows becomes 3000 for 192 valid pages.
  if (wordLine) {
    m_pFlash->GetNormalPageMask(pageRow, h);
    score = static_cast<unsigned>(score * (static_cast<double>(s.ValidPageOfBlock) / h));
  }
  // Has to come before the expansion below, because TickPages reads sectorRow as frame bits.
  if (s.PreTickBadPage == 1 && m_pFixedPageMask == nullptr && !m_tickMasks[mode].empty()) {
    m_tickPlane = plane;
    TickPages(errors, sectorRow, &m_tickMasks[mode][static_cast<size_t>(plane * m_pageMaskBytes)], mode, reliable);
  }
  if (mode == 2) ExpandSectorMask(sectorRow, s.SectorOfPage);
  return static_cast<int>(static_cast<unsigned>(mode) * score);
}

// Builds the column table from the source and loads it into the reserved RAM, which must be done
// before the scan runs. An empty table or a failed download gives -1. The plane only names the
// dump file here; it selects data in the second table alone.
int CMaskAnalyzer::DownloadTables(int plane, int frameModes, CBadColumnAnalyzer* source, const char* dumpKind) {
  if (source == nullptr) return -1;
  std::vector<uint8_t> table(kTableBytes, 0xFF);
  int t = source->BuildColumnTable(table.data(), kTableBytes, 0, nullptr, &source->GetPlaneLists(), 2, -1);
  if (t <= 0) return -1;
  if (dumpKind != nullptr)
    WriteBinaryFile(table.data(), t, DebugFile(m_pEntry->GetPortIndex(), "MaskAny_BadColBuff_" + std::string(dumpKind) + "_plane" +
                                                   std::to_string(plane) + ".txt"));
  const auto address = static_cast<uint16_t>(m_pEntry->GetReservedRamAddress());
  if (m_pEntry->DownloadBufferToRam(0, address, table.data(), t, 0) != 1) return -1;
  // Controllers below version 2 get a separate table for the 512-byte mode when both modes are
  // scanned together. It covers just this plane, is built in a freshly filled buffer, and the scan
  // is told its address.
  if (frameModes == 3 && m_pEntry->GetIcVersion() < 2) {
    m_pScan->SetBufferAddress(kSecondTableAddress);
    std::vector<uint8_t> only(static_cast<size_t>(m_pFlash->m_planeMaskBytes), 0);
    SetBit(only.data(), plane);
    std::fill(table.begin(), table.end(), 0xFF);
    t = source->BuildColumnTable(table.data(), kTableBytes, 0, only.data(), &source->GetPlaneLists(), 1, -1);
    if (t <= 0) return -1;
    if (dumpKind != nullptr)
      WriteBinaryFile(table.data(), t, DebugFile(m_pEntry->GetPortIndex(), "MaskAny_BadColBuff_" + std::string(dumpKind) + "_plane" +
                                                     std::to_string(plane) + "_512.txt"));
    if (m_pEntry->DownloadBufferToRam(0, kSecondTableAddress, table.data(), t, 0) != 1) return -1;
  }
  return 0;
}

int CMaskAnalyzer::DetectPlane(int plane, const uint8_t* defaultMask, int frameModes, int noTickCheck,
                               int altRead) {
  Reset();
  m_pDefaultMask = defaultMask;
  // A plane that is out of range or disabled is no error: the results stay cleared, and no error
  // buffer is stored.
  if (plane < 0 || plane >= m_totalPlanes || !PlaneEnabled(plane)) return 0;
  const FlashSetting& s = Setting();
  CPlaneAddressMapper mapper(m_pFlash, 0, 0, 0);
  if (m_pNormalAnalyzer == nullptr) return -1;
  m_pScan->SetBadColumnSource(&m_pNormalAnalyzer->GetPlaneLists());
  if (s.PreTickBadPage == 1 && m_pFixedPageMask == nullptr) AllocTickMasks();
  if (DownloadTables(plane, frameModes, m_pNormalAnalyzer, nullptr) < 0) return -1;

  const int modes = SetScanMasks(m_pScan.get(), defaultMask, plane, m_pNormalAnalyzer->GetPlaneEccBytes(plane),
                                 m_pNormalAnalyzer->GetPlaneSlcEccBytes(plane), frameModes);
  m_pScan->SetScanBlocks(PlaneSamples(plane), &mapper, 0, 0);
  const int length = ErrorBufferBytes(m_nBlocksPerPlane);
  auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
  std::fill(buffer.get(), buffer.get() + length, 0);
  if (ReadBadColumnBuffer(buffer.get(), length, s.IngoreImmReadData, altRead, noTickCheck) < 0) return -1;
  // Asked for after the read, because it marks where the mode 2 counts begin in the buffer.
  const int mode1Bytes = m_pScan->GetResultSize(0, 0);
  if ((modes & 1) != 0) m_capacity[1] += static_cast<uint32_t>(AnalyzePlane(buffer.get(), plane, 1, 0, 0));
  if ((modes & 2) != 0)
    m_capacity[2] += static_cast<uint32_t>(AnalyzePlane(buffer.get() + mode1Bytes, plane, 2, 0, 0));

  // Programs and reads the plane a second time with the chosen page mask, to see whether the good
  // blocks still hold when the other pages are left out.
  if (User().TickPageCheck != 0 && noTickCheck == 0) {
    uint8_t* m = GetPageMask(plane);
    // If the planner kept the default mask, the outermost pages are taken off twice at both ends:
    // pages 0 to 99 become 2 to 97. m points into the result row, so the shorter mask is also what
    // the caller gets. Four pages or fewer leave nothing, and the check is skipped.
    if (defaultMask != nullptr && std::memcmp(m, defaultMask, static_cast<size_t>(m_pageMaskBytes)) == 0)
      for (int twice = 0; twice < 2; ++twice) {
        const int first = FindBitValue(m, m_pageMaskBytes, 1, 1);
        if (first >= 0) ClearBit(m, first);
        const int last = FindBitValue(m, m_pageMaskBytes, 1, 0);
        if (last >= 0) ClearBit(m, last);
      }
    if (CountBits(m, m_pageMaskBytes, 1) > 0) {
      m_pScan->SetPageMask(m);
      if (ReadBadColumnBuffer(buffer.get(), length, 1, 0, noTickCheck) < 0) return -1;
      const int mode = (modes & 2) != 0 ? 2 : 1;
      const uint8_t* e = mode == 2 ? buffer.get() + m_pScan->GetResultSize(0, 0) : buffer.get();
      const int limit = PlaneLimit(plane, 0);
      const uint8_t* sectors = GetSectorMask(plane);
      const auto& good = m_goodBlocks[mode];
      for (int i = 0; i < m_nBlocksPerPlane; ++i) {
        const int block = m_sampleBlocks[static_cast<size_t>(plane * m_nBlocksPerPlane + i)];
        if (std::find(good.begin(), good.end(), block) == good.end()) continue;
        bool ok = true;
        for (int p = 0; p < s.ValidPageOfBlock && ok; ++p) {
          if (!Bit(m, p)) continue;
          // The sector mask is in sector bits by now, so k steps by the mode and the first sector
          // of a frame stands for the pair.
          for (int k = 0; k < s.SectorOfPage && ok; k += mode)
            if (Bit(sectors, k) && e[(s.SectorOfPage * p + i * m_sectorsPerBlock + k) / mode] > limit) ok = false;
        }
        if (ok) continue;
        // One failing block rejects the plane in both modes. Setting the totals to 0 loses nothing
        // else, since they hold only this plane since Reset.
        m_capacity[1] = m_capacity[2] = 0;
        for (int md = 1; md <= 2; ++md) {
          std::fill(PageRow(md, plane), PageRow(md, plane) + m_pageMaskBytes, 0);
          std::fill(SectorRow(md, plane), SectorRow(md, plane) + m_sectorMaskBytes, 0);
          if (!m_tickMasks[md].empty())
            std::fill_n(&m_tickMasks[md][static_cast<size_t>(plane * m_pageMaskBytes)], m_pageMaskBytes, 0);
        }
        LogMp(m_pEntry, 1,
              "Plane %d, Default page mask is good, but tickpage mask is fail at block:%d, this plane's page mask "
              "is fail!",
              plane, block);
        break;
      }
    }
  }
  // The buffer holds the counts of the last read, which is the second one if the tick check ran.
  // Both lists grow together, as GetErrorBuffer uses one index for them.
  m_errorBuffers.push_back(std::move(buffer));
  m_errorBufferMode1Bytes.push_back(mode1Bytes);
  return 0;
}
