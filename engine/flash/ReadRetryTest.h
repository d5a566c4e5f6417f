// The read-retry test: on chosen test pages, how the bit errors of a read
// depend on the flash's read-retry register values. The sweep tries all 256
// values of every register byte and picks, per byte, the value with the
// fewest errors (255 where no page shows a clear difference); the one-by-one
// test reads once with each stored retry step. Results also go to the text
// log debug/NN/RetryTest.txt.
//
// Made by its caller for one use on the drive's job thread.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/settings/ReadRetryDef.h"

class CEntry;
class CLogFile;
class CScan;

class CReadRetryTest {
 public:
  explicit CReadRetryTest(CEntry* entry);
  ~CReadRetryTest();
  CReadRetryTest(const CReadRetryTest&) = delete;
  CReadRetryTest& operator=(const CReadRetryTest&) = delete;

  // The flow-driven test; 0, or -1 when a test fails.
  int Run();
  // The sweep over `pages` (absolute pages); 0 or -1.
  int RunOnPages(const std::vector<unsigned long>& pages, int slc);
  // Appends every sweep's chosen values to out; returns out's size.
  int GetBestRetries(std::vector<uint8_t>& out) const;

  // Record builders (68 bytes with slc, else 344); they return the length.
  int BuildBaseRetryData(int slc, uint8_t* out, int step) const;
  int BuildSweepRetryData(int slc, uint8_t* out, int reg, int byteIndex, uint8_t firstValue, int count) const;
  // The choice over a results table (pages x stepBytes x 256 error counts):
  // per register byte the first value of the lowest minimum among pages
  // whose counts vary by more than 32; 255 where none does.
  static std::vector<uint8_t> ChooseBest(const std::vector<uint8_t>& results, int pages, int stepBytes);

 private:
  int SetUp();
  int SweepRetry(int slc);
  int TestOneByOne(int slc);
  // The scan and result buffer of one test page; 0 or -1.
  int Prepare(int slc, unsigned long page, CScan& scan, std::vector<uint8_t>& result, int& plane);
  int DownloadTables(CScan& scan);
  const uint8_t* Definition(int slc) const { return slc != 0 ? m_slcDef : m_normalDef; }

  std::unique_ptr<CLogFile> m_pLog;
  CEntry* m_pEntry;
  std::vector<unsigned long> m_normalPages;
  std::vector<unsigned long> m_slcPages;
  std::vector<uint8_t> m_slcRetryValues;
  std::vector<uint8_t> m_normalRetryValues;
  std::vector<uint8_t> m_bestRetries;
  uint8_t m_normalDef[kReadRetryDefSize] = {};
  uint8_t m_slcDef[kReadRetryDefSlcSize] = {};
  bool m_normalUsable = false;
  bool m_slcUsable = false;
};
