/*
 * Finds the failing bit columns of two sample blocks a plane and turns them into a new page mask
 * for that plane. Analyze runs two loops: the first gets an error image from ReadXorPlane, counts
 * the errors of each column and shortens the column list until it yields an ECC word and a table;
 * the second downloads a plane's table and lets GetPageMask scan with it. The loops are joined by
 * the plane records, so a plane without a record keeps the mask it came with. The fast-test
 * semaphore covers the first loop. m_sampleBlocks holds the pair of plane p at 2p and 2p + 1, and
 * GetPageMask may move it on.
 */
#include "engine/flash/FastBadColumnAnalyzer.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnLayout.h"
#include "engine/flash/BlockPagePlanner.h"
#include "engine/flash/Flash.h"
#include "engine/flash/MaskAnalyzer.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/ProcessObjects.h"
#include "engine/support/TextHelpers.h"
#include "platform/paths/StationPaths.h"

namespace {

// Both the size of the table buffer and the limit given to BuildColumnTable, so the two cannot
// drift apart.
constexpr int kTableBytes = 0x2F00;
// Block pairs that GetPageMask tries. The same value in `ended` means that no try succeeded, so it
// has to stay outside the try numbers 0 to kAttempts - 1.
constexpr int kAttempts = 10;

// The least significant bit comes first: i = 10 tests bit 2 of byte 1. The caller keeps i inside
// the bitmap.
bool TestBit(const uint8_t* bits, int i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Holds the fast-test semaphore for the raw reads of one analysis.
class FastTestTurn {
 public:
  FastTestTurn() { GetFastTestSemaphore().acquire(); }
  // Gives the turn back on the early returns of Analyze too.
  ~FastTestTurn() { Release(); }
  void Release() {
    // m_held makes a second call do nothing, so an explicit Release followed by the destructor
    // returns one turn and not two.
    if (m_held) GetFastTestSemaphore().release();
    m_held = false;
  }

 private:
  bool m_held = true;
};

}  // namespace

// Fills m_sampleBlocks with one pair a plane. With 2 planes and 6 sample blocks n is 3, so plane 1
// takes entries 3 and 4 and entry 5 stays unused. Fewer sample blocks than planes leave the list
// empty, which Analyze answers with -1.
CFastBadColumnAnalyzer::CFastBadColumnAnalyzer(CEntry* entry, const std::vector<int>& sampleBlocks,
                                               const uint8_t* planeBitmap, int blockStep)
    : m_pEntry(entry), m_pPlaneBitmap(planeBitmap) {
  CFlash* flash = entry->GetFlash();
  const FlashSetting& fs = *entry->GetFlashSetting();
  if (entry->GetUserSetting() != nullptr && entry->GetUserSetting()->SpecSectorMode != 0)
    m_nSectorsPerFrame = entry->GetUserSetting()->SpecSectorMode;
  // Comes after the user's choice because it must win: a page of one sector holds no larger frame,
  // and SectorOfPage / m_nSectorsPerFrame, a divisor further down, would become 0.
  if (fs.SectorOfPage == 1) m_nSectorsPerFrame = 1;
  const int planes = flash != nullptr ? flash->m_totalPlanes : 0;
  const int n = planes > 0 ? static_cast<int>(sampleBlocks.size()) / planes : 0;
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  for (int p = 0; p < planes && n > 0; ++p) {
    // Moving by multiples of PlaneOfBank keeps the block in its plane: with 2 planes a bank and
    // blockStep 3, block 10 becomes 16.
    const int first = sampleBlocks[static_cast<size_t>(p * n)] + blockStep * fs.PlaneOfBank;
    // One sample block a plane: the second is the next block of that plane.
    int second = n > 1 ? sampleBlocks[static_cast<size_t>(p * n + 1)] + blockStep * fs.PlaneOfBank : -1;
    if (second < 0) {
      // Index of the block within its plane: with 1024 blocks and 2 planes a bank, block 1030
      // gives 6 / 2 = 3, so the partner is index 4. A positive m_blocksPerPlane also proves that
      // neither divisor is 0.
      const int inPlane = flash->m_blocksPerPlane > 0 ? (first % fs.PhysicBlockOfBank) / fs.PlaneOfBank : 0;
      second = mapper.MakePhysicalBlock(inPlane + 1, mapper.GetPlaneIndex(first));
    }
    m_sampleBlocks.push_back(first);
    m_sampleBlocks.push_back(second);
  }
}

CFastBadColumnAnalyzer::~CFastBadColumnAnalyzer() = default;

// The pre-scan's analyzer is looked up at each call and goes first, so that tables and
// sample-block shifts reach the object the pre-scan itself uses. The own one is made at first need
// and then kept.
CBadColumnAnalyzer& CFastBadColumnAnalyzer::Builder() {
  if (IPreScanLink* pre = m_pEntry->GetPreScanLink())
    if (CBadColumnAnalyzer* analyzer = pre->GetBadColumnAnalyzer()) return *analyzer;
  if (!m_ownBuilder) m_ownBuilder = std::make_unique<CBadColumnAnalyzer>(m_pEntry);
  return *m_ownBuilder;
}

void CFastBadColumnAnalyzer::Log(int withTime, const std::string& line) const {
  // The log is created with the first line; Analyze makes the folder before it writes that line.
  if (!m_log) m_log = std::make_unique<CLogFile>(station::DebugPortFolder(m_pEntry->GetPortIndex()) + "BadColumnInfo.txt");
  m_log->WriteLine(line, withTime);
}

// Bits of a page left for bad columns once data, parity and a fixed 4 bytes (8 above 16 sectors)
// are taken off. With 9216 page bytes, 16 sectors, 2 sectors a frame and 100 parity bytes: 73728 -
// 1124 * 8 * 8 - 32 = 1760. The result can be negative; SelectCandidates then picks nothing.
int CFastBadColumnAnalyzer::CalcAllowBadBits(int, uint8_t*, const uint8_t*) const {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int spf = m_nSectorsPerFrame;
  const int parity = EccLevelToParityBytes(m_pEntry->GetEccBudget(spf));
  int bits = static_cast<int>(fs.PageBytes) * 8 - (spf * 512 + parity) * (fs.SectorOfPage / spf) * 8 - 32;
  if (fs.SectorOfPage > 16) bits -= 32;
  return bits;
}

// Returns the columns worst first, so that Analyze can drop the mildest ones by cutting the tail.
// Equal counts put the higher column first: counts 0, 5, 3, 5 give 3, 1, 2, and column 0 is left
// out at any limit because it has no error.
int CFastBadColumnAnalyzer::SelectCandidates(const uint16_t* counts, int limit, std::vector<int>& out) const {
  const int bits = static_cast<int>(m_pEntry->GetFlashSetting()->PageBytes) * 8;
  std::vector<int> order(static_cast<size_t>(bits));
  for (int k = 0; k < bits; ++k) order[static_cast<size_t>(k)] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return counts[a] != counts[b] ? counts[a] > counts[b] : a > b; });
  out.clear();
  for (int i = 0; i < limit && i < bits; ++i)
    if (counts[order[static_cast<size_t>(i)]] > 0) out.push_back(order[static_cast<size_t>(i)]);
  return static_cast<int>(out.size());
}

