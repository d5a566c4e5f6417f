// The device scan driver: every block scan runs on the controller. The
// driver downloads the scan code and its parameter buffers into controller
// RAM (scan parameter block with the scan-group records, bad-column bitmap,
// page masks, NAND parameter block, NAND enable word, retry records), sends
// the blocks 64 at a time and one A8 per read, and parses the replies into
// the caller's result buffer. Replies never exceed 64 KiB.
//
// The conventions the controller and this driver share (stream order inside
// replies, start page index, retry-max bytes, the reliable page mask, the
// frame-count fields of the group records, the enable-word bits) are the
// simulated controller's protocol notes (sim/PROTOCOL.md).
//
// Built on the stack by each caller for one scan sequence; runs on the
// drive's job thread; no locks.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/flash/BadColumnRecords.h"

class CEntry;
class CBadColumnAnalyzer;
class CPlaneAddressMapper;

// What AnalyzeScanResult hands a collset: its page mask and the logical
// blocks that join it. The per-plane analysis of results per page belongs to
// capacity planning, which passes it in `analysePlanes` (null: not there).
struct ScanCollset {
  std::vector<uint8_t> pageMask;
  std::vector<int> blocks;
};

class CScan {
 public:
  // Result kinds of Run.
  enum : int { kPerSector = 0, kPerPage = 1, kPerBlock = 2, kRawData = 3, kErrorHistogram = 4 };

  CScan(CEntry* entry, int reliable);
  ~CScan();
  CScan(const CScan&) = delete;
  CScan& operator=(const CScan&) = delete;

  // The blocks to scan (physical); with a bind count above 1 grouped by the
  // mapper (every member of a logical block must be listed, else -1); with
  // shuffle the groups are put in a fixed pseudo-random order, the same on
  // every run and for every drive. Returns the number of groups.
  int SetScanBlocks(std::vector<int> blocks, CPlaneAddressMapper* mapper, int shuffle, int options);
  // With both given, blocks scanned with the second page mask (flag 0x1000);
  // with null, none. The mask is not copied.
  void SetExtraBlocks(std::vector<int>* blocks, uint8_t* pageMask);
  // Builds the 16-bit scan flag word of a scan type 0..11 (the table in Scan.cpp).
  void SetScanFlag(int type, int flagA, int flagB, int slc, int flagC, int option, int extraArg);
  void SetPageMaskAndEcc(const uint8_t* pageMask, int normalEccBytes, int slcEccBytes);
  void SetPageMask(const uint8_t* pageMask);
  const uint8_t* GetPageMask() const { return m_pageMask.data(); }
  void SetEcc(int normalEccBytes, int slcEccBytes);
  void SetBadColumnSource(BadColumnSet* lists);
  void SetPlaneSn(int plane) { m_planeSn = plane; }
  void SetBufferAddress(uint16_t address) { m_slcBufferAddress = address; }
  void SetExtraParam(uint16_t value) { m_extraParam = value; }
  void SetLogResult(int on) { m_logResult = on; }
  void SetRetryData(const uint8_t* data, int length, int steps);

  // 0 on success, -1 on failure (an error entry says which step). Writes at
  // most `length` bytes of `result`.
  int Run(uint8_t* result, unsigned length, int type, int allFlash);
  // Size of one mode's part of the result (0 unless both modes are scanned).
  int GetResultSize(int unit, int allFlash) const;
  int GetCountedPages() const { return m_countedPages; }
  int GetPhysicalBlocks(std::vector<int>& out) const;
  // Appends the scanned blocks that have no page within their plane's limit
  // (results of an all-flash run of `unit`) to `bad`, highest first; returns
  // the number of scanned groups without a bad member.
  int CollectGoodBlocks(const uint8_t* results, CPlaneAddressMapper* mapper, int unit, std::vector<int>& bad);
  // result[block] = 0xFF for the scanned blocks whose factory marks are not
  // all 0xFF, else 0; `result` holds a byte for every block of the flash.
  int ScanFactoryBadBlock(uint8_t* result);
  // Page mask and good blocks of one collset from a scan buffer of `type`
  // (1 per page, 2 per block; all-flash layout); 0, or -1 when nothing fits.
  int AnalyzeScanResult(const uint8_t* results, int type, ScanCollset& collset, const uint8_t* planeBitmap,
                        int (*analysePlanes)(const uint8_t* results, int plane, uint8_t* pageMask) = nullptr);
  // The largest byte of one block over the pages and sectors set in the masks
  // (null mask = all) of a per-sector buffer.
  static uint8_t GetMaxBlockError(const uint8_t* results, int block, const uint8_t* pageMask, int pages,
                                  const uint8_t* sectorMask, int sectors);

