// The percent search of one plane's bad columns, the capacity search over
// the columns kept per shape (device scans of the sample blocks), and the
// limit that gives columns up across planes until the controller table fits.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnLayout.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/TextHelpers.h"
#include "platform/paths/StationPaths.h"

namespace {

// Capacity handed to every BuildColumnTable call below. A build length of zero or less is read as
// "does not fit", and that is what drives the searches and the limit.
constexpr int kTableBytes = 0x2F00;
constexpr int kSearchPasses = 64;  // every binary search here halves a range of at most 2^16
constexpr int kLimitPasses = 400;  // 5 % of the columns per pass, or a plane given up

// A null bitmap selects every plane. Otherwise planes are packed lowest bit first, so plane 10 is
// bit 2 of byte 1.
bool InBitmap(const uint8_t* bitmap, int plane) {
  return bitmap == nullptr || (bitmap[plane / 8] >> (plane % 8)) & 1;
}

}  // namespace

// A positive threshold selects by error count and ignores `source`. Only a threshold of zero or
// less falls back to `source`, whose out-of-range entries are dropped. With neither, the list is
// empty. The result is ascending either way, which the range helpers and std::includes rely on.
int SelectColumns(const uint16_t* counts, int bitCount, int threshold, std::vector<int>& out,
                  const std::vector<int>* source) {
  out.clear();
  if (threshold > 0) {
    for (int k = 0; k < bitCount; ++k)
      if (counts[k] >= threshold) out.push_back(k);
  } else if (source != nullptr) {
    for (int c : *source)
      if (c >= 0 && c < bitCount) out.push_back(c);
    std::sort(out.begin(), out.end());
  }
  return static_cast<int>(out.size());
}

// Created on first use and then shared by all measurements, so ECC and flag settings stay in place
// until GetCap sets them again. ChooseBestPercent later reads the page mask from this same object.
CScan& CBadColumnAnalyzer::GetScan() {
  if (!m_pScan) m_pScan = std::make_unique<CScan>(m_pEntry, 0);
  return *m_pScan;
}

// The source list runs across all planes, so a shape's range starts at plane * PageBits + shape *
// ShapeBits. CountColumnsInRange needs the list to be ascending.
int CBadColumnAnalyzer::CountSourceColumns(int plane, int shape) const {
  if (m_pColumnSource == nullptr) return 0;
  const long long lo = 1LL * plane * m_ctx.PageBits() + 1LL * shape * m_ctx.ShapeBits();
  return CountColumnsInRange(*m_pColumnSource, lo, lo + m_ctx.ShapeBits());
}

bool CBadColumnAnalyzer::HasSourceColumnsAbove(int plane, int shape, int n) const {
  return m_pColumnSource != nullptr && CountSourceColumns(plane, shape) > n;
}

// Orders each shape's candidates by descending error count, with the higher column first on a tie,
// so cutting the list to its first n entries keeps the worst columns. Counts of 12 at column 3 and
// 9 at columns 5 and 7 give 3, 7, 5. Columns are shape-relative, whereas `counts` covers the whole
// page, hence the i * shapeBits offset.
int CBadColumnAnalyzer::RankCandidates(CBadColumnPlane& record, const uint16_t* counts) const {
  const int shapeBits = m_ctx.ShapeBits();
  for (size_t i = 0; i < record.m_shapes.size(); ++i) {
    CBadColumnList& shape = record.m_shapes[i];
    shape.m_candidates = shape.m_columns;
    auto count = [&](int c) { return counts[static_cast<long long>(i) * shapeBits + c]; };
    std::stable_sort(shape.m_candidates.begin(), shape.m_candidates.end(), [&](int a, int b) {
      return count(a) != count(b) ? count(a) > count(b) : a > b;
    });
  }
  return 0;
}

// A plane record of `columns` (page-relative, ascending) with its ECC word
// and both frame layouts; false when no layout exists.
static bool LayOut(CBadColumnAnalyzer& analyzer, const BadColumnContext& ctx, int mode, int frames, int minLevel,
                   CBadColumnPlane& record) {
  const int shapes = std::max(1, ctx.shapes);
  // CalcEccLevels may remove columns from the list it gets, so it works on a copy and the record's
  // own list stays whole.
  std::vector<int> trial = record.m_columns;
  record.m_nEccWord = CalcEccLevels(trial, ctx.pageBytes, frames, mode, true, ctx.sparePerFrame, minLevel, shapes,
                                    ctx.specSectorMode == 2);
  // This also drops the ranked candidates. A caller that still needs them must save them first, as
  // MergeAndLimit does, or rank again, as ChooseBestPercent does.
  record.m_shapes.clear();
  if (record.m_nEccWord <= 0) return false;
  analyzer.BuildFrames(frames, record, false);
  // The second layout exists only when the upper byte of the ECC word holds a level. Its frame
  // count is rounded down to a multiple of the shapes, so a doubled count of 18 with 4 shapes
  // becomes 16.
  if (((record.m_nEccWord >> 8) & 0xFF) != 0)
    analyzer.BuildFrames(shapes * (CalcDoubledCount(frames, shapes) / shapes), record, true);
  return true;
}

