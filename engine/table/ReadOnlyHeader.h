// The 512-byte read-only header in front of the bad-column table: where the
// firmware finds every other table of the copy, the engine's reserved RAM
// and the small-frame entries of the table pages. Kept in host order; the
// copy for the flash and for controller RAM is big-endian.
#pragma once
#include <cstdint>
#include <string>

class CTableManager;

namespace rohdr {
inline constexpr int kBytes = 512;
inline constexpr uint32_t kMagic = 0x4C544342;  // "LTCB"
inline constexpr int kEntryOffset = 0x80;
inline constexpr int kEntryCount = 63;
inline constexpr int kChecksumOffset = 0x1FC;
// Part files of the extern code tables the header can name.
inline constexpr int kKind4Parts = 1;
inline constexpr int kKind9Parts = 3;
}  // namespace rohdr

// Sets the page fields, the reserved RAM word and the plane count from the
// manager's tables (program addresses of their first pages, -1 for a table
// that is absent or has no pages). 0 with *error when an extern code table
// has more part files than the header can name.
int RefreshReadOnlyHeader(uint8_t* header, const CTableManager& manager, int reservedRam, int planes,
                          std::string* error);
// The second words take the other copy's first words (kinds 3, 5, 6, 7,
// 10, the first page of kinds 4 and 9 and part 1 of kind 9).
void CopyReadOnlyHeaderFrom(uint8_t* header, const uint8_t* other);
// Host order <-> big-endian, in place.
void SwapReadOnlyHeader(uint8_t* header);
// The copy for the flash: big-endian with its checksum in the last dword
// (zero when forRam).
void MakeReadOnlyHeaderCopy(const uint8_t* header, uint8_t* out, bool forRam);
