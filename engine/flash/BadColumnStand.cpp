// The stand analysis' own steps: the controller's column list, columns from
// the flow file or a list, the empty table, and the per-column error counts
// of the sample blocks (GetBitInfo) with its BadColumnInfo.txt log.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnLayout.h"
#include "engine/flash/BadColumnTable.h"
#include "engine/flash/FastBadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Archive.h"
#include "engine/support/BitHelpers.h"
#include "engine/variant/Variant.h"
#include "flow/FlowControl.h"
#include "platform/paths/StationPaths.h"

namespace {

constexpr int kTableBytes = 0x2F00;
// Upper bound on the count reported by the flow file, and so on the buffer allocated for it.
constexpr int kMaxFlowColumns = 1 << 16;

// A null bitmap selects every plane; otherwise plane 10 is bit 2 of byte 1.
bool InBitmap(const uint8_t* bitmap, int plane) {
  return bitmap == nullptr || (bitmap[plane / 8] >> (plane % 8)) & 1;
}

}  // namespace

// Fills m_controllerColumns with byte positions, not bit columns, numbered chip × page bytes +
// byte. A list that already has entries is kept and the controller is not asked again; a list that
// came back empty is read anew on the next call.
int CBadColumnAnalyzer::ReadControllerColumns() {
  if (!m_controllerColumns.empty()) return 0;
  CFlash* flash = m_pEntry != nullptr ? m_pEntry->GetFlash() : nullptr;
  CIcControl* ic = m_pEntry != nullptr ? m_pEntry->GetIcControl() : nullptr;
  if (flash == nullptr || ic == nullptr) return -1;
  if (m_pEntry->DownloadCode(CODE_MP) != 1) return -1;
  const int pageBytes = m_ctx.pageBytes;
  // The transfer is rounded up to whole 512-byte sectors: a page of 18336 bytes is read as 18432.
  const int n = (pageBytes + 511) / 512 * 512;
  std::vector<uint8_t> buffer(static_cast<size_t>(n));
  for (int chip = 0; chip < CFlash::kMaxChips; ++chip) {
    // The shift binds tighter than the AND, so this tests the chip's own bit and skips chips whose
    // bit is clear.
    if ((flash->m_chipInfo[8] >> chip & 1) == 0) continue;
    if (ic->SendCmdB7(0, 0, static_cast<uint8_t>(chip), static_cast<uint16_t>(pageBytes), buffer.data(), n) == 0 ||
        ic->GetLastStatus() != 0)
      return -1;
    // Stops at the page size, so the padding added by the rounding is not taken for columns. Any
    // value but 0xFE marks a column.
    for (int k = 0; k < pageBytes; ++k)
      if (buffer[static_cast<size_t>(k)] != 0xFE) m_controllerColumns.push_back(chip * pageBytes + k);
  }
  return 0;
}

// Takes columns numbered across all planes and appends one record per plane to m_planes, so the
// caller has to empty m_planes first or the index would no longer be the plane number.
int CBadColumnAnalyzer::BuildFromColumnList(const std::vector<int>& columns) {
  const int frames = m_ctx.FrameCount(m_nSectorMode);
  const int pageBits = m_ctx.PageBits();
  const int shapes = std::max(1, m_ctx.shapes);
  for (int i = 0; i < m_ctx.planes; ++i) {
    auto plane = std::make_unique<CBadColumnPlane>();
    // Plane i takes the half-open range from i to i + 1 page sizes in bits; the 1LL keeps the
    // product out of int range trouble.
    CollectColumnsInRange(columns, 1LL * i * pageBits, 1LL * (i + 1) * pageBits, plane->m_columns);
    // The level calculation gets a copy, so BuildFrames works from the plane's columns as they
    // were collected.
    std::vector<int> trial = plane->m_columns;
    plane->m_nEccWord = CalcEccLevels(trial, m_ctx.pageBytes, frames, m_nSectorMode, true, m_ctx.sparePerFrame, 0,
                                      shapes, m_ctx.specSectorMode == 2);
    BuildFrames(frames, *plane, false);
    // A nonzero level in bits 8-15 asks for the second layout too. Its frame count is rounded down
    // to a multiple of the shapes, so that they share it evenly: 17 frames over 2 shapes become
    // 16.
    if (plane->m_nEccWord > 0 && ((plane->m_nEccWord >> 8) & 0xFF) != 0)
      BuildFrames(shapes * (CalcDoubledCount(frames, shapes) / shapes), *plane, true);
    m_planes.push_back(std::move(plane));
  }
  return 0;
}