// The record's columns from the first n[i] candidates of every shape.
static void TakeCandidates(const CBadColumnPlane& from, const std::vector<int>& n, int shapeBits,
                           CBadColumnPlane& to) {
  // Fills only the column list. The ECC word and the frames of `to` need a LayOut afterwards.
  to.m_columns.clear();
  for (size_t i = 0; i < from.m_shapes.size(); ++i) {
    const auto& c = from.m_shapes[i].m_candidates;
    // A negative count takes nothing and one beyond the list takes all of it, so callers need not
    // clamp their bounds.
    const size_t take = std::min(c.size(), static_cast<size_t>(std::max(0, n[i])));
    for (size_t k = 0; k < take; ++k) to.m_columns.push_back(static_cast<int>(i) * shapeBits + c[k]);
  }
  // Candidates come in rank order, but LayOut expects the page-relative list ascending.
  std::sort(to.m_columns.begin(), to.m_columns.end());
}

// Bisects how many ranked candidates each shape may keep so that the page still affords the
// minimum ECC level and the table for this plane alone can be built. All shapes move together on
// one verdict. Returns -1 only on a stop request. The record's ECC word and frames are not
// refreshed here, so the caller has to lay out what it takes from it.
int CBadColumnAnalyzer::FitCandidates(CBadColumnPlane& record, int freeBits, int plane) {
  const int shapes = static_cast<int>(record.m_shapes.size());
  if (shapes == 0) return 0;
  const int frames = m_ctx.FrameCount(m_nSectorMode);
  const int minLevel = m_pEntry != nullptr ? m_pEntry->GetEccBudget(m_nSectorMode) : 0;
  // Fixed table cost, taken off the budget before the rest is shared out. With 2 planes and 8
  // frames it is 4 + 128 + 6 = 138, so a budget of 1162 leaves 1024, and 4 shapes get a starting
  // count of 256 / 2 = 128 each.
  const int overhead = 2 * m_ctx.planes + 8 * frames * m_ctx.planes + 6;
  int h = ((m_ctx.ramBudget - overhead) / shapes) / 2;
  int available = (m_ctx.PageBits() - h) / 8 - 4 - (m_ctx.sectorOfPage > 16 ? 4 : 0);
  // If giving up that many columns would push the parity per frame below the minimum level, the
  // search starts from zero instead. Testing `frames` first also keeps the division from running
  // with zero.
  if (frames <= 0 || ParityBytesToEccLevel((available - 512 * m_nSectorMode * frames) / frames) < minLevel) h = 0;
  std::vector<int> lower(static_cast<size_t>(shapes)), upper(static_cast<size_t>(shapes)), n(static_cast<size_t>(shapes));
  for (int i = 0; i < shapes; ++i) {
    const int count = static_cast<int>(record.m_shapes[static_cast<size_t>(i)].m_candidates.size());
    // With a source list, its columns in this shape form the lower bound, so the bisection does
    // not go below them. Without one the budget estimate is used. Both bounds are capped by the
    // candidates there are.
    lower[static_cast<size_t>(i)] = std::min(count, m_pColumnSource != nullptr ? CountSourceColumns(plane, i) : h);
    upper[static_cast<size_t>(i)] = std::min(count, freeBits);
    n[static_cast<size_t>(i)] = upper[static_cast<size_t>(i)];
  }
  std::vector<uint8_t> table(kTableBytes);
  bool done = false;
  for (int pass = 0; pass < kSearchPasses && !done; ++pass) {
    if (m_pEntry != nullptr && m_pEntry->IsStopRequested() != 0) return -1;
    // Pass 0 tries the upper bounds as they stand, and bisection begins with pass 1.
    if (pass > 0)
      for (int i = 0; i < shapes; ++i) {
        const size_t s = static_cast<size_t>(i);
        n[s] = (upper[s] - lower[s]) / 2 + lower[s];
      }
    CBadColumnPlane trial;
    TakeCandidates(record, n, m_ctx.ShapeBits(), trial);
    bool fits = false;
    if (LayOut(*this, m_ctx, m_nSectorMode, frames, minLevel, trial)) {
      BadColumnSet set;
      set.push_back(std::make_unique<CBadColumnPlane>(trial));
      fits = BuildColumnTable(table.data(), kTableBytes, 0, nullptr, &set, -1, -1) > 0;
    }
    // The comparison is by number, not by content. When a failing trial is as long as the whole
    // source list, the search ends before the record is touched, so all its candidates stay.
    if (!fits && m_pColumnSource != nullptr &&
        static_cast<int>(m_pColumnSource->size()) == static_cast<int>(trial.m_columns.size()))
      return 0;
    // A fitting trial is good enough once no shape's bounds are more than 20 apart. With bounds 0
    // and 100 and room for 60 columns, the trials are 100, 50, 75, 62 and 56, and 56 is kept. The
    // width is measured before this pass moves a bound.
    bool narrow = true;
    for (int i = 0; i < shapes; ++i)
      narrow = narrow && upper[static_cast<size_t>(i)] - lower[static_cast<size_t>(i)] <= 20;
    if (fits && narrow) {
      done = true;
      break;
    }
    if (pass > 0)
      for (int i = 0; i < shapes; ++i) (fits ? lower : upper)[static_cast<size_t>(i)] = n[static_cast<size_t>(i)];
    // Nothing left between the bounds: the lower bound is what fits.
    bool closed = true;
    for (int i = 0; i < shapes; ++i) closed = closed && upper[static_cast<size_t>(i)] - lower[static_cast<size_t>(i)] <= 1;
    if (closed && pass > 0) {
      n = lower;
      done = true;
    }
  }
  // Candidates keep their rank order while m_columns is the same set in ascending order. The
  // page-relative list is rebuilt from the shapes so that all three agree.
  record.m_columns.clear();
  for (int i = 0; i < shapes; ++i) {
    CBadColumnList& shape = record.m_shapes[static_cast<size_t>(i)];
    const size_t keep = std::min(shape.m_candidates.size(), static_cast<size_t>(std::max(0, n[static_cast<size_t>(i)])));
    shape.m_candidates.resize(keep);
    shape.m_columns = shape.m_candidates;
    std::sort(shape.m_columns.begin(), shape.m_columns.end());
    for (int c : shape.m_columns) record.m_columns.push_back(i * m_ctx.ShapeBits() + c);
  }
  std::sort(record.m_columns.begin(), record.m_columns.end());
  return 0;
}

