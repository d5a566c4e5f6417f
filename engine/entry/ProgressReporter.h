// Progress of a production run: the steps of the current phase are mapped
// into the phase's percent range and handed to the program's callback with
// the drive's port. Used on the drive's job thread only.
#pragma once
#include "engine/entry/Callbacks.h"

class CProgressReporter {
 public:
  CProgressReporter(ProgressCallback callback, int port) : m_pfnCallback(callback), m_port(port) {}

  void SetRange(int low, int high) {
    m_low = low;
    m_high = high;
  }
  // Ignored while step reporting is off.
  void SetTotal(int total) {
    if (m_enabled != 0) m_total = total;
  }
  void SetEnabled(int enabled) { m_enabled = enabled != 0 ? 1 : 0; }
  // Reports at once, also while step reporting is off.
  void ReportPercent(int percent);
  // Reports step / total of the range while enabled. A phase without steps
  // (total 0 or below) counts as complete: the range's upper end.
  void ReportStep(int step);

  int GetLow() const { return m_low; }
  int GetHigh() const { return m_high; }
  int GetTotal() const { return m_total; }
  int IsEnabled() const { return m_enabled; }
  int GetPort() const { return m_port; }

 private:
  ProgressCallback m_pfnCallback;
  int m_enabled = 1;
  int m_low = 0;
  int m_high = 100;
  int m_total = 100;
  int m_port;
};

// Step reporting of a reporter (null: none) off for a scope, and on again
// on every way out of it.
class ProgressPause {
 public:
  explicit ProgressPause(CProgressReporter* progress) : m_progress(progress) {
    if (m_progress) m_progress->SetEnabled(0);
  }
  ~ProgressPause() {
    if (m_progress) m_progress->SetEnabled(1);
  }
  ProgressPause(const ProgressPause&) = delete;
  ProgressPause& operator=(const ProgressPause&) = delete;

 private:
  CProgressReporter* m_progress;
};
