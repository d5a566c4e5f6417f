#include "engine/flash/PreScanAnalyzer.h"

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/support/Archive.h"

// The analyzer's flow columns, archive words and reliable flag come with its
// stand analysis; until then a flow result has records without columns (the
// scan lays every shape out whole), the archive carries the set and the
// two mode words the analyzer has, and no analyzer is reliable.

std::unique_ptr<CBadColumnAnalyzer> NewFlowAnalyzer(CEntry* entry, const std::vector<int>&, const uint8_t* planeBitmap) {
  auto analyzer = std::make_unique<CBadColumnAnalyzer>(entry);
  analyzer->SetPlaneBitmap(planeBitmap);
  return analyzer;
}

int SerializeAnalyzer(CBadColumnAnalyzer& analyzer, CArchive& ar, int version) {
  SerializeBadColumnSet(analyzer.GetPlaneLists(), ar, version);
  int32_t sectorMode = analyzer.GetSectorMode(), allowed = analyzer.GetAllowedModes(), ticked = 0, reliable = 0;
  ar.Transfer(sectorMode);
  ar.Transfer(allowed);
  ar.Transfer(ticked);
  ar.Transfer(reliable);
  return ar.Good() ? 1 : 0;
}

int IsAnalyzerReliable(const CBadColumnAnalyzer&) { return 0; }
