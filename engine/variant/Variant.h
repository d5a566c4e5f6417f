// The engine variant: what sets the two engine libraries apart. Both are
// linked from one set of engine objects; each adds one small object that
// says which variant it is (builds/<library>.cpp), and the code asks the
// policy by name where the variants differ. Nothing else differs: the
// exports, the file and device formats and the failure codes are the same.
#pragma once
#include "platform/faultbook/FailureCode.h"

class CVariant {
 public:
  // The generic library (Runcore) and the variant the program loads
  // (RuncoreZet).
  static const CVariant& Generic();
  static const CVariant& Zet();

  // The one of the library this code is linked into.
  static const CVariant& This();

  // "Runcore" or "RuncoreZet".
  const char* Name() const { return m_name; }
  bool IsZet() const { return this == &Zet(); }

  // Whether a run opens the port's text logs (MP log, code log) and makes
  // its debug folders; without them every log line goes nowhere.
  bool KeepsTextLogs() const { return m_generic; }
  // Whether the debug dumps of the scans, the collset manager, the table
  // read-back and the package are written (the pre-scan result, table data
  // and the "High scan" record copy are written by both).
  bool WritesDebugDumps() const { return m_generic; }
  // Whether the block scans switch on the scan driver's per-block result dump.
  bool DumpsScanResults() const { return m_generic; }
  // Whether the stand bad-column analysis first reads the controller's
  // column list.
  bool ReadsControllerColumns() const { return m_generic; }
  // Whether every partition table reserves and announces an upgrade area.
  bool AlwaysReservesUpgradeArea() const { return !m_generic; }
  // Pages of a partition table's upgrade area for pages of `pageBytes`:
  // 4 KiB worth in the variant, one page in the generic library.
  int UpgradeAreaPages(int pageBytes) const { return m_generic ? 1 : (pageBytes + 4095) / pageBytes; }
  // The failure code of a production run that an exception ended: the
  // variant has its own (11); the generic library reports it as a failed
  // run without a code of its own (9).
  FailureCode RunExceptionCode() const {
    return m_generic ? FailureCode::DownloadRefused : FailureCode::RunRaisedException;
  }

 private:
  CVariant(const char* name, bool generic) : m_name(name), m_generic(generic) {}

  const char* m_name;
  bool m_generic;
};
