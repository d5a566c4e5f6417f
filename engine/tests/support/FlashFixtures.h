// Flash settings and bad-column contexts the flash model tests start from.
#pragma once
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"

namespace flashtest {

// 2 banks of 1024 blocks (1000 good) in 2 interleaved planes; 256 pages of
// 32 sectors, 18336 bytes in 2 shapes.
FlashSetting LargePageFlash();

// Blocks of 256 pages of 16 sectors, 8640 bytes in one shape; the planes
// interleaved.
FlashSetting SmallPageFlash(int blocks, int validBlocks, int banks, int planes);

// A one-shape page of the large flash: 18336 bytes, 32 sectors, 16 frames of
// 1 KiB or 30 of 512 bytes.
BadColumnContext LargePageContext(int planes = 2, int icVersion = 2);

}  // namespace flashtest
