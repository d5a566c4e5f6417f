// The pre-scan: characterises the flash of one drive before the device scan
// and capacity planning. It picks sample blocks in every plane, reads the
// read-retry data (OTP pages or the controller's retry table), finds the bad
// columns, the page and sector masks and the read mode of every plane, tests
// the block-address lines and decides how planes are bound. The result is
// kept here for the scan, the analysers, capacity planning and the system
// tables, and saved as debug/NN/PreScan.bin (PreScanResult.cpp).
//
// One object per production run, owned by the drive's entry (through
// MakePreScanLink), used on the drive's job thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CArchive;
class CBadColumnAnalyzer;
class CEntry;
class CFlash;
class CMaskAnalyzer;
class IPreScanLink;
struct FlashSetting;
struct UserSetting;

class CPreScan {
 public:
  static constexpr uint16_t kFileVersion = 12;

  // A null plane bitmap means all planes.
  CPreScan(CEntry* entry, const uint8_t* planeBitmap);
  ~CPreScan();
  CPreScan(const CPreScan&) = delete;
  CPreScan& operator=(const CPreScan&) = delete;

  // The whole pre-scan; 0 done, -1 failed (one error entry says which step).
  // flowOnly skips measurement.
  int Run(int flowOnly);
  // The result without measurement (flow file, then defaults); 0 or -1.
  int UseFlowResult(int useSetting);
  // Fills m_sampleBlocks; negative on failure.
  int GetPreScanBlocks();
  // The built-in choice of perPlane blocks in every plane; 0 or -1.
  int SelectSampleBlocks(std::vector<int>& out, int startBlock, int perPlane) const;

  // ---- read-retry data (PreScanOtp.cpp)
  int ReadOTP();
  int ReadControllerRetryTable(int afterOtp);
  int FindBestReadRetry();

  // ---- the measuring steps
  // Write check and address-line test (PreScanSteps.cpp).
  int CheckWP();
  int CheckCoincideAddrLine();
  // Bad columns, mask group and A-mode choice (PreScanColumns.cpp).
  int DetectBadColumn();
  // A stand analysis over every plane (plane < 0) or over one plane only;
  // the analysis' result (negative: failure).
  int AnalyzeBadColumns(const uint8_t* pageMasks, int reliable, int plane);
  int DetectMaskGroup();
  int DetectBestAMode();
  // Masks of ordinary flash (PreScanMasks.cpp); retryDone 1 on the pass
  // after the automatic retry choice.
  int DetectMask(int retryDone);
  int SlowDetectPageMask();
  // Masks of word-line flash with the separate SLC result (PreScanWordLine.cpp).
  int DetectMaskWordLine(int retryDone);
  // Plane binding (PreScanBind.cpp).
  int CheckBind();
  // The multi-plane shift found (also kept), or -1.
  int DetectMultiPlane();

  // ---- the result file (PreScanResult.cpp)
  // Storing: 1. Loading: 1, or 0 when the archive does not fit this flash
  // (plane count, mask sizes, chips) or is cut short.
  int Serialize(CArchive& ar, uint16_t version);
  // Empty path: debug/NN/PreScan.bin of the drive's port. 1 or 0.
  int SaveResult(const std::string& path);
  int LoadResult(const std::string& path);
  std::string DefaultResultPath() const;