// Measures a plane with a given column set: builds and downloads its table, scans the plane's
// sample blocks twice and counts the sectors within the error limit. The 512-byte count is
// returned in the upper 32 bits and the 1K count in the lower 32. Negative values are errors, -2
// meaning that no table could be built. `perPage` receives error sums for the last sample block.
int64_t CBadColumnAnalyzer::GetCap(int plane, CBadColumnPlane& record, std::vector<int>& perPage) {
  CFlash* flash = m_pEntry != nullptr ? m_pEntry->GetFlash() : nullptr;
  if (flash == nullptr) return -1;
  const FlashSetting& fs = *flash->m_pSetting;
  const UserSetting& us = *m_pEntry->GetUserSetting();
  // Only this plane's slot is filled. The set is sized so that the index exists even when `plane`
  // lies beyond the context's plane count.
  BadColumnSet set(static_cast<size_t>(std::max(m_ctx.planes, plane + 1)));
  set[static_cast<size_t>(plane)] = std::make_unique<CBadColumnPlane>(record);
  std::vector<uint8_t> table(kTableBytes, 0);
  const int length = BuildColumnTable(table.data(), kTableBytes, 0, nullptr, &set, -1, -1);
  if (length < 1) return -2;
  if (m_pEntry->DownloadBufferToRam(0, static_cast<uint16_t>(m_pEntry->GetReservedRamAddress()), table.data(), length,
                                    0) != 1)
    return -1;
  CScan& scan = GetScan();
  // The two bytes of the ECC word decide how the scan is set up. With both levels present, both
  // parity sizes are passed. With one, it goes in the second argument for single-sector operation
  // and in the first otherwise.
  const int lo = record.m_nEccWord & 0xFF, hi = (record.m_nEccWord >> 8) & 0xFF;
  if (lo != 0 && hi != 0) {
    scan.SetEcc(EccLevelToParityBytes(lo), EccLevelToParityBytes(hi));
  } else if (fs.SectorOfPage == 1 || m_nSectorMode == 1) {
    scan.SetEcc(0, EccLevelToParityBytes(lo));
  } else {
    scan.SetEcc(EccLevelToParityBytes(lo), 0);
  }
  const int pages = fs.PhysicPageOfBlock;
  const long long n = 1LL * m_nBlocksPerPlane * pages * fs.SectorOfPage;
  // One byte per sector, followed by half as many for the two-sector frames: 2 blocks of 256 pages
  // with 32 sectors give 16384 + 8192 bytes. The 0xFF fill makes an entry the scan leaves
  // unwritten look like a very high error count.
  std::vector<uint8_t> result(static_cast<size_t>(n + n / 2), 0xFF), first;
  std::vector<int> blocks;
  for (int k = 0; k < m_nBlocksPerPlane; ++k) {
    // Sample blocks are stored plane after plane, so with 3 blocks per plane, plane 2 owns entries
    // 6 to 8.
    const size_t at = static_cast<size_t>(plane * m_nBlocksPerPlane + k);
    if (at < m_sampleBlocks.size()) blocks.push_back(m_sampleBlocks[at]);
  }
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  // `set` is local to this call, so the scan is given null again below before any return,
  // including the one for a failed run.
  scan.SetBadColumnSource(&set);
  const int retry = m_bReliable == 0 && flash->IsScanRetry() ? 1 : 0;
  const int bit4 = fs.NandEnableInfo & 0x10;
  scan.SetScanBlocks(blocks, &mapper, 0, 0);
  bool ok = true;
  // The first scan's results are collected only in this case. Otherwise it still runs, but without
  // a buffer, and only the second scan counts.
  if (fs.IngoreImmReadData == 0) {
    first.assign(result.size(), 0xFF);
    scan.SetScanFlag(1, retry, bit4, m_bReliable, 0, 0, 0);
    ok = scan.Run(first.data(), static_cast<unsigned>(first.size()), CScan::kPerSector, 0) == 0;
  } else {
    scan.SetScanFlag(0, retry, bit4, m_bReliable, 0, 0, 0);
    ok = scan.Run(nullptr, 0, CScan::kPerSector, 0) == 0;
  }
  scan.SetScanFlag(2, retry, bit4, m_bReliable, 0, 0, 0);
  ok = ok && scan.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerSector, 0) == 0;
  scan.SetBadColumnSource(nullptr);
  if (!ok) return -1;
  // Each sector keeps the worse of its two reads, so it has to pass both times to count.
  if (!first.empty())
    for (size_t i = 0; i < result.size(); ++i) result[i] = std::max(result[i], first[i]);
  char name[96];
  std::snprintf(name, sizeof name, "scan_result_ecc_%s_plane%d_%04x.bin", m_bReliable != 0 ? "Reliable" : "Normal",
                plane, record.m_nEccWord & 0xFFFF);
  const std::string folder = station::DebugPortFolder(m_pEntry->GetPortIndex());
  station::MakeFolders(folder);
  WriteBinaryFile(result.data(), static_cast<int>(result.size()), folder + name);
  // Without a level in the low byte there is no limit to judge by, so the capacity is zero. The
  // raw result has already been written, and `perPage` is left as the caller set it.
  if (lo == 0) return 0;

  auto limitOf = [&](int level) {
    int limit = CalcErrorBitLimit(level, us.EccLevel, 0, fs.CellNum);
    // Reliable mode allows only a share of the limit: 60 bits at 80 percent become 48.
    if (m_bReliable != 0) limit = limit * fs.SlcEccPercent / 100;
    return limit;
  };
  // Pages of the last sample block: a failing frame counts as the whole
  // budget of its frame size (the ECC level, never the production mode).
  auto pageSums = [&](const uint8_t* part, int perFrame, int limit) {
    const int frameSlots = fs.SectorOfPage / perFrame;
    const int block = std::max(0, m_nBlocksPerPlane - 1);
    perPage.assign(static_cast<size_t>(fs.ValidPageOfBlock), 0);
    const int failing = flash->GetErrorBitLimit(us.EccLevel, perFrame, m_bReliable != 0);
    for (int p = 0; p < fs.ValidPageOfBlock; ++p)
      for (int k = 0; k < frameSlots; ++k) {
        // Skips the earlier blocks' pages, then the earlier pages of this block. With 256 pages
        // per block, 16 sectors, two-sector frames, block 1 and page 3, the slots start at 259 *
        // 16 / 2 = 2072.
        const uint8_t v = part[(1LL * pages * block + p) * fs.SectorOfPage / perFrame + k];
        perPage[static_cast<size_t>(p)] += v > limit ? failing : v;
      }
  };
  int64_t cap512 = 0, cap1K = 0;
  int limit = limitOf(lo);
  if ((m_nAllowedModes & 2) != 0) {
    const int at = scan.GetResultSize(CScan::kPerSector, 0);
    const uint8_t* part = result.data() + at;
    // A passing two-sector frame counts as 2, which puts this figure in the same unit as the
    // 512-byte count, so MeasureCapacity can compare them.
    for (long long i = 0; i < n / 2; ++i) cap1K += part[i] <= static_cast<uint8_t>(limit) ? 2 : 0;
    LogMp(m_pEntry, 1, "GetCap:%llu by all sectors", static_cast<unsigned long long>(cap1K));
    pageSums(part, 2, limit);
  }
  // The 512-byte frames have their own level when the upper byte is set. Otherwise the limit of
  // the low byte stays in force.
  if (hi != 0) limit = limitOf(hi);
  if ((m_nAllowedModes & 1) != 0) {
    for (long long i = 0; i < n; ++i) cap512 += result[static_cast<size_t>(i)] <= static_cast<uint8_t>(limit) ? 1 : 0;
    LogMp(m_pEntry, 1, "GetCap:%llu by all sectors", static_cast<unsigned long long>(cap512));
    // Overwrites the sums of the 1K branch, so with both modes allowed `perPage` describes
    // 512-byte frames.
    pageSums(result.data(), 1, limit);
  }
  return cap512 << 32 | cap1K;
}

