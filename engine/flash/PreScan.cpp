/*
 * Holds what a pre-scan learns about a flash (page and sector masks, plane bitmap, bad-column
 * analyzer, bind shifts, sample blocks) and runs the steps that find it. Run takes one of three
 * paths: build the result from the flow file and settings, load a saved one, or scan the flash
 * step by step and save the outcome. The per-plane masks are flat arrays with one row a plane, and
 * the sample blocks hold ScanBlockCount entries a plane in global plane order, so both are indexed
 * by plane number alone. The link class at the end owns a CPreScan and exposes it to the entry.
 */
#include "engine/flash/PreScan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScanAnalyzer.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/TextHelpers.h"
#include "flow/FlowControl.h"

namespace {

// The least sample blocks a plane the steps work with: the write check and
// the fast analysis read a plane's first two.
constexpr int kMinSampleBlocks = 2;

}  // namespace

// A given bitmap must hold m_planeMaskBytes bytes; null marks all planes as present. A set bit
// means in use throughout these masks, so pages and sectors start out fully usable until a step or
// the flow narrows them.
CPreScan::CPreScan(CEntry* entry, const uint8_t* planeBitmap) : m_pEntry(entry) {
  if (const CFlash* f = Flash()) {
    // Negative counts become 0, so that the size_t products below cannot wrap into huge
    // allocations.
    m_planes = std::max(0, f->m_totalPlanes);
    m_chips = std::max(0, f->m_chipCount);
    m_pageMaskBytes = std::max(0, f->m_pageMaskBytes);
    m_sectorMaskBytes = std::max(0, f->m_sectorMaskBytes);
    m_planeMaskBytes = std::max(0, f->m_planeMaskBytes);
  }
  m_planeBitmap.assign(static_cast<size_t>(m_planeMaskBytes), 0xFF);
  if (planeBitmap != nullptr) std::memcpy(m_planeBitmap.data(), planeBitmap, m_planeBitmap.size());
  m_readMode = DefaultReadMode();
  m_pageMasks.assign(static_cast<size_t>(m_planes) * m_pageMaskBytes, 0xFF);
  m_sectorMasks.assign(static_cast<size_t>(m_planes) * m_sectorMaskBytes, 0xFF);
  m_chipAddrMasks.assign(static_cast<size_t>(m_chips), 0);
  m_planeErrorData.resize(static_cast<size_t>(m_planes));
  // OtpDies reads m_chips, so the chip count has to be set before these two lines.
  m_otp.resize(static_cast<size_t>(OtpDies()));
  m_slcOtp.resize(static_cast<size_t>(OtpDies()));
}

// Defined here, where BadColumnAnalyzer.h is included, so the owned analyzers are deleted with
// their full type known.
CPreScan::~CPreScan() = default;

const FlashSetting* CPreScan::Setting() const { return m_pEntry != nullptr ? m_pEntry->GetFlashSetting() : nullptr; }
const UserSetting* CPreScan::User() const { return m_pEntry != nullptr ? m_pEntry->GetUserSetting() : nullptr; }
CFlash* CPreScan::Flash() const { return m_pEntry != nullptr ? m_pEntry->GetFlash() : nullptr; }

// One OTP entry a chip, or one a bank when ReadOTP is 2: 2 chips of 2 banks then need 4 entries.
// The result is at least 1, even without a flash or settings.
int CPreScan::OtpDies() const {
  const FlashSetting* fs = Setting();
  const int banks = fs != nullptr && fs->ReadOTP == 2 ? std::max<int>(1, fs->BankOfChip) : 1;
  return std::max(1, m_chips) * banks;
}

// Pages of a single sector give mode 1, others mode 2; a non-zero SpecSectorMode from the user
// setting overrides both.
int CPreScan::DefaultReadMode() const {
  const FlashSetting* fs = Setting();
  int mode = fs != nullptr && fs->SectorOfPage == 1 ? 1 : 2;
  if (User() != nullptr && User()->SpecSectorMode != 0) mode = User()->SpecSectorMode;
  return mode;
}

// ---- queries

const uint8_t* CPreScan::GetPageMask(int p, int slc) const {
  if (p < 0 || p >= m_planes) return nullptr;
  const size_t at = static_cast<size_t>(p) * m_pageMaskBytes;
  // The slc masks come first when asked for, then the recycle masks, then the ordinary ones. A
  // request for slc masks that do not exist therefore still gets a usable row, unlike
  // GetSlcSectorMask, which returns null.
  if (slc != 0 && !m_slcPageMasks.empty()) return m_slcPageMasks.data() + at;
  if (!m_recyclePageMasks.empty()) return m_recyclePageMasks.data() + at;
  return m_pageMasks.data() + at;
}

const uint8_t* CPreScan::GetSectorMask(int p) const {
  if (p < 0 || p >= m_planes) return nullptr;
  return m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
}