// Replaces the records with ones built from the flow file's columns, without any scan. Without a
// flow control the list stays empty and the planes are laid out free of bad columns.
int CBadColumnAnalyzer::LoadFlowColumns() {
  m_bTicked = 1;
  // Bit 0 allows 512-byte frames, bit 1 allows 1 KiB frames. The later test wins: a page of one
  // sector gets mode 1 even if the specified mode is 2, and when both are allowed the larger frame
  // is chosen.
  m_nAllowedModes = 3;
  if (m_ctx.specSectorMode != 0) m_nAllowedModes = m_ctx.specSectorMode;
  if (m_ctx.sectorOfPage == 1) m_nAllowedModes = 1;
  m_nSectorMode = (m_nAllowedModes & 2) != 0 ? 2 : 1;
  std::vector<int> columns;
  if (CFlowControl* flow = m_pEntry != nullptr ? m_pEntry->GetFlowControl() : nullptr) {
    // The first call, without a buffer, only asks for the count; a negative answer becomes 0.
    const int count = std::clamp(flow->GetBadColumn(nullptr, 0), 0, kMaxFlowColumns);
    std::vector<uint32_t> values(static_cast<size_t>(count));
    const int got = count > 0 ? flow->GetBadColumn(values.data(), values.size()) : 0;
    // The second call may report another number than the first, so no more than the buffer holds
    // is read.
    for (int i = 0; i < std::min(got, count); ++i) columns.push_back(static_cast<int>(values[static_cast<size_t>(i)]));
    std::sort(columns.begin(), columns.end());
  }
  DeleteBadColumnSet(m_planes);
  m_planes.clear();
  return BuildFromColumnList(columns);
}

// The set passed in must not be the analyzer's own, because m_planes is emptied before the copy is
// made. A null pointer just leaves the analyzer without records.
void CBadColumnAnalyzer::SetPlanes(const BadColumnSet* planes) {
  DeleteBadColumnSet(m_planes);
  m_planes.clear();
  if (planes == nullptr) return;
  m_planes = CopyBadColumnSet(*planes);
  AlignPlaneEcc();
  MergeAndLimit();
}

