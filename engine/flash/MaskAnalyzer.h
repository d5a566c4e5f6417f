// The mask analyser: programs and reads a drive's sample blocks plane by
// plane through its own scan, and lets the block and page planner choose the
// pages of a block (page mask), the sectors of a page (sector mask) and the
// sample blocks that can be used under an error limit taken from the plane's
// ECC level. Errors are counted in two frame modes at once: mode 1 per
// 512-byte sector, mode 2 per 1 KiB frame (two sectors); the mode with the
// better capacity supplies every result (mode 2 unless it falls below 80 %
// of mode 1).
//
// The pre-scan state it reads (ECC bytes of a plane, the bad-column
// analysers) comes through the entry's pre-scan link; a caller may put other
// analysers in place with SetAnalyzers. Built on the caller's stack for one
// pre-scan step; runs on the drive's job thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/flash/BadColumnRecords.h"

class CBadColumnAnalyzer;
class CEntry;
class CFlash;
class CPlaneAddressMapper;
class CScan;
struct FlashSetting;
struct UserSetting;

// Frame bits (S / 2 of them) -> sector bits, and back (S = sectors a page).
void ExpandSectorMask(uint8_t* mask, int sectorOfPage);
void PackSectorMask(uint8_t* mask, int sectorOfPage);

class CMaskAnalyzer {
 public:
  CMaskAnalyzer(CEntry* entry, std::vector<int> sampleBlocks, const uint8_t* planeBitmap);
  ~CMaskAnalyzer();
  CMaskAnalyzer(const CMaskAnalyzer&) = delete;
  CMaskAnalyzer& operator=(const CMaskAnalyzer&) = delete;

  // The normal-mode and SLC-mode bad-column analysers (default: the
  // pre-scan link's normal analyser, no SLC one).
  void SetAnalyzers(CBadColumnAnalyzer* normal, CBadColumnAnalyzer* slc);

  void Reset();
  void ResetWithBlocks(std::vector<int> sampleBlocks);
  void SetFixedPageMask(const uint8_t* masks) { m_pFixedPageMask = masks; }
  void SetFixedSectorMask(const uint8_t* masks) { m_pFixedSectorMask = masks; }

  // One plane in the frame modes of frameModes (1, 2 or 3); 0 or -1.
  int DetectPlane(int plane, const uint8_t* defaultMask, int frameModes, int noTickCheck, int altRead);

  // ---- runs over several planes (MaskAnalyzerRuns.cpp)
  int RunWordLine(const uint8_t* defaultMask, int frameModes, int reliable, int slcAnalyzer);
  // Summed blocks x pages x sectors over the bind groups, or -1.
  int RunMultiPlane(const uint8_t* pageMasks, const uint8_t* sectorMasks, int planeShift, int mode, int altRead,
                    int option);
  // planes null: the pre-scan's own bad-column lists.
  int RunSlow(int sectorsPerFrame, uint8_t* outMasks, int minPages, BadColumnSet* planes);

  // ---- results of the winning frame mode
  int GetBestCapacity() const;
  int GetSectorMode() const;
  uint8_t* GetPageMask(int plane);
  uint8_t* GetSectorMask(int plane);
  uint8_t* GetTickMask(int plane);
  int GetGoodBlocks(std::vector<int>& out) const;
  int GetAverageErrors(std::vector<int>& out) const;
  int GetFirstAverageError() const;
  uint8_t* GetErrorBuffer(int index, int mode);
  unsigned CalcSampleSectors(const uint8_t* pageMask, int planes) const;
  int GetCapacityBin(const uint8_t* pageMask, int planes) const;
  uint32_t GetCapacity(int mode) const { return m_capacity[mode]; }