const uint8_t* CPreScan::GetSlcSectorMask(int p) const {
  if (p < 0 || p >= m_planes || m_slcSectorMasks.empty()) return nullptr;
  return m_slcSectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
}

const uint8_t* CPreScan::GetRecyclePageMask(int p) const {
  if (p < 0 || p >= m_planes || m_recyclePageMasks.empty()) return nullptr;
  return m_recyclePageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
}

// The buffer must hold a full row for each plane, m_planes x m_pageMaskBytes bytes. Recycle masks
// are overwritten only if they already exist; they are never created here, because their presence
// alone changes what GetPageMask returns.
void CPreScan::SetPageMasks(const uint8_t* masks, int alsoRecycle) {
  if (masks == nullptr) return;
  std::memcpy(m_pageMasks.data(), masks, m_pageMasks.size());
  if (alsoRecycle != 0 && !m_recyclePageMasks.empty()) std::memcpy(m_recyclePageMasks.data(), masks, m_pageMasks.size());
}

void CPreScan::SetSectorMasks(const uint8_t* masks) {
  if (masks != nullptr) std::memcpy(m_sectorMasks.data(), masks, m_sectorMasks.size());
}

void CPreScan::SetReadMode(int mode) {
  m_readMode = mode;
  // The analyzer keeps its own copy of the mode, so both have to change together.
  if (m_pAnalyzer) m_pAnalyzer->SetSectorMode(mode);
}

// On a word-line flash this makes the slc results the working ones: each slc set replaces its
// ordinary counterpart and is then emptied. On other flashes only the two mode fields change. The
// flash flag, not the argument, decides whether the sets move.
void CPreScan::SetSlcMode(int slc) {
  m_slcMode = slc;
  m_wordLineMode = 0;
  const FlashSetting* fs = Setting();
  if (fs == nullptr || (fs->NandFlashFlag & kNandFlagWordLine) == 0) return;
  // A set of another size is left alone, since the row offsets assume one row of fixed length for
  // each plane.
  if (!m_slcPageMasks.empty() && m_slcPageMasks.size() == m_pageMasks.size()) {
    m_pageMasks = m_slcPageMasks;
    if (!m_recyclePageMasks.empty()) m_recyclePageMasks = m_slcPageMasks;
    // Swapping with an empty vector also frees the memory. Being empty, the set no longer answers
    // in GetPageMask, which falls through to the masks just replaced.
    std::vector<uint8_t>().swap(m_slcPageMasks);
  }
  if (!m_slcSectorMasks.empty() && m_slcSectorMasks.size() == m_sectorMasks.size()) {
    m_sectorMasks = m_slcSectorMasks;
    std::vector<uint8_t>().swap(m_slcSectorMasks);
  }
  if (!m_slcPlaneBitmap.empty() && m_slcPlaneBitmap.size() == m_planeBitmap.size()) {
    m_planeBitmap = m_slcPlaneBitmap;
    std::vector<uint8_t>().swap(m_slcPlaneBitmap);
  }
  // Ownership moves, so m_pSlcAnalyzer is null afterwards and the former m_pAnalyzer is destroyed;
  // pointers to it must not be kept across this call.
  if (m_pSlcAnalyzer) m_pAnalyzer = std::move(m_pSlcAnalyzer);
  if (!m_pAnalyzer) return;
  // Comes last because it needs both the sector masks and the analyzer that are now in force.
  for (int p = 0; p < m_planes; ++p)
    FitSectorMask(m_pAnalyzer.get(), p, m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes);
}

// Returns 0 alike for no analyzer, a plane without a list and a plane with no bad columns.
int CPreScan::GetPlaneColumnCount(int p) const {
  if (!m_pAnalyzer || p < 0) return 0;
  const BadColumnSet& set = m_pAnalyzer->GetPlaneLists();
  if (static_cast<size_t>(p) >= set.size() || !set[static_cast<size_t>(p)]) return 0;
  return static_cast<int>(set[static_cast<size_t>(p)]->m_columns.size());
}

int CPreScan::GetPlaneEccBytes(int p, int half) const {
  if (!m_pAnalyzer) return 0;
  return half != 0 ? m_pAnalyzer->GetPlaneSlcEccBytes(p) : m_pAnalyzer->GetPlaneEccBytes(p);
}

// The plane's parity bytes are turned into an ECC level, and the limit follows from that level,
// the user's EccLevel, the cell count and whether the analyzer counts as reliable. Without an
// analyzer the parity is 0 and reliability is 0.
int CPreScan::GetPlaneErrorLimit(int p, int half) const {
  const int ecc = User() != nullptr ? User()->EccLevel : 0;
  const int cells = Setting() != nullptr ? Setting()->CellNum : 0;
  const int reliable = m_pAnalyzer ? IsAnalyzerReliable(*m_pAnalyzer) : 0;
  return CalcErrorBitLimit(ParityBytesToEccLevel(GetPlaneEccBytes(p, half)), ecc, reliable, cells);
}