// Splits GetCap's packed result into the record and returns the larger count. An error code passes
// through unchanged and leaves the record's capacities alone.
int CBadColumnAnalyzer::MeasureCapacity(int plane, CBadColumnPlane& record, std::vector<int>& perPage) {
  const int64_t cap = GetCap(plane, record, perPage);
  if (cap < 0) return static_cast<int>(cap);
  record.m_nCapacity512 = static_cast<int>(cap >> 32);
  record.m_nCapacity1K = static_cast<int>(cap & 0xFFFFFFFF);
  return std::max(record.m_nCapacity512, record.m_nCapacity1K);
}

// Finds one plane's columns in three stages: the lowest error percentage whose columns can be laid
// out and tabled, FitCandidates to trim them, then a bisection that scans the flash to see how
// many can be dropped without losing capacity. The result is stored at m_planes[a]. Returns the
// capacity, 0 for a plane left without columns, or -1 on a stop request or failed measurement.
int CBadColumnAnalyzer::ChooseBestPercent(int a, const uint16_t* counts, int frames, int, int good) {
  const UserSetting& us = *m_pEntry->GetUserSetting();
  const FlashSetting& fs = *m_pEntry->GetFlash()->m_pSetting;
  const int pageBits = m_ctx.PageBits();
  const int shapeBits = m_ctx.ShapeBits();
  const int shapes = std::max(1, m_ctx.shapes);
  const int minLevel = m_pEntry->GetEccBudget(m_nSectorMode);
  const int freeBits = CalcFreeColumnBits(m_ctx, m_nSectorMode, 0, minLevel);
  const char* modeText = m_bReliable != 0 ? "SlcMode" : "NormalMode";
  // Planes passed over get empty slots so that index and plane number agree. Code walking m_planes
  // must therefore expect null entries.
  if (static_cast<int>(m_planes.size()) < a) m_planes.resize(static_cast<size_t>(a));
  auto append = [&](std::unique_ptr<CBadColumnPlane> record) {
    if (static_cast<int>(m_planes.size()) == a) m_planes.push_back(std::move(record));
    else m_planes[static_cast<size_t>(a)] = std::move(record);
  };
  auto noColumns = [&]() {
    auto record = std::make_unique<CBadColumnPlane>();
    LayOut(*this, m_ctx, m_nSectorMode, frames, 0, *record);
    append(std::move(record));
    return 0;
  };
  long long sum = 0;
  for (int k = 0; k < pageBits; ++k) sum += counts[k];
  // Subtracting all errors from good * pageBits must leave at least 8 units of 512 * m_nSectorMode
  // bytes. Below that, or when the bitmap excludes the plane, it gets no columns.
  if (!InBitmap(m_pPlaneBitmap, a) || (1LL * good * pageBits - sum) / 8 / (512 * m_nSectorMode) < 8) return noColumns();

  // Source columns of this plane, plane-relative.
  std::vector<int> source;
  if (m_pColumnSource != nullptr)
    CollectColumnsInRange(*m_pColumnSource, 1LL * a * pageBits, 1LL * (a + 1) * pageBits, source);
  const std::vector<int>* sourceList = m_pColumnSource != nullptr ? &source : nullptr;
  // The conditional yields a temporary vector that this reference keeps alive to the end of the
  // function. A plane without a histogram gets 101 zeros, which rule out no percentage unless
  // freeBits is negative.
  const std::vector<int>& histogram =
      a < static_cast<int>(m_histograms.size()) ? m_histograms[static_cast<size_t>(a)] : std::vector<int>(101, 0);
  int p = us.BadColPercent, w = 0;
  bool accepted = false;
  std::vector<uint8_t> table(kTableBytes);
  std::vector<int> columns;
  for (; p <= 100; ++p) {
    if (m_pEntry->IsStopRequested() != 0) return -1;
    // Skips percentages that would mark more columns than the page can afford before doing any
    // layout work. A negative starting percentage simply climbs to zero.
    if (p < 0 || freeBits < histogram[static_cast<size_t>(std::clamp(p, 0, 100))]) continue;
    // Integer division can give zero: 10 good reads at 5 percent. The ECC word is then computed
    // for no columns, while SelectColumns falls back to the source list.
    const int threshold = good * p / 100;
    w = CalcEccWordForThreshold(counts, pageBits, frames, threshold, m_nSectorMode, true, m_ctx.sparePerFrame, minLevel,
                                shapes, us.SpecSectorMode == 2);
    if (w <= 0) continue;
    CBadColumnPlane trial;
    SelectColumns(counts, pageBits, threshold, trial.m_columns, sourceList);
    trial.m_nEccWord = w;
    BuildFrames(frames, trial, false);
    BadColumnSet set(static_cast<size_t>(a + 1));
    set[static_cast<size_t>(a)] = std::make_unique<CBadColumnPlane>(trial);
    if (BuildColumnTable(table.data(), kTableBytes, 0, nullptr, &set, -1, -1) > 0) {
      accepted = true;
      break;
    }
  }
  if (accepted) {
    // Steps back to the last percentage that was refused, whose lower threshold can admit more
    // columns. FitCandidates then trims that longer list by rank: starting at 5 and accepting 9
    // continues with 8.
    if (p != us.BadColPercent) --p;
  } else {
    p = 100;
  }
  if (sourceList != nullptr && shapes > 1)
    while (p > us.BadColPercent) {
      SelectColumns(counts, pageBits, good * p / 100, columns, sourceList);
      if (std::includes(columns.begin(), columns.end(), source.begin(), source.end())) break;
      --p;
    }
  p = std::min(p, 100);
  LogMp(m_pEntry, 1, "Percent %d is the best percent", p);
  auto work = std::make_unique<CBadColumnPlane>();
  work->m_nEccWord = w;
  SelectColumns(counts, pageBits, good * p / 100, work->m_columns, sourceList);
  // When even the strictest thresholds mark every column, the counts do not single any out, so the
  // plane is kept without columns.
  if (static_cast<int>(work->m_columns.size()) == pageBits && p >= 99) return noColumns();
  for (int i = 0; i < shapes; ++i) {
    CBadColumnList shape;
    // RankCandidates and FitCandidates work on shape-relative lists, so the page list has to be
    // split first.
    CollectColumnsOfPart(work->m_columns, shapeBits, i, shape.m_columns);
    work->m_shapes.push_back(std::move(shape));
  }
  RankCandidates(*work, counts);
  if (FitCandidates(*work, freeBits, a) < 0) return -1;

  // Capacity search over the columns kept per shape.
  std::vector<int> lo(static_cast<size_t>(shapes)), hi(static_cast<size_t>(shapes)), mid(static_cast<size_t>(shapes));
  for (int i = 0; i < shapes; ++i) {
    hi[static_cast<size_t>(i)] =
        std::min(static_cast<int>(work->m_shapes[static_cast<size_t>(i)].m_candidates.size()), freeBits);
    lo[static_cast<size_t>(i)] = CountSourceColumns(a, i);
  }
  std::vector<int> firstLo, firstHi, reference, perPage;
  int best = 0, cap512 = 0, cap1K = 0;
  bool first = true, endBySource = false, finalByFlag = false;
  auto logShapes = [&](const char* what) {
    for (int i = 0; i < shapes; ++i)
      LogMp(m_pEntry, 1, "%sShape %d's min column = %d, max column = %d", what, i, lo[static_cast<size_t>(i)],
            hi[static_cast<size_t>(i)]);
  };
  for (int pass = 0; pass < kSearchPasses; ++pass) {
    if (m_pEntry->IsStopRequested() != 0) return -1;
    CBadColumnPlane trial;
    // The first trial uses the largest set and supplies the reference for capacity and per-page
    // errors. Later trials use the midpoints.
    TakeCandidates(*work, first ? hi : mid, shapeBits, trial);
    LayOut(*this, m_ctx, m_nSectorMode, frames, 0, trial);
    perPage.assign(static_cast<size_t>(fs.ValidPageOfBlock), 0);
    const int cap = MeasureCapacity(a, trial, perPage);
    if (cap < 0) return -1;
    // With this flag bit set, the first trial with any capacity ends the search, and its counts
    // become the upper bounds that the final record is taken from.
    if ((m_ctx.extFlag & 0x80) != 0 && cap > 0) {
      best = cap, cap512 = trial.m_nCapacity512, cap1K = trial.m_nCapacity1K;
      finalByFlag = true;
      for (int i = 0; i < shapes; ++i) hi[static_cast<size_t>(i)] = first ? hi[static_cast<size_t>(i)] : mid[static_cast<size_t>(i)];
      break;
    }
    if (first) {
      LogMp(m_pEntry, 1, "First Max BadColumn---->Plane %d (%s) BadColumn:", a, modeText);
      LogMp(m_pEntry, 0, "%s", IntVectorToText(trial.m_columns, 16, "%06x ").c_str());
      firstLo = lo, firstHi = hi;
      reference = perPage;
      best = cap, cap512 = trial.m_nCapacity512, cap1K = trial.m_nCapacity1K;
      first = false;
      bool wide = false;
      for (int i = 0; i < shapes; ++i) wide = wide || hi[static_cast<size_t>(i)] > 127;
      // If no shape has more than 127 candidates, the whole set is kept without further scans.
      if (!wide) break;
    } else {
      const int c = best;
      // Integer percent, so against a best of 1000 a capacity of 1039 still counts as equal and
      // 1040 does not. On a real difference, a gain from fewer columns lowers the upper bound to
      // the midpoint, and a loss raises the lower bound to it.
      if (c < 1 || std::abs(cap - c) * 100 / std::max(1, c) > 3) {
        const bool beats = cap > best;
        logShapes("");
        for (int i = 0; i < shapes; ++i) {
          const size_t s = static_cast<size_t>(i);
          (beats ? hi : lo)[s] = mid[s];
          // The last argument is the shape's next midpoint. If the source list has more columns
          // than that here, the next trial would cut into them, so the search ends.
          if (beats && HasSourceColumnsAbove(a, i, (hi[s] - lo[s]) / 2 + lo[s])) endBySource = true;
        }
        LogMp(m_pEntry, 1, "The max capacity is %d", cap);
      } else {
        best = cap;
        const std::vector<uint8_t> mask(GetScan().GetPageMask(), GetScan().GetPageMask() + m_pEntry->GetFlash()->m_pageMaskBytes);
        int diff = 0, inMask = 0;
        for (int q = 0; q < fs.ValidPageOfBlock; ++q) {
          // Only pages in the scan's mask are compared.
          if (((mask[static_cast<size_t>(q / 8)] >> (q % 8)) & 1) == 0) continue;
          ++inMask;
          // The floor of 3 avoids a division by zero and keeps tiny references from inflating the
          // percentage. A reference of 0 and a sum of 5 give (5 - 3) * 100 / 3 = 66 percent.
          const int r = std::max(reference[static_cast<size_t>(q)], 3);
          const int d = perPage[static_cast<size_t>(q)] - reference[static_cast<size_t>(q)];
          if (d > 3 && (perPage[static_cast<size_t>(q)] - r) * 100 / r >= us.PageBadColDiffPercent) ++diff;
        }
        LogMp(m_pEntry, 1, "DiffPage %d In PageMask(%d) * PreScanBlocks(%d)", diff, inMask, us.ScanBlockCount);
        // With similar capacity, the number of worsened pages decides. At 10 percent of 64 masked
        // pages the allowance is 6, so a seventh makes the smaller set unacceptable and raises the
        // lower bounds.
        const bool tooMany = us.TickBadColPercent * inMask / 100 < diff;
        logShapes("");
        for (int i = 0; i < shapes; ++i) {
          const size_t s = static_cast<size_t>(i);
          (tooMany ? lo : hi)[s] = mid[s];
          if (!tooMany && HasSourceColumnsAbove(a, i, (hi[s] - lo[s]) / 2 + lo[s])) endBySource = true;
        }
        LogMp(m_pEntry, 1, "The max capacity is %d", best);
      }
    }
    if (endBySource) {
      LogMp(m_pEntry, 1, "Next Time will be tick slc badcolumn, so break");
      break;
    }
    bool narrow = true;
    for (int i = 0; i < shapes; ++i) narrow = narrow && hi[static_cast<size_t>(i)] - lo[static_cast<size_t>(i)] <= 127;
    // Bounds 127 or less apart end the search, since each further step costs another pair of
    // scans. The upper bounds are what is kept.
    if (narrow) break;
    for (int i = 0; i < shapes; ++i)
      mid[static_cast<size_t>(i)] = (hi[static_cast<size_t>(i)] - lo[static_cast<size_t>(i)]) / 2 + lo[static_cast<size_t>(i)];
  }
  if (best == 0 && !firstLo.empty()) {
    LogMp(m_pEntry, 1, "Capacition awalys is 0, use max badcolumn");
    // No capacity was found to judge by, so the original bounds return and the final record takes
    // the largest set.
    lo = firstLo, hi = firstHi;
  }
  auto record = std::make_unique<CBadColumnPlane>();
  for (int i = 0; i < shapes; ++i)
    LogMp(m_pEntry, 1, "The Best, Shape %d's min column = %d, max column = %d", i, lo[static_cast<size_t>(i)],
          hi[static_cast<size_t>(i)]);
  TakeCandidates(*work, hi, shapeBits, *record);
  LayOut(*this, m_ctx, m_nSectorMode, frames, 0, *record);
  record->m_nCapacity512 = cap512;
  record->m_nCapacity1K = cap1K;
  // LayOut has rebuilt the shapes, so the ranking must be made again for the record that is
  // stored.
  RankCandidates(*record, counts);
  LogMp(m_pEntry, 1, "Plane %d (%s) BadColumn:", a, modeText);
  LogMp(m_pEntry, 0, "%s", IntVectorToText(record->m_columns, 16, "%06x ").c_str());
  append(std::move(record));
  (void)finalByFlag;
  return best;
}

