// The bad-column analyzer: holds the bad-column set of a drive, lays the
// planes out in ECC frames (BadColumnLayout.cpp) and builds the controller's
// bad-column tables from the set (BadColumnTable.cpp).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/flash/BadColumnRecords.h"

class CArchive;
class CEntry;
class CFlash;
class CScan;

// What the layout and table code reads of the drive: the flash model's
// counts, two settings and the controller's limits, taken once.
struct BadColumnContext {
  int planes = 1;          // planes of the flash (all chips)
  int pageBytes = 0;       // "PageBytes"
  int shapes = 1;          // "ShapeCount"
  int sectorOfPage = 0;    // "SectorOfPage"
  int sparePerFrame = 0;   // "SparePerFrame" (non-zero: every frame carries the spare bytes)
  int planeOfBank = 1;     // "PlaneOfBank"
  uint32_t extFlag = 0;    // "ExtFlag"
  int frames512 = 0;       // frames of a page with 512-byte frames
  int frames1K = 0;        // frames of a page with 1 KiB frames
  int spareBytes512 = 0;   // spare bytes per 512-byte frame
  int spareBytes1K = 0;    // spare bytes per 1 KiB frame
  int specSectorMode = 0;  // user setting "SpecSectorMode"
  int icVersion = 0;       // controller type
  int ramBudget = 0x2F00;  // room the controller has for a table

  int FrameCount(int mode) const { return mode == 1 ? frames512 : frames1K; }
  int ShapeBytes() const { return shapes > 0 ? pageBytes / shapes : 0; }
  int ShapeBits() const { return 8 * ShapeBytes(); }
  int PageBits() const { return 8 * pageBytes; }
};

// Columns with counts[k] >= threshold (threshold > 0), ascending; with
// threshold 0 the source columns below bitCount. Returns the number.
int SelectColumns(const uint16_t* counts, int bitCount, int threshold, std::vector<int>& out,
                  const std::vector<int>* source);

// The context of a drive from its flash model, the settings copy's
// "SpecSectorMode", the controller type and the table RAM budget.
BadColumnContext MakeBadColumnContext(const CFlash& flash, int specSectorMode, int icVersion, int ramBudget);

class CBadColumnAnalyzer {
 public:
  // Log lines go to `sink` (in place of the entry's MP log); `withTime`
  // false marks a continuation line.
  using LogSink = std::function<void(const std::string& line, bool withTime)>;

  // Loading form: the drive's flash model and settings copy give the
  // context; allowed modes and sector mode follow the settings; no plane
  // bitmap, an empty set. Log lines go to the entry's MP log.
  explicit CBadColumnAnalyzer(CEntry* entry);
  // The same over given counts (`entry` may be null).
  explicit CBadColumnAnalyzer(const BadColumnContext& context, CEntry* entry = nullptr);
  // Detecting form: "ScanBlockCount" sample blocks a plane taken from the
  // caller's plane-major list, the planes to analyse (not owned), ticked.
  CBadColumnAnalyzer(CEntry* entry, const std::vector<int>& sampleBlocks, const uint8_t* planeBitmap);
  ~CBadColumnAnalyzer();
  CBadColumnAnalyzer(const CBadColumnAnalyzer&) = delete;
  CBadColumnAnalyzer& operator=(const CBadColumnAnalyzer&) = delete;

  const BadColumnContext& GetContext() const { return m_ctx; }
  BadColumnSet& GetPlaneLists() { return m_planes; }
  const BadColumnSet& GetPlaneLists() const { return m_planes; }
  int GetSectorMode() const { return m_nSectorMode; }
  int GetAllowedModes() const { return m_nAllowedModes; }
  // Planes to analyse, one bit each (LSB first); not owned; null = none given.
  void SetPlaneBitmap(const uint8_t* bitmap) { m_pPlaneBitmap = bitmap; }
  // The pre-scan's plane bitmap: the frame table's planes when a caller
  // gives none (all planes while unset). Not owned.
  void SetPreScanPlaneBitmap(const uint8_t* bitmap) { m_pPreScanBitmap = bitmap; }
  void SetLogSink(LogSink sink) { m_log = std::move(sink); }
  int IsReliable() const { return m_bReliable; }
  int IsTicked() const { return m_bTicked; }
  // Columns to keep (absolute: plane x page bits + column); not owned.
  void SetColumnSource(const std::vector<int>* columns) { m_pColumnSource = columns; }
  const std::vector<int>& GetSampleBlocks() const { return m_sampleBlocks; }
  const std::vector<int>& GetControllerColumns() const { return m_controllerColumns; }
  // Per plane, entry p: bit columns whose error percent is at least p.
  const std::vector<std::vector<int>>& GetHistograms() const { return m_histograms; }