int CPreScan::GetPlaneErrorLimitSingle(int p, int half) const {
  const int ecc = User() != nullptr ? User()->EccLevel : 0;
  const int cells = Setting() != nullptr ? Setting()->CellNum : 0;
  // Passes 1 for reliability whatever the analyzer says, which is the only difference from
  // GetPlaneErrorLimit.
  return CalcErrorBitLimit(ParityBytesToEccLevel(GetPlaneEccBytes(p, half)), ecc, 1, cells);
}

int CPreScan::IsWordLineMode() const {
  const FlashSetting* fs = Setting();
  // The stored mode counts only while the flash has the word-line flag, so a leftover value on
  // another flash reads as 0.
  return fs != nullptr && (fs->NandFlashFlag & kNandFlagWordLine) != 0 ? m_wordLineMode : 0;
}

int CPreScan::GetChipAddrMask(int chip) const {
  return chip >= 0 && static_cast<size_t>(chip) < m_chipAddrMasks.size() ? m_chipAddrMasks[static_cast<size_t>(chip)]
                                                                          : 0;
}

void CPreScan::SetChipAddrMask(int chip, int mask) {
  if (chip >= 0 && static_cast<size_t>(chip) < m_chipAddrMasks.size()) m_chipAddrMasks[static_cast<size_t>(chip)] = mask;
}

int CPreScan::GetPlaneRetry(int p) const {
  return p >= 0 && static_cast<size_t>(p) < m_planeRetry.size() ? m_planeRetry[static_cast<size_t>(p)] : 0;
}

// The vector grows to one entry a plane on first use, with 0 for planes not set; GetPlaneRetry
// also answers 0 before that.
void CPreScan::SetPlaneRetry(int p, int value) {
  if (p < 0 || p >= m_planes) return;
  if (m_planeRetry.size() < static_cast<size_t>(m_planes)) m_planeRetry.resize(static_cast<size_t>(m_planes), 0);
  m_planeRetry[static_cast<size_t>(p)] = value;
}

// The index runs over the entries counted by OtpDies, so with ReadOTP 2 it selects a bank rather
// than a chip. The length is set to 0 before the checks, so a caller that gets null also sees no
// length.
const uint8_t* CPreScan::GetOtpData(int chip, int slc, int* length) const {
  const auto& set = slc != 0 ? m_slcOtp : m_otp;
  if (length != nullptr) *length = 0;
  if (chip < 0 || static_cast<size_t>(chip) >= set.size() || set[static_cast<size_t>(chip)].empty()) return nullptr;
  if (length != nullptr) *length = static_cast<int>(set[static_cast<size_t>(chip)].size());
  return set[static_cast<size_t>(chip)].data();
}

// The caller's buffer must have room for all stored parameters, as no size is passed in; 0 means
// nothing was copied.
int CPreScan::CopyRetryParams(uint8_t* out) const {
  if (m_retryParams.empty() || out == nullptr) return 0;
  std::memcpy(out, m_retryParams.data(), m_retryParams.size());
  return static_cast<int>(m_retryParams.size());
}

void CPreScan::SetRetryParams(uint16_t length, const uint8_t* data) {
  // Null data gives an empty range whatever the length says, which clears the stored parameters.
  m_retryParams.assign(data, data + (data != nullptr ? length : 0));
}

// Moves the plane's samples n positions within the plane, backwards for a negative n. With 4
// interleaved planes, n = 3 adds 12 to each block number; with contiguous planes it adds 3. The
// caller has to keep the moved blocks inside the plane.
void CPreScan::ShiftSampleBlocks(int p, int n) {
  const FlashSetting* fs = Setting();
  const UserSetting* us = User();
  if (fs == nullptr || us == nullptr || p < 0 || p >= m_planes) return;
  const int perPlane = us->ScanBlockCount;
  // Contiguous planes keep their blocks one after the other; interleaved
  // planes repeat every PlaneOfBank blocks.
  const int stride = (fs->NandFlashFlag & kNandFlagContiguousPlanes) != 0 ? 1 : fs->PlaneOfBank;
  for (int k = 0; k < perPlane; ++k) {
    const size_t i = static_cast<size_t>(p) * perPlane + k;
    if (i < m_sampleBlocks.size()) m_sampleBlocks[i] += n * stride;
  }
}

void CPreScan::SetFastPageMask(int p, const uint8_t* mask) {
  if (p < 0 || p >= m_planes || mask == nullptr) return;
  // Planes whose fast mask has not been set yet read as having no fast pages.
  if (m_fastPageMasks.empty()) m_fastPageMasks.assign(m_pageMasks.size(), 0);
  std::memcpy(m_fastPageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes, mask, m_pageMaskBytes);
}

void CPreScan::SetPlaneErrorData(int p, std::vector<uint8_t> data) {
  if (p >= 0 && p < m_planes) m_planeErrorData[static_cast<size_t>(p)] = std::move(data);
}

