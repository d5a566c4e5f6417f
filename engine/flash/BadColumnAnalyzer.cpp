#include "engine/flash/BadColumnAnalyzer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

CBadColumnAnalyzer::CBadColumnAnalyzer(const BadColumnContext& context, CEntry* entry)
    : m_pEntry(entry), m_ctx(context) {
  m_nAllowedModes = 3;
  if (m_ctx.specSectorMode != 0) m_nAllowedModes = m_ctx.specSectorMode;
  if (m_ctx.sectorOfPage == 1) m_nAllowedModes = 1;
  m_nSectorMode = (m_nAllowedModes & 2) != 0 ? 2 : 1;
}

const CBadColumnPlane* CBadColumnAnalyzer::Plane(int plane) const {
  return plane >= 0 && static_cast<size_t>(plane) < m_planes.size() ? m_planes[static_cast<size_t>(plane)].get()
                                                                     : nullptr;
}

CBadColumnPlane* CBadColumnAnalyzer::Plane(int plane) {
  return plane >= 0 && static_cast<size_t>(plane) < m_planes.size() ? m_planes[static_cast<size_t>(plane)].get()
                                                                     : nullptr;
}

int CBadColumnAnalyzer::Budget(int size) const {
  // Table offsets are 16-bit, and the controller has no more room than its budget.
  return std::max(0, std::min({size, m_ctx.ramBudget, 0xFFFF}));
}

void CBadColumnAnalyzer::Log(bool withTime, const char* format, ...) const {
  if (!m_log) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_log(text, withTime);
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

int CBadColumnAnalyzer::GetByteColumns(int plane, int shape, int byteColumn) const {
  const CBadColumnPlane* p = Plane(plane);
  if (p == nullptr || shape < 0 || byteColumn < 0 || 8LL * byteColumn >= m_ctx.ShapeBits()) return 0;
  const long long lo = static_cast<long long>(shape) * m_ctx.ShapeBits() + 8LL * byteColumn;
  return static_cast<int>(std::count_if(p->m_columns.begin(), p->m_columns.end(),
                                        [&](int c) { return c >= lo && c < lo + 8; }));
}
