#include "engine/flash/BlockPagePlanner.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdarg>

#include "engine/support/TextHelpers.h"

namespace {

unsigned WordsFor(unsigned bits) { return (bits + 31) / 32; }

// Portable builds have no popcount instruction; std::popcount then becomes a
// library call in the innermost loops.
inline unsigned PopCount(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

// Bits 0 .. n-1 of a word array of `words` words.
void FillWords(uint32_t* words, unsigned wordCount, unsigned n) {
  for (unsigned i = 0; i < wordCount; ++i) {
    const unsigned first = i * 32;
    words[i] = n >= first + 32 ? ~0u : (n > first ? (1u << (n - first)) - 1 : 0u);
  }
}

unsigned CountWords(const uint32_t* words, unsigned wordCount) {
  unsigned n = 0;
  for (unsigned i = 0; i < wordCount; ++i) n += PopCount(words[i]);
  return n;
}

// True when every bit of `sub` is in `super`.
bool ContainsWords(const uint32_t* super, const uint32_t* sub, unsigned wordCount) {
  for (unsigned i = 0; i < wordCount; ++i) {
    if ((super[i] & sub[i]) != sub[i]) return false;
  }
  return true;
}

int LogInt(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

struct CBlockPagePlanner::Work {
  unsigned units = 0;  // grouped units
  unsigned group = 1;
  unsigned pageWords = 0;
  unsigned blockWords = 0;
  std::vector<uint32_t> good;      // per (block, page): good grouped units
  std::vector<Word> pageSlices;    // per grouped unit and block: pages where the unit is good
  std::vector<Word> blockSlices;   // per grouped unit and page: blocks where the unit is good
  std::vector<uint64_t> support;   // per unit mask
  std::vector<Word> pageBits;      // per block: its good pages for the mask
  std::vector<Word> blockBits;     // per page: its good blocks for the mask
  std::vector<unsigned> counts;    // per row of the bitmap being sorted
  std::vector<unsigned> order;     // rows by falling count
  std::vector<unsigned> bucket;    // counting-sort starts
  std::vector<Word> acc;           // the running AND of a sort
  std::vector<Word> kept;          // the best set of a sort
};

CBlockPagePlanner::CBlockPagePlanner(unsigned blocks, unsigned pages, unsigned units, const uint8_t* table,
                                     int errorLimit, int minPages, int minSupport)
    : m_blocks(blocks),
      m_pages(pages),
      m_units(units),
      m_errorLimit(errorLimit),
      m_pTable(table),
      m_minSupport(minSupport),
      m_pageBitmap((pages + 7) / 8, 0),
      m_unitBitmap((units + 7) / 8, 0),
      m_blockBitmap((blocks + 7) / 8, 0),
      m_minPages(minPages) {}

CBlockPagePlanner::~CBlockPagePlanner() {
  if (m_log) std::fclose(m_log);
}

bool CBlockPagePlanner::OpenLog(const std::string& path) {
  if (m_log) std::fclose(m_log);
  m_log = std::fopen(path.c_str(), "w");
  return m_log != nullptr;
}

void CBlockPagePlanner::Log(const char* format, ...) {
  if (!m_log) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(m_log, format, args);
  va_end(args);
}

void CBlockPagePlanner::LogPageMask(const std::vector<Word>& pages, uint64_t score) {
  if (!m_log) return;
  std::vector<uint8_t> bytes((m_pages + 7) / 8, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(pages[i / 4] >> (8 * (i % 4)));
  const std::string hex = FormatHexBytes(bytes.data(), static_cast<int>(bytes.size()), "");
  Log("PageMask(%d, cap=%d):%s\r\n", static_cast<int>(CountWords(pages.data(), WordsFor(m_pages))), LogInt(score),
      hex.c_str());
}

unsigned CBlockPagePlanner::GetResult(uint8_t* pages, uint8_t* blocks, uint8_t* units) const {
  if (pages) std::copy(m_pageBitmap.begin(), m_pageBitmap.end(), pages);
  if (blocks) std::copy(m_blockBitmap.begin(), m_blockBitmap.end(), blocks);
  if (units) std::copy(m_unitBitmap.begin(), m_unitBitmap.end(), units);
  return m_capacity;
}

unsigned CBlockPagePlanner::Plan(int groupSize, int rounds) {
  return RunPlan(Mode::Full, nullptr, nullptr, groupSize, rounds);
}

unsigned CBlockPagePlanner::PlanWithPageMask(const uint8_t* pageMask, int groupSize, int rounds) {
  return RunPlan(Mode::FixedPages, pageMask, nullptr, groupSize, rounds);
}

unsigned CBlockPagePlanner::PlanWithUnitMask(const uint8_t* unitMask) {
  return RunPlan(Mode::FixedUnits, nullptr, unitMask, 1, 1);
}

unsigned CBlockPagePlanner::RunPlan(Mode mode, const uint8_t* pageMask, const uint8_t* unitMask, int groupSize,
                                    int rounds) {
  std::fill(m_pageBitmap.begin(), m_pageBitmap.end(), 0);
  std::fill(m_unitBitmap.begin(), m_unitBitmap.end(), 0);
  std::fill(m_blockBitmap.begin(), m_blockBitmap.end(), 0);
  m_capacity = 0;
  m_bestUnitMask = 0;
  if (!m_pTable || m_blocks == 0 || m_pages == 0 || m_units == 0 || m_units > kMaxUnits) return 0;
  if ((mode == Mode::FixedPages && !pageMask) || (mode == Mode::FixedUnits && !unitMask)) return 0;

  unsigned group = groupSize > 1 ? static_cast<unsigned>(groupSize) : 1;
  if (mode == Mode::FixedUnits) group = 1;
  // A support table of 2^units entries is only affordable for narrow tables:
  // wider ones are searched in pairs and then refined.
  if (mode != Mode::FixedUnits && group == 1 && m_units > kMaxSearchUnits) return RunForcedPairs(mode, pageMask, rounds);
  if (mode != Mode::FixedUnits && m_units / group > kMaxSearchUnits) return 0;

  Work w;
  w.group = group;
  GroupUnits(w, group);
  BuildGoodMasks(w);

  std::vector<Word> fixedPages(w.pageWords, 0);
  if (mode == Mode::FixedPages) {
    for (unsigned p = 0; p < m_pages; ++p) {
      if (pageMask[p / 8] & (1u << (p % 8))) fixedPages[p / 32] |= 1u << (p % 32);
    }
  }
  uint32_t fixedMask = 0;
  if (mode == Mode::FixedUnits) {
    for (unsigned i = 0; i < 4 && i < m_unitBitmap.size(); ++i) fixedMask |= static_cast<uint32_t>(unitMask[i]) << (8 * i);
    if (w.units < 32) fixedMask &= (1u << w.units) - 1;
  } else {
    CountSupport(w);
  }
  return RunSearch(w, mode, fixedPages, fixedMask, rounds);
}

void CBlockPagePlanner::GroupUnits(Work& w, unsigned groupSize) {
  w.units = m_units / groupSize;
  w.pageWords = WordsFor(m_pages);
  w.blockWords = WordsFor(m_blocks);
  m_maskCount = uint64_t{1} << w.units;
}

// A grouped unit is good when its largest count is within the limit, that is
// when each of its units is; so the masks come straight from the table.
void CBlockPagePlanner::BuildGoodMasks(Work& w) const {
  const size_t rows = static_cast<size_t>(m_blocks) * m_pages;
  w.good.assign(rows, 0);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* cell = m_pTable + r * m_units;
    uint32_t mask = 0;
    for (unsigned u = 0; u < w.units; ++u) {
      bool ok = true;
      for (unsigned k = 0; k < w.group; ++k) ok = ok && static_cast<int>(cell[u * w.group + k]) <= m_errorLimit;
      if (ok) mask |= 1u << u;
    }
    w.good[r] = mask;
  }
  const size_t pageRow = static_cast<size_t>(m_blocks) * w.pageWords;
  const size_t blockRow = static_cast<size_t>(m_pages) * w.blockWords;
  w.pageSlices.assign(pageRow * w.units, 0);
  w.blockSlices.assign(blockRow * w.units, 0);
  for (unsigned b = 0; b < m_blocks; ++b) {
    for (unsigned p = 0; p < m_pages; ++p) {
      const uint32_t good = w.good[static_cast<size_t>(b) * m_pages + p];
      for (unsigned u = 0; u < w.units; ++u) {
        if (!(good & (1u << u))) continue;
        w.pageSlices[u * pageRow + static_cast<size_t>(b) * w.pageWords + p / kWordBits] |= Word{1} << (p % kWordBits);
        w.blockSlices[u * blockRow + static_cast<size_t>(p) * w.blockWords + b / kWordBits] |= Word{1} << (b % kWordBits);
      }
    }
  }
}

void CBlockPagePlanner::CountSupport(Work& w) const {
  const uint64_t masks = uint64_t{1} << w.units;
  w.support.assign(masks, 0);
  for (uint32_t g : w.good) ++w.support[g];
  // Pairs whose good mask contains m: summed down from every super-mask.
  for (unsigned bit = 0; bit < w.units; ++bit) {
    const uint64_t b = uint64_t{1} << bit;
    for (uint64_t m = 0; m < masks; ++m) {
      if (!(m & b)) w.support[m] += w.support[m | b];
    }
  }
  for (uint64_t m = 0; m < masks; ++m) w.support[m] *= static_cast<uint64_t>(std::popcount(m));
}

// The bitmaps of a mask are the AND of the bitmaps of its units, taken from
// bit slices of the good masks built once per plan: a few word operations
// per row instead of a test of every cell.
void CBlockPagePlanner::BuildBitmaps(Work& w, uint32_t mask, bool withBlocks) const {
  const size_t pageRow = static_cast<size_t>(m_blocks) * w.pageWords;
  const size_t blockRow = static_cast<size_t>(m_pages) * w.blockWords;
  w.pageBits.assign(pageRow, 0);
  if (withBlocks) w.blockBits.assign(blockRow, 0);
  if (mask == 0) return;
  bool first = true;
  for (unsigned u = 0; u < w.units; ++u) {
    if (!(mask & (1u << u))) continue;
    const Word* pages = &w.pageSlices[u * pageRow];
    const Word* blocks = &w.blockSlices[u * blockRow];
    if (first) {
      std::copy_n(pages, pageRow, w.pageBits.data());
      if (withBlocks) std::copy_n(blocks, blockRow, w.blockBits.data());
      first = false;
      continue;
    }
    for (size_t i = 0; i < pageRow; ++i) w.pageBits[i] &= pages[i];
    if (withBlocks) {
      for (size_t i = 0; i < blockRow; ++i) w.blockBits[i] &= blocks[i];
    }
  }
}

double CBlockPagePlanner::WeightFactor(unsigned count) const {
  const double weight = m_weight;
  if (weight > 0) return static_cast<double>(count) / m_pages * weight + 1.0;
  return std::fabs(weight) * (static_cast<double>(m_pages) - count) / m_pages + 1.0;
}

namespace {

// Rows by falling count (a counting sort; equal counts keep row order).
void OrderByCount(const std::vector<unsigned>& counts, unsigned rows, unsigned maxCount, std::vector<unsigned>& bucket,
                  std::vector<unsigned>& order) {
  bucket.assign(maxCount + 2, 0);
  for (unsigned r = 0; r < rows; ++r) ++bucket[maxCount - counts[r] + 1];
  for (unsigned i = 1; i < bucket.size(); ++i) bucket[i] += bucket[i - 1];
  order.resize(rows);
  for (unsigned r = 0; r < rows; ++r) order[bucket[maxCount - counts[r]]++] = r;
}

}  // namespace

// For every threshold f the blocks that have at least f good pages are taken
// together with the pages they all share. The blocks join in order of falling
// page count, so the shared set is one running AND.
uint64_t CBlockPagePlanner::SortByPage(Work& w, uint32_t mask, std::vector<Word>& pagesOut) {
  Log("Sort by page:\r\n");
  const unsigned pw = w.pageWords;
  w.counts.resize(m_blocks);
  for (unsigned b = 0; b < m_blocks; ++b) w.counts[b] = CountWords(&w.pageBits[static_cast<size_t>(b) * pw], pw);
  OrderByCount(w.counts, m_blocks, m_pages, w.bucket, w.order);

  w.acc.assign(pw, 0);
  FillWords(w.acc.data(), pw, m_pages);
  w.kept.assign(pw, 0);
  unsigned shared = m_pages;
  unsigned n = 0;
  uint64_t best = 0;
  for (unsigned f = m_pages; f >= 1; --f) {
    bool changed = false;
    while (n < m_blocks && w.counts[w.order[n]] >= f) {
      const Word* row = &w.pageBits[static_cast<size_t>(w.order[n]) * pw];
      for (unsigned i = 0; i < pw; ++i) w.acc[i] &= row[i];
      ++n;
      changed = true;
    }
    if (changed) shared = CountWords(w.acc.data(), pw);
    const double factor = WeightFactor(shared);
    uint64_t score = static_cast<uint64_t>(std::max(0.0, static_cast<double>(shared) * n * factor));
    if (score == 0 || static_cast<int64_t>(score / n) < m_minPages) score = 0;
    Log("Block:%04d x Page:%03d = Cap:%d, Cap2(%f) = %d\r\n", n, shared, LogInt(uint64_t{shared} * n), factor,
        LogInt(score));
    if (score > best) {
      best = score;
      w.kept = w.acc;
    }
  }
  LogPageMask(w.kept, best);
  pagesOut = w.kept;
  return best * static_cast<uint64_t>(std::popcount(mask));
}

// The same transposed: for every threshold f the pages that at least f
// blocks can use, with the blocks they share; the page set is then every page
// that the kept blocks can all use.
uint64_t CBlockPagePlanner::SortByBlock(Work& w, uint32_t mask, std::vector<Word>& pagesOut) {
  Log("Sort by block:\r\n");
  const unsigned bw = w.blockWords;
  w.counts.resize(m_pages);
  for (unsigned p = 0; p < m_pages; ++p) w.counts[p] = CountWords(&w.blockBits[static_cast<size_t>(p) * bw], bw);
  OrderByCount(w.counts, m_pages, m_blocks, w.bucket, w.order);

  w.acc.assign(bw, 0);
  FillWords(w.acc.data(), bw, m_blocks);
  w.kept.assign(bw, 0);
  unsigned shared = m_blocks;
  unsigned k = 0;
  uint64_t best = 0;
  for (unsigned f = m_blocks; f >= 1; --f) {
    bool changed = false;
    while (k < m_pages && w.counts[w.order[k]] >= f) {
      const Word* row = &w.blockBits[static_cast<size_t>(w.order[k]) * bw];
      for (unsigned i = 0; i < bw; ++i) w.acc[i] &= row[i];
      ++k;
      changed = true;
    }
    if (changed) shared = CountWords(w.acc.data(), bw);
    const double factor = WeightFactor(k);
    uint64_t score = static_cast<uint64_t>(std::max(0.0, static_cast<double>(shared) * k * factor));
    if (static_cast<int64_t>(k) < m_minPages) score = 0;
    Log("Block:%04d x Page:%03d = Cap:%d, Cap2(%f) = %d\r\n", shared, k, LogInt(uint64_t{shared} * k), factor,
        LogInt(score));
    if (score > best) {
      best = score;
      w.kept = w.acc;
    }
  }
  pagesOut.assign(w.pageWords, 0);
  for (unsigned p = 0; p < m_pages; ++p) {
    if (ContainsWords(&w.blockBits[static_cast<size_t>(p) * bw], w.kept.data(), bw)) {
      pagesOut[p / kWordBits] |= Word{1} << (p % kWordBits);
    }
  }
  LogPageMask(pagesOut, best);
  return best * static_cast<uint64_t>(std::popcount(mask));
}

uint64_t CBlockPagePlanner::SortByFixedPages(Work& w, uint32_t mask, const std::vector<Word>& pages) const {
  const unsigned pw = w.pageWords;
  unsigned n = 0;
  for (unsigned b = 0; b < m_blocks; ++b) {
    if (ContainsWords(&w.pageBits[static_cast<size_t>(b) * pw], pages.data(), pw)) ++n;
  }
  if (n == 0) return 0;
  const double value = static_cast<double>(CountWords(pages.data(), pw)) * (n + n * static_cast<double>(m_weight));
  const uint64_t score = static_cast<uint64_t>(std::max(0.0, value));
  if (static_cast<int64_t>(score / n) < m_minPages) return 0;
  return score * static_cast<uint64_t>(std::popcount(mask));
}

unsigned CBlockPagePlanner::RunSearch(Work& w, Mode mode, const std::vector<Word>& fixedPages, uint32_t fixedMask,
                                      int rounds) {
  const uint32_t fullMask = w.units >= 32 ? ~0u : (1u << w.units) - 1;
  uint64_t best = 0;
  uint32_t keptMask = 0;
  std::vector<Word> keptPages(w.pageWords, 0);
  std::vector<Word> candidate;

  // Among equal scores of a full mask the choice with more pages x units
  // (so fewer blocks) wins.
  auto quotient = [&](uint64_t score, const std::vector<Word>& pages, uint32_t mask) {
    const double cells = static_cast<double>(CountWords(pages.data(), w.pageWords)) * std::popcount(mask);
    double divisor = static_cast<double>(m_weight) + 1.0;
    if (divisor == 0.0) divisor = 1.0;
    if (cells == 0.0) return static_cast<int64_t>(INT64_MAX);
    // Cut toward zero: a weight below -1 makes the quotients negative.
    return static_cast<int64_t>(std::trunc(static_cast<double>(score) / cells / divisor));
  };

  auto tryMask = [&](uint32_t mask) {
    const bool full = mask == fullMask;
    if (mode == Mode::FixedPages) {
      BuildBitmaps(w, mask, false);
      const uint64_t score = SortByFixedPages(w, mask, fixedPages);
      if (score > best) {
        best = score;
        keptMask = mask;
        keptPages = fixedPages;
      } else if (score == best && best > 0 && full &&
                 quotient(score, fixedPages, mask) < quotient(best, keptPages, keptMask)) {
        keptMask = mask;
        keptPages = fixedPages;
      }
      return;
    }
    BuildBitmaps(w, mask, true);
    uint64_t score = SortByPage(w, mask, candidate);
    if (score > best) {
      best = score;
      keptMask = mask;
      keptPages = candidate;
    }
    score = SortByBlock(w, mask, candidate);
    if (score > best) {
      best = score;
      keptMask = mask;
      keptPages = candidate;
    } else if (score == best && best > 0 && full &&
               quotient(score, candidate, mask) < quotient(best, keptPages, keptMask)) {
      keptMask = mask;
      keptPages = candidate;
    }
  };

  if (mode == Mode::FixedUnits) {
    if (fixedMask != 0) tryMask(fixedMask);
  } else {
    // Candidates by falling support, the lower mask first on ties; a heap
    // gives the next one without rescanning the table every round.
    struct Candidate {
      uint64_t support;
      uint32_t mask;
    };
    auto lower = [](const Candidate& a, const Candidate& b) {
      return a.support < b.support || (a.support == b.support && a.mask > b.mask);
    };
    std::vector<Candidate> heap;
    const uint64_t minSupport = m_minSupport > 0 ? static_cast<uint64_t>(m_minSupport) : 0;
    for (uint64_t m = 1; m < m_maskCount; ++m) {
      if (w.support[m] > 0 && w.support[m] >= minSupport) heap.push_back({w.support[m], static_cast<uint32_t>(m)});
    }
    std::make_heap(heap.begin(), heap.end(), lower);
    for (int round = 0; round < rounds && !heap.empty(); ++round) {
      std::pop_heap(heap.begin(), heap.end(), lower);
      const Candidate c = heap.back();
      heap.pop_back();
      if (c.support < best) break;  // every remaining support is below the best
      const bool full = c.mask == fullMask;
      if (c.support > best || full) tryMask(c.mask);
    }
  }

  m_bestUnitMask = keptMask;
  if (mode == Mode::FixedPages && keptMask != 0) keptPages = fixedPages;
  FinishResult(keptPages, keptMask, w.group);
  return m_capacity;
}

void CBlockPagePlanner::SetResultPages(const std::vector<Word>& pages) {
  std::fill(m_pageBitmap.begin(), m_pageBitmap.end(), 0);
  for (unsigned p = 0; p < m_pages; ++p) {
    if (pages[p / kWordBits] & (Word{1} << (p % kWordBits))) m_pageBitmap[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
}

// The unit bitmap is the kept mask with each grouped unit expanded to its
// units; a block is kept when none of its chosen cells exceeds the limit in
// the ungrouped table. An empty choice leaves every bitmap empty.
void CBlockPagePlanner::FinishResult(const std::vector<Word>& pages, uint32_t groupedMask, unsigned groupSize) {
  std::fill(m_pageBitmap.begin(), m_pageBitmap.end(), 0);
  std::fill(m_unitBitmap.begin(), m_unitBitmap.end(), 0);
  std::fill(m_blockBitmap.begin(), m_blockBitmap.end(), 0);
  m_capacity = 0;
  if (groupedMask == 0) return;

  std::vector<unsigned> units;
  for (unsigned g = 0; g < 32; ++g) {
    if (!(groupedMask & (1u << g))) continue;
    for (unsigned k = 0; k < groupSize; ++k) {
      const unsigned u = g * groupSize + k;
      if (u >= m_units) break;
      units.push_back(u);
      m_unitBitmap[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
    }
  }
  std::vector<unsigned> pageList;
  for (unsigned p = 0; p < m_pages; ++p) {
    if (pages[p / kWordBits] & (Word{1} << (p % kWordBits))) pageList.push_back(p);
  }
  SetResultPages(pages);

  unsigned goodBlocks = 0;
  for (unsigned b = 0; b < m_blocks; ++b) {
    bool ok = !pageList.empty();
    for (size_t i = 0; ok && i < pageList.size(); ++i) {
      const uint8_t* cell = m_pTable + (static_cast<size_t>(b) * m_pages + pageList[i]) * m_units;
      for (unsigned u : units) {
        if (static_cast<int>(cell[u]) > m_errorLimit) {
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      m_blockBitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
      ++goodBlocks;
    }
  }
  const uint64_t capacity = uint64_t{goodBlocks} * pageList.size() * units.size();
  m_capacity = capacity > UINT_MAX ? UINT_MAX : static_cast<unsigned>(capacity);
}

// Wide tables: the pair search fixes the page set, planners over eight units
// at a time choose the units for it, and a last planner over the whole table
// chooses pages and blocks for the assembled units.
unsigned CBlockPagePlanner::RunForcedPairs(Mode mode, const uint8_t* pageMask, int rounds) {
  RunPlan(mode, pageMask, nullptr, 2, rounds);
  std::vector<uint8_t> pageSet = m_pageBitmap;
  if (mode == Mode::FixedPages) pageSet.assign(pageMask, pageMask + m_pageBitmap.size());

  std::vector<uint8_t> units((m_units + 7) / 8, 0);
  std::vector<uint8_t> slice;
  const size_t rows = static_cast<size_t>(m_blocks) * m_pages;
  for (unsigned first = 0; first < m_units; first += 8) {
    const unsigned width = std::min(8u, m_units - first);
    slice.resize(rows * width);
    for (size_t r = 0; r < rows; ++r) {
      std::copy_n(m_pTable + r * m_units + first, width, &slice[r * width]);
    }
    CBlockPagePlanner part(m_blocks, m_pages, width, slice.data(), m_errorLimit, m_minPages, m_minSupport);
    part.PlanWithPageMask(pageSet.data(), 1, rounds);
    uint8_t bits = 0;
    part.GetResult(nullptr, nullptr, &bits);
    units[first / 8] = bits;
  }

  if (mode == Mode::FixedPages) {
    // The given page set stays; only units and blocks follow from the refinement.
    std::vector<Word> pages(WordsFor(m_pages), 0);
    for (unsigned p = 0; p < m_pages; ++p) {
      if (pageMask[p / 8] & (1u << (p % 8))) pages[p / 32] |= 1u << (p % 32);
    }
    uint32_t mask = 0;
    for (unsigned i = 0; i < units.size() && i < 4; ++i) mask |= static_cast<uint32_t>(units[i]) << (8 * i);
    m_bestUnitMask = mask;
    FinishResult(pages, mask, 1);
    return m_capacity;
  }

  CBlockPagePlanner whole(m_blocks, m_pages, m_units, m_pTable, m_errorLimit, m_minPages, m_minSupport);
  whole.PlanWithUnitMask(units.data());
  m_capacity = whole.GetResult(m_pageBitmap.data(), m_blockBitmap.data(), m_unitBitmap.data());
  m_bestUnitMask = whole.m_bestUnitMask;
  return m_capacity;
}
