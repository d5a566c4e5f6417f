// The mask analyser's runs over several planes: the word-line run (every
// enabled plane in one call), the multi-plane run (scores given masks over
// bound plane groups) and the slow run (one block programmed with halves of
// a candidate mask, split further where too many pages fail).
#include <algorithm>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/MaskAnalyzer.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "platform/paths/StationPaths.h"

namespace {

// The same bit order as in the other mask code: bit i is in byte i / 8, lowest bit first.
bool Bit(const uint8_t* mask, int i) { return (mask[i / 8] & (1u << (i % 8))) != 0; }
void SetBit(uint8_t* mask, int i) { mask[i / 8] = static_cast<uint8_t>(mask[i / 8] | (1u << (i % 8))); }


}  // namespace

// Adds the capacities of the enabled planes per mode, so Winner settles on one frame mode for all
// of them together. slcAnalyzer picks the column source and is also passed on to AnalyzePlane,
// where it decides how the reliable limit is formed. A failure on one plane ends the run with -1.
int CMaskAnalyzer::RunWordLine(const uint8_t* defaultMask, int frameModes, int reliable, int slcAnalyzer) {
  Reset();
  m_pDefaultMask = defaultMask;
  CPlaneAddressMapper mapper(m_pFlash, 0, 0, 0);
  CBadColumnAnalyzer* source = slcAnalyzer != 0 ? m_pSlcAnalyzer : m_pNormalAnalyzer;
  if (source == nullptr) return -1;
  m_pScan->SetBadColumnSource(&source->GetPlaneLists());
  const FlashSetting& s = Setting();
  if (s.PreTickBadPage == 1) AllocTickMasks();
  // The folder must exist before the loop, since DownloadTables writes its dumps there when it is
  // given a kind.
  station::MakeFolders(station::DebugPortFolder(m_pEntry->GetPortIndex()));
  const int length = ErrorBufferBytes(m_nBlocksPerPlane);
  for (int p = 0; p < m_totalPlanes; ++p) {
    if (!PlaneEnabled(p)) {
      // Kept so that error buffers stay indexed by plane.
      m_errorBuffers.emplace_back();
      m_errorBufferMode1Bytes.push_back(0);
      continue;
    }
    if (DownloadTables(p, frameModes, source, reliable != 0 ? "Reliable" : "Normal") < 0) return -1;
    const int modes = SetScanMasks(m_pScan.get(), defaultMask, p, source->GetPlaneEccBytes(p),
                                   source->GetPlaneSlcEccBytes(p), frameModes);
    m_pScan->SetScanBlocks(PlaneSamples(p), &mapper, 0, 0);
    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    std::fill(buffer.get(), buffer.get() + length, 0);
    // The reliable flag doubles as the alternative-read flag, which also turns scan retry off
    // inside the read.
    if (ReadBadColumnBuffer(buffer.get(), length, s.IngoreImmReadData, reliable, reliable == 0 ? 1 : 0) < 0)
      return -1;
    const int mode1Bytes = m_pScan->GetResultSize(0, 0);
    for (int mode = 1; mode <= 2; ++mode) {
      // The numbers 1 and 2 serve as mode and as bit, so this skips a mode whose counts were not
      // read.
      if ((modes & mode) == 0) continue;
      const uint8_t* part = buffer.get() + (mode == 2 ? mode1Bytes : 0);
      m_capacity[mode] += static_cast<uint32_t>(AnalyzePlane(part, p, mode, reliable, slcAnalyzer));
      if (reliable != 0 && slcAnalyzer == 0) SortGoodBlocksByError(part, p, mode);
    }
    m_errorBuffers.push_back(std::move(buffer));
    m_errorBufferMode1Bytes.push_back(mode1Bytes);
  }
  return 0;
}

