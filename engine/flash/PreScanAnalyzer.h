// What the pre-scan asks of the bad-column analyzer beyond its frame layout
// and tables: the analyzer of a flow-file result, its archive form and its
// reliable flag. The stand analysis of the analyzer's own layer answers
// these; the pre-scan reaches them only through here.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class CArchive;
class CBadColumnAnalyzer;
class CEntry;

// A new analyzer over the sample blocks and planes that takes its columns
// from the flow file (records without columns when it lists none).
std::unique_ptr<CBadColumnAnalyzer> NewFlowAnalyzer(CEntry* entry, const std::vector<int>& sampleBlocks,
                                                     const uint8_t* planeBitmap);
// The analyzer's part of the pre-scan result file; 1, or 0 when a load failed.
int SerializeAnalyzer(CBadColumnAnalyzer& analyzer, CArchive& ar, int version);
// 1 for the reliable (SLC-read) analyzer.
int IsAnalyzerReliable(const CBadColumnAnalyzer& analyzer);