// All three shifts are taken or none, so a refused set leaves the former binding whole.
bool CPreScan::SetBindShifts(int plane, int bank, int chip) {
  if (!CPlaneAddressMapper::AreShiftsInRange(plane, bank, chip)) return false;
  m_multiPlane = plane;
  m_interLeave = bank;
  m_bindChip = chip;
  return true;
}

void CPreScan::SetBadColumnAnalyzer(std::unique_ptr<CBadColumnAnalyzer> analyzer) { m_pAnalyzer = std::move(analyzer); }
void CPreScan::SetSlcBadColumnAnalyzer(std::unique_ptr<CBadColumnAnalyzer> analyzer) {
  m_pSlcAnalyzer = std::move(analyzer);
}

// Counts usable sectors over the good sample blocks, not over the whole plane: 256 usable pages, 4
// good blocks and 8 usable sectors give 8192. A plane with no good sample block has capacity 0.
uint32_t CPreScan::GetPlaneCapacity(int p, int recycle) const {
  if (p < 0 || p >= m_planes || Flash() == nullptr) return 0;
  const size_t at = static_cast<size_t>(p) * m_pageMaskBytes;
  const uint8_t* pages =
      recycle != 0 && !m_recyclePageMasks.empty() ? m_recyclePageMasks.data() + at : m_pageMasks.data() + at;
  CPlaneAddressMapper mapper(Flash(), 0, 0, 0);
  uint32_t blocks = 0;
  for (int b : m_goodBlocks)
    if (mapper.GetPlaneIndex(b) == p) ++blocks;
  const uint32_t pageBits = static_cast<uint32_t>(CountBits(pages, m_pageMaskBytes, 1));
  const uint32_t sectorBits = static_cast<uint32_t>(CountBits(GetSectorMask(p), m_sectorMaskBytes, 1));
  return pageBits * blocks * sectorBits;
}

// Scales each plane's sample capacity up to its valid blocks and looks up the bin of the sum. 255
// stands for no result.
int CPreScan::GetCapacityBin() const {
  const CFlash* f = Flash();
  const int perPlane = m_planes > 0 ? static_cast<int>(m_sampleBlocks.size()) / m_planes : 0;
  if (f == nullptr || perPlane == 0) return 255;  // no samples: nothing to scale
  uint32_t a = 0;
  for (int p = 0; p < m_planes; ++p) {
    const uint32_t s = GetPlaneCapacity(p, 1);
    if (s == 0) continue;
    const int blocksPerPlane = f->GetValidBlockCount() / m_planes;
    // Dividing by the samples taken, not by the good ones, lets bad samples lower the estimate.
    // With 4 samples, s = 8192 and 1000 valid blocks a plane this adds 1000 x 2048 = 2048000,
    // which is 1000 after the shift by 11. Using double keeps the fraction and avoids overflow in
    // the product.
    a += static_cast<uint32_t>(static_cast<double>(blocksPerPlane) * (static_cast<double>(s) / perPlane));
  }
  if (a == 0) return 255;
  return FindBinOfCapacity(a >> 11, User(), nullptr, 0);
}

// ---- sample blocks

int CPreScan::CheckSampleCount() const {
  // A missing user setting counts as 0 samples and is refused like any count that is too small.
  const int n = User() != nullptr ? User()->ScanBlockCount : 0;
  if (n >= kMinSampleBlocks) return 0;
  LogMp(m_pEntry, 1, "ScanBlockCount %d: the pre-scan needs at least %d sample blocks a plane", n, kMinSampleBlocks);
  return -1;
}

// Appends perPlane evenly spread blocks for each plane, leaving what is already in out. Returns 0
// only when the full number was added and -1 otherwise.
int CPreScan::SelectSampleBlocks(std::vector<int>& out, int start, int perPlane) const {
  const FlashSetting* fs = Setting();
  CFlash* f = Flash();
  if (fs == nullptr || f == nullptr || perPlane <= 0 || fs->PlaneOfBank == 0) return -1;
  const int pb = fs->PlaneOfBank, vb = fs->ValidBlockOfBank, banks = fs->BankOfChip;
  const int chips = m_chips;  // the model's chips: the planes P counts
  if (start < 0) start = 0;
  // Rounding down to a multiple of the plane count makes start + q fall in plane q.
  start -= start % pb;
  // The step is first counted in groups of one block a plane. With 1000 valid blocks, start 20, 2
  // planes and 4 samples it is 980 / 8 = 122.
  int step = (vb - start) / (perPlane * pb);
  // Too few blocks between the start and the end of the bank: a step of 0
  // or less would walk below the start block.
  if (step <= 0) return -1;
  // An odd step makes neighbouring samples alternate between even and odd positions in the plane.
  // The 122 above becomes 121, so plane 0 is sampled at positions 10, 131, 252 and 373.
  if (step % 2 == 0) step -= 1;
  if (step <= 0) step = 1;
  step *= pb;
  CPlaneAddressMapper mapper(f, 0, 0, 0);
  const size_t before = out.size();
  // The loops run chip, bank, plane, which is the order of the global plane index. Callers rely on
  // it to find sample k of plane p at p x perPlane + k.
  for (int c = 0; c < chips; ++c) {
    for (int b = 0; b < banks; ++b) {
      for (int q = 0; q < pb; ++q) {
        // Walk the bank's interleaved numbering and turn each position into
        // the block of plane q in the flash's own plane layout.
        const int plane = (b + c * banks) * pb + q;
        int k = 0;
        for (int block = start + q; block < vb && k < perPlane; block += step, ++k)
          out.push_back(mapper.MakePhysicalBlock(block / pb, plane));
      }
    }
  }
  const size_t want = static_cast<size_t>(perPlane) * pb * banks * chips;
  return out.size() - before == want ? 0 : -1;
}