  // State a caller or a test may read.
  uint16_t GetScanFlag() const { return m_scanFlag; }
  int GetGroupCount() const { return m_groupCount; }
  int GetBlocksPerRead() const { return m_blocksPerRead; }
  int GetPagesPerRead() const { return m_pagesPerRead; }
  int IsReliable() const { return m_reliable; }
  const std::vector<int>& GetGroups() const { return m_groups; }

  // Computes m_blocksPerRead and m_pagesPerRead for a result type; false
  // when not even one page fits a reply.
  bool CalcBlocksPerRead(int type);

 private:
  struct GroupRecord {
    int start = 0;       // start column, bit 15 on groups after the first of a page
    int length = 0;      // valid byte length
    int realLength = 0;
    int tableOffset = 0xFFFF;
    int bitmapOffset = 0xFFFF;
    int oneKFrames = 0;
    int halfKFrames = 0;
    bool valid = false;
    int plane = 0;
    int oneKIndex = 0, halfKIndex = 0;
  };

  int GroupBlocks(std::vector<int>& blocks);
  int BindCount() const;
  int ScannedPlane(int member) const;
  bool BuildScanGroups(std::vector<GroupRecord>& records);
  void BuildShapeGroups(int plane, std::vector<GroupRecord>& records, bool withLists);
  int DownloadBadColumnBitmap();
  int DownloadScanFlag();
  int DownloadScanPageMask(int reliable);
  int DownloadScanPageMask2();
  int DownloadNandParam();
  int DownloadNandEnFlag();
  int DownloadRetry();
  int DownloadScanBlocks(int firstGroup, int groups);
  int ReplyLength(int type, int groups) const;
  int ScanBlocks(int firstGroup, int groups, uint8_t* result, unsigned length, int type, int allFlash);
  int ReadRawData(int firstGroup, int groups, uint8_t* result, unsigned length);
  int ReadErrCountData(int groups, uint16_t* histogram, unsigned counters, const uint8_t* splitMask,
                       uint16_t* second, int* secondPages);
  template <typename Visit>
  int ForEachRawPage(int groups, bool reportStop, Visit visit);
  int SendScan(int start, int groups, int type, int startPage, int pages, uint8_t* reply, int length);
  void StoreReply(const uint8_t* reply, int firstGroup, int groups, uint8_t* result, unsigned length, int type,
                  int allFlash);
  void LogReply(int start, int groups, const uint8_t* reply, int length);
  void ReliablePostStep(uint8_t* result, unsigned length, int type, int allFlash);
  int PageReadSize() const;
  int MaskedPages() const;
  std::vector<int> MaskedPageList() const;
  int PlaneLimit(int plane, int reliable) const;

  CEntry* m_pEntry;
  int m_reliable;
  int m_planeSn = -1;
  int m_scanType = 0;
  int m_logResult = 0;
  int m_retryMax = 0;
  int m_extraArg = 0;
  std::vector<uint8_t> m_pRetryData;
  int m_retryDataLength = 0;
  int m_retrySteps = 0;
  int m_groupCount = 0;
  int m_countedPages = 0;
  int m_perPlaneBitmap = 0;
  int m_blocksPerRead = 1;
  int m_pagesPerRead = 0;
  int m_normalEccBytes = 0;
  int m_slcEccBytes = 0;
  int m_oneKFrames = 0;
  int m_halfKFrames = 0;
  std::vector<int> m_oneKFrameIndexes;
  std::vector<int> m_halfKFrameIndexes;
  uint16_t m_extraParam = 0;
  uint16_t m_slcBufferAddress = 0;
  BadColumnSet* m_pBadColumnLists = nullptr;
  CBadColumnAnalyzer* m_pBadColumnAnalyzer = nullptr;
  std::vector<int> m_extraBlocks;
  std::vector<int> m_groups;
  CPlaneAddressMapper* m_pMapper = nullptr;
  std::vector<uint8_t> m_pageMask;
  uint8_t* m_extraPageMask = nullptr;
  std::vector<uint8_t> m_planeBitmap;
  uint8_t* m_pColumnTable = nullptr;
  int m_eccMode = 3;
  uint16_t m_scanFlag = 0x4000;
  int m_options = 0;
  std::vector<uint8_t> m_bitmapCache;
  int m_bitmapCacheCount = -1;
  void* m_hCompletion = nullptr;  // never created in this system
};
