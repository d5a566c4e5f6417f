// The sectors that the firmware's own blocks cost: index blocks, system
// blocks and zone spare blocks per bound plane group, and (in word-line mode
// or with ExtFlag 0x20000) the file system's system area. Every capacity
// comparison of the planner subtracts this estimate before it picks a bin.
// The partition table counts its real zones with the same CalcZoneCount.
#pragma once
#include <cstdint>

class CEntry;
class CPlaneAddressMapper;

// 4 when pages is 0 or blocks / pages / 4 is below 3, else blocks / pages / 4 + 1.
int CalcIndexBlockReserve(int pages, int blocks);
// ReplaceBlockCount + 18 (word-line mode) or + 6, when set; else 19 or 7.
int GetSystemBlockCount(CEntry* entry);
// Zone directory blocks for `groups` blocks of `bind` bound planes with
// `zoneBlocks` blocks a zone, less `singles` x zoneBlocks; `secondCopy` is
// taken as 0 or 1. 0 when zoneBlocks is not positive.
int CalcZoneCount(int singles, int groups, int bind, int zoneBlocks, int secondCopy);
// The first data sector of the file-system layout for `sectors` (the
// formatting library's ordinal 8); 0 when there is none.
uint32_t DataStartOfLayout(uint32_t sectors, uint32_t unit);

// Reserved sectors for `blocks` blocks whose rows of page and sector masks
// (`rows` of each, the flash model's mask lengths) describe the collsets.
uint64_t CalcSystemReserve(CEntry* entry, int blocks, const uint8_t* pageMasks, const uint8_t* sectorMasks,
                           const CPlaneAddressMapper* mapper, const void* marker, int rows);