  // ---- steps, public for the pre-scan and for tests
  int ReadBadColumnBuffer(uint8_t* buffer, int length, int ignoreImmediate, int altRead, int option);
  int SetScanMasks(CScan* scan, const uint8_t* pageMask, int plane, int eccBytes, int eccBytes512, int frameModes);
  int AnalyzePlane(const uint8_t* errors, int plane, int mode, int reliable, int forceFactor);
  void TickPages(const uint8_t* errors, const uint8_t* sectorMask, uint8_t* tickMask, int mode, int reliable);
  void AverageErrors(const uint8_t* work, int pagesPerBlock, int frames, std::vector<int>& out, int allStoredMasks);
  void SortGoodBlocksByError(const uint8_t* errors, int plane, int mode);
  int GetBindGroupBlocks(int group, CPlaneAddressMapper& mapper, std::vector<int>& out, int* firstPlane) const;
  int CountGoodBlocksWithMasks(const uint8_t* errors, int count, const uint8_t* pageMask, const uint8_t* sectorMask,
                               uint8_t* blockBitmap, int mode, int reliable) const;
  int SplitDetect(CScan* scan, uint8_t* errors, int length, const uint8_t* candidate, uint8_t* out, int depth,
                  int limit, int minPages);
  // Bytes of one plane's error buffer (both modes).
  int ErrorBufferBytes(int blocks) const;

 private:
  int Winner() const;
  const FlashSetting& Setting() const;
  const UserSetting& User() const;
  int PlaneEccBytes(int plane) const;
  int PlaneLimit(int plane, int flag) const;
  bool PlaneEnabled(int plane) const;
  int PagesOf(const uint8_t* mask) const;
  std::vector<int> PlaneSamples(int plane) const;
  int DownloadTables(int plane, int frameModes, CBadColumnAnalyzer* source, const char* dumpKind);
  void AllocTables();
  void AllocTickMasks();
  uint8_t* PageRow(int mode, int plane) { return &m_pageMasks[mode][static_cast<size_t>(plane * m_pageMaskBytes)]; }
  uint8_t* SectorRow(int mode, int plane) {
    return &m_sectorMasks[mode][static_cast<size_t>(plane * m_sectorMaskBytes)];
  }
  // Program then read back the pages of `mask` on the scan's blocks;
  // `good` gets the pages whose count is within limit. 0 or -1.
  int ProgramAndCheck(CScan* scan, uint8_t* errors, int length, const uint8_t* mask, std::vector<uint8_t>& good,
                      int limit);

  CEntry* m_pEntry;
  CFlash* m_pFlash;
  std::unique_ptr<CScan> m_pScan;
  CBadColumnAnalyzer* m_pNormalAnalyzer = nullptr;
  CBadColumnAnalyzer* m_pSlcAnalyzer = nullptr;
  std::vector<int> m_sampleBlocks;
  int m_nBlocksPerPlane = 0;
  int m_totalPlanes = 0;
  int m_pageMaskBytes = 0;
  int m_sectorMaskBytes = 0;
  int m_sectorsPerBlock = 0;
  const uint8_t* m_pDefaultMask = nullptr;
  const uint8_t* m_pPlaneBitmap = nullptr;
  // Index 1 and 2 are the frame modes; index 0 is unused.
  std::vector<uint8_t> m_pageMasks[3];
  std::vector<uint8_t> m_sectorMasks[3];
  std::vector<uint8_t> m_tickMasks[3];  // empty: none
  uint32_t m_capacity[3] = {0, 0, 0};
  std::vector<int> m_goodBlocks[3];
  std::vector<int> m_averageErrors[3];
  const uint8_t* m_pFixedPageMask = nullptr;
  const uint8_t* m_pFixedSectorMask = nullptr;
  std::vector<std::unique_ptr<uint8_t[]>> m_errorBuffers;
  std::vector<int> m_errorBufferMode1Bytes;
  int m_tickPlane = 0;  // the plane TickPages takes its limit from
  // The blocks of the multi-plane read, in read order (their planes give
  // CountGoodBlocksWithMasks its limits; empty: plane 0).
  std::vector<int> m_readBlocks;
};
