// CEntry::EraseBlocks: the context's erase by logical block, which needs the
// flash layer's plane mapper; defined here so that the context itself does
// not include the layer above it.
#include <cstdint>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/flash/PlaneAddressMapper.h"

namespace {

constexpr int kMaxBlockNumber = 0xFFFF;

}  // namespace

int CEntry::EraseBlocks(const int* blocks, int count, const CPlaneAddressMapper* mapper, int scanStyle) {
  if (mapper == nullptr || count < 0 || (blocks == nullptr && count > 0)) return 0;
  std::vector<int> deviceBlocks(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Checked before the mapper sees it: its block numbers are 16-bit.
    deviceBlocks[static_cast<size_t>(i)] =
        blocks[i] < 0 || blocks[i] > kMaxBlockNumber ? blocks[i]
                                                     : mapper->GetDeviceBlock(static_cast<uint16_t>(blocks[i]));
  }
  return EraseBlockList(deviceBlocks.data(), count, static_cast<int>(mapper->GetBindCount()), scanStyle);
}
