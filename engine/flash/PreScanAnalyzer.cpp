/*
 * Forwards three pre-scan requests to CBadColumnAnalyzer, handing ownership of a newly built
 * analyzer to the caller.
 */
#include "engine/flash/PreScanAnalyzer.h"

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/support/Archive.h"

std::unique_ptr<CBadColumnAnalyzer> NewFlowAnalyzer(CEntry* entry, const std::vector<int>& sampleBlocks,
                                                     const uint8_t* planeBitmap) {
  auto analyzer = std::make_unique<CBadColumnAnalyzer>(entry, sampleBlocks, planeBitmap);
  analyzer->LoadFlowColumns();
  return analyzer;
}

int SerializeAnalyzer(CBadColumnAnalyzer& analyzer, CArchive& ar, int version) {
  analyzer.Serialize(ar, version);
  // The result comes from the archive's state after the call, when storing as well as when
  // loading.
  return ar.Good() ? 1 : 0;
}

int IsAnalyzerReliable(const CBadColumnAnalyzer& analyzer) { return analyzer.IsReliable(); }