// Orders this plane's good blocks by their worst count within the chosen pages and frames, lowest
// first. It reads the rows and the list that AnalyzePlane has just written, so it must follow that
// call for the same plane and mode.
void CMaskAnalyzer::SortGoodBlocksByError(const uint8_t* errors, int plane, int mode) {
  const FlashSetting& s = Setting();
  const int frames = s.SectorOfPage / mode;
  const uint8_t* pages = PageRow(mode, plane);
  std::vector<uint8_t> units(SectorRow(mode, plane), SectorRow(mode, plane) + m_sectorMaskBytes);
  units.resize(std::max<size_t>(units.size(), static_cast<size_t>((s.SectorOfPage + 7) / 8)), 0);
  // AnalyzePlane left the row in sector bits, while the counts are per frame, so a copy is packed
  // back.
  if (mode == 2) PackSectorMask(units.data(), s.SectorOfPage);
  std::vector<int>& good = m_goodBlocks[mode];
  std::vector<std::pair<int, int>> keyed;  // key, block
  for (int i = 0; i < m_nBlocksPerPlane; ++i) {
    const int block = m_sampleBlocks[static_cast<size_t>(plane * m_nBlocksPerPlane + i)];
    if (std::find(good.begin(), good.end(), block) == good.end()) continue;
    int key = 0;
    for (int p = 0; p < s.ValidPageOfBlock; ++p) {
      if (!Bit(pages, p)) continue;
      // Blocks are PhysicPageOfBlock pages apart, although only valid pages are looked at. With
      // 256 physical pages and 8 frames, block 1 page 2 starts at (256 + 2) x 8 = 2064.
      for (int k = 0; k < frames; ++k)
        if (Bit(units.data(), k)) key = std::max<int>(key, errors[(i * s.PhysicPageOfBlock + p) * frames + k]);
    }
    keyed.emplace_back(key, block);
  }
  // Blocks with equal keys keep their sample order: blocks 10, 11, 12 with keys 5, 2, 5 come out
  // as 11, 10, 12.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Entries of earlier planes keep their order; this plane's blocks follow
  // them, best first.
  good.erase(std::remove_if(good.begin(), good.end(),
                            [&](int b) {
                              return std::any_of(keyed.begin(), keyed.end(),
                                                 [b](const auto& e) { return e.second == b; });
                            }),
             good.end());
  for (const auto& e : keyed) good.push_back(e.second);
}

// Splits the group number into chip, bank and part and appends the sample blocks of its b planes
// to out. With 2 banks a chip, 4 planes a bank and b = 2, per is 2, and group 5 is chip 1, bank 0,
// part 1, which gives planes 10 and 11. The return value is the full size of out, including
// earlier entries.
int CMaskAnalyzer::GetBindGroupBlocks(int group, CPlaneAddressMapper& mapper, std::vector<int>& out,
                                      int* firstPlane) const {
  const FlashSetting& s = Setting();
  // The lower bound of 1 on these three values keeps the divisions below from dividing by zero.
  const int b = std::max<int>(1, mapper.GetBindCount());
  const int k = std::max<int>(1, s.BankOfChip);
  const int per = std::max(1, s.PlaneOfBank / b);
  const int chip = group / (k * per);
  const int bank = (group % (k * per)) / per;
  const int part = group % per;
  for (int i = 0; i < b; ++i) {
    // Groups of one bank are `per` apart by `b` planes each.
    const int plane = ((k * chip + bank) * per + part) * b + i;
    if (i == 0 && firstPlane != nullptr) *firstPlane = plane;
    // Planes past the end add no blocks, so the group can come out short; firstPlane has been set
    // by then even if it is out of range itself.
    if (plane < 0 || plane >= m_totalPlanes) continue;
    const auto blocks = PlaneSamples(plane);
    out.insert(out.end(), blocks.begin(), blocks.end());
  }
  return static_cast<int>(out.size());
}

