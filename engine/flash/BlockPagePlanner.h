// Chooses the pages of a block, the units of a page and the blocks that are
// used together so that blocks x pages x units is as large as possible while
// every chosen (block, page, unit) stays within an error limit.
//
// The input table holds blocks x pages x units error counts, units innermost:
// entry (b, p, u) at (b x pages + p) x units + u. The planner does not own it.
// Results are bitmaps, bit n in byte n / 8 (least significant bit first).
//
// Use: construct, optionally SetWeight and OpenLog, one of the three plans,
// GetResult, destroy. No operation fails: an empty choice gives capacity 0
// and empty bitmaps.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CBlockPagePlanner {
 public:
  CBlockPagePlanner(unsigned blocks, unsigned pages, unsigned units, const uint8_t* table, int errorLimit,
                    int minPages, int minSupport);
  ~CBlockPagePlanner();
  CBlockPagePlanner(const CBlockPagePlanner&) = delete;
  CBlockPagePlanner& operator=(const CBlockPagePlanner&) = delete;

  // Above 0 favours choices with more pages, below 0 with fewer (by |weight|).
  void SetWeight(float weight) { m_weight = weight; }
  // Opens (creates) the text log; the searches write their lines to it.
  bool OpenLog(const std::string& path);

  // Full search of unit mask, pages and blocks; returns the capacity.
  // Tables wider than 16 units are searched in pairs with groupSize 1 and
  // then refined eight units at a time.
  unsigned Plan(int groupSize, int rounds);
  // Searches the unit mask and blocks for a given page mask, which becomes
  // the result's page set.
  unsigned PlanWithPageMask(const uint8_t* pageMask, int groupSize, int rounds);
  // Searches pages and blocks for a given unit mask ((units + 7) / 8 bytes).
  unsigned PlanWithUnitMask(const uint8_t* unitMask);

  // Copies each result bitmap whose pointer is not null; returns the capacity.
  unsigned GetResult(uint8_t* pages, uint8_t* blocks, uint8_t* units) const;

  // Widest table a plan accepts: unit masks are 32-bit words.
  static constexpr unsigned kMaxUnits = 32;
  // Widest grouped table whose unit masks are searched exhaustively.
  static constexpr unsigned kMaxSearchUnits = 16;

 private:
  using Word = uint32_t;
  static constexpr unsigned kWordBits = 32;

  // Scratch of one plan, allocated once when the plan starts.
  struct Work;

  enum class Mode { Full, FixedPages, FixedUnits };

  unsigned RunPlan(Mode mode, const uint8_t* pageMask, const uint8_t* unitMask, int groupSize, int rounds);
  unsigned RunSearch(Work& w, Mode mode, const std::vector<Word>& fixedPages, uint32_t fixedMask, int rounds);
  unsigned RunForcedPairs(Mode mode, const uint8_t* pageMask, int rounds);

  void GroupUnits(Work& w, unsigned groupSize);
  void BuildGoodMasks(Work& w) const;
  void CountSupport(Work& w) const;
  void BuildBitmaps(Work& w, uint32_t mask, bool withBlocks) const;
  uint64_t SortByPage(Work& w, uint32_t mask, std::vector<Word>& pagesOut);
  uint64_t SortByBlock(Work& w, uint32_t mask, std::vector<Word>& pagesOut);
  uint64_t SortByFixedPages(Work& w, uint32_t mask, const std::vector<Word>& pages) const;
  double WeightFactor(unsigned count) const;
  void FinishResult(const std::vector<Word>& pages, uint32_t groupedMask, unsigned groupSize);
  void SetResultPages(const std::vector<Word>& pages);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogPageMask(const std::vector<Word>& pages, uint64_t score);

 public:
  unsigned m_blocks;
  unsigned m_pages;
  unsigned m_units;
  int m_errorLimit;
  const uint8_t* m_pTable;
  int m_minSupport;
  uint64_t m_maskCount = 0;
  std::vector<uint8_t> m_pageBitmap;
  std::vector<uint8_t> m_unitBitmap;
  std::vector<uint8_t> m_blockBitmap;
  uint32_t m_bestUnitMask = 0;
  unsigned m_capacity = 0;
  int m_wordBits = kWordBits;
  int m_minPages;
  float m_weight = 0.0f;

 private:
  std::FILE* m_log = nullptr;
};