// Returns the sum of what ChooseBestPercent reports per plane, 0 when the flow file supplies the
// columns, or -1 on failure. The order matters: the fast pass settles the page masks, GetBitInfo
// counts errors on those pages, and the columns are then chosen from the counts. pageMasks holds
// one mask per plane and is both input and output.
int CBadColumnAnalyzer::StandAnalyze(uint8_t* pageMasks, int reliable, const uint8_t* planeBitmap) {
  CFlash* flash = m_pEntry != nullptr ? m_pEntry->GetFlash() : nullptr;
  if (flash == nullptr || pageMasks == nullptr) return -1;
  if (CVariant::This().ReadsControllerColumns() && ReadControllerColumns() != 0) return -1;
  // The pointer itself is kept, so the bitmap must outlive the analyzer's use of it.
  if (planeBitmap != nullptr) m_pPlaneBitmap = planeBitmap;
  if (CFlowControl* flow = m_pEntry->GetFlowControl()) {
    // Columns given by the flow file replace the measurement, so nothing is scanned and the page
    // masks stay as they came.
    if (flow->GetBadColumn(nullptr, 0) > 0) {
      LoadFlowColumns();
      return 0;
    }
  }
  CProgressReporter* progress = m_pEntry->GetProgress();
  const int planes = m_ctx.planes;
  // A run limited to some planes by a bitmap argument does not move the progress display.
  auto step = [&](int n) {
    if (progress != nullptr && planeBitmap == nullptr) progress->ReportStep(n);
  };
  // Silences progress during nested work and then puts back the earlier state rather than simply
  // enabling it, so a caller that had it off keeps it off.
  auto quietly = [&](auto work) {
    const int was = progress != nullptr ? progress->IsEnabled() : 0;
    if (progress != nullptr) progress->SetEnabled(0);
    const int r = work();
    if (progress != nullptr) progress->SetEnabled(was);
    return r;
  };
  // With 4 planes the total is 9: step 1 follows the fast pass, step 5 the error counting, and
  // steps 5 to 8 open the choice for planes 0 to 3.
  if (progress != nullptr && planeBitmap == nullptr) progress->SetTotal(2 * planes + 1);
  {
    // The fast pass rewrites a copy of the page masks; a plane left without
    // pages takes the stored default mask of its read mode.
    const int maskBytes = flash->m_pageMaskBytes;
    std::vector<uint8_t> copy(pageMasks, pageMasks + static_cast<size_t>(planes) * maskBytes);
    CFastBadColumnAnalyzer fast(m_pEntry, m_sampleBlocks, m_pPlaneBitmap, 0);
    fast.SetColumnSource(m_pColumnSource);
    if (fast.Analyze(copy.data(), reliable) != 0) return -1;
    for (int p = 0; p < planes; ++p) {
      uint8_t* mask = copy.data() + static_cast<size_t>(p) * maskBytes;
      if (InBitmap(m_pPlaneBitmap, p) && CountBits(mask, maskBytes, 1) == 0)
        flash->LoadPageMaskSetting(reliable != 0 ? 1 : 0, mask, nullptr);
    }
    // Copied back only once the fast pass has succeeded, so a failure in it leaves the caller's
    // masks unchanged.
    std::copy(copy.begin(), copy.end(), pageMasks);
  }
  step(1);
  const int pageBits = m_ctx.PageBits();
  // One counter per bit column, plane after plane; plane j starts at j × pageBits.
  std::vector<uint16_t> counts(static_cast<size_t>(pageBits) * static_cast<size_t>(planes), 0);
  std::vector<int> good;
  LogMp(m_pEntry, 1, "------Stand BadColumn Analyzer------");
  if (quietly([&] { return GetBitInfo(counts.data(), pageMasks, good, reliable); }) != 0) {
    LogMp(m_pEntry, 1, "GetBitInfo Fail!");
    return -1;
  }
  step(planes + 1);
  m_bReliable = reliable != 0 ? 1 : 0;
  const int frames = m_ctx.FrameCount(m_nSectorMode);
  DeleteBadColumnSet(m_planes);
  m_planes.clear();
  int total = 0;
  bool noted = false;
  for (int j = 0; j < planes; ++j) {
    step(planes + j + 1);
    GetScan().SetPageMask(pageMasks + static_cast<size_t>(j) * flash->m_pageMaskBytes);
    const int r = quietly([&] {
      return ChooseBestPercent(j, counts.data() + static_cast<size_t>(j) * pageBits, frames, 0,
                               good[static_cast<size_t>(j)]);
    });
    if (r < 0) return -1;
    total += r;
    // m_planes was emptied above, so the lookup allows for a plane that has no record.
    const CBadColumnPlane* record = j < static_cast<int>(m_planes.size()) ? m_planes[static_cast<size_t>(j)].get() : nullptr;
    if (r > 0 && record != nullptr && !record->IsAllContiguous()) noted = true;
  }
  // With gaps between valid frames in at least one plane, the summed capacities decide the sector
  // mode, and a tie goes to 1 KiB. Otherwise the current mode stays and only the allowed modes are
  // set.
  if (noted) {
    long long oneK = 0, half = 0;
    for (const auto& p : m_planes)
      if (p) oneK += p->m_nCapacity1K, half += p->m_nCapacity512;
    SetSectorMode(oneK < half ? 1 : 2);
  } else {
    m_nAllowedModes = m_nSectorMode == 1 ? 1 : m_ctx.specSectorMode == 2 ? 2 : 3;
  }
  AlignPlaneEcc();
  MergeAndLimit();
  return total;
}