// Scores as good blocks x pages x sectors: 3 blocks, 100 pages and 16 sectors give 4800. One
// masked count above the limit rules out the whole block. The bitmap is optional and is indexed by
// position in the read, not by block number.
int CMaskAnalyzer::CountGoodBlocksWithMasks(const uint8_t* errors, int count, const uint8_t* pageMask,
                                            const uint8_t* sectorMask, uint8_t* blockBitmap, int mode,
                                            int reliable) const {
  const FlashSetting& s = Setting();
  const int frames = s.SectorOfPage / mode;
  if (blockBitmap != nullptr) std::fill(blockBitmap, blockBitmap + (count + 7) / 8, 0);
  int good = 0;
  for (int i = 0; i < count; ++i) {
    // Bound planes can differ in ECC level, so the limit is taken anew for each block from the
    // plane it lies on.
    const int block = i < static_cast<int>(m_readBlocks.size()) ? m_readBlocks[static_cast<size_t>(i)] : -1;
    const int plane = block >= 0 ? CPlaneAddressMapper(m_pFlash, 0, 0, 0).GetPlaneIndex(block) : 0;
    const int limit =
        CalcErrorBitLimit(ParityBytesToEccLevel(PlaneEccBytes(plane)), User().EccLevel, reliable, s.CellNum);
    bool ok = true;
    for (int p = 0; p < s.ValidPageOfBlock && ok; ++p) {
      if (!Bit(pageMask, p)) continue;
      // The mask is in sector bits, so frame k is looked up at mode x k. In mode 2 the first
      // sector decides for the pair, while the final score counts both bits if both are set.
      for (int k = 0; k < frames && ok; ++k)
        if (Bit(sectorMask, mode * k) && errors[(p + i * s.PhysicPageOfBlock) * frames + k] > limit) ok = false;
    }
    if (!ok) continue;
    ++good;
    if (blockBitmap != nullptr) SetBit(blockBitmap, i);
  }
  return good * PagesOf(pageMask) * CountBits(sectorMask, m_sectorMaskBytes, 1);
}

// planeShift is the power of two of planes per group: 16 planes with shift 1 make 8 groups. The
// given masks are judged as they are, nothing is planned, and the outcome is just the returned
// sum; capacities and mask rows stay cleared.
int CMaskAnalyzer::RunMultiPlane(const uint8_t* pageMasks, const uint8_t* sectorMasks, int planeShift, int mode,
                                 int altRead, int option) {
  Reset();
  CPlaneAddressMapper mapper(m_pFlash, planeShift, 0, 0);
  const int groups = m_totalPlanes >> planeShift;
  if (groups <= 0 || m_pNormalAnalyzer == nullptr) return -1;
  const int perGroup = static_cast<int>(m_sampleBlocks.size()) / groups;
  m_pScan->SetBadColumnSource(&m_pNormalAnalyzer->GetPlaneLists());
  const int length = ErrorBufferBytes(perGroup);
  std::vector<uint8_t> buffer(static_cast<size_t>(length), 0);
  std::vector<uint8_t> bitmap(static_cast<size_t>((perGroup + 7) / 8), 0);
  int sum = 0;
  for (int g = 0; g < groups; ++g) {
    std::vector<int> blocks;
    int first = 0;
    GetBindGroupBlocks(g, mapper, blocks, &first);
    // Frame modes of 0 ask for the one common table, without the extra one for the 512-byte mode.
    if (DownloadTables(first, 0, m_pNormalAnalyzer, nullptr) < 0) return -1;
    const int e = m_pNormalAnalyzer->GetPlaneEccBytes(first);
    m_pScan->SetScanBlocks(blocks, &mapper, 0, 0);
    // The mask tables have a row per plane, and a group uses the row of its first plane: group 3
    // with shift 1 reads row 6. The scan's ECC bytes come from that plane too.
    const uint8_t* mask = pageMasks + (g << planeShift) * m_pageMaskBytes;
    const int m = mode == 2 ? 2 : 1;
    if (m == 2)
      m_pScan->SetPageMaskAndEcc(mask, e, 0);
    else
      m_pScan->SetPageMaskAndEcc(mask, 0, e);
    // The buffer is shared by the groups, so it is cleared to keep counts of the group before out
    // of this one.
    std::fill(buffer.begin(), buffer.end(), 0);
    if (ReadBadColumnBuffer(buffer.data(), length, 1, altRead, option) < 0) return -1;
    // Lends the read order to CountGoodBlocksWithMasks for this one call. It is emptied
    // afterwards, so that a direct call later does not take its limits from old blocks.
    m_readBlocks = blocks;
    sum += CountGoodBlocksWithMasks(buffer.data(), perGroup, mask, sectorMasks + (g << planeShift) * m_sectorMaskBytes,
                                    bitmap.data(), m, altRead);
    m_readBlocks.clear();
  }
  return sum;
}

