// The pre-scan steps whose measurements belong to the write-check, mask and
// binding layers. The write check and the address-line test measure
// (WriteCheck.cpp); until the mask and binding layers are built their steps
// take the flow file's result (or keep what the run has), so a pre-scan run
// completes with a flow file that supplies the bad columns, masks and binding.
#include "engine/entry/Entry.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/PreScanAnalyzer.h"
#include "engine/flash/WriteCheck.h"

int CPreScan::CheckWP() { return ::CheckWP(m_pEntry, m_sampleBlocks, m_planeBitmap.data(), m_readMode, m_pAnalyzer); }

int CPreScan::CheckCoincideAddrLine() {
  AddressLineInput input;
  input.goodBlocks = &m_goodBlocks;
  input.readMode = m_readMode;
  input.analyzer = m_pAnalyzer.get();
  input.planeRetry = &m_planeRetry;
  return ::CheckCoincideAddrLine(m_pEntry, input, m_chipAddrMasks);
}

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