// Lays the frames out as if no column were bad. Only the first layout is built, so m_secondFrames
// is not filled here.
BadColumnSet CBadColumnAnalyzer::BuildEmptyRecords(int frames, int sparePerFrame) {
  const int shapes = std::max(1, m_ctx.shapes);
  BadColumnSet set;
  for (int i = 0; i < m_ctx.planes; ++i) {
    auto plane = std::make_unique<CBadColumnPlane>();
    std::vector<int> none;
    plane->m_nEccWord = CalcEccLevels(none, m_ctx.pageBytes, frames, m_nSectorMode, true, sparePerFrame, 0, shapes,
                                      m_ctx.specSectorMode == 2);
    BuildFrames(frames, *plane, false);
    set.push_back(std::move(plane));
  }
  return set;
}

int CBadColumnAnalyzer::DownloadEmptyTable() {
  if (m_pEntry == nullptr) return 0;
  BadColumnSet empty = BuildEmptyRecords(m_ctx.FrameCount(m_nSectorMode), m_ctx.sparePerFrame);
  std::vector<uint8_t> table(kTableBytes, 0);
  // The two -1 arguments select the default sector mode and a zero trailer in the frame format.
  // Passing the empty set keeps m_planes out of the table.
  const int length = BuildColumnTable(table.data(), kTableBytes, 0, nullptr, &empty, -1, -1);
  if (length <= 0) return 0;
  return m_pEntry->DownloadBufferToRam(0, static_cast<uint16_t>(m_pEntry->GetReservedRamAddress()), table.data(),
                                       length, 0);
}

// Marks the columns of the given source as bad by writing twice the page count, which is above the
// page count that GetBitInfo caps its own results at. 300 good pages give 600; 40000 would give
// 80000 and are held at 65535.
void CBadColumnAnalyzer::ForceSourceColumns(uint16_t* counts, const std::vector<int>& goodPages) const {
  if (m_pColumnSource == nullptr || counts == nullptr) return;
  const int pageBits = m_ctx.PageBits();
  for (int p = 0; p < m_ctx.planes && p < static_cast<int>(goodPages.size()); ++p) {
    if (!InBitmap(m_pPlaneBitmap, p)) continue;
    const int value = std::min(0xFFFF, 2 * goodPages[static_cast<size_t>(p)]);
    for (int c : *m_pColumnSource)
      if (c >= p * pageBits && c < (p + 1) * pageBits) counts[c] = static_cast<uint16_t>(value);
  }
}

// The reverse of the split in BuildFromColumnList: with 1000 bits per page, column 5 of plane 2
// becomes 2005. Null planes are passed over but still use up their number.
int CBadColumnAnalyzer::CollectAllColumns(std::vector<int>& out) const {
  out.clear();
  const int pageBits = m_ctx.PageBits();
  for (size_t p = 0; p < m_planes.size(); ++p)
    if (m_planes[p])
      for (int c : m_planes[p]->m_columns) out.push_back(static_cast<int>(p) * pageBits + c);
  return static_cast<int>(out.size());
}

// Moves in whole multiples of planeOfBank, so the block number modulo planeOfBank is unchanged:
// with 4 planes, n = 2 takes block 102 to 110, and both leave 2.
void CBadColumnAnalyzer::ShiftSampleBlocks(int plane, int n) {
  const int per = m_nBlocksPerPlane;
  for (int k = 0; k < per; ++k) {
    const size_t at = static_cast<size_t>(plane * per + k);
    if (plane >= 0 && at < m_sampleBlocks.size()) m_sampleBlocks[at] += n * m_ctx.planeOfBank;
  }
}