  // ---- queries and setters (plane p, chip or die index chip)
  const uint8_t* GetPlaneBitmap() const { return m_planeBitmap.data(); }
  // The SLC result kept beside the multi-bit one (null when none).
  const uint8_t* GetSlcPlaneBitmap() const { return m_slcPlaneBitmap.empty() ? nullptr : m_slcPlaneBitmap.data(); }
  const uint8_t* GetSlcSectorMask(int p) const;
  const uint8_t* GetRecyclePageMask(int p) const;
  const std::vector<int>& GetGoodBlocks() const { return m_goodBlocks; }
  const uint8_t* GetPageMask(int p, int slc) const;
  const uint8_t* GetSectorMask(int p) const;
  void SetPageMasks(const uint8_t* masks, int alsoRecycle);
  void SetSectorMasks(const uint8_t* masks);
  int GetReadMode() const { return m_readMode; }
  void SetReadMode(int mode);
  // Makes the SLC result the current one (one-way): its masks, plane bitmap
  // and bad-column analyzer replace the multi-bit ones.
  void SetSlcMode(int slc);
  CBadColumnAnalyzer* GetBadColumnAnalyzer() const { return m_pAnalyzer.get(); }
  CBadColumnAnalyzer* GetSlcBadColumnAnalyzer() const { return m_pSlcAnalyzer.get(); }
  int GetPlaneColumnCount(int p) const;
  // half 1: the 512-byte-frame layout's level (the analyzer's "SLC" byte).
  int GetPlaneEccBytes(int p, int half) const;
  int GetPlaneErrorLimit(int p, int half) const;
  int GetPlaneErrorLimitSingle(int p, int half) const;
  int IsWordLineMode() const;
  int IsSlcFallback() const { return m_slcMode; }
  int GetResultKind() const { return m_resultKind; }
  int GetMultiPlane() const { return m_multiPlane; }
  int GetInterLeave() const { return m_interLeave; }
  int GetBindChip() const { return m_bindChip; }
  int GetChipAddrMask(int chip) const;
  int GetPlaneRetry(int p) const;
  void SetPlaneRetry(int p, int value);
  // Retry values of die `chip` (chip x BankOfChip + bank with ReadOTP 2);
  // null when that vector is empty.
  const uint8_t* GetOtpData(int chip, int slc, int* length) const;
  const uint8_t* GetOtpBuffer() const { return m_otpBuffer.empty() ? nullptr : m_otpBuffer.data(); }
  int GetOtpBufferLength() const { return static_cast<int>(m_otpBuffer.size()); }
  // Copies the retry parameters out (`out` holds at least their length) and
  // returns the length; 0 when empty.
  int CopyRetryParams(uint8_t* out) const;
  int GetRetryParamsLength() const { return static_cast<int>(m_retryParams.size()); }
  void SetRetryParams(uint16_t length, const uint8_t* data);
  void ShiftSampleBlocks(int p, int n);
  void SetFastPageMask(int p, const uint8_t* mask);
  // Sectors of plane p over the good sample blocks.
  uint32_t GetPlaneCapacity(int p, int recycle) const;
  int GetCapacityBin() const;

  // ---- what the steps read and fill
  const std::vector<int>& GetSampleBlocks() const { return m_sampleBlocks; }
  std::vector<int>& SampleBlocks() { return m_sampleBlocks; }
  std::vector<int>& GoodBlocks() { return m_goodBlocks; }
  uint8_t* PlaneBitmap() { return m_planeBitmap.data(); }
  uint8_t* PageMasks() { return m_pageMasks.data(); }
  uint8_t* SectorMasks() { return m_sectorMasks.data(); }
  // Per-page error counts of plane p's samples (ownership passes here).
  void SetPlaneErrorData(int p, std::vector<uint8_t> data);
  void SetBestCount(uint32_t count) { m_bestCount = count; }
  uint32_t GetBestCount() const { return m_bestCount; }
  // False, and nothing changed, for shifts out of range.
  bool SetBindShifts(int plane, int bank, int chip);
  // Capacity bin of a plane's sample capacity (sectors of the sample blocks).
  int MaskBin(uint32_t capacity) const;
  void SetChipAddrMask(int chip, int mask);
  void SetBadColumnAnalyzer(std::unique_ptr<CBadColumnAnalyzer> analyzer);
  void SetSlcBadColumnAnalyzer(std::unique_ptr<CBadColumnAnalyzer> analyzer);
  CEntry* GetEntry() const { return m_pEntry; }
  int Planes() const { return m_planes; }
  int PageMaskBytes() const { return m_pageMaskBytes; }
  int SectorMaskBytes() const { return m_sectorMaskBytes; }
  int PlaneMaskBytes() const { return m_planeMaskBytes; }