// Makes the columns known to be bad fail in each valid page of both blocks, so the later count
// ranks them at the top. Entries carry their plane: with 73728 bits a page, entry 73738 is bit 10
// of plane 1, which is bit 2 of byte 1.
void CFastBadColumnAnalyzer::MarkSourceColumns(uint8_t* xorBuffer, int plane) const {
  if (m_pColumnSource == nullptr || (m_pPlaneBitmap != nullptr && !TestBit(m_pPlaneBitmap, plane))) return;
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const long long pageBits = 8LL * fs.PageBytes;
  for (int c : *m_pColumnSource) {
    if (c < plane * pageBits || c >= (plane + 1) * pageBits) continue;
    const long long bit = c - plane * pageBits;
    // Rows lie PhysicPageOfBlock apart although just the valid pages are marked: with 256 physical
    // pages, page 3 of the second block is row 259.
    for (int b = 0; b < 2; ++b)
      for (int p = 0; p < fs.ValidPageOfBlock; ++p)
        xorBuffer[(1LL * b * fs.PhysicPageOfBlock + p) * fs.PageBytes + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
}

// Scans the plane's two blocks in two passes, with the extra parameter 0 and then 0xFFFF, and ORs
// the raw images so that a bit failing in either pass is set. A disabled plane returns 0 with the
// buffer untouched; a failed download or scan returns -1.
int CFastBadColumnAnalyzer::ReadXorPlane(int plane, uint8_t* xorBuffer, const uint8_t* pageMasks, int reliable) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int spf = m_nSectorsPerFrame;
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  // Bytes a frame has beyond its data: 9216 / (16 / 2) - 1024 = 128. An odd rest is rounded down
  // to an even one.
  int spare = fs.SectorOfPage / spf > 0 ? static_cast<int>(fs.PageBytes / static_cast<unsigned>(fs.SectorOfPage / spf)) - spf * 512 : 0;
  if (spare % 2 != 0) --spare;
  m_pScan = std::make_unique<CScan>(m_pEntry, 0);
  CBadColumnAnalyzer& builder = Builder();
  if (builder.DownloadEmptyTable() != 1) return -1;
  const int frames = flash->GetFrameCount(spf);
  const int shapes = std::max<int>(1, fs.ShapeCount);
  std::vector<int> none;
  const int ecc = CalcEccLevels(none, static_cast<int>(fs.PageBytes), frames, spf, true, fs.SparePerFrame, 0, shapes,
                                m_pEntry->GetUserSetting()->SpecSectorMode == 2);
  // Every plane gets a record with no columns but with an ECC word and frames, so the raw scan
  // works with an empty list and leaves no column out on its account.
  BadColumnSet empty;
  for (int p = 0; p < flash->m_totalPlanes; ++p) {
    auto record = std::make_unique<CBadColumnPlane>();
    record->m_nEccWord = ecc;
    builder.BuildFrames(frames, *record, false);
    empty.push_back(std::move(record));
  }
  // The set is local while m_pScan outlives this call, so each way out from here on first puts the
  // source back to null.
  m_pScan->SetBadColumnSource(&empty);
  const int parity = EccLevelToParityBytes(ecc & 0xFF);
  m_pScan->SetEcc(spf == 1 ? 0 : parity, spf == 1 ? parity : 0);
  m_pScan->SetExtraParam(0);
  if (m_pPlaneBitmap != nullptr && !TestBit(m_pPlaneBitmap, plane)) {
    m_pScan->SetBadColumnSource(nullptr);
    return 0;
  }
  const uint8_t* mask = pageMasks + static_cast<size_t>(plane) * flash->m_pageMaskBytes;
  const std::vector<int> blocks{m_sampleBlocks[static_cast<size_t>(2 * plane)],
                                m_sampleBlocks[static_cast<size_t>(2 * plane + 1)]};
  const size_t bytes = 2ULL * fs.PhysicPageOfBlock * fs.PageBytes;
  const int bit4 = fs.NandEnableInfo & 0x10;
  std::vector<uint8_t> status(2ULL * fs.PhysicPageOfBlock, 0xFF), second;
  int result = 0;
  // The first pass reads straight into xorBuffer. The second needs its own buffer, or it would
  // replace the first image: 0x01 and 0x80 at the same byte have to end as 0x81.
  for (uint16_t word : {uint16_t{0}, uint16_t{0xFFFF}}) {
    uint8_t* into = xorBuffer;
    if (word != 0) {
      second.assign(bytes, 0);
      into = second.data();
    }
    m_pScan->SetPageMaskAndEcc(mask, spf == 1 ? 0 : spare, spf == 1 ? spare : 0);
    m_pScan->SetExtraParam(word);
    m_pScan->SetScanBlocks(blocks, &mapper, 1, 0);
    m_pScan->SetScanFlag(0, 0, bit4, reliable, 1, 0, 0);
    // The status run has to succeed before the raw data is fetched; its status bytes are not
    // looked at further.
    if (m_pScan->Run(status.data(), static_cast<unsigned>(status.size()), CScan::kPerPage, 0) != 0) result = -1;
    m_pScan->SetScanFlag(3, flash->IsScanRetry() ? 1 : 0, bit4, reliable, 1, 0, 0);
    if (result == 0 && m_pScan->Run(into, static_cast<unsigned>(bytes), CScan::kRawData, 0) != 0) result = -1;
    if (result != 0) break;
    if (word != 0)
      for (size_t i = 0; i < bytes; ++i) xorBuffer[i] |= second[i];
  }
  m_pScan->SetBadColumnSource(nullptr);
  m_pScan->SetExtraParam(0);
  if (result != 0) return -1;
  const std::string folder = station::DebugPortFolder(m_pEntry->GetPortIndex());
  station::MakeFolders(folder);
  WriteBinaryFile(xorBuffer, static_cast<int>(bytes),
                  folder + "xor_ori_" + (reliable != 0 ? "SlcMode" : "NorMode") + "_plane" + std::to_string(plane) + ".bin");
  // Marked after the dump, so that the file shows what the scans returned without the known
  // columns added.
  MarkSourceColumns(xorBuffer, plane);
  return 0;
}

// Scans the pair with the bad-column records in force and lets the planner choose pages within the
// ECC limit. A pair that yields too few pages is replaced by the next blocks of the plane, up to
// kAttempts times. After that the slow search and finally planeMask itself step in. Returns the
// number of pages in outMask, or -1 when a scan or the slow search fails.
int CFastBadColumnAnalyzer::GetPageMask(int plane, BadColumnSet& planes, const uint8_t* planeMask, uint8_t* outMask,
                                        int reliable) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int spf = m_nSectorsPerFrame;
  const int maskBytes = flash->m_pageMaskBytes;
  const int pp = fs.PhysicPageOfBlock;
  // The low byte of the word is the ECC level. It sets the parity size and is also the error limit
  // given to the planner.
  const int e = planes[static_cast<size_t>(plane)]->m_nEccWord & 0xFF;
  CProgressReporter* progress = m_pEntry->GetProgress();
  if (progress != nullptr) progress->SetEnabled(0);
  CScan scan(m_pEntry, reliable);
  // The planner reads at most 2 * pp * SectorOfPage of these bytes, which is the case of one
  // sector a frame.
  const size_t size = 4ULL * pp * fs.SectorOfPage;
  std::vector<uint8_t> a(size), b;
  // b takes the results of the first run of a try. When the setting leaves them out, b stays empty
  // and that run gets a null buffer of size 0.
  if (fs.IngoreImmReadData == 0) b.assign(size, 0);
  const int parity = EccLevelToParityBytes(e);
  scan.SetPageMaskAndEcc(planeMask, spf == 1 ? 0 : parity, spf == 1 ? parity : 0);
  scan.SetBadColumnSource(&planes);
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  std::vector<int> work{m_sampleBlocks[static_cast<size_t>(2 * plane)], m_sampleBlocks[static_cast<size_t>(2 * plane + 1)]};
  const int retry = flash->IsScanRetry() && reliable == 0 ? 1 : 0;
  const int bit4 = fs.NandEnableInfo & 0x10;
  const bool wordLines = (fs.NandFlashFlag & kNandFlagOrderPages) != 0;
  int best = -1, bestPages = 0, ended = kAttempts;
  std::vector<uint8_t> result(static_cast<size_t>(maskBytes));
  for (int i = 0; i < kAttempts; ++i) {
    scan.SetScanBlocks(work, &mapper, 0, 0);
    scan.SetScanFlag(b.empty() ? 0 : 1, retry, bit4, reliable, 0, 0, 0);
    if (scan.Run(b.empty() ? nullptr : b.data(), static_cast<unsigned>(b.size()), CScan::kPerSector, 0) != 0) return -1;
    scan.SetScanFlag(2, retry, bit4, reliable, 0, 0, 0);
    if (scan.Run(a.data(), static_cast<unsigned>(a.size()), CScan::kPerSector, 0) != 0) return -1;
    // The worse run counts: 3 and 9 errors give 9. With b empty the loop does nothing and the
    // second run stands alone.
    for (size_t k = 0; k < b.size(); ++k) a[k] = std::max(a[k], b[k]);
    std::fill(outMask, outMask + maskBytes, 0);
    const int units = fs.SectorOfPage / spf;
    // One plan over `rows` rows a block; the result counts when it has at
    // least `enough` pages.
    auto attempt = [&](const uint8_t* table, int rows, int enough) {
      // The table holds the two blocks one after the other, each with `rows` rows of `units` frame
      // counts, as the planner expects. A capacity of 0 ends the try before a mask is taken.
      CBlockPagePlanner planner(2, static_cast<unsigned>(rows), static_cast<unsigned>(units), table, e, 0, 0);
      if (planner.Plan(1, 1000) == 0) return false;
      std::fill(result.begin(), result.end(), 0);
      planner.GetResult(result.data(), nullptr, nullptr);
      const int r = CountBits(result.data(), maskBytes, 1);
      // The richest try is remembered even when it is rejected, and a tie keeps the earlier one;
      // the sample blocks are moved by it after the loop.
      if (r > bestPages) best = i, bestPages = r;
      if (r < enough) return false;
      std::copy(result.begin(), result.end(), outMask);
      return true;
    };
    bool done = false;
    if (wordLines) {
      // Prefilled with the highest count, because the conversion skips word lines without a mapped
      // page. Left at 0 they would look free of errors.
      std::vector<uint8_t> lines(a.size(), 0xFF);
      const int size = static_cast<int>(lines.size());
      const int w = reliable != 0 ? flash->ConvertSlcSectorWordLineBuff(a.data(), spf, 2, lines.data(), size)
                                  : flash->ConvertSectorWordLineBuff(a.data(), spf, 2, lines.data(), size);
      // Here the planner's rows are word lines, so the threshold is a tenth of the page map and
      // not of the valid pages.
      done = w > 0 && attempt(lines.data(), w, flash->GetPageMapSize() / 10);
      // The plan's bits number word lines; they are turned back into page bits before outMask is
      // counted or handed on.
      if (done) flash->GetSlcNormalPageMask(outMask, w);
    } else {
      // A tenth of the valid pages is enough: 25 of 256.
      done = attempt(a.data(), pp, fs.ValidPageOfBlock / 10);
    }
    if (done) {
      ended = i;
      break;
    }
    // One block further in the same plane for both. `work` is a copy, so m_sampleBlocks still
    // holds the starting pair after the loop.
    for (int& block : work) block += fs.PlaneOfBank;
  }
  scan.SetBadColumnSource(nullptr);
  if (progress != nullptr) progress->SetEnabled(1);
  CBadColumnAnalyzer& builder = Builder();
  // Inside a pre-scan its own sample blocks move with the analyzer's.
  IPreScanLink* link = m_pEntry->GetPreScanLink();
  CPreScan* preScan = link != nullptr ? link->GetPreScan() : nullptr;
  auto shift = [&] {
    builder.ShiftSampleBlocks(plane, ended);
    if (preScan != nullptr) preScan->ShiftSampleBlocks(plane, ended);
  };
  if (ended > 0 && ended < kAttempts) shift();
  if (best >= 0) {
    shift();
    // Tries lie PlaneOfBank blocks apart: a best try of 2 with 4 planes a bank moves both blocks
    // by 8.
    for (int k = 0; k < 2; ++k) m_sampleBlocks[static_cast<size_t>(2 * plane + k)] += best * fs.PlaneOfBank;
  }
  int pages = CountBits(outMask, maskBytes, 1);
  // Runs when no try was accepted or when less than a quarter of the valid pages came out, fewer
  // than 64 of 256. Flashes with the word-line flag are left out.
  if ((fs.NandFlashFlag & kNandFlagWordLine) == 0 && (ended == kAttempts || pages < fs.ValidPageOfBlock / 4)) {
    // The slow search over this plane alone, with the lists of this analysis.
    std::vector<uint8_t> only(static_cast<size_t>(flash->m_planeMaskBytes), 0);
    only[static_cast<size_t>(plane / 8)] = static_cast<uint8_t>(1u << (plane % 8));
    CMaskAnalyzer slow(m_pEntry, m_sampleBlocks, only.data());
    std::vector<uint8_t> masks(static_cast<size_t>(maskBytes) * flash->m_totalPlanes, 0);
    if (slow.RunSlow(spf, masks.data(), pp / 64, &planes) != 0) return -1;
    // The slow search fills masks for all planes, one after the other; this plane's starts at
    // plane * maskBytes.
    const uint8_t* found = masks.data() + static_cast<size_t>(plane) * maskBytes;
    // A tie keeps the fast result; the slow mask has to be larger to replace it.
    if (CountBits(found, maskBytes, 1) > pages) {
      LogMp(m_pEntry, 1, "Copy slowanaly pagemask to result.");
      std::copy(found, found + maskBytes, outMask);
      pages = CountBits(outMask, maskBytes, 1);
      if (preScan != nullptr) preScan->SetFastPageMask(plane, outMask);
    }
  }
  const int given = CountBits(planeMask, maskBytes, 1);
  // Below 5 percent of the given pages the new mask is dropped for the given one: with 256 given
  // the bound is 12, so 11 pages fall back and 12 stay.
  if (pages < given * 5 / 100) {
    std::copy(planeMask, planeMask + maskBytes, outMask);
    pages = given;
    LogMp(m_pEntry, 1, "GoodPage is too little, PageMask from default %d.", pages);
  }
  LogMp(m_pEntry, 1, "Fast BadColumn get pagemask(%d):", pages);
  LogMp(m_pEntry, 0, "%s", FormatHexBytes(outMask, maskBytes, "").c_str());
  return pages;
}