  // ---- Stand analysis (BadColumnStand.cpp) ----

  // The analysis of every plane: controller columns, the flow file's
  // columns (which end it), the per-column counts, the percent and capacity
  // search per plane, the sector-mode choice and the table limit. pageMasks
  // holds one page mask a plane; a given planeBitmap replaces the
  // analyzer's. Total best capacity, or -1.
  int StandAnalyze(uint8_t* pageMasks, int reliable, const uint8_t* planeBitmap);

  // The controller's own bad byte columns (B7 per answering chip, on the MP
  // code) as chip x PageBytes + byte; read once (an empty answer is read
  // again next time). 0, or -1 when a download or B7 fails.
  int ReadControllerColumns();
  // Appends one record per plane from an absolute column list.
  int BuildFromColumnList(const std::vector<int>& columns);
  // The set from the flow file's bad columns (records without columns when
  // it lists none). 0.
  int LoadFlowColumns();
  // Deep copies of `planes` (null: empties the set), then AlignPlaneEcc and
  // MergeAndLimit.
  void SetPlanes(const BadColumnSet* planes);
  // A table of every plane without bad columns into the controller's table
  // RAM; the download's result, 0 when no table can be built.
  int DownloadEmptyTable();
  // Source columns of the planes in the bitmap count 2 x the plane's good pages.
  void ForceSourceColumns(uint16_t* counts, const std::vector<int>& goodPages) const;
  // Per plane and bit column, in how many counted pages of the sample
  // blocks it failed over two passes (scan words 0 and 0xFFFF), capped at
  // the plane's counted pages; counts hold page bits x planes entries,
  // pageMasks one page mask a plane. 0 or -1.
  int GetBitInfo(uint16_t* counts, const uint8_t* pageMasks, std::vector<int>& goodPages, int reliable);
  int CollectAllColumns(std::vector<int>& out) const;
  // One record a plane without columns (the ECC word of an empty list),
  // laid out in the current sector mode.
  BadColumnSet BuildEmptyRecords(int frames, int sparePerFrame);
  void ShiftSampleBlocks(int plane, int n);
  // The set and the four mode words, in the pre-scan result file; 1, or 0
  // when a load finds the archive truncated or refused.
  int Serialize(CArchive& ar, int version);

  // ---- Percent search, capacity and table limit (BadColumnPercent.cpp) ----

  // Plane a's record from its counts (page bits entries) over `good` counted
  // pages: the error percent at which its columns fit, trimmed to the
  // table, then the column count a shape that gives the largest capacity by
  // scans of the sample blocks. Appends the record; best capacity or -1.
  int ChooseBestPercent(int plane, const uint16_t* counts, int frames, int ignored, int good);
  // Trims each shape's candidates until the plane's table fits. 0 or -1.
  int FitCandidates(CBadColumnPlane& record, int freeBits, int plane);
  // Sets both capacities of the record by a scan; the larger, or GetCap's error.
  int MeasureCapacity(int plane, CBadColumnPlane& record, std::vector<int>& perPage);
  // High 32 bits: usable sectors with 512-byte frames, low: with 1 KiB frames;
  // -2 when the record's table cannot be built, -1 when a download or scan fails.
  int64_t GetCap(int plane, CBadColumnPlane& record, std::vector<int>& perPage);
  // Each shape's candidates: its columns by falling count (ties: higher column first).
  int RankCandidates(CBadColumnPlane& record, const uint16_t* counts) const;
  int CountSourceColumns(int plane, int shape) const;
  bool HasSourceColumnsAbove(int plane, int shape, int n) const;
  // Gives columns up across the planes until both table forms fit.
  void MergeAndLimit();
  // The scan the analysis measures with (made on first use).
  CScan& GetScan();

  // ---- Frame layout and ECC levels ----

  // Lays `plane` out: without `second` one new shape per flash shape in the
  // current sector mode, with `second` the 512-byte layout into the existing
  // shapes. `frames` counts the frames of all shapes. 0, or -1 when a shape
  // is full or a frame runs past its shape.
  int BuildFrames(int frames, CBadColumnPlane& plane, bool second);
  // Gives planes of one bank that are used together one ECC level.
  void AlignPlaneEcc();
  void SetSectorMode(int mode);
  // Invalidates every frame whose first sector is clear in `sectorMask`;
  // returns the plane's shape count.
  int ApplySectorMask(int plane, const uint8_t* sectorMask);
  // Re-lays out a plane thinned by ApplySectorMask, keeping each run of
  // valid frames together: 0, or 1 when no layout fits.
  int UpdateBadColumn(int plane, int parityBytes, bool second);
  int ClearPlane(int plane);
  int GetPlaneEccBytes(int plane) const;
  int GetPlaneSlcEccBytes(int plane) const;
  int CountValidFrames(int plane, int shape) const;
  // The plane's bad byte columns inside `shape` (shape-relative, each once)
  // and, when asked, every frame's length and start.
  int GetShapeColumns(int plane, std::vector<int>& byteColumns, int shape, std::vector<int>* lengths,
                      std::vector<int>* starts) const;
  // Bad bits of `shape` in one byte column.
  int GetByteColumns(int plane, int shape, int byteColumn) const;

