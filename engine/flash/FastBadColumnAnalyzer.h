// The fast bad-column analysis of the pre-scan: for every enabled plane two
// sample blocks are written and read back raw, the bit columns that fail in
// many pages become a bad-column list, and with that list downloaded the
// controller scans the blocks again and the planner turns the error counts
// into the plane's page mask. The raw reads of at most three drives run at
// once (the process-wide fast-test semaphore).
//
// One object per analysis, on the caller's stack, on the drive's job thread.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/flash/BadColumnRecords.h"

class CBadColumnAnalyzer;
class CEntry;
class CScan;

class CLogFile;

class CFastBadColumnAnalyzer {
 public:
  // Plane p reads two of its sample blocks (sampleBlocks is plane-major, the
  // same number a plane), each moved on by blockStep x PlaneOfBank; a plane
  // with one sample block reads it and the next block of the same plane.
  CFastBadColumnAnalyzer(CEntry* entry, const std::vector<int>& sampleBlocks, const uint8_t* planeBitmap,
                         int blockStep);
  ~CFastBadColumnAnalyzer();
  CFastBadColumnAnalyzer(const CFastBadColumnAnalyzer&) = delete;
  CFastBadColumnAnalyzer& operator=(const CFastBadColumnAnalyzer&) = delete;

  // Bit columns known to be bad (plane x page bits + column); not owned.
  void SetColumnSource(const std::vector<int>* columns) { m_pColumnSource = columns; }
  // pageMasks: one page mask a plane, read with on entry, the new ones on
  // return. 0, or -1 on a device or download failure or a stop request.
  int Analyze(uint8_t* pageMasks, int reliable);
  const std::vector<int>& GetSampleBlocks() const { return m_sampleBlocks; }

 private:
  int ReadXorPlane(int plane, uint8_t* xorBuffer, const uint8_t* pageMasks, int reliable);
  int CalcAllowBadBits(int plane, uint8_t* scratch, const uint8_t* planeMask) const;
  int SelectCandidates(const uint16_t* counts, int limit, std::vector<int>& out) const;
  void MarkSourceColumns(uint8_t* xorBuffer, int plane) const;
  int GetPageMask(int plane, BadColumnSet& planes, const uint8_t* planeMask, uint8_t* outMask, int reliable);
  // The pre-scan's normal-mode analyzer, or one of this analysis.
  CBadColumnAnalyzer& Builder();
  void Log(int withTime, const std::string& line) const;

  CEntry* m_pEntry;
  std::unique_ptr<CScan> m_pScan;
  const uint8_t* m_pPlaneBitmap;
  std::vector<uint8_t> m_pXorBuffer;
  int m_nSectorsPerFrame = 2;
  std::vector<int> m_sampleBlocks;
  const std::vector<int>* m_pColumnSource = nullptr;
  std::unique_ptr<CBadColumnAnalyzer> m_ownBuilder;
  // BadColumnInfo.txt, open for the analyser's life (it logs a line per 16
  // columns of every plane).
  mutable std::unique_ptr<CLogFile> m_log;
};
