// The firmware's view of the data area, read back from the system tables
// the drive holds on its flash (sim/PROTOCOL.md, "Disks from the flash"):
// boot page -> bad-column table (read-only header and per-plane frame
// table) -> configuration data (disk entries, LBAs) -> each partition's
// index image -> its zone pages -> the zone list of blocks. Decoded with the
// controller's own reading of the formats.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Drive.h"

namespace sim {

struct FrameColumn {
  int column = 0;         // byte column from the frame's start
  std::uint8_t mask = 0;  // bad bits of that byte
};

struct Frame {
  int start = 0;   // byte column of the page
  int length = 0;  // bytes of the frame
  std::vector<FrameColumn> listed;
};

struct Partition {
  std::uint32_t lba = 0;      // first logical sector
  std::uint32_t sectors = 0;  // logical sectors of the partition
  int bind = 1;
  int sectorsPerPage = 0;     // good sectors a page
  int sectorsPerFrame = 1;    // 2 in 1K-sector mode
  int eccLevel = 0;           // bits a frame corrects
  bool slc = false;
  std::vector<int> pages;               // the block's pages in use, ascending
  std::vector<std::uint32_t> blocks;    // the zone list, bind blocks a group
  std::vector<std::pair<std::uint32_t, int>> zonePages;  // (block, page) of each zone page read
};

struct FlashLayout {
  bool ok = false;
  std::string why;  // what did not decode
  std::vector<Partition> partitions;
  // Per plane of the bad-column table: its frames (empty: the default layout).
  std::vector<std::vector<Frame>> planeFrames;
};

FlashLayout DecodeFlashLayout(const SimDrive& drive);

// Where one logical sector lives: false when no block of the data area holds it.
struct SectorPlace {
  const Partition* partition = nullptr;
  std::uint32_t block = 0;
  int page = 0;
  int sector = 0;  // frame slot within the page's good sectors
};
bool PlaceOfSector(const FlashLayout& layout, std::uint32_t logical, SectorPlace* place);

// The frames of a page of `plane`'s layout for a partition: `sectorsPerPage`
// / `sectorsPerFrame` frames, from the table or laid evenly over the page.
std::vector<Frame> FramesOfPlane(const FlashLayout& layout, const Partition& part, int plane, const NandConfig& nand);

}  // namespace sim