// Fills m_sampleBlocks from the flow's list or, if it has none, from the built-in choice. Returns
// the number taken from the flow, 0 for the built-in choice and -1 on failure, so callers have to
// test for a negative value and not for zero.
int CPreScan::GetPreScanBlocks() {
  const UserSetting* us = User();
  CFlash* f = Flash();
  if (us == nullptr || f == nullptr || CheckSampleCount() != 0) return -1;
  const int n = us->ScanBlockCount;
  const size_t total = static_cast<size_t>(n) * m_planes;
  CFlowControl* flow = m_pEntry->GetFlowControl();
  std::vector<uint32_t> listed(total, 0);
  int got = flow != nullptr ? flow->GetPreBlocks(listed.data(), listed.size()) : -1;
  int result = 0;
  if (got > 0) {
    const int all = flow->GetPreBlocks(nullptr, 0);
    if (all > got) LogMp(m_pEntry, 1, "Prescan sample blocks: %d listed, the first %d taken", all, got);
    // Only what the flow lists: the unfilled entries are no blocks of plane 0.
    listed.resize(static_cast<size_t>(got));
    CPlaneAddressMapper mapper(f, 0, 0, 0);
    std::vector<std::vector<int>> perPlane(static_cast<size_t>(m_planes));
    for (uint32_t b : listed) {
      // The range is checked before mapping, and one block outside the flash refuses the whole
      // list instead of being skipped.
      const int plane = b < static_cast<uint32_t>(f->m_totalBlocks) ? mapper.GetPlaneIndex(static_cast<int>(b)) : -1;
      if (plane < 0 || plane >= m_planes) {
        LogMp(m_pEntry, 1, "Prescan sample block %u lies in no plane of the flash", b);
        return -1;
      }
      // Blocks beyond n for a plane are dropped, even if another plane has too few.
      if (perPlane[static_cast<size_t>(plane)].size() < static_cast<size_t>(n))
        perPlane[static_cast<size_t>(plane)].push_back(static_cast<int>(b));
    }
    // A plane the flow lists too few blocks for takes the rest from the
    // built-in choice, so entry p x n + k is always plane p's.
    std::vector<int> builtIn;
    // A failure here matters only if some plane is short of listed blocks.
    const bool haveBuiltIn = SelectSampleBlocks(builtIn, us->StartBlockAddr, n) == 0;
    m_sampleBlocks.clear();
    for (int p = 0; p < m_planes; ++p) {
      auto& blocks = perPlane[static_cast<size_t>(p)];
      // One pass over the n built-in blocks is enough: they are all different, so a plane with j
      // different listed blocks can clash with at most j of them, which leaves the n - j it needs.
      for (int k = 0; blocks.size() < static_cast<size_t>(n) && haveBuiltIn && k < n; ++k) {
        const int b = builtIn[static_cast<size_t>(p) * n + k];
        if (std::find(blocks.begin(), blocks.end(), b) == blocks.end()) blocks.push_back(b);
      }
      // Reached only when the plane is short and the built-in choice failed.
      if (blocks.size() < static_cast<size_t>(n)) return -1;
      m_sampleBlocks.insert(m_sampleBlocks.end(), blocks.begin(), blocks.end());
    }
    result = got;
  } else {
    m_sampleBlocks.clear();
    result = SelectSampleBlocks(m_sampleBlocks, us->StartBlockAddr, n);
    if (result < 0) return result;
  }
  LogSampleBlocks();
  return result;
}

void CPreScan::LogSampleBlocks() {
  const int n = User()->ScanBlockCount;
  LogMp(m_pEntry, 1, "Prescan sample block:");
  for (int p = 0; p < m_planes; ++p) {
    const size_t at = static_cast<size_t>(p) * n;
    // Stops at the first plane without a full set of entries, so the text helper never reads past
    // the vector.
    if (at + n > m_sampleBlocks.size()) break;
    LogMp(m_pEntry, 0, "Plane %d: %s", p, IntArrayToText(m_sampleBlocks.data() + at, n, 16, "%05d ").c_str());
  }
}