// Scans the sample blocks with two data words and adds up the errors per bit column, so that a
// column that fails with just one of them still shows. Along the way it logs each scanned plane
// and fills m_histograms.
int CBadColumnAnalyzer::GetBitInfo(uint16_t* counts, const uint8_t* pageMasks, std::vector<int>& goodPages,
                                   int reliable) {
  CFlash* flash = m_pEntry != nullptr ? m_pEntry->GetFlash() : nullptr;
  if (flash == nullptr || counts == nullptr || pageMasks == nullptr) return -1;
  const FlashSetting& fs = *flash->m_pSetting;
  const int mode = m_nSectorMode;
  const int pageBits = m_ctx.PageBits();
  const int perPlane = m_nBlocksPerPlane;
  // Bytes of a frame beyond its data: 18336 bytes in 16 frames of 1 KiB leave 1146 - 1024 = 122.
  // The test avoids a division by zero when the page has fewer sectors than one frame needs.
  int spare = fs.SectorOfPage / mode > 0 ? static_cast<int>(fs.PageBytes) / (fs.SectorOfPage / mode) - 512 * mode : 0;
  // Rounded down to an even number, so 573 - 512 = 61 becomes 60.
  if (spare % 2 != 0) --spare;
  // A plane left out by the bitmap keeps this preset; a scanned one gets its real count below.
  goodPages.assign(static_cast<size_t>(m_ctx.planes), fs.ValidPageOfBlock * perPlane);
  std::vector<uint16_t> second(static_cast<size_t>(pageBits), 0);

  m_pScan = std::make_unique<CScan>(m_pEntry, 0);
  DownloadEmptyTable();
  // Column-free records of every plane: the scan's groups while counting.
  BadColumnSet empty = BuildEmptyRecords(m_ctx.FrameCount(mode), m_ctx.sparePerFrame);
  // The scan now refers to a local set, so each path out of this function must first pass the
  // reset at the end.
  m_pScan->SetBadColumnSource(&empty);

  CLogFile log(station::DebugPortFolder(m_pEntry->GetPortIndex()) + "BadColumnInfo.txt");
  station::MakeFolders(station::DebugPortFolder(m_pEntry->GetPortIndex()));
  log.WriteLine(std::string("Normal Bad Column detect (") + (reliable != 0 ? "Reliable" : "Normal") + " mode)", 1);
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  const int nandBit4 = fs.NandEnableInfo & 0x10;
  const int maskBytes = flash->m_pageMaskBytes;
  m_histograms.clear();
  // Errors set this and break out of the loops instead of returning, which lets the scan be reset
  // in one place.
  int result = 0;
  for (int i = 0; i < m_ctx.planes && result == 0; ++i) {
    // Added before the bitmap test, so that the index stays the plane number; a skipped plane
    // keeps zeros.
    m_histograms.emplace_back(101, 0);
    const uint8_t* mask = pageMasks + static_cast<size_t>(i) * maskBytes;
    m_pScan->SetExtraParam(0);
    if (mode == 1)
      m_pScan->SetPageMaskAndEcc(mask, 0, spare);
    else
      m_pScan->SetPageMaskAndEcc(mask, spare, 0);
    if (!InBitmap(m_pPlaneBitmap, i)) continue;
    std::vector<int> blocks;
    for (int k = 0; k < perPlane; ++k) {
      const size_t at = static_cast<size_t>(i * perPlane + k);
      if (at < m_sampleBlocks.size()) blocks.push_back(m_sampleBlocks[at]);
    }
    uint16_t* planeCounts = counts + static_cast<size_t>(i) * pageBits;
    int counted = 0;
    for (uint16_t word : {uint16_t{0}, uint16_t{0xFFFF}}) {
      uint16_t* into = word == 0 ? planeCounts : second.data();
      // `second` is reused for each plane and must not carry counts over.
      std::fill(into, into + pageBits, 0);
      m_pScan->SetExtraParam(word);
      m_pScan->SetScanBlocks(blocks, &mapper, 0, 0);
      m_pScan->SetScanFlag(0, 0, nandBit4, reliable, 1, 0, 0);
      if (m_pScan->Run(nullptr, 0, CScan::kPerBlock, 0) != 0) {
        result = -1;
        break;
      }
      m_pScan->SetScanFlag(3, flash->IsScanRetry() ? 1 : 0, nandBit4, reliable, 1, 0, 0);
      if (m_pScan->Run(reinterpret_cast<uint8_t*>(into), static_cast<unsigned>(2 * pageBits), CScan::kErrorHistogram,
                       0) != 0) {
        result = -1;
        break;
      }
      // Both passes add to this, so it can reach twice the number of pages sampled.
      counted += m_pScan->GetCountedPages();
    }
    if (result != 0) break;
    goodPages[static_cast<size_t>(i)] = counted;
    // Summed in int and capped at the counted pages, which keeps a column's share at 100% or less:
    // 3 and 5 errors over 500 pages give 8.
    for (int k = 0; k < pageBits; ++k)
      planeCounts[k] = static_cast<uint16_t>(std::min(counted, planeCounts[k] + second[static_cast<size_t>(k)]));

    log.WriteLine("BadColumnInfo With Plane" + std::to_string(i) + " (" + std::to_string(counted) + " good pages):", 1);
    std::vector<int> histogram(101, 0);
    std::string line;
    char item[32];
    for (int k = 0; k < pageBits; ++k) {
      // A plane without a single counted page is shown as wholly bad, which also avoids dividing
      // by zero. Other shares are cut to whole percent: 37 of 500 is 7.
      const int percent = counted == 0 ? 100 : planeCounts[k] * 100 / counted;
      ++histogram[static_cast<size_t>(std::clamp(percent, 0, 100))];
      std::snprintf(item, sizeof item, "%04d(%d%%) ", planeCounts[k], percent);
      line += item;
      if (k % 16 == 15) {
        log.WriteLine(line, 0);
        line.clear();
      }
    }
    // Writes the last line when the bit count is not a multiple of 16.
    if (!line.empty()) log.WriteLine(line, 0);
    log.WriteLine("Percent calc result", 1);
    int cumulative = 0;
    // Going down from 100 makes entry p the number of columns with at least p percent errors: 2
    // columns at 100 and 3 at 99 give 5 at entry 99, and entry 0 holds all of them.
    for (int p = 100; p >= 0; --p) {
      cumulative += histogram[static_cast<size_t>(p)];
      std::snprintf(item, sizeof item, "%04d, cur:%04d", cumulative, histogram[static_cast<size_t>(p)]);
      log.WriteLine("Error bit percent " + std::to_string(p) + "% num:" + item, 0);
      m_histograms.back()[static_cast<size_t>(p)] = cumulative;
    }
  }
  m_pScan->SetExtraParam(0);
  // Drops the reference to `empty` before it goes out of scope, after failures as well.
  m_pScan->SetBadColumnSource(nullptr);
  if (result != 0) return -1;
  // Done after logging, so the log and the histograms show measured errors only.
  ForceSourceColumns(counts, goodPages);
  return 0;
}

