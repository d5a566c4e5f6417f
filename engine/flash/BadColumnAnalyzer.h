// The bad-column analyzer: holds the bad-column set of a drive, lays the
// planes out in ECC frames (BadColumnLayout.cpp) and builds the controller's
// bad-column tables from the set (BadColumnTable.cpp).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/flash/BadColumnRecords.h"

class CEntry;
class CFlash;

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
  ~CBadColumnAnalyzer() = default;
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
  BadColumnContext m_ctx;
  const uint8_t* m_pPlaneBitmap = nullptr;
  const uint8_t* m_pPreScanBitmap = nullptr;
  int m_nSectorMode = 2;    // sectors per ECC frame
  int m_nAllowedModes = 3;  // bit 0: 512-byte frames allowed, bit 1: 1 KiB frames allowed
  BadColumnSet m_planes;
  LogSink m_log;
};