// ---- the flow-file result

void CPreScan::FillDefaultMasks(const std::vector<bool>& hasPageMask, bool hasSectorMasks, int useSetting) {
  const FlashSetting* fs = Setting();
  CFlash* f = Flash();
  for (int p = 0; p < m_planes; ++p) {
    uint8_t* mask = m_pageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
    // Page masks are filled in plane by plane, but sector masks for all planes or none, since the
    // flow's sector masks count as one set.
    if (!hasPageMask[static_cast<size_t>(p)]) {
      if (useSetting == 0 || f == nullptr || !f->LoadPageMaskSetting(1, mask, nullptr)) {
        std::memset(mask, 0, m_pageMaskBytes);
        // The limit keeps the fill inside the plane's row: with 32 mask bytes at most 256 pages
        // can be marked, whatever ValidPageOfBlock says.
        FillBitmap(mask, std::min<int>(fs->ValidPageOfBlock, m_pageMaskBytes * 8));
      }
    }
    if (!hasSectorMasks) {
      uint8_t* sectors = m_sectorMasks.data() + static_cast<size_t>(p) * m_sectorMaskBytes;
      std::memset(sectors, 0, m_sectorMaskBytes);
      FillBitmap(sectors, std::min<int>(fs->SectorOfPage, m_sectorMaskBytes * 8));
    }
  }
}

// Turns retry on for all planes when bit 0x0010 of NandEnableInfo is set, but not in slc mode.
// m_slcMode therefore has to be settled first.
void CPreScan::ResetPlaneRetry() {
  const FlashSetting* fs = Setting();
  const int retry = m_slcMode != 0 || fs == nullptr ? 0 : (fs->NandEnableInfo & 0x0010) != 0 ? 1 : 0;
  m_planeRetry.assign(static_cast<size_t>(m_planes), retry);
}

void CPreScan::TakeFlowMasks(int useSetting) {
  const FlashSetting* fs = Setting();
  CFlowControl* flow = m_pEntry->GetFlowControl();
  // The masks start out as all ones, so they are cleared before the flow writes its own; otherwise
  // the page count below would find pages in planes the flow left out.
  std::fill(m_pageMasks.begin(), m_pageMasks.end(), 0);
  const bool flowPages = flow != nullptr && flow->GetPageMask(m_pageMasks.data(), fs->PhysicPageOfBlock,
                                                               m_pageMasks.size()) > 0;
  std::fill(m_sectorMasks.begin(), m_sectorMasks.end(), 0);
  const bool flowSectors = flow != nullptr && flow->GetSectorMask(m_sectorMasks.data(), fs->SectorOfPage,
                                                                   m_sectorMasks.size()) > 0;
  // A plane the flow gave no page in counts as one without flow masks.
  std::vector<bool> hasPages(static_cast<size_t>(m_planes), false);
  for (int p = 0; p < m_planes && flowPages; ++p)
    hasPages[static_cast<size_t>(p)] =
        CountBits(m_pageMasks.data() + static_cast<size_t>(p) * m_pageMaskBytes, m_pageMaskBytes, 1) > 0;
  FillDefaultMasks(hasPages, flowSectors, useSetting);
}

void CPreScan::TakeFlowBind() {
  CFlowControl* flow = m_pEntry->GetFlowControl();
  // Cleared first, so that without a flow, without bind information or with shifts out of range
  // the flash counts as unbound. Shifts out of range are reported, but the caller goes on.
  m_multiPlane = m_interLeave = m_bindChip = 0;
  if (flow == nullptr) return;
  int plane = 0, bank = 0, chip = 0;
  if (flow->GetScanBindInfo(plane, bank, chip) != -1 && !SetBindShifts(plane, bank, chip))
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "TakeFlowBind"), "scanbind %d %d %d out of range", plane, bank, chip);
}

// Builds a complete result without scanning, from the flow's masks and binding with defaults for
// what it lacks. A non-zero useSetting also lets page masks come from the flash's own setting and
// switches a word-line flash to slc mode.
int CPreScan::UseFlowResult(int useSetting) {
  const FlashSetting* fs = Setting();
  CFlash* f = Flash();
  if (fs == nullptr || f == nullptr || m_planes == 0) return -1;
  m_readMode = DefaultReadMode();

  TakeFlowMasks(useSetting);
  std::fill(m_planeBitmap.begin(), m_planeBitmap.end(), 0);
  FillBitmap(m_planeBitmap.data(), m_planes);
  TakeFlowBind();
  const bool wordLine = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  m_slcMode = useSetting != 0 && wordLine ? 1 : 0;

  // Samples chosen earlier are kept. They and the plane bitmap have to be ready here, because the
  // analyzer is built from both.
  if (m_sampleBlocks.empty() && GetPreScanBlocks() < 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "140"), "GetPreScanBlocks fail");
    return -1;
  }
  m_pAnalyzer = NewFlowAnalyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  // The analyzer's allowed modes replace the default read mode set above, which stays only if no
  // analyzer could be made.
  if (m_pAnalyzer) m_readMode = m_pAnalyzer->GetAllowedModes();
  m_wordLineMode = wordLine && m_slcMode == 0 ? 1 : 0;
  if (User() != nullptr && User()->ScanLevel == 0) m_resultKind = 2;
  if (ReadOTP() < 0) return -1;
  // Has to follow the choice of m_slcMode above, which decides whether retry is allowed.
  ResetPlaneRetry();
  return 0;
}

