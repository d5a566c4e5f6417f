// The pre-scan archive (PreScan.bin and the production record's first
// part). Input: a byte choosing the schema version, then the archive. A
// load that succeeds is queried as the scans and the planner query it, and
// must store and load again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/support/Archive.h"
#include "tests/fuzz/EngineDrive.h"

namespace {

const std::uint16_t kVersions[] = {5, 9, 12};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CEntry& entry = *fuzzsupport::EngineDrive().entry();
  std::unique_ptr<IPreScanLink> fresh = NewPreScanLink(entry);
  bool seeds = false;
  for (std::uint8_t v = 0; v < 3; ++v) {
    std::vector<std::uint8_t> bytes = fuzzsupport::Stored(*fresh, kVersions[v]);
    bytes.insert(bytes.begin(), v);
    seeds = fuzzsupport::WriteSeed("seed-fresh-v" + std::to_string(kVersions[v]), bytes);
  }
  // One with every part filled: masks, bind shifts, sample and good blocks,
  // retry parameters and a bad-column analyzer.
  std::unique_ptr<IPreScanLink> filled = NewPreScanLink(entry);
  CPreScan* pre = filled->GetPreScan();
  for (int i = 0; i < pre->Planes() * pre->PageMaskBytes(); ++i) pre->PageMasks()[i] = static_cast<std::uint8_t>(0xF0 | i);
  for (int i = 0; i < pre->Planes() * pre->SectorMaskBytes(); ++i) pre->SectorMasks()[i] = 0x0F;
  pre->SetBindShifts(1, 0, 0);
  pre->SampleBlocks() = {2, 4, 3, 5};
  pre->GoodBlocks() = {2, 3};
  pre->SetChipAddrMask(0, 0x1F);
  const std::uint8_t retry[6] = {1, 2, 3, 4, 5, 6};
  pre->SetRetryParams(sizeof retry, retry);
  pre->SetBadColumnAnalyzer(std::make_unique<CBadColumnAnalyzer>(&entry));
  std::vector<std::uint8_t> bytes = fuzzsupport::Stored(*filled, 12);
  bytes.insert(bytes.begin(), 2);
  seeds = fuzzsupport::WriteSeed("seed-filled-v12", bytes) || seeds;
  if (seeds) std::exit(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t version = kVersions[data[0] % 3];
  CEntry& entry = *fuzzsupport::EngineDrive().entry();
  std::unique_ptr<IPreScanLink> pre = NewPreScanLink(entry);
  CArchive in(data + 1, size - 1);
  if (!pre->Serialize(in, version) || !in.Good()) return 0;

  const int planes = entry.GetFlash()->m_totalPlanes;
  int a = 0, b = 0, c = 0;
  pre->GetBindShifts(&a, &b, &c);
  pre->GetReadMode();
  pre->GetPlaneBitmap();
  pre->GetCapacityBin();
  for (int p = 0; p < planes; ++p) {
    pre->GetPlaneErrorLimit(p, 0);
    pre->GetPlaneErrorLimit(p, 1);
    pre->GetPlaneErrorLimitSingle(p, 0);
    pre->GetPageMask(p, 0);
    pre->GetPageMask(p, 1);
    pre->GetSectorMask(p);
    pre->GetPlaneEccBytes(p, 0);
    pre->GetPlaneEccBytes(p, 1);
  }

  const std::vector<std::uint8_t> stored = fuzzsupport::Stored(*pre, version);
  std::unique_ptr<IPreScanLink> again = NewPreScanLink(entry);
  CArchive back(stored.data(), stored.size());
  if (!again->Serialize(back, version) || fuzzsupport::Stored(*again, version) != stored) {
    std::fprintf(stderr, "a loaded pre-scan result does not store and load again\n");
    std::abort();
  }
  return 0;
}
