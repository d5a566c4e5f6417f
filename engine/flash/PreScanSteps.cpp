// The pre-scan steps whose measurements belong to the write-check, mask and
// binding layers. Until those are built each step takes the flow file's
// result (or keeps what the run has), so a pre-scan run completes with a
// flow file that supplies the bad columns, masks and binding.
#include "engine/entry/Entry.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/PreScanAnalyzer.h"

// Every plane keeps its place; no plane is dropped.
int CPreScan::CheckWP() { return 0; }

// No block-address bit is found failing.
int CPreScan::CheckCoincideAddrLine() { return 0; }

int CPreScan::DetectBadColumn() {
  m_pAnalyzer = NewFlowAnalyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
  if (!m_pAnalyzer) return -1;
  m_readMode = m_pAnalyzer->GetAllowedModes();
  return 0;
}

int CPreScan::DetectMaskGroup() { return 0; }

int CPreScan::DetectBestAMode() { return 0; }

int CPreScan::DetectMask(int useSetting) {
  TakeFlowMasks(useSetting);
  m_goodBlocks = m_sampleBlocks;
  m_bestCount = 0x10000;  // masks taken without detection
  ResetPlaneRetry();
  return 0;
}

int CPreScan::SlowDetectPageMask() { return UseFlowResult(1); }

int CPreScan::DetectMaskWordLine(int useSetting) { return DetectMask(useSetting); }

int CPreScan::CheckBind() {
  TakeFlowBind();
  return 0;
}
