// The pre-scan's write check and address-line test, measured by the free
// functions of WriteCheck.cpp over the pre-scan's members.
#include "engine/entry/Entry.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/WriteCheck.h"

int CPreScan::CheckWP() { return ::CheckWP(m_pEntry, m_sampleBlocks, m_planeBitmap.data(), m_readMode, m_pAnalyzer); }

int CPreScan::CheckCoincideAddrLine() {
  AddressLineInput input;
  // Without good blocks (the masks fell back to the defaults) the sample
  // blocks, which took CheckWP's writes, are the references: skipping the
  // test would let an aliasing chip be produced at its full capacity.
  input.goodBlocks = m_goodBlocks.empty() ? &m_sampleBlocks : &m_goodBlocks;
  input.readMode = m_readMode;
  input.analyzer = m_pAnalyzer.get();
  input.planeRetry = &m_planeRetry;
  return ::CheckCoincideAddrLine(m_pEntry, input, m_chipAddrMasks);
}