// Expects the blocks and ECC bytes to be set on the scan already; just the page mask changes here.
// The first run programs without collecting results, the second reads them back.
int CMaskAnalyzer::ProgramAndCheck(CScan* scan, uint8_t* errors, int length, const uint8_t* mask,
                                   std::vector<uint8_t>& good, int limit) {
  const FlashSetting& s = Setting();
  scan->SetPageMask(mask);
  scan->SetScanFlag(0, 0, 0, 0, 0, 0, 0);
  if (scan->Run(nullptr, 0, 1, 0) < 0) return -1;
  scan->SetScanFlag(2, m_pFlash->IsScanRetry() ? 1 : 0, 0, 0, 0, 0, 0);
  std::fill(errors, errors + length, 0);
  if (scan->Run(errors, static_cast<unsigned>(length), 1, 0) < 0) return -1;
  good.assign(static_cast<size_t>(m_pageMaskBytes), 0);
  // Counts are taken as one byte per page from the start of the buffer, unlike the per-frame
  // layout of the other runs. The length test keeps p inside a small buffer.
  for (int p = 0; p < s.ValidPageOfBlock && p < length; ++p)
    if (Bit(mask, p) && errors[p] <= limit) SetBit(good.data(), p);
  return 0;
}

// Looks for a large set of pages that work when programmed together. It tests two halves
// separately, splits a weak half again by recursion, and finally tests the union of the two
// results. If neither half yields a page set, out is left as it was, so the caller must have given
// it a defined content.
int CMaskAnalyzer::SplitDetect(CScan* scan, uint8_t* errors, int length, const uint8_t* candidate, uint8_t* out,
                               int depth, int limit, int minPages) {
  const FlashSetting& s = Setting();
  std::vector<uint8_t> halves[2];
  for (int h = 0; h < 2; ++h) {
    halves[h].assign(static_cast<size_t>(m_pageMaskBytes), 0);
    // At the top the halves are the stored settings 1 and 2, and candidate is not read. Further
    // down its pages are dealt out in turn: pages 0, 1, 4, 7 become 0, 4 and 1, 7.
    if (depth == 0) {
      m_pFlash->LoadPageMaskSetting(h + 1, halves[h].data(), nullptr);
    } else {
      int position = 0;
      for (int p = 0; p < s.ValidPageOfBlock; ++p)
        if (Bit(candidate, p) && (position++ % 2) == h) SetBit(halves[h].data(), p);
    }
  }
  std::vector<uint8_t> results[2];
  bool has[2] = {false, false};
  for (int h = 0; h < 2; ++h) {
    std::vector<uint8_t> good;
    const int pages = PagesOf(halves[h].data());
    // A half without pages (a stored setting that is missing) has nothing
    // to program; the scan would refuse the empty mask.
    if (pages == 0) continue;
    if (ProgramAndCheck(scan, errors, length, halves[h].data(), good, limit) < 0) return -1;
    // A half passes with nine tenths of its pages, 90 of 100 for instance, and only the pages that
    // were good are kept. With 89 it goes on to the split test.
    if (static_cast<float>(PagesOf(good.data())) >= 0.9f * static_cast<float>(pages)) {
      results[h] = good;
      has[h] = true;
      continue;
    }
    // Only halves of two pages or more are split again: a one-page half
    // would split into itself and nothing, without end.
    if (pages >= 2 * minPages && pages >= 2) {
      // good is handed down as the output while it still holds the pages that passed here. If the
      // deeper level finds nothing it stays unchanged, and those pages are used.
      if (SplitDetect(scan, errors, length, halves[h].data(), good.data(), depth + 1, limit, minPages) < 0)
        return -1;
      if (PagesOf(good.data()) > 0) {
        results[h] = good;
        has[h] = true;
      }
    }
  }
  // Pages that hold in separate runs need not hold when programmed together, so the union is
  // programmed and checked as well.
  if (has[0] && has[1]) {
    std::vector<uint8_t> both(static_cast<size_t>(m_pageMaskBytes), 0);
    for (size_t i = 0; i < both.size(); ++i) both[i] = static_cast<uint8_t>(results[0][i] | results[1][i]);
    std::vector<uint8_t> good;
    if (ProgramAndCheck(scan, errors, length, both.data(), good, limit) < 0) return -1;
    std::memcpy(out, good.data(), good.size());
    const std::vector<uint8_t>& larger =
        PagesOf(results[0].data()) < PagesOf(results[1].data()) ? results[1] : results[0];
    // The union must beat the larger half to be used: halves of 50 and 48 pages with 97 good in
    // the union give the 97, but with 50 good in the union the half of 50 is taken.
    if (PagesOf(larger.data()) >= PagesOf(out)) std::memcpy(out, larger.data(), larger.size());
  } else {
    if (has[0]) std::memcpy(out, results[0].data(), results[0].size());
    if (has[1]) std::memcpy(out, results[1].data(), results[1].size());
  }
  return 0;
}