  // ---- Controller tables ----

  // The table every caller downloads: the frame table when forced or for
  // controllers below type 2, else the packed table. `set` null = own set;
  // `sectorMode` -1 = 2; `trailer` -1 except for the system table.
  // Returns the length, or -1 when it does not fit.
  int BuildColumnTable(uint8_t* out, int size, int forceFrameFormat, const uint8_t* planeBitmap,
                       BadColumnSet* set, int sectorMode, int trailer);
  // The packed table (planeBitmap null = every plane).
  int BuildTable(uint8_t* out, int size, const uint8_t* planeBitmap, const BadColumnSet* set) const;
  // A table of the own set with only `plane` in it; every plane points at it.
  int BuildSinglePlaneTable(uint8_t* out, int size, int forceFrameFormat, int plane);
  // Scan descriptors of `mode` (1 or 2); sets each described frame's good bytes.
  int BuildScanDescriptors(uint8_t* out, int size, const uint8_t* planeBitmap, BadColumnSet* set, int mode);
  // Offset in the packed table of the first entry at or after byte `column`
  // in the plane's first list (group <= 0) or the next one; 0 when the list
  // ends first; the list's own offset when it is empty.
  int GetPlaneEntries(int plane, int group, int column, const uint8_t* planeBitmap, const BadColumnSet* set) const;
  // Offset in the packed table just after the plane's n-th entry list.
  uint16_t GetEntryOffset(int plane, int n, const uint8_t* planeBitmap, const BadColumnSet* set) const;
  // Column descriptor of one frame of plane's own layout; -1 when there is
  // no such frame or no room.
  int FillColumnDescriptor(uint8_t* out, int size, int plane, int frameNumber, int dataBytes, int eccLevel) const;

  // Packed entry list of a contiguous shape (its m_columns); false when it
  // would exceed `limit` bytes.
  static bool EncodeShapeColumns(const CBadColumnList& shape, std::vector<uint8_t>& out, size_t limit);
  // Packed entry list of columns counted from the start of a run of frames.
  static bool EncodeRunColumns(const std::vector<int>& columns, std::vector<uint8_t>& out, size_t limit);
  // One packed list per run of valid frames.
  static bool EncodeShapeRuns(const CBadColumnList& shape, std::vector<uint8_t>& out, size_t limit);
  bool IsSamePlaneLayout(int a, int b, const BadColumnSet& set, int mode) const;

 private:
  const CBadColumnPlane* Plane(int plane) const;
  CBadColumnPlane* Plane(int plane);
  int Budget(int size) const;
  void Log(bool withTime, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  int BuildFrameTable(uint8_t* out, int size, int forced, const uint8_t* planeBitmap, BadColumnSet& set,
                      int sectorMode, int trailer) const;
  int EncodePlaneTable(uint8_t* out, int limit, const CBadColumnPlane& plane, int forced, int base, int mode) const;
  void BuildDefaultDescriptors(std::vector<uint8_t>& out, int mode) const;
  static void BuildFrameDescriptors(std::vector<uint8_t>& out, const std::vector<int>& columns,
                                    std::vector<CBadColumnFrame>& frames, int frameBits, int mode);
  void RebuildPlane(CBadColumnPlane& plane, int frames);

  CEntry* m_pEntry = nullptr;
  std::unique_ptr<CScan> m_pScan;
  int m_nBlocksPerPlane = 0;
  std::vector<int> m_sampleBlocks;
  const std::vector<int>* m_pColumnSource = nullptr;
  std::vector<int> m_controllerColumns;
  std::vector<std::vector<int>> m_histograms;
  int m_bTicked = 0;
  int m_bReliable = 0;
  BadColumnContext m_ctx;
  const uint8_t* m_pPlaneBitmap = nullptr;
  const uint8_t* m_pPreScanBitmap = nullptr;
  int m_nSectorMode = 2;    // sectors per ECC frame
  int m_nAllowedModes = 3;  // bit 0: 512-byte frames allowed, bit 1: 1 KiB frames allowed
  BadColumnSet m_planes;
  LogSink m_log;
};
