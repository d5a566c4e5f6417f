/*
 * Gathers the flash geometry and run settings into a context, settles which sector modes are
 * allowed, and answers queries about the columns and frames held for each plane. The constructors
 * that take an entry go through ContextOf and then delegate to the one that takes a context, so
 * the mode choice is made in one place. Queries reach a plane through Plane and give 0 when it is
 * absent. Columns are bit positions that run on across shapes: shape s starts at s times
 * ShapeBits.
 */
#include "engine/flash/BadColumnAnalyzer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/Scan.h"
#include "engine/settings/UserSetting.h"

// The flash must already have its setting, which is dereferenced at once. Shape and plane-of-bank
// counts below 1 are raised to 1.
BadColumnContext MakeBadColumnContext(const CFlash& flash, int specSectorMode, int icVersion, int ramBudget) {
  const FlashSetting& s = *flash.m_pSetting;
  BadColumnContext c;
  c.planes = flash.m_totalPlanes;
  c.pageBytes = static_cast<int>(s.PageBytes);
  c.shapes = std::max(1, flash.GetShapeCount());
  c.sectorOfPage = s.SectorOfPage;
  c.sparePerFrame = s.SparePerFrame;
  c.planeOfBank = std::max<int>(1, s.PlaneOfBank);
  c.extFlag = s.ExtFlag;
  c.frames512 = flash.GetFrameCount(1);
  c.frames1K = flash.GetFrameCount(2);
  c.spareBytes512 = flash.GetSparePerFrame(1);
  c.spareBytes1K = flash.GetSparePerFrame(2);
  c.specSectorMode = specSectorMode;
  c.icVersion = icVersion;
  c.ramBudget = ramBudget;
  return c;
}

namespace {

BadColumnContext ContextOf(CEntry* entry) {
  if (entry == nullptr) return {};
  const int spec = entry->GetUserSetting() != nullptr ? entry->GetUserSetting()->SpecSectorMode : 0;
  // Without a flash the geometry keeps the context's defaults, but the run's settings are still
  // carried over.
  if (entry->GetFlash() == nullptr) {
    BadColumnContext c;
    c.specSectorMode = spec;
    c.icVersion = entry->GetIcVersion();
    c.ramBudget = entry->GetRamBudget();
    return c;
  }
  return MakeBadColumnContext(*entry->GetFlash(), spec, entry->GetIcVersion(), entry->GetRamBudget());
}

}  // namespace

CBadColumnAnalyzer::CBadColumnAnalyzer(CEntry* entry) : CBadColumnAnalyzer(ContextOf(entry), entry) {}

CBadColumnAnalyzer::CBadColumnAnalyzer(CEntry* entry, const std::vector<int>& sampleBlocks, const uint8_t* planeBitmap)
    : CBadColumnAnalyzer(ContextOf(entry), entry) {
  // The pointer is stored, not the bitmap, so the caller's bitmap must outlive its use here.
  m_pPlaneBitmap = planeBitmap;
  m_nBlocksPerPlane = entry != nullptr && entry->GetUserSetting() != nullptr ? entry->GetUserSetting()->ScanBlockCount : 0;
  // With 4 blocks a plane and 2 planes, the first 8 samples are kept; a list of 5 is kept whole. A
  // negative block count keeps none.
  const size_t wanted = static_cast<size_t>(std::max(0, m_nBlocksPerPlane)) * static_cast<size_t>(m_ctx.planes);
  m_sampleBlocks.assign(sampleBlocks.begin(), sampleBlocks.begin() + static_cast<long>(std::min(wanted, sampleBlocks.size())));
  m_bTicked = 1;
}

CBadColumnAnalyzer::~CBadColumnAnalyzer() = default;

CBadColumnAnalyzer::CBadColumnAnalyzer(const BadColumnContext& context, CEntry* entry)
    : m_pEntry(entry), m_ctx(context) {
  // A bit mask: bit 0 allows mode 1, bit 1 mode 2. The order matters, as a one-sector page
  // overrides the user's choice: a setting of 2 with sectorOfPage 1 still ends as 1. Where both
  // are allowed, work starts in mode 2.
  m_nAllowedModes = 3;
  if (m_ctx.specSectorMode != 0) m_nAllowedModes = m_ctx.specSectorMode;
  if (m_ctx.sectorOfPage == 1) m_nAllowedModes = 1;
  m_nSectorMode = (m_nAllowedModes & 2) != 0 ? 2 : 1;
}