// ---- the run

void CPreScan::LogFinalColumns() {
  LogMp(m_pEntry, 1, "--------Final bacolumn--------");
  for (int p = 0; p < m_planes; ++p) {
    LogMp(m_pEntry, 1, "Plane %d (%s) BadColumn:", p, m_slcMode != 0 ? "SlcMode" : "NormalMode");
    // Declared inside the loop, so a plane without a list is logged as empty rather than with the
    // columns of the plane before.
    std::vector<int> columns;
    if (m_pAnalyzer) {
      const BadColumnSet& set = m_pAnalyzer->GetPlaneLists();
      if (static_cast<size_t>(p) < set.size() && set[static_cast<size_t>(p)])
        columns = set[static_cast<size_t>(p)]->m_columns;
    }
    LogMp(m_pEntry, 0, "%s", IntVectorToText(columns, 16, "%06x ").c_str());
  }
}

// Returns 0 on success and -1 on failure. The steps build on one another and the first failure
// ends the run, leaving what earlier steps stored in place; the result is saved only after all of
// them have passed.
int CPreScan::Run(int flowOnly) {
  LogCode(m_pEntry, 1, "GetPreScanBlock");
  const FlashSetting* fs = Setting();
  if (fs == nullptr || Flash() == nullptr || User() == nullptr || m_planes == 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "220"), "GetPreScanBlocks fail");
    return -1;
  }
  // Every step divides by or indexes with the sample count: refuse a count
  // they cannot work with before anything runs.
  if (CheckSampleCount() != 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "220"), "GetPreScanBlocks fail");
    return -1;
  }
  CFlowControl* flow = m_pEntry->GetFlowControl();
  // Shared by the two paths that do not scan; line is the location logged if the OTP read fails.
  auto flowResult = [&](const std::string& line) {
    if (ReadOTP() < 0) {
      AddEntryError(m_pEntry, line, "ReadOTP fail");
      return -1;
    }
    return UseFlowResult(0);
  };
  if (flowOnly != 0) return flowResult(Location(SourceUnit::PreScan, "183"));
  if (flow != nullptr && flow->IsRunPreScan() == 0) return flowResult(Location(SourceUnit::PreScan, "194"));
  // A saved result replaces the scan, but the OTP data is still read from the flash first.
  if (flow != nullptr && flow->IsLoadPreScan() != 0) {
    if (ReadOTP() < 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "205"), "ReadOTP fail");
      return -1;
    }
    // LoadResult reports failure with 0, unlike the steps around it, which use negative values.
    if (LoadResult("") == 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "211"), "Load PreScan Result fail");
      return -1;
    }
    return 0;
  }
  // Comes before the write check, which works on the first two sample blocks of each plane.
  if (GetPreScanBlocks() < 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "220"), "GetPreScanBlocks fail");
    return -1;
  }
  if (CheckWP() < 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "234"), "CheckWP fail");
    return -1;
  }
  LogCode(m_pEntry, 1, "ReadOTP");
  if (ReadOTP() < 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "241"), "ReadOTP fail");
    return -1;
  }
  // The reporter may be absent, so each use of it is guarded.
  CProgressReporter* progress = m_pEntry->GetProgress();
  if (progress != nullptr) progress->ReportPercent(1);

  LogCode(m_pEntry, 1, "DetectBadColumn");
  if (DetectBadColumn() < 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "250"), "DetectBadColumn fail");
    return -1;
  }
  if (progress != nullptr) progress->SetRange(10, 13);

  LogCode(m_pEntry, 1, "DetectMask");
  FlashSetting* setting = m_pEntry->GetFlashSetting();
  // A word-line flash has its own mask detection; the group, best-mode and slow-detection steps
  // belong to the other branch only.
  if ((setting->NandFlashFlag & kNandFlagWordLine) != 0) {
    if (DetectMaskWordLine(0) < 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "264"), "DetectMask fail");
      return -1;
    }
  } else {
    if ((setting->ExtFlag & 0x00010000) != 0) {
      // Immediate read data is taken while the groups are compared; the
      // setting the flash file gave is back afterwards.
      const uint8_t ignoreImmediate = setting->IngoreImmReadData;
      setting->IngoreImmReadData = 0;
      const int group = DetectMaskGroup();
      // Restored before the result is tested, so the failure path also leaves the setting as it
      // was.
      setting->IngoreImmReadData = ignoreImmediate;
      if (group < 0) {
        AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "277"), "DetectMask fail");
        return -1;
      }
      // Unlike the flag above, this change stays in the entry's flash setting. It has to be made
      // before DetectMask runs. Group 3 selects 5 and any other group 1.
      setting->ScanMaskGroup = group == 3 ? 5 : 1;
    }
    if ((setting->ExtFlag & 0x00080000) != 0 && DetectBestAMode() < 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "294"), "DetectBestAMode fail");
      return -1;
    }
    if (DetectMask(0) < 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "301"), "DetectMask fail");
      return -1;
    }
    // The slow page detection runs only when DetectMask succeeded but left m_bestCount at 0.
    if (m_bestCount == 0 && SlowDetectPageMask() < 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "309"), "SlowDetectPageMask fail!");
      return -1;
    }
  }

  LogCode(m_pEntry, 1, "CheckCoincideAddrLine");
  if (CheckCoincideAddrLine() < 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "345"), "CheckCoincideAddrLine fail");
    return -1;
  }
  if (progress != nullptr) progress->ReportPercent(14);
  LogCode(m_pEntry, 1, "CheckBind");
  if (CheckBind() < 0) return -1;
  if (progress != nullptr) progress->ReportPercent(15);

  // Set only now, because the steps above may still have changed m_slcMode; the two modes exclude
  // each other.
  m_wordLineMode = (setting->NandFlashFlag & kNandFlagWordLine) != 0 && m_slcMode == 0 ? 1 : 0;
  LogFinalColumns();
  SaveResult("");
  return 0;
}