 private:
  int CheckSampleCount() const;
  int DefaultReadMode() const;
  void FillDefaultMasks(const std::vector<bool>& hasPageMask, bool hasSectorMasks, int useSetting);
  // The flow file's page and sector masks, the defaults for what it lacks.
  void TakeFlowMasks(int useSetting);
  // The flow file's bind shifts (0 when it gives none).
  void TakeFlowBind();
  void ResetPlaneRetry();
  void LogSampleBlocks();
  void LogFinalColumns();
  const FlashSetting* Setting() const;
  const UserSetting* User() const;
  CFlash* Flash() const;
  int OtpDies() const;
  int ReadOtpPages(int mode);
  // Loads a stored page-mask setting into plane 0 of `masks` and copies it
  // to every plane; false when the setting is missing.
  bool LoadSettingToAllPlanes(int index, std::vector<uint8_t>& masks, bool* special) const;
  // Thins the analyzer's frames of plane p to its sector mask, giving up
  // the highest sector (pair) when no layout fits.
  void FitSectorMask(CBadColumnAnalyzer* analyzer, int p, uint8_t* sectorMask);
  void LogPlaneMask(const char* format, int p, const uint8_t* mask, int bytes);
  // Sector mode 2 keeps whole pairs of sectors.
  void KeepSectorPairs(uint8_t* sectorMask) const;
  // Logs plane p's masks and drops the plane when its page or sector mask
  // is empty; the sector count.
  int LogPlaneResult(int p);
  // The read-mode-3 rule and the closing log lines of both mask steps.
  void FinishReadMode();
  // Plane p's error counts for the retry choice from the analyzer's buffer
  // `index` (empty when it has none).
  void TakePlaneErrorData(CMaskAnalyzer& analyzer, int p, int index);
  // The SLC sector mask a plane gets when its own is empty.
  void DefaultSlcSectorMask(uint8_t* mask, int lastMode) const;

  CEntry* m_pEntry;
  std::vector<int> m_sampleBlocks;
  // Retry values per die: chip with ReadOTP 1, chip x BankOfChip + bank
  // with ReadOTP 2 (OtpDies() vectors each).
  std::vector<std::vector<uint8_t>> m_otp;
  std::vector<std::vector<uint8_t>> m_slcOtp;
  std::vector<uint8_t> m_otpBuffer;
  std::vector<uint8_t> m_retryParams;
  std::vector<std::vector<uint8_t>> m_planeErrorData;  // empty: none
  std::unique_ptr<CBadColumnAnalyzer> m_pAnalyzer;
  std::unique_ptr<CBadColumnAnalyzer> m_pSlcAnalyzer;
  std::vector<int> m_planeRetry;
  std::vector<uint8_t> m_planeBitmap;
  std::vector<uint8_t> m_slcPlaneBitmap;  // empty: none
  int m_readMode = 1;
  std::vector<uint8_t> m_slcPageMasks;    // empty: none
  std::vector<uint8_t> m_slcSectorMasks;  // empty: none
  std::vector<uint8_t> m_pageMasks;
  std::vector<uint8_t> m_sectorMasks;
  std::vector<uint8_t> m_recyclePageMasks;  // empty: none
  std::vector<uint8_t> m_fastPageMasks;     // empty: none
  std::vector<int> m_goodBlocks;
  // Columns of the SLC analysis, the normal analyzer's column source on
  // word-line flash (it keeps a pointer).
  std::vector<int> m_slcColumns;
  uint32_t m_bestCount = 0;
  int m_multiPlane = 0;
  int m_interLeave = 0;
  int m_bindChip = 0;
  std::vector<int> m_chipAddrMasks;
  int m_slcMode = 0;
  int m_wordLineMode = 0;
  int m_resultKind = 1;

  // Counts of the flash model, taken at construction.
  int m_planes = 0;
  int m_chips = 0;
  int m_pageMaskBytes = 0;
  int m_sectorMaskBytes = 0;
  int m_planeMaskBytes = 0;

  friend class PreScanArchive;
};

// The entry's link to its pre-scan result (it owns the object).
std::unique_ptr<IPreScanLink> MakePreScanLink(std::unique_ptr<CPreScan> preScan);
// A new empty result for the entry: the builder of EntryLayerBuilders::newPreScan.
std::unique_ptr<IPreScanLink> NewPreScanLink(CEntry& entry);