// Finds a page mask per plane on that plane's first sample block and writes it to outMasks, which
// must have room for a row for each plane. It uses a scan of its own, and the mode tables and
// capacities stay cleared, so the getters have nothing from this run. On -1 the rows already
// finished remain in outMasks.
int CMaskAnalyzer::RunSlow(int sectorsPerFrame, uint8_t* outMasks, int minPages, BadColumnSet* planes) {
  FlashSetting& fs = *m_pEntry->GetFlashSetting();
  if ((fs.NandEnableInfo & 0x10) != 0) {
    // For good: the slow run's reads and everything after it go without it.
    fs.NandEnableInfo = static_cast<uint16_t>(fs.NandEnableInfo & ~0x10);
    LogMp(m_pEntry, 1, "RunSlow: NandEnableInfo bit 0x10 cleared for the rest of the run");
  }
  Reset();
  CPlaneAddressMapper mapper(m_pFlash, 0, 0, 0);
  CScan scan(m_pEntry, 0);
  std::vector<uint8_t> d(static_cast<size_t>(m_pageMaskBytes), 0);
  m_pFlash->LoadPageMaskSetting(0, d.data(), nullptr);
  // Without lists from the caller the normal analyser is required, and its empty table has to be
  // loaded before the scan starts.
  if (planes == nullptr && (m_pNormalAnalyzer == nullptr || m_pNormalAnalyzer->DownloadEmptyTable() != 1)) return -1;
  ProgressPause pause(m_pEntry->GetProgress());
  scan.SetBadColumnSource(planes != nullptr ? planes : &m_pNormalAnalyzer->GetPlaneLists());
  // Planes that are skipped, or for which no page set is found, must read as an empty mask, since
  // SplitDetect may leave its output alone.
  std::fill(outMasks, outMasks + m_pageMaskBytes * m_totalPlanes, 0);
  const int length = ErrorBufferBytes(m_nBlocksPerPlane);
  std::vector<uint8_t> buffer(static_cast<size_t>(length), 0);
  for (int p = 0; p < m_totalPlanes; ++p) {
    if (!PlaneEnabled(p) || m_nBlocksPerPlane == 0) continue;
    int e = 0, limit = 0;
    // The caller's lists carry an ECC level in the low byte of the word, from which the parity
    // bytes follow; a plane without an entry counts as level 0. The analyser gives the parity
    // bytes, so there the level is derived the other way round.
    if (planes != nullptr) {
      const int level = p < static_cast<int>(planes->size()) && (*planes)[static_cast<size_t>(p)]
                            ? (*planes)[static_cast<size_t>(p)]->m_nEccWord & 0xFF
                            : 0;
      limit = CalcErrorBitLimit(level, User().EccLevel, 0, Setting().CellNum);
      e = EccLevelToParityBytes(level);
    } else {
      e = m_pNormalAnalyzer->GetPlaneEccBytes(p);
      limit = CalcErrorBitLimit(ParityBytesToEccLevel(e), User().EccLevel, 0, Setting().CellNum);
    }
    // Sets the frame mode and ECC bytes that stay in force for the plane. The page mask given here
    // is replaced by ProgramAndCheck before the first run.
    SetScanMasks(&scan, d.data(), p, e, 0, sectorsPerFrame);
    scan.SetScanBlocks({m_sampleBlocks[static_cast<size_t>(p * m_nBlocksPerPlane)]}, &mapper, 0, 0);
    if (SplitDetect(&scan, buffer.data(), length, d.data(), outMasks + p * m_pageMaskBytes, 0, limit, minPages) < 0)
      return -1;
  }
  return 0;
}
