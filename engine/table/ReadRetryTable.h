// The read-retry table (kinds 5 and 10): the register recipe of the flash
// setting's read-retry type, its SLC recipe, the OTP values of the chips
// merged in, and the values that did not fit the definition.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/table/TableObject.h"

struct FlashSetting;

// What the pre-scan found for the merges (empty vectors: none).
struct RetryOtpInput {
  std::vector<std::vector<uint8_t>> chipNormal;  // normal OTP retry values per chip
  std::vector<std::vector<uint8_t>> dieSlc;      // per die (chip x banks + bank)
  std::vector<std::vector<uint8_t>> dieNormal;
  std::vector<uint8_t> controllerTable;  // the retry table read from the controller (die 0)
  std::vector<uint8_t> retryParams;      // the pre-scan's stored retry parameters
  std::vector<uint8_t> rawOtp;           // the raw OTP buffer
  int chips = 1;
  bool pageMaskWithinDefault2 = false;  // the table collset's page mask within default mask 2
  bool retryType23 = false;
};

class CReadRetryTable : public CTableObject {
 public:
  static constexpr int kHeadBytes = 4;
  static constexpr int kTableBytes = 416;  // head, SLC definition, definition

  CReadRetryTable(CEntry* entry, ITableSite* site, const FlashSetting* setting, int variant);
  ~CReadRetryTable() override;

  // No pages (1) when the flash has no read-retry type.
  int AllocTable() override;
  int UpdateTable() override;
  void SetOtpInput(RetryOtpInput input) { m_otp = std::move(input); }

  // The table data (scan mode 0), or with scan mode non-zero the 416 bytes
  // the device scans download: the steps cut to ScanRetryCount (c) in the
  // order the scans try them, no extra bytes. -1 when a definition cannot
  // be loaded or OTP values would run past their record's value area.
  int BuildRetryData(std::vector<uint8_t>& out, int scanMode);
  // c of the scan mode: the entry's ScanRetryCount unless set here.
  void SetScanRetryCount(int count) { m_scanRetryCount = count; }
  int GetScanRetryCount() const;

 private:
  const FlashSetting* m_setting;
  RetryOtpInput m_otp;
  int m_scanRetryCount = -1;
};

// What the entry's pre-scan holds for the merges (the collset facts of the
// read-retry update stay false).
RetryOtpInput RetryOtpInputFrom(CEntry& entry);
// The data the entry downloads to controller RAM (the pre-scan's and the
// scans' read-retry downloads): the kind-5 layout in table mode (0) or scan
// mode (non-zero) over the entry's flash setting and pre-scan.
int BuildEntryRetryData(CEntry& entry, std::vector<uint8_t>& data, int scanMode);
