#include "engine/entry/ProgressReporter.h"

void CProgressReporter::ReportPercent(int percent) {
  if (m_pfnCallback != nullptr) m_pfnCallback(m_port, percent, 0);
}

void CProgressReporter::ReportStep(int step) {
  if (m_enabled == 0 || m_pfnCallback == nullptr) return;
  // A step past the phase's total (a caller that counts more steps than it
  // announced) reports the range's end, never more than 100 percent.
  if (m_total > 0) step = step < 0 ? 0 : (step > m_total ? m_total : step);
  const float a = m_total > 0 ? static_cast<float>(step * 100.0 / m_total) : 100.0f;
  const float b = static_cast<float>((m_high - m_low) / 100.0);
  const float p = a * b + static_cast<float>(m_low);
  m_pfnCallback(m_port, static_cast<int>(p + 0.5), 0);
}
