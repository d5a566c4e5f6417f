// Two probes of the pre-scan that write the flash through the device scan:
// the write check (program status of two sample blocks a plane; a plane
// where no page programs is dropped, a drive without planes cannot be
// produced) and the address-line test (per chip one good block is written
// and its erased neighbours one block-address bit away are read: a
// neighbour that reads like the written block shares its address line, and
// capacity planning must not use both).
//
// The pre-scan's results they read (ECC bytes, error limits and page masks
// of a plane) come through the entry's pre-scan link; what they change is
// passed in. The NAND parameter blocks of the address-line test come from
// the entry's configuration-record link. Runs on the drive's job thread.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class CBadColumnAnalyzer;
class CEntry;

// Program status of the first two sample blocks of every plane set in
// planeBitmap (sampleBlocks plane-major); planes without a passing page are
// cleared in planeBitmap. A null analyzer is created over the samples and
// stored. 0 while a plane is left; -1 on a failed scan, or with error 10 on
// the drive when no plane is left.
int CheckWP(CEntry* entry, const std::vector<int>& sampleBlocks, uint8_t* planeBitmap, int readMode,
            std::unique_ptr<CBadColumnAnalyzer>& analyzer);

// Status bytes (one a page, PhysicPageOfBlock a block) of `blocks` blocks:
// -1 when no page of pageMask below ValidPageOfBlock has bit 0x80, else 0.
// With outMask, pages whose byte has 0x01 or 0x02 are cleared in it.
int CheckPageStatus(CEntry* entry, const uint8_t* status, int blocks, const uint8_t* pageMask, uint8_t* outMask);

// What the address-line test reads of the pre-scan besides its link.
struct AddressLineInput {
  const std::vector<int>* goodBlocks = nullptr;
  int readMode = 1;
  CBadColumnAnalyzer* analyzer = nullptr;  // the normal-mode analyser
  const std::vector<int>* planeRetry = nullptr;  // null or short: 0
};

// Fills chipAddrMasks (one a chip) with the block-address bits that alias;
// 0 or -1 (an error entry names the failed command).
int CheckCoincideAddrLine(CEntry* entry, const AddressLineInput& input, std::vector<int>& chipAddrMasks);
