// The pre-scan's bad-column step and the two choices made before the
// masks: which group of stored page masks the flash uses, and whether the
// flash keeps its A-mode page order.
#include <cstring>
#include <map>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/MaskAnalyzer.h"
#include "engine/flash/PreScan.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"

namespace {

// Finds the flash's bad columns, then answers two questions with mask-analyser runs over the
// sample blocks. DetectBadColumn has to run first: it creates m_pAnalyzer, without which
// DetectMaskGroup and DetectBestAMode return -1, and on word-line flash m_pSlcAnalyzer too, and it
// sets m_readMode from the modes the analysis allows. DetectMaskGroup returns the index of the
// stored page-mask setting with the largest summed capacity. DetectBestAMode changes the flash
// setting and sends it to the controller when A-mode does not hold up.
constexpr uint32_t kExtMaskGroup = 0x00010000;
constexpr uint32_t kExtAModeOff = 0x00020000;
constexpr uint32_t kExtAMode = 0x00080000;
constexpr uint16_t kNandEnableRetry = 0x0010;
constexpr uint16_t kNandParamAddress = 0x36C8;
constexpr int kMaskSettings = 64;

// Bits count from the lowest one of byte 0: plane 10 is bit 2 of byte 1. The index must lie inside
// the bitmap.
bool Bit(const uint8_t* bitmap, int i) { return ((bitmap[i / 8] >> (i % 8)) & 1) != 0; }

// Puts the remembered retry bit of "NandEnableInfo" back on every way out:
// the analyses may clear it for their own reads.
class RetryBitGuard {
 public:
  explicit RetryBitGuard(FlashSetting& fs) : m_fs(fs), m_bit(fs.NandEnableInfo & kNandEnableRetry) {}
  // Only the retry bit is put back, so changes made to other bits meanwhile survive: 0x0110 on
  // entry and 0x0300 at the end give 0x0310.
  ~RetryBitGuard() {
    m_fs.NandEnableInfo = static_cast<uint16_t>((m_fs.NandEnableInfo & ~kNandEnableRetry) | m_bit);
  }
  RetryBitGuard(const RetryBitGuard&) = delete;
  RetryBitGuard& operator=(const RetryBitGuard&) = delete;

 private:
  FlashSetting& m_fs;
  uint16_t m_bit;
};

}  // namespace

// The setting is read once into row 0 and copied to the other rows. On false the table has already
// been resized, and *special is left as it was, so a caller that reads the flag presets it.
bool CPreScan::LoadSettingToAllPlanes(int index, std::vector<uint8_t>& masks, bool* special) const {
  CFlash* f = Flash();
  masks.assign(static_cast<size_t>(m_planes) * m_pageMaskBytes, 0);
  bool marked = false;
  if (f == nullptr || m_planes == 0 || !f->LoadPageMaskSetting(index, masks.data(), &marked)) return false;
  for (int p = 1; p < m_planes; ++p)
    std::memcpy(masks.data() + static_cast<size_t>(p) * m_pageMaskBytes, masks.data(), m_pageMaskBytes);
  if (special != nullptr) *special = marked;
  return true;
}

// A negative plane runs the analysis without a bitmap of its own. Callers take a negative result
// as failure, and DetectBadColumn uses a plane's lists only when the result is above 0.
int CPreScan::AnalyzeBadColumns(const uint8_t* pageMasks, int reliable, int plane) {
  if (!m_pAnalyzer || pageMasks == nullptr) return -1;
  m_pAnalyzer->SetPlanes(nullptr);
  // The analysis rewrites the masks it is given (its fast pass); the
  // caller's table takes that result, as the later planes use it.
  uint8_t* masks = const_cast<uint8_t*>(pageMasks);
  if (plane < 0) return m_pAnalyzer->StandAnalyze(masks, reliable, nullptr);
  std::vector<uint8_t> only(static_cast<size_t>(m_planeMaskBytes), 0);
  // Plane 10 sets only[1] to 0x04.
  if (plane < m_planes) only[static_cast<size_t>(plane / 8)] = static_cast<uint8_t>(1u << (plane % 8));
  const int result = m_pAnalyzer->StandAnalyze(masks, reliable, only.data());
  // The one-plane bitmap was for this call only.
  m_pAnalyzer->SetPlaneBitmap(m_planeBitmap.data());
  return result;
}

