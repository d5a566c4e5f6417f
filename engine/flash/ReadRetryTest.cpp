/*
 * Reads given pages under many read-retry values and records the error count each value gives. Run
 * and RunOnPages first call SetUp, which loads the retry definitions and decides whether each can
 * be used. SweepRetry then tries all 256 values for every byte of a retry step and appends
 * ChooseBest's picks to m_bestRetries, while TestOneByOne reads with each stored step and only
 * logs. Both call Prepare for each page with a new CScan, then send it retry records built as
 * changed copies, so the loaded definitions stay as they are.
 */
#include "engine/flash/ReadRetryTest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/TextHelpers.h"
#include "flow/FlowControl.h"
#include "platform/paths/StationPaths.h"

namespace {

constexpr int kTableBytes = 0x2F00;
constexpr uint16_t kSecondTableAddress = 0x6200;

// Bits 4 to 6 of byte 2 give the data bytes of a register and the low half of byte 3 the number of
// registers: 0x20 and 0x04 make 2 * 4 = 8 bytes a step. The result is 0 if either part is 0, so it
// has to be checked before it is divided by.
int StepBytes(const uint8_t* record) { return ((record[2] >> 4) & 7) * (record[3] & 0x0F); }
// Not 0 whenever StepBytes is not, which lets the sweep divide by it once the definition has
// passed SetUp.
int DataBytes(const uint8_t* record) { return (record[2] >> 4) & 7; }

std::string Fmt(const char* format, int value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Sets two settings of the drive's copy for a test's reads and puts the old
// values back when the test ends, whichever way.
class ReadSettingsGuard {
 public:
  // Without settings the constructor and destructor both do nothing. Otherwise the guard must end
  // before the settings object does, since it writes to it on the way out.
  explicit ReadSettingsGuard(UserSetting* us) : m_us(us) {
    if (m_us == nullptr) return;
    m_eraseAfterRead = m_us->EraseAfterRead;
    m_limitPercent = m_us->ScanRetryEccLimitPercent;
    m_us->EraseAfterRead = 0;
    m_us->ScanRetryEccLimitPercent = 1;
  }
  ~ReadSettingsGuard() {
    if (m_us == nullptr) return;
    m_us->EraseAfterRead = m_eraseAfterRead;
    m_us->ScanRetryEccLimitPercent = m_limitPercent;
  }
  // A copy would put the old values back at its own end, while the first guard's test is still
  // running.
  ReadSettingsGuard(const ReadSettingsGuard&) = delete;
  ReadSettingsGuard& operator=(const ReadSettingsGuard&) = delete;

 private:
  UserSetting* m_us;
  int32_t m_eraseAfterRead = 0;
  int32_t m_limitPercent = 0;
};

}  // namespace

CReadRetryTest::CReadRetryTest(CEntry* entry) : m_pEntry(entry) {}
CReadRetryTest::~CReadRetryTest() = default;

// Loads the normal and SLC definitions and lists their stored steps. A definition that cannot be
// used only clears its flag, and the sweep or one-by-one test refuses it later. The return is -1
// only when there are no flash settings.
int CReadRetryTest::SetUp() {
  m_pLog = std::make_unique<CLogFile>(station::DebugPortFolder(m_pEntry->GetPortIndex()) + "RetryTest.txt");
  station::MakeFolders(station::DebugPortFolder(m_pEntry->GetPortIndex()));
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (fs == nullptr) return -1;
  std::vector<uint8_t> overflow(kReadRetryValueBytes);
  int overflowLength = 0;
  std::memset(m_normalDef, 0, sizeof m_normalDef);
  m_normalRetryValues.clear();
  // A definition that does not load, or whose steps leave no room for a
  // swept value beside step 0, is not run.
  m_normalUsable = LoadReadRetryDef(fs->ReadRetryNum, m_normalDef, 0, 0, overflow.data(), &overflowLength, 0) == 0 &&
                   StepBytes(m_normalDef) > 0 && kReadRetryStepBytes / StepBytes(m_normalDef) - 1 > 0;
  if (m_normalUsable) {
    const int stepBytes = StepBytes(m_normalDef);
    // The step count comes from the record, so it is capped at what the step area holds and the
    // copy stays inside that area.
    const int steps = std::min<int>(m_normalDef[4], kReadRetryStepBytes / stepBytes);
    m_normalRetryValues.assign(m_normalDef + kReadRetryStepsOffset,
                               m_normalDef + kReadRetryStepsOffset + steps * stepBytes);
    overflowLength = std::clamp(overflowLength, 0, kReadRetryValueBytes);
    // Values that did not fit the record follow directly after its own steps, so step n is found
    // at n * stepBytes in either part.
    m_normalRetryValues.insert(m_normalRetryValues.end(), overflow.begin(), overflow.begin() + overflowLength);
  }
  std::memset(m_slcDef, 0, sizeof m_slcDef);
  m_slcRetryValues.clear();
  m_slcUsable = false;
  // Number 0 means that the flash has no SLC retry definition, and the SLC flag stays false.
  if (fs->SLCReadRetryNum != 0) {
    m_slcUsable = LoadReadRetryDefSlc(fs->SLCReadRetryNum, m_slcDef, 0, 8, 0) == 0 && StepBytes(m_slcDef) > 0 &&
                  kReadRetrySlcStepBytes / StepBytes(m_slcDef) - 1 > 0;
    if (m_slcUsable) {
      const int stepBytes = StepBytes(m_slcDef);
      const int steps = std::min<int>(m_slcDef[4], kReadRetrySlcStepBytes / stepBytes);
      m_slcRetryValues.assign(m_slcDef + kReadRetryStepsOffset, m_slcDef + kReadRetryStepsOffset + steps * stepBytes);
    }
  }
  return 0;
}

// Takes the pages from the flow and tests the SLC list, then the normal list, one by one or as a
// sweep. An empty list is skipped, so a run without pages returns 0. The first failure ends the
// run.
int CReadRetryTest::Run() {
  if (SetUp() < 0) return -1;
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  CFlowControl* flow = m_pEntry->GetFlowControl();
  std::vector<unsigned long> pages;
  if (flow != nullptr) {
    // The first call only asks for the number of pages, and the second fills a buffer of that
    // size. A negative answer from the second counts as no pages.
    const int n = flow->GetRetryPages(nullptr, 0);
    if (n > 0) {
      std::vector<uint32_t> values(static_cast<size_t>(n));
      const int got = flow->GetRetryPages(values.data(), values.size());
      pages.assign(values.begin(), values.begin() + std::max(0, got));
    }
  }
  // The flow gives a single list. It goes to SLC only in test mode 1 with an SLC definition set,
  // and to the normal pages otherwise.
  const bool slcList = flow != nullptr && flow->GetTestMode() == 1 && fs->SLCReadRetryNum != 0;
  (slcList ? m_slcPages : m_normalPages) = pages;
  const bool oneByOne = flow != nullptr && flow->IsOneByOne() != 0;
  if (!m_slcPages.empty() && (oneByOne ? TestOneByOne(1) : SweepRetry(1)) < 0) return -1;
  if (!m_normalPages.empty() && (oneByOne ? TestOneByOne(0) : SweepRetry(0)) < 0) return -1;
  return 0;
}

// Sweeps the caller's pages without asking the flow for pages or for one-by-one mode. Fails when
// the chosen definition cannot be swept.
int CReadRetryTest::RunOnPages(const std::vector<unsigned long>& pages, int slc) {
  if (SetUp() < 0) return -1;
  (slc != 0 ? m_slcPages : m_normalPages) = pages;
  return SweepRetry(slc);
}

// Appends to what the caller already has and returns the new total: 4 bytes in out and 8 best
// values give 12.
int CReadRetryTest::GetBestRetries(std::vector<uint8_t>& out) const {
  out.insert(out.end(), m_bestRetries.begin(), m_bestRetries.end());
  return static_cast<int>(out.size());
}

// Makes a record with a single step, which is the definition's own step 0 or the stored step asked
// for. A step beyond the stored values leaves step 0 in place. The buffer must hold the full
// definition, whose length is returned.
int CReadRetryTest::BuildBaseRetryData(int slc, uint8_t* out, int step) const {
  const int length = slc != 0 ? kReadRetryDefSlcSize : kReadRetryDefSize;
  std::memcpy(out, Definition(slc), static_cast<size_t>(length));
  out[4] = 1;
  const std::vector<uint8_t>& values = slc != 0 ? m_slcRetryValues : m_normalRetryValues;
  const int e = StepBytes(out);
  const size_t from = static_cast<size_t>(step) * e;
  // Only a stored step goes in, and only as far as the record's step area.
  if (step > 0 && e > 0 && from + e <= values.size() && kReadRetryStepsOffset + e <= length)
    std::memcpy(out + kReadRetryStepsOffset, values.data() + from, static_cast<size_t>(e));
  return length;
}

// Makes a record that tests several values of one byte in one scan. Step 0 keeps the base values,
// and each later step is a copy of it with one byte changed. With 2 data bytes, register 2 and
// byte 1 select offset 5; a first value of 30 and a count of 15 put 30 to 44 into steps 1 to 15.
int CReadRetryTest::BuildSweepRetryData(int slc, uint8_t* out, int reg, int byteIndex, uint8_t firstValue,
                                        int count) const {
  const int length = slc != 0 ? kReadRetryDefSlcSize : kReadRetryDefSize;
  std::memcpy(out, Definition(slc), static_cast<size_t>(length));
  out[4] = static_cast<uint8_t>(count);
  const int e = StepBytes(out);
  const int at = reg * DataBytes(out) + byteIndex;
  if (e <= 0 || at < 0 || at >= e) return length;
  uint8_t* step0 = out + kReadRetryStepsOffset;
  // The bound stops at the last step that fits the record whole, whatever count was asked for.
  for (int j = 1; j <= count && kReadRetryStepsOffset + (j + 1) * e <= length; ++j) {
    uint8_t* step = step0 + static_cast<size_t>(j) * e;
    std::memcpy(step, step0, static_cast<size_t>(e));
    step[at] = static_cast<uint8_t>(firstValue + j - 1);
  }
  // With a single value, step 0 carries it as well.
  if (count == 1) step0[at] = firstValue;
  return length;
}

// The results hold 256 counts for each byte of a step, page after page. For each byte the value
// with the lowest count on any one page is taken; pages are not added up. A byte with no usable
// page stays 255.
std::vector<uint8_t> CReadRetryTest::ChooseBest(const std::vector<uint8_t>& results, int pages, int stepBytes) {
  std::vector<uint8_t> best(static_cast<size_t>(std::max(0, stepBytes)), 255);
  for (int i = 0; i < stepBytes; ++i) {
    int bestMin = 255;
    for (int p = 0; p < pages; ++p) {
      const uint8_t* v = results.data() + (static_cast<size_t>(p) * stepBytes + i) * 256;
      const auto [lo, hi] = std::minmax_element(v, v + 256);
      // A page counts only if its errors vary by more than 32 over the values, as a flat curve
      // says little about the byte. With counts of 10 to 60 on one page and 5 to 30 on another,
      // the second is ignored in spite of its lower count, and the value that gave 10 wins. On
      // equal counts the earlier page and the smaller value stay.
      if (*hi - *lo > 32 && *lo < bestMin) {
        best[static_cast<size_t>(i)] = static_cast<uint8_t>(lo - v);
        bestMin = *lo;
      }
    }
  }
  return best;
}

// Puts the bad-column table into the device's RAM and gives the scan the plane lists. Returns -1
// when a table cannot be built or sent.
int CReadRetryTest::DownloadTables(CScan& scan) {
  CPreScan* pre = m_pEntry->GetPreScan();
  CBadColumnAnalyzer* analyzer = pre != nullptr ? pre->GetBadColumnAnalyzer() : nullptr;
  if (analyzer == nullptr) return 0;  // no bad columns: every shape is read whole
  scan.SetBadColumnSource(&analyzer->GetPlaneLists());
  std::vector<uint8_t> table(kTableBytes);
  int length = analyzer->BuildColumnTable(table.data(), kTableBytes, 0, nullptr, nullptr, 2, -1);
  if (length <= 0 ||
      m_pEntry->DownloadBufferToRam(0, static_cast<uint16_t>(m_pEntry->GetReservedRamAddress()), table.data(), length,
                                    0) != 1)
    return -1;
  // Read mode 3 needs a second table, built with different arguments and sent to its own address,
  // which the scan has to be told.
  if (pre->GetReadMode() == 3) {
    scan.SetBufferAddress(kSecondTableAddress);
    length = analyzer->BuildColumnTable(table.data(), kTableBytes, 1, nullptr, nullptr, 1, -1);
    if (length <= 0 || m_pEntry->DownloadBufferToRam(0, kSecondTableAddress, table.data(), length, 0) != 1) return -1;
  }
  return 0;
}

// Readies the scan for one page. It sizes the result buffer, sends the tables, selects the block
// and ECC, and runs once over the block's page mask with base retry values. Then it narrows the
// mask to the page, so the caller's later runs read only that one. The plane is handed back
// because the caller needs its retry setting.
int CReadRetryTest::Prepare(int slc, unsigned long page, CScan& scan, std::vector<uint8_t>& result, int& plane) {
  CFlash* f = m_pEntry->GetFlash();
  CPreScan* pre = m_pEntry->GetPreScan();
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (f == nullptr || pre == nullptr || fs == nullptr || fs->PhysicPageOfBlock == 0) return -1;
  const int64_t total = f->GetTotalCount(pre->GetResultKind() == 2 ? 2 : 1);
  // Read mode 3 gives twice as many result bytes as the other modes.
  result.assign(static_cast<size_t>(std::max<int64_t>(0, total)) * (pre->GetReadMode() == 3 ? 2 : 1), 0);
  if (DownloadTables(scan) < 0) return -1;
  const int pp = fs->PhysicPageOfBlock;
  // With 384 pages a block, page 1000 is in block 2, since two blocks cover 768 pages. A block
  // past the end of the flash is refused.
  const int block = static_cast<int>(page / static_cast<unsigned long>(pp));
  if (block >= f->m_totalBlocks) return -1;
  CPlaneAddressMapper mapper(f, 0, 0, 0);
  plane = mapper.GetPlaneIndex(block);
  std::vector<uint8_t> mask(static_cast<size_t>(f->m_pageMaskBytes), 0);
  // If the setting does not load, the first valid pages of the block are used, as far as the mask
  // has bits.
  if (!f->LoadPageMaskSetting(slc != 0 ? 1 : 0, mask.data(), nullptr)) {
    for (int p = 0; p < fs->ValidPageOfBlock && p / 8 < f->m_pageMaskBytes; ++p) mask[p / 8] |= 1 << (p % 8);
  }
  scan.SetPageMask(mask.data());
  if (scan.SetScanBlocks({block}, nullptr, 0, 0) <= 0) return -1;
  const int ecc = pre->GetPlaneEccBytes(plane, 0);
  if (pre->GetReadMode() == 1) {
    scan.SetEcc(0, ecc);
  } else {
    scan.SetEcc(ecc, 0);
  }
  std::vector<uint8_t> data(kReadRetryDefSize);
  const int length = BuildBaseRetryData(slc, data.data(), 0);
  scan.SetRetryData(data.data(), length, -1);
  scan.SetScanFlag(0, 1, pre->GetPlaneRetry(plane), slc, 0, 1, 0);
  // No result buffer is passed: this run only has to succeed before the single page is tested.
  if (scan.Run(nullptr, 0, 1, 1) < 0) return -1;
  std::fill(mask.begin(), mask.end(), 0);
  // Page 1000 in the example above is page 232 of its block, which is bit 0 of byte 29.
  const int inBlock = static_cast<int>(page % static_cast<unsigned long>(pp));
  mask[static_cast<size_t>(inBlock / 8)] |= static_cast<uint8_t>(1 << (inBlock % 8));
  scan.SetPageMask(mask.data());
  LogFormat(m_pLog.get(), 1, "Test page %04lx(%s)", page, slc != 0 ? "Slc mode" : "Normal mode");
  return 0;
}

// For each page and each byte of a step, reads with all 256 values of that byte while the other
// bytes keep their base values. Each byte is therefore judged alone, not in combination with
// others. A failed read ends the sweep before any best values are added.
int CReadRetryTest::SweepRetry(int slc) {
  if (!(slc != 0 ? m_slcUsable : m_normalUsable)) {
    LogFormat(m_pLog.get(), 1, "%s retry definition cannot be swept", slc != 0 ? "SLC" : "Normal");
    return -1;
  }
  CPreScan* pre = m_pEntry->GetPreScan();
  if (pre == nullptr) return -1;
  ReadSettingsGuard guard(m_pEntry->GetUserSetting());
  const uint8_t* def = Definition(slc);
  const int e = StepBytes(def), d = DataBytes(def);
  const int area = slc != 0 ? kReadRetrySlcStepBytes : kReadRetryStepBytes;
  // One slot of the step area is kept for step 0. An area of 64 bytes with steps of 8 leaves 7
  // values a scan, so 256 values take 37 scans, the last with 4. SetUp made sure that at least one
  // value fits, without which the loop below would not advance.
  const int m = area / e - 1;
  const std::vector<unsigned long>& pages = slc != 0 ? m_slcPages : m_normalPages;
  std::vector<uint8_t> results(pages.size() * static_cast<size_t>(e) * 256, 0);
  std::vector<uint8_t> data(kReadRetryDefSize);
  for (size_t pi = 0; pi < pages.size(); ++pi) {
    CScan scan(m_pEntry, slc);
    std::vector<uint8_t> result;
    int plane = 0;
    if (Prepare(slc, pages[pi], scan, result, plane) < 0) return -1;
    for (int i = 0; i < e; ++i) {
      LogFormat(m_pLog.get(), 1, "Reg:%d", i);
      for (int g = 0; g * m < 256; ++g) {
        const int first = g * m;
        const int c = std::min(m, 256 - first);
        // Byte i of the step is split into its register and the byte within it: with 2 data bytes,
        // byte 5 is register 2, byte 1.
        const int length = BuildSweepRetryData(slc, data.data(), i / d, i % d, static_cast<uint8_t>(first), c);
        scan.SetRetryData(data.data(), length, c);
        scan.SetScanFlag(10, 1, pre->GetPlaneRetry(plane), slc, 0, 1, 0);
        if (scan.Run(result.data(), static_cast<unsigned>(result.size()), 1, 0) < 0) return -1;
        for (int k = 0; k < c && static_cast<size_t>(k) < result.size(); ++k) {
          // The top bit is masked off, so a count is at most 127.
          const uint8_t count = result[static_cast<size_t>(k)] & 0x7F;
          LogFormat(m_pLog.get(), 0, "value:%x, ecc:0x%x", first + k, count);
          // Value 0x10 of byte 3 on the second page, with 8-byte steps, lands at (8 + 3) * 256 +
          // 16 = 2832, the layout ChooseBest expects.
          results[(pi * e + i) * 256 + first + k] = count;
        }
      }
    }
  }
  const std::vector<uint8_t> best = ChooseBest(results, static_cast<int>(pages.size()), e);
  // The picks are appended, so after a run over both lists the SLC values come before the normal
  // ones.
  m_bestRetries.insert(m_bestRetries.end(), best.begin(), best.end());
  LogFormat(m_pLog.get(), 1, "The best retry is:%s",
            ByteArrayToText(best.data(), static_cast<int>(best.size()), 32, "%x ").c_str());
  return 0;
}

// Reads each page once with every step the definition counts and logs the step's bytes with the
// error count. It chooses nothing and leaves m_bestRetries alone.
int CReadRetryTest::TestOneByOne(int slc) {
  if (!(slc != 0 ? m_slcUsable : m_normalUsable)) return -1;
  CPreScan* pre = m_pEntry->GetPreScan();
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (pre == nullptr) return -1;
  // The Part leaves these two changed afterwards; a test should not change
  // the run's settings, so they are put back here as in the sweep.
  ReadSettingsGuard guard(m_pEntry->GetUserSetting());
  const uint8_t* def = Definition(slc);
  const int e = StepBytes(def);
  const std::vector<uint8_t>& values = slc != 0 ? m_slcRetryValues : m_normalRetryValues;
  const std::vector<unsigned long>& pages = slc != 0 ? m_slcPages : m_normalPages;
  std::vector<uint8_t> data(kReadRetryDefSize);
  for (unsigned long page : pages) {
    CScan scan(m_pEntry, slc);
    std::vector<uint8_t> result;
    int plane = 0;
    if (Prepare(slc, page, scan, result, plane) < 0) return -1;
    // One byte a page with results per page, one a block with results per block.
    const size_t at = pre->GetResultKind() == 2 ? page / fs->PhysicPageOfBlock : page;
    // Reads the page with one step and returns its count, or -1 when the scan fails. A position
    // outside the result buffer counts as 0.
    auto readOnce = [&](int step) {
      const int length = BuildBaseRetryData(slc, data.data(), step);
      scan.SetRetryData(data.data(), length, -1);
      scan.SetScanFlag(2, 1, pre->GetPlaneRetry(plane), slc, 0, 1, 0);
      if (scan.Run(result.data(), static_cast<unsigned>(result.size()), 1, 1) < 0) return -1;
      return at < result.size() ? static_cast<int>(result[at]) : 0;
    };
    for (int step = 0; step < def[4]; ++step) {
      const int count = readOnce(step);
      if (count < 0) return -1;
      std::string line = Fmt("%d: ", step);
      const size_t from = static_cast<size_t>(step) * e;
      for (int b = 0; b < e; ++b)
        line += Fmt("%02x, ", from + b < values.size() ? values[from + b] : 0);
      line += Fmt("Ecc:%02x", count);
      m_pLog->WriteLine(line, 1);
      // Reads again with step 0 after each step, so the next one starts from the base values. Only
      // a failure of this read matters, its count is dropped.
      if (readOnce(0) < 0) return -1;
    }
  }
  return 0;
}