// ---- the entry's link

namespace {

// Adapts CPreScan to the interface the entry works with and owns it. The mask, bitmap and analyzer
// pointers it returns belong to the CPreScan, so they end with this link at the latest. Its
// methods use m_preScan unchecked, which holds because MakePreScanLink refuses null.
class PreScanLink final : public IPreScanLink {
 public:
  explicit PreScanLink(std::unique_ptr<CPreScan> preScan) : m_preScan(std::move(preScan)) {}
  CPreScan* GetPreScan() override { return m_preScan.get(); }
  int GetResultKind() const override { return m_preScan->GetResultKind(); }
  bool IsWordLineMode() const override { return m_preScan->IsWordLineMode() != 0; }
  int GetPlaneErrorLimit(int plane, int half) const override { return m_preScan->GetPlaneErrorLimit(plane, half); }
  // Only a return of 1 counts as success; any other value becomes false.
  bool Serialize(CArchive& archive, uint16_t version) override { return m_preScan->Serialize(archive, version) == 1; }
  int GetReadMode() const override { return m_preScan->GetReadMode(); }
  void SetReadMode(int mode) override { m_preScan->SetReadMode(mode); }
  CBadColumnAnalyzer* GetBadColumnAnalyzer() override { return m_preScan->GetBadColumnAnalyzer(); }
  // All three pointers are written without a check and must not be null.
  void GetBindShifts(int* plane, int* bank, int* chip) const override {
    *plane = m_preScan->GetMultiPlane();
    *bank = m_preScan->GetInterLeave();
    *chip = m_preScan->GetBindChip();
  }
  const uint8_t* GetPlaneBitmap() const override { return m_preScan->GetPlaneBitmap(); }
  const uint8_t* GetPageMask(int plane, int kind) const override { return m_preScan->GetPageMask(plane, kind); }
  const uint8_t* GetSectorMask(int plane) const override { return m_preScan->GetSectorMask(plane); }
  int GetPlaneEccBytes(int plane, int half) const override { return m_preScan->GetPlaneEccBytes(plane, half); }
  int GetPlaneErrorLimitSingle(int plane, int half) const override {
    return m_preScan->GetPlaneErrorLimitSingle(plane, half);
  }
  bool IsSlcFallback() const override { return m_preScan->IsSlcFallback() != 0; }
  int GetCapacityBin() const override { return m_preScan->GetCapacityBin(); }
  void SetPlaneRetry(int plane, int value) override { m_preScan->SetPlaneRetry(plane, value); }

 private:
  std::unique_ptr<CPreScan> m_preScan;
};

}  // namespace

// Takes ownership; a null pre-scan gives a null link rather than one that fails on first use.
std::unique_ptr<IPreScanLink> MakePreScanLink(std::unique_ptr<CPreScan> preScan) {
  if (!preScan) return nullptr;
  return std::make_unique<PreScanLink>(std::move(preScan));
}

// The null bitmap means all planes are taken as present. The CPreScan keeps a plain pointer to the
// entry, so the entry has to outlive the link.
std::unique_ptr<IPreScanLink> NewPreScanLink(CEntry& entry) {
  return MakePreScanLink(std::make_unique<CPreScan>(&entry, nullptr));
}
