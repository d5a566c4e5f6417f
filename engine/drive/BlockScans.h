// What the block scans of a run share: the copy-back group record and the
// helpers the full scan (BlockScans.cpp) and the copy-back scan
// (CopyBack.cpp) both use.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/flash/PlaneAddressMapper.h"

class CEntry;
class CScan;

// The copy-back choice of one bind group, made in the SLC scan and used by
// the normal scan of the same ScanWithMode call.
struct CopyBackGroup {
  int groupIndex = 0;
  float value = 0.0f;               // kept at 0; the scan does not use it
  std::vector<uint8_t> pageBuffer;  // SLC page mask (page-mask bytes); empty: the choice failed
  std::vector<int> blocks;          // logical (bind-group) blocks
};

namespace block_scans {

// A mapper of the pre-scan's binding (no binding without a pre-scan).
CPlaneAddressMapper BindMapper(CEntry& entry);
// Each logical block's bind members, in member order.
std::vector<int> ExpandBlocks(const CPlaneAddressMapper& mapper, const std::vector<int>& logical);
// The first record of the group; null when there is none.
CopyBackGroup* FindCopyBackGroup(std::vector<CopyBackGroup>& list, int group);
// Makes the group's copy-back record from the read buffer of an SLC read
// pass and writes the copy-back data into its blocks; 0, or -1 when a scan
// run failed.
int MakeCopyBackGroup(CEntry& entry, CScan& scan, int group, const std::vector<uint8_t>& groupPlanes, int slc,
                      std::vector<uint8_t>& readBuffer, std::vector<CopyBackGroup>& list);

}  // namespace block_scans
