// Formatting a target: the layout, the file system made by its Debian tool
// on a sparse image of the volume's size, then the image's allocated regions
// (and the whole system area before the data start) written to the target.
#pragma once
#include <cstdint>
#include <string>

#include "platform/format/Layout.h"
#include "platform/format/SectorTarget.h"

namespace format {

// `diskSectors` 0: the target's capacity. `label` is UTF-8 and is fitted to
// the file system (FAT: 11 upper-case ASCII characters, exFAT: 11 UTF-16
// units, NTFS: 128). On success `written` is the layout on the disk.
bool FormatTarget(ISectorTarget& target, std::uint64_t diskSectors, int layoutFlag, const char* fsName,
                  const std::string& label, Layout* written, std::string* error);

// Writes the data regions of an image file to the target from sector
// `offset` on; the first `wholeSectors` sectors are written in full (holes
// as zeros). With `onlyChanged` a chunk is written only when the target's
// content differs.
bool WriteImageRegions(const std::string& image, ISectorTarget& target, std::uint64_t offset,
                       std::uint64_t wholeSectors, bool onlyChanged, std::string* error);

// The FAT label as the tools write it: upper case, characters FAT refuses
// and non-ASCII ones as '_', at most 11.
std::string FatLabel(const std::string& utf8);

}  // namespace format
