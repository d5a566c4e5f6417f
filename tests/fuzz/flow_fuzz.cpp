// A port's flow file: loaded for the flash id "FUZZFLASH" and asked every
// query the engine asks, into buffers of the sizes the engine passes.
#include <cstdint>
#include <vector>

#include "flow/FlowControl.h"
#include "tests/fuzz/FuzzSupport.h"

// Results are ignored: a run fails only when loading or a query crashes or is stopped by a
// checker.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each run truncates and rewrites the same file, so nothing of a longer earlier input remains.
  const std::string path = fuzzsupport::WriteInput("flow.xml", data, size);
  CFlowControl flow(path.c_str(), "FUZZFLASH", 2);
  flow.IsRunPreScan();
  flow.IsRunScan();
  flow.IsTestRetry();
  flow.IsBootTest();
  flow.IsOneByOne();
  flow.IsLoadTable();
  flow.IsLoadPreScan();
  flow.IsLoadScanResult();
  flow.IsLoadMpInfo();
  std::vector<std::uint32_t> values(64);
  // Each list is asked first with no buffer and size 0, then with room for 64 values.
  for (auto list : {&CFlowControl::GetPreBlocks, &CFlowControl::GetRetryPages, &CFlowControl::GetScanBlocks,
                    &CFlowControl::GetGoodBlocks, &CFlowControl::GetBadColumn}) {
    (flow.*list)(nullptr, 0);
    (flow.*list)(values.data(), values.size());
  }
  std::vector<unsigned char> bitmap(64);
  // The count 37 is not a multiple of 8, so a mask with one bit per item would end inside its
  // fifth byte, well within the 64 given.
  for (auto mask : {&CFlowControl::GetPageMask, &CFlowControl::GetSectorMask, &CFlowControl::GetGoodPageMask,
                    &CFlowControl::GetGoodSectorMask}) {
    (flow.*mask)(nullptr, 16, 0);
    (flow.*mask)(bitmap.data(), 37, bitmap.size());
  }
  int a = 0, b = 0, c = 0;
  flow.GetScanBindInfo(a, b, c);
  flow.GetMpBindInfo(a, b, c);
  flow.GetSpecIndexPage();
  flow.GetMaxCollset();
  flow.GetSpecIndexSegPos();
  flow.GetSpecIndexPatten();
  flow.GetSpec32BitMask();
  flow.GetTestMode();
  unsigned char planes[8] = {};
  flow.GetSpecPlaneMask(planes, sizeof planes);
  return 0;
}