// Null for an index out of range and also for a slot not filled yet, so callers need just one
// check.
const CBadColumnPlane* CBadColumnAnalyzer::Plane(int plane) const {
  return plane >= 0 && static_cast<size_t>(plane) < m_planes.size() ? m_planes[static_cast<size_t>(plane)].get()
                                                                     : nullptr;
}

CBadColumnPlane* CBadColumnAnalyzer::Plane(int plane) {
  return plane >= 0 && static_cast<size_t>(plane) < m_planes.size() ? m_planes[static_cast<size_t>(plane)].get()
                                                                     : nullptr;
}

// A size of 70000 with a budget of 100000 gives 65535; a negative size or budget gives 0.
int CBadColumnAnalyzer::Budget(int size) const {
  // Table offsets are 16-bit, and the controller has no more room than its budget.
  return std::max(0, std::min({size, m_ctx.ramBudget, 0xFFFF}));
}

// A log callback takes precedence over the entry's log. Text beyond 511 characters is cut.
void CBadColumnAnalyzer::Log(bool withTime, const char* format, ...) const {
  if (!m_log && m_pEntry == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (m_log) {
    m_log(text, withTime);
  } else {
    // Passed as an argument, not as the format, so a percent sign in the text is not interpreted
    // again.
    LogMp(m_pEntry, withTime ? 1 : 0, "%s", text);
  }
}

int CBadColumnAnalyzer::ClearPlane(int plane) {
  CBadColumnPlane* p = Plane(plane);
  return p != nullptr ? p->ClearColumns() : 0;
}

int CBadColumnAnalyzer::CountValidFrames(int plane, int shape) const {
  const CBadColumnPlane* p = Plane(plane);
  if (p == nullptr || shape < 0 || static_cast<size_t>(shape) >= p->m_shapes.size()) return 0;
  return p->m_shapes[static_cast<size_t>(shape)].CountNonZero();
}

// Outputs are cleared first, so a failed lookup leaves no old values. Lengths and starts have one
// element per frame, not per byte column; the result counts the byte columns alone.
int CBadColumnAnalyzer::GetShapeColumns(int plane, std::vector<int>& byteColumns, int shape, std::vector<int>* lengths,
                                        std::vector<int>* starts) const {
  byteColumns.clear();
  if (lengths != nullptr) lengths->clear();
  if (starts != nullptr) starts->clear();
  const CBadColumnPlane* p = Plane(plane);
  if (p == nullptr || shape < 0) return 0;
  const long long lo = static_cast<long long>(shape) * m_ctx.ShapeBits();
  const long long hi = lo + m_ctx.ShapeBits();
  for (int c : p->m_columns) {
    if (c < lo || c >= hi) continue;
    const int byte = static_cast<int>((c - lo) >> 3);
    // With 80 bits a shape, columns 83, 86 and 90 of shape 1 become bytes 0, 0 and 1, listed as 0
    // and 1. Only the last byte is compared, so a byte is listed once only while m_columns is in
    // ascending order.
    if (byteColumns.empty() || byteColumns.back() != byte) byteColumns.push_back(byte);
  }
  if (static_cast<size_t>(shape) < p->m_shapes.size()) {
    for (const auto& f : p->m_shapes[static_cast<size_t>(shape)].m_frames) {
      if (lengths != nullptr) lengths->push_back(f.m_nLength);
      if (starts != nullptr) starts->push_back(f.m_nStart);
    }
  }
  return static_cast<int>(byteColumns.size());
}

// Counts the columns within one byte. With 80 bits a shape, byte 1 of shape 1 covers columns 88 to
// 95, while byte 10 lies past the shape and gives 0.
int CBadColumnAnalyzer::GetByteColumns(int plane, int shape, int byteColumn) const {
  const CBadColumnPlane* p = Plane(plane);
  if (p == nullptr || shape < 0 || byteColumn < 0 || 8LL * byteColumn >= m_ctx.ShapeBits()) return 0;
  const long long lo = static_cast<long long>(shape) * m_ctx.ShapeBits() + 8LL * byteColumn;
  return static_cast<int>(std::count_if(p->m_columns.begin(), p->m_columns.end(),
                                        [&](int c) { return c >= lo && c < lo + 8; }));
}