int CBadColumnAnalyzer::Serialize(CArchive& ar, int version) {
  SerializeBadColumnSet(m_planes, ar, version);
  // The four settings pass through a local array, so loading changes them only once the archive
  // has proved good.
  int32_t words[4] = {m_nSectorMode, m_nAllowedModes, m_bTicked, m_bReliable};
  for (int32_t& w : words) ar.Transfer(w);
  if (ar.IsStoring()) return 1;
  // A truncated or refused archive loads nothing.
  if (!ar.Good()) return 0;
  m_nSectorMode = words[0];
  m_nAllowedModes = words[1];
  m_bTicked = words[2];
  m_bReliable = words[3];
  // Loading rebuilds the column lists of shapes and frames from the plane's.
  const int shapeBits = m_ctx.ShapeBits();
  // Works downwards, since the frames take their columns from the shape's list just rebuilt. m_ctx
  // must already describe the same flash, because the shape size comes from it. The candidates are
  // not restored.
  for (auto& plane : m_planes) {
    if (!plane) continue;
    for (size_t j = 0; j < plane->m_shapes.size(); ++j) {
      CBadColumnList& shape = plane->m_shapes[j];
      CollectColumnsOfPart(plane->m_columns, shapeBits, static_cast<int>(j), shape.m_columns);
      for (auto* frames : {&shape.m_frames, &shape.m_secondFrames})
        for (CBadColumnFrame& f : *frames)
          CollectColumnsInRange(shape.m_columns, 8LL * f.m_nStart, 8LL * f.m_nStart + 8LL * f.m_nLength,
                                f.m_columns);
    }
  }
  return 1;
}