// Shrinks the planes' column lists until the controller table can be built in both formats. A
// plane contributing under 5 percent of the capacity loses all its columns. Otherwise each plane
// gives up a few, fewer the more capacity it holds.
void CBadColumnAnalyzer::MergeAndLimit() {
  std::vector<uint8_t> buffer(kTableBytes, 0);
  auto builds = [&](int* forcedLength) {
    // The forced format is built first and the default one last, so the buffer ends with the
    // default build while `forcedLength` reports the other.
    const int forced = BuildColumnTable(buffer.data(), kTableBytes, 1, nullptr, nullptr, -1, -1);
    if (forcedLength != nullptr) *forcedLength = forced;
    const int plain = BuildColumnTable(buffer.data(), kTableBytes, 0, nullptr, nullptr, -1, -1);
    return forced > 0 && plain > 0;
  };
  const int frames = m_ctx.FrameCount(m_nSectorMode);
  const int shapeBits = m_ctx.ShapeBits();
  int forcedLength = 0;
  if (!builds(&forcedLength)) {
    LogMp(m_pEntry, 1, "After merge badcolumn, the size is more than limit, need tick some badcolumn");
    std::vector<bool> enabled(m_planes.size(), true);
    // LayOut discards the candidate lists, so they are saved and put back by shape index to keep
    // the ranking for the next pass.
    auto relayOut = [&](CBadColumnPlane& plane) {
      std::vector<std::vector<int>> kept;
      for (auto& s : plane.m_shapes) kept.push_back(s.m_candidates);
      LayOut(*this, m_ctx, m_nSectorMode, frames, 0, plane);
      for (size_t i = 0; i < plane.m_shapes.size() && i < kept.size(); ++i) plane.m_shapes[i].m_candidates = kept[i];
    };
    for (int pass = 0; pass < kLimitPasses && !builds(&forcedLength); ++pass) {
      long long sum = 0;
      int count = 0;
      for (size_t p = 0; p < m_planes.size(); ++p)
        if (enabled[p] && m_planes[p]) {
          sum += std::max(0, std::max(m_planes[p]->m_nCapacity512, m_planes[p]->m_nCapacity1K));
          ++count;
        }
      if (count == 0) break;
      std::vector<int> share(m_planes.size(), 0);
      int lowest = -1;
      for (size_t p = 0; p < m_planes.size(); ++p) {
        if (!enabled[p] || !m_planes[p]) continue;
        const long long cap = std::max(0, std::max(m_planes[p]->m_nCapacity512, m_planes[p]->m_nCapacity1K));
        // Capacities of 300 and 100 give shares of 75 and 25. When no plane has any capacity, the
        // shares are equal.
        share[p] = sum > 0 ? static_cast<int>(cap * 100 / sum) : 100 / count;
        // Picks the first plane by index under 5 percent, not the smallest share. One such plane
        // is given up per pass.
        if (share[p] < 5 && lowest < 0) lowest = static_cast<int>(p);
      }
      bool removed = false;
      if (lowest >= 0) {
        CBadColumnPlane& plane = *m_planes[static_cast<size_t>(lowest)];
        plane.ClearColumns();
        // A plane given up no longer counts in the sum, so the remaining shares are recomputed
        // without it on the next pass.
        enabled[static_cast<size_t>(lowest)] = false;
        LayOut(*this, m_ctx, m_nSectorMode, frames, 0, plane);
        removed = true;
      } else {
        for (size_t p = 0; p < m_planes.size(); ++p) {
          if (!enabled[p] || !m_planes[p]) continue;
          CBadColumnPlane& plane = *m_planes[p];
          const double fivePercent = plane.m_columns.size() * 0.05;
          // Starts from 5 percent of the plane's columns, scaled by the capacity held elsewhere.
          // For 200 columns and a share of 75 that is 0.25 * 10 = 2.5, rounded to 3. A sole
          // remaining plane has a share of 100, which would scale to zero, so it uses the full 5
          // percent.
          const double t = share[p] == 100 ? fivePercent : (100 - share[p]) / 100.0 * fivePercent;
          // At least one column a pass, so a pass always gives something up.
          const int ticks = std::max(plane.m_columns.empty() ? 0 : 1, static_cast<int>(t + 0.5));
          if (ticks == 0) continue;
          plane.TickColumns(ticks, shapeBits);
          relayOut(plane);
          removed = true;
        }
      }
      // Nothing left to give up: every plane is without columns.
      if (!removed) {
        bool any = false;
        for (size_t p = 0; p < m_planes.size(); ++p) any = any || (enabled[p] && m_planes[p] && !m_planes[p]->m_columns.empty());
        if (!any) break;
      }
    }
    m_bTicked = 1;
    // Rebuilds after the last removal so that `forcedLength` matches the final lists.
    builds(&forcedLength);
  }
  if (m_bTicked != 0 && forcedLength > 0 && m_pEntry != nullptr) {
    // The buffer holds the last (default-format) build over the forced one's length.
    BuildColumnTable(buffer.data(), kTableBytes, 1, nullptr, nullptr, -1, -1);
    const int plain = BuildColumnTable(buffer.data(), kTableBytes, 0, nullptr, nullptr, -1, -1);
    (void)plain;
    const std::string folder = station::DebugPortFolder(m_pEntry->GetPortIndex());
    station::MakeFolders(folder);
    WriteBinaryFile(buffer.data(), forcedLength, folder + "BadColumnBuffer.bin");
  }
  for (size_t p = 0; p < m_planes.size(); ++p) {
    if (!m_planes[p]) continue;
    LogMp(m_pEntry, 1, "Plane %d's badcolumn(%d):", static_cast<int>(p), static_cast<int>(m_planes[p]->m_columns.size()));
    LogMp(m_pEntry, 0, "%s", IntVectorToText(m_planes[p]->m_columns, 16, "%06d ").c_str());
  }
}
