// How many ECC parity bits the frames of a page can afford around its bad
// columns (the ECC level), and the checks built on it. The frame layout
// itself is laid out by CBadColumnAnalyzer (BadColumnAnalyzer.h).
//
// ECC word: bits 0-7 the level of the current frame layout, bits 8-15 the
// level of the 512-byte-frame layout (0 = none).
#pragma once
#include <cstdint>
#include <vector>

struct BadColumnContext;
class CFlash;

// True for the frame whose data starts at byte 0 or 8192 of the page data:
// it carries the 4 spare bytes.
bool HasFrameSpare(int k, int mode);

// Bad bit columns a page can afford at `minLevel`.
int CalcFreeColumnBits(const BadColumnContext& context, int mode, int ignored, int minLevel);
int CalcFreeColumnBits(const CFlash& flash, int mode, int ignored, int minLevel);

// The highest level, from the one `maxParityBytes` affords downwards, at
// which the frames of every shape fit around `columns` (page-relative).
int FitEccLevel(const std::vector<int>& columns, int pageBytes, int frames, int mode, bool evenFrames,
                int maxParityBytes, int sparePerFrame, int shapes);

// The ECC word a page affords with `columns`, or -1. Shapes that cannot
// afford `minLevel` lose their columns from `columns` (they are used without
// skipping them).
int CalcEccLevels(std::vector<int>& columns, int pageBytes, int frames, int mode, bool evenFrames,
                  int sparePerFrame, int minLevel, int shapes, bool only1K);

// CalcEccLevels over the columns whose error count reaches `threshold`
// (none when threshold <= 0); `counts` has `bitCount` entries.
int CalcEccWordForThreshold(const uint16_t* counts, int bitCount, int frames, int threshold, int mode,
                            bool evenFrames, int sparePerFrame, int minLevel, int shapes, bool only1K);

// True when a read's error bitmap (`bytes` bytes, `sectors` sectors) leaves
// too little for `requiredLevel`, or, when it leaves no room for the data at
// all, more than 30 % of its bits are in error.
bool IsBadColumnTooMany(const uint8_t* bitmap, int bytes, int sectors, int sectorsPerFrame, int requiredLevel);

// The entries of an ascending list in [lo, hi), made relative to lo; returns their number.
int CollectColumnsInRange(const std::vector<int>& list, long long lo, long long hi, std::vector<int>& out);
int CollectColumnsOfPart(const std::vector<int>& list, int span, int index, std::vector<int>& out);
// Number of entries of an ascending list in [lo, hi).
int CountColumnsInRange(const std::vector<int>& list, long long lo, long long hi);