int CPreScan::DetectBadColumn() {
  FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (fs == nullptr || Flash() == nullptr) return -2;
  RetryBitGuard retryBit(*fs);
  m_pAnalyzer = std::make_unique<CBadColumnAnalyzer>(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  CProgressReporter* progress = m_pEntry->GetProgress();
  std::vector<uint8_t> masks;

  if ((fs->NandFlashFlag & kNandFlagWordLine) != 0) {
    if (progress != nullptr) progress->SetRange(1, 4);
    if (!LoadSettingToAllPlanes(1, masks, nullptr)) return -2;
    if (AnalyzeBadColumns(masks.data(), 1, -1) < 0) return -2;
    // The columns found with setting 1 feed the second run, so m_slcColumns is filled here, before
    // the new analyser is given its address below.
    m_pAnalyzer->CollectAllColumns(m_slcColumns);
    if (progress != nullptr) progress->SetRange(4, 10);
    m_pSlcAnalyzer = std::move(m_pAnalyzer);
    m_pAnalyzer = std::make_unique<CBadColumnAnalyzer>(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
    m_pAnalyzer->SetColumnSource(&m_slcColumns);
    if (!LoadSettingToAllPlanes(0, masks, nullptr)) return -2;
    if (AnalyzeBadColumns(masks.data(), 0, -1) < 0) return -2;
    m_readMode = m_pAnalyzer->GetAllowedModes();
    return 0;
  }

  if (progress != nullptr) {
    progress->SetRange(1, 10);
    progress->SetTotal(m_planes * 2);
  }
  BadColumnSet lists(static_cast<size_t>(m_planes));
  bool special = false;
  if (LoadSettingToAllPlanes(0, masks, &special) && special) {
    for (int p = 0; p < m_planes; ++p) {
      if (progress != nullptr) progress->ReportStep(p);
      if (!Bit(m_planeBitmap.data(), p)) continue;
      const int r = AnalyzeBadColumns(masks.data(), 0, p);
      if (r < 0) return -2;
      const BadColumnSet& set = m_pAnalyzer->GetPlaneLists();
      // A copy is taken because the same analyser goes on to the next plane, and AnalyzeBadColumns
      // calls SetPlanes(nullptr) on it first.
      if (r > 0 && static_cast<size_t>(p) < set.size() && set[static_cast<size_t>(p)])
        lists[static_cast<size_t>(p)] = std::make_unique<CBadColumnPlane>(*set[static_cast<size_t>(p)]);
    }
  }
  // Planes that are disabled, got a result of 0 or had no marked setting 0 are filled here. If
  // LoadFlowColumns has nothing for them either, an empty CBadColumnPlane takes the slot, so no
  // entry stays null.
  for (int p = 0; p < m_planes; ++p) {
    if (lists[static_cast<size_t>(p)]) continue;
    m_pAnalyzer->SetPlanes(nullptr);
    m_pAnalyzer->LoadFlowColumns();
    const BadColumnSet& set = m_pAnalyzer->GetPlaneLists();
    lists[static_cast<size_t>(p)] = static_cast<size_t>(p) < set.size() && set[static_cast<size_t>(p)]
                                        ? std::make_unique<CBadColumnPlane>(*set[static_cast<size_t>(p)])
                                        : std::make_unique<CBadColumnPlane>();
  }
  m_pAnalyzer->SetPlanes(&lists);
  m_readMode = m_pAnalyzer->GetAllowedModes();
  return 0;
}

int CPreScan::DetectMaskGroup() {
  CFlash* f = Flash();
  if (f == nullptr || !m_pAnalyzer) return -1;
  CMaskAnalyzer analyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  analyzer.SetAnalyzers(m_pAnalyzer.get(), m_pSlcAnalyzer.get());
  CProgressReporter* progress = m_pEntry->GetProgress();
  if (progress != nullptr) progress->SetTotal(m_planes * 3);
  std::map<int, uint64_t> sum;
  std::vector<uint8_t> mask(static_cast<size_t>(m_pageMaskBytes), 0);
  for (int p = 0; p < m_planes; ++p) {
    if (progress != nullptr) progress->ReportStep(p);
    if (!Bit(m_planeBitmap.data(), p)) continue;
    for (int a = 1; a < kMaskSettings; ++a) {
      bool special = false;
      // Settings are taken to be numbered without gaps: the first index that does not load ends
      // the search, while one that loads unmarked is only passed over.
      if (!f->LoadPageMaskSetting(a, mask.data(), &special)) break;
      if (!special) continue;
      if (analyzer.DetectPlane(p, mask.data(), m_pAnalyzer->GetAllowedModes(), 0, 0) < 0) return -1;
      sum[a] += static_cast<uint32_t>(analyzer.GetBestCapacity());
    }
  }
  // Ordered by sum, filled in index order: the last of equal sums (the
  // highest index) wins.
  std::multimap<uint64_t, int> bySum;
  // With sums of 500 for index 1 and 700 for both 2 and 3, the order is 1, 2, 3 and the result is
  // 3. With no marked setting the result is 0.
  for (const auto& [index, total] : sum) bySum.emplace(total, index);
  return bySum.empty() ? 0 : bySum.rbegin()->second;
}

int CPreScan::DetectBestAMode() {
  FlashSetting* fs = m_pEntry->GetFlashSetting();
  CFlash* f = Flash();
  const UserSetting* us = User();
  if (fs == nullptr || f == nullptr || us == nullptr || !m_pAnalyzer) return -1;
  std::vector<uint8_t> mask(static_cast<size_t>(m_pageMaskBytes), 0);
  // Both ways of reading use setting 1, the one candidate DetectMask may read in A-mode, so only
  // the last argument of DetectPlane differs between the two runs.
  if (!f->LoadPageMaskSetting(1, mask.data(), nullptr)) return -1;
  CMaskAnalyzer analyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  analyzer.SetAnalyzers(m_pAnalyzer.get(), m_pSlcAnalyzer.get());
  const int modes = m_pAnalyzer->GetAllowedModes();
  uint32_t capA = 0, capN = 0;
  int64_t errA = 0, errN = 0;
  for (int p = 0; p < m_planes; ++p) {
    if (analyzer.DetectPlane(p, mask.data(), modes, 0, 1) < 0) return -1;
    capA += static_cast<uint32_t>(analyzer.GetBestCapacity());
    errA += analyzer.GetFirstAverageError();
    if (analyzer.DetectPlane(p, mask.data(), modes, 0, 0) < 0) return -1;
    capN += static_cast<uint32_t>(analyzer.GetBestCapacity());
    errN += analyzer.GetFirstAverageError();
  }
  const uint32_t samples = static_cast<uint32_t>(us->ScanBlockCount) * static_cast<uint32_t>(m_planes);
  auto bin = [&](uint32_t cap) {
    // Without samples the division below has no divisor, so both bins are taken for capacity 0 and
    // the errors alone decide.
    if (samples == 0) return FindBinOfCapacity(0, us, nullptr, 0);
    const uint32_t mb = fs->ValidBlockOfBank * cap * static_cast<uint32_t>(f->m_chipCount) * fs->BankOfChip / samples;
    return FindBinOfCapacity(mb / 2048, us, nullptr, 0);
  };
  const int binN = bin(capN), binA = bin(capA);
  LogMp(m_pEntry, 1, "DetectBestAMode: normal bin %d error %lld, A-mode bin %d error %lld", binN,
        static_cast<long long>(errN), binA, static_cast<long long>(errA));
  // A lower bin is better, so A-mode stays only if it is no worse in both figures. Normal bin 3
  // against A-mode bin 2 still switches it off when the errors are 40 against 50.
  if (binN >= binA && errN >= errA) return 0;

  // DetectMask looks at this same A-mode bit, so once it is cleared setting 1 is read the normal
  // way there as well.
  fs->ExtFlag = (fs->ExtFlag & ~kExtAMode) | kExtAModeOff;
  fs->ESLCAccessCmd = fs->ESLCAbortCmd;
  LogMp(m_pEntry, 1, "A-mode switched off");
  // The controller takes the changed flags through a new parameter block.
  IConfigRecordLink* config = m_pEntry->GetConfigLink();
  if (config == nullptr || !config->Rebuild()) {
    LogMp(m_pEntry, 1, "DetectBestAMode: no configuration record to rebuild");
    return -1;
  }
  uint8_t nand[IConfigRecordLink::kNandParamBytes] = {};
  config->GetNandParam(nand);
  return m_pEntry->DownloadBufferToRam(0, kNandParamAddress, nand, sizeof nand, 0) == 1 ? 0 : -1;
}