// The masks are used as input by the first loop and replaced plane by plane in the second. After
// -1 some planes can therefore already carry their new mask.
int CFastBadColumnAnalyzer::Analyze(uint8_t* pageMasks, int reliable) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  if (flash == nullptr || pageMasks == nullptr || m_sampleBlocks.size() < 2ULL * flash->m_totalPlanes) return -1;
  LogMp(m_pEntry, 1, "------Fast BadColumn Analyzer------");
  CProgressReporter* progress = m_pEntry->GetProgress();
  if (progress != nullptr) progress->SetEnabled(0);
  // Taken before the first raw read; returns inside the first loop release it through the
  // destructor.
  FastTestTurn turn;
  const int planes = flash->m_totalPlanes;
  const int maskBytes = flash->m_pageMaskBytes;
  const int pageBits = static_cast<int>(fs.PageBytes) * 8;
  const int spf = m_nSectorsPerFrame;
  const size_t bytes = 2ULL * fs.PhysicPageOfBlock * fs.PageBytes;
  if (m_pXorBuffer.size() != bytes) m_pXorBuffer.assign(bytes, 0xFF);
  std::vector<uint8_t> scratch(2ULL * maskBytes * planes, 0);
  station::MakeFolders(station::DebugPortFolder(m_pEntry->GetPortIndex()));
  Log(1, std::string("Fast Bad Column detect (") + (reliable != 0 ? "Reliable" : "Normal") + " mode)");
  BadColumnSet records(static_cast<size_t>(planes));
  std::vector<uint8_t> table(kTableBytes);
  CBadColumnAnalyzer& builder = Builder();
  const int shapes = std::max<int>(1, fs.ShapeCount);
  for (int j = 0; j < planes; ++j) {
    std::fill(m_pXorBuffer.begin(), m_pXorBuffer.end(), 0xFF);
    if (ReadXorPlane(j, m_pXorBuffer.data(), pageMasks, reliable) != 0) return -1;
    if (progress != nullptr) progress->SetEnabled(1);
    const uint8_t* mask = pageMasks + static_cast<size_t>(j) * maskBytes;
    const int g = CountBits(mask, maskBytes, 1);
    if ((m_pPlaneBitmap != nullptr && !TestBit(m_pPlaneBitmap, j)) || g == 0) continue;
    std::vector<uint16_t> counts(static_cast<size_t>(pageBits), 0);
    int k = 0;
    // Starts with the bits of the masked pages in both blocks; the errors of each page are taken
    // off below.
    long long correct = 2LL * g * pageBits;
    for (int b = 0; b < 2; ++b)
      for (int p = 0; p < fs.PhysicPageOfBlock; ++p) {
        if (!TestBit(mask, p)) continue;
        const uint8_t* page = &m_pXorBuffer[(1ULL * b * fs.PhysicPageOfBlock + p) * fs.PageBytes];
        const int e = CountBits(page, static_cast<int>(fs.PageBytes), 1);
        correct -= e;
        // A page with 60 percent or more failing bits would raise nearly all columns alike and
        // hide the bad ones, so it is kept out of the counts and of k. Its errors still lower
        // `correct`. With 73728 bits the cut starts at 44237 errors.
        if (1LL * e * 100 / pageBits >= 60) continue;
        ++k;
        for (int byte = 0; byte < static_cast<int>(fs.PageBytes); ++byte)
          for (int bit = 0; bit < 8 && page[byte] != 0; ++bit)
            if ((page[byte] >> bit) & 1) ++counts[static_cast<size_t>(8 * byte + bit)];
      }
    // Asks for eight frames' worth of good data: at 2 sectors a frame, fewer than 8192 good bytes
    // leave the plane without a record and so with its old mask.
    if (correct / 8 / (spf * 512) < 8) continue;
    Log(1, "BadColumnInfo With Plane" + std::to_string(j) + " (all pages):");
    std::vector<int> histogram(101, 0);
    std::string line;
    char item[40];
    for (int c = 0; c < pageBits; ++c) {
      // k is 0 when all pages were too bad to count; the columns are then shown as failing
      // everywhere, which also avoids the division by 0.
      const int percent = k == 0 ? 100 : counts[static_cast<size_t>(c)] * 100 / k;
      ++histogram[static_cast<size_t>(std::clamp(percent, 0, 100))];
      std::snprintf(item, sizeof item, "%04d(%d%%) ", counts[static_cast<size_t>(c)], percent);
      line += item;
      if (c % 16 == 15) {
        Log(0, line);
        line.clear();
      }
    }
    Log(1, "Percent calc result");
    for (int p = 100, at = 0; p >= 0; --p) {
      // `at` runs from 100 percent downwards, so it is the number of columns that fail in at least
      // p percent of the counted pages.
      at += histogram[static_cast<size_t>(p)];
      std::snprintf(item, sizeof item, "%d%% num:%04d, cur:%04d", p, at, histogram[static_cast<size_t>(p)]);
      Log(0, std::string("Error bit percent ") + item);
    }
    // Columns failing in under 3 percent of the counted pages are taken as chance errors: with k =
    // 200 a count of 5 becomes 0 and 6 stays. SelectCandidates passes over zeros.
    for (uint16_t& c : counts)
      if (c < k * 3 / 100) c = 0;
    // Both limits must hold, the room in the page and the free column bits of the ECC budget, so
    // the smaller one counts.
    const int allow = std::min(CalcAllowBadBits(j, scratch.data(), mask),
                               CalcFreeColumnBits(*flash, spf, fs.SparePerFrame, m_pEntry->GetEccBudget(spf)));
    std::vector<int> candidates;
    SelectCandidates(counts.data(), allow, candidates);
    // The step is at least one column, so the search always ends.
    const int step = std::max(1, allow / 30);
    bool accepted = false;
    // Tries ever shorter lists until one fits: an allowance of 300 goes 300, 290, 280 and so on.
    // `first` grants one pass even when the allowance is 0 or less, so that the empty list is
    // tried too.
    for (int n = allow, first = 1; !accepted && (n > 0 || first != 0); first = 0) {
      if (m_pEntry->IsStopRequested() != 0) return -1;
      records[static_cast<size_t>(j)].reset();
      std::vector<int> columns(candidates.begin(), candidates.begin() + std::max(0, std::min<int>(n, static_cast<int>(candidates.size()))));
      // Sorted by column after the cut, since the cut relies on the worst-first order.
      std::sort(columns.begin(), columns.end());
      // CalcEccLevels works on a copy, so the record gets the list exactly as it was cut here.
      std::vector<int> trial = columns;
      const int word = CalcEccLevels(trial, static_cast<int>(fs.PageBytes), fs.SectorOfPage / spf, spf, true, 0, 0, shapes,
                                     m_pEntry->GetUserSetting()->SpecSectorMode == 2);
      if (word > 0) {
        auto record = std::make_unique<CBadColumnPlane>();
        record->m_nEccWord = word;
        record->m_columns = columns;
        builder.BuildFrames(fs.SectorOfPage / spf, *record, false);
        records[static_cast<size_t>(j)] = std::move(record);
        // The planes accepted so far are in the set as well, so the length tells whether this list
        // fits together with theirs. This build is just a test; nothing is downloaded here.
        const int length = builder.BuildColumnTable(table.data(), kTableBytes, 0, nullptr, &records, 2, -1);
        if (length > 0) {
          accepted = true;
          LogMp(m_pEntry, 1, "Good Pages:%d, AllowBadBits:%d, BadColumnCount:%d, BadColumnBuffSize:%d", 2 * g, n,
                static_cast<int>(columns.size()), length);
          LogMp(m_pEntry, 1, "BadColumn(%d):", static_cast<int>(columns.size()));
          LogMp(m_pEntry, 0, "%s", IntVectorToText(columns, 16, "%06x ").c_str());
          break;
        }
        records[static_cast<size_t>(j)].reset();
      }
      n -= step;
      if (n <= 0) break;
    }
  }
  // The raw reads are done, so another drive may take its turn while this one downloads and scans.
  turn.Release();
  for (int j = 0; j < planes; ++j) {
    if (!records[static_cast<size_t>(j)]) continue;
    // The downloaded table carries the columns of this plane alone. The record is copied because
    // GetPageMask still needs the original.
    BadColumnSet alone(static_cast<size_t>(planes));
    alone[static_cast<size_t>(j)] = std::make_unique<CBadColumnPlane>(*records[static_cast<size_t>(j)]);
    const int length = builder.BuildColumnTable(table.data(), kTableBytes, 0, nullptr, &alone, 2, -1);
    // The table has to be in the controller's RAM before GetPageMask scans, or the scan would run
    // without this plane's list.
    if (length <= 0 || m_pEntry->DownloadBufferToRam(0, static_cast<uint16_t>(m_pEntry->GetReservedRamAddress()),
                                                     table.data(), length, 0) != 1)
      return -1;
    // A separate buffer, because GetPageMask clears and refills its output while it still needs
    // the old mask for the scans and the fallback.
    std::vector<uint8_t> out(static_cast<size_t>(maskBytes));
    if (GetPageMask(j, records, pageMasks + static_cast<size_t>(j) * maskBytes, out.data(), reliable) < 0) return -1;
    std::copy(out.begin(), out.end(), pageMasks + static_cast<size_t>(j) * maskBytes);
    records[static_cast<size_t>(j)].reset();
  }
  return 0;
}
