/*
 * Turns one disk of a settings record into a title and six lines, or into a two-line placeholder
 * when the cell has no disk.
 */
#include "gui/controls/DiskViewText.h"

#include <cstdio>

#include "engine/settings/UserSetting.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"

DiskCellText DiskCellTextOf(const UserSetting& record, int cell) {
  DiskCellText out;
  char buf[64];
  // Tested before Disk[cell] is read; the limit of 3 holds even if DiskNum is larger.
  if (cell < 0 || cell >= 3 || cell >= record.DiskNum) {
    std::snprintf(buf, sizeof buf, "Disk%d", cell + 1);
    out.title = buf;
    out.lines.push_back("Not Used.");
    return out;
  }
  const DiskSetting& disk = record.Disk[cell];
  out.used = true;
  std::snprintf(buf, sizeof buf, "Disk%d    Lun:%d", cell + 1, disk.Lun + 1);
  out.title = buf;
  // The type is an offset into consecutive string ids: type 2 loads 30022.
  out.lines.push_back("Disk Type:  " + LoadResString(30020 + static_cast<unsigned>(disk.DiskType)));
  static const char* const kFileSystems[] = {nullptr, "FAT32", "ExFat", "NTFS", "Not format"};
  std::string fs;
  // Format 0 has a translated name; 1 to 4 index the table, so its null first entry is never read.
  // Other values leave the name empty.
  if (disk.FatFormat == 0)
    fs = LoadResString(30040);
  else if (disk.FatFormat > 0 && disk.FatFormat < 5)
    fs = kFileSystems[disk.FatFormat];
  out.lines.push_back("FileSystem: " + fs);
  const std::string volume = text::FromField(disk.Volume);
  out.lines.push_back("Volume:     " + (volume.empty() ? std::string("None") : volume));
  std::string capacity = "Capacity:    " + LoadResString(30050 + static_cast<unsigned>(disk.DiskCapType));
  // DiskValue is shown for capacity type 2 only, 512 giving "(512MB)".
  if (disk.DiskCapType == 2) {
    std::snprintf(buf, sizeof buf, "(%dMB)", disk.DiskValue);
    capacity += buf;
  }
  out.lines.push_back(capacity);
  out.lines.push_back(std::string("WP:          ") + (disk.ReadOnly ? "Yes" : "No"));
  out.lines.push_back(std::string("CopyFile:    ") + (disk.CopyPath[0] ? "Yes" : "No"));
  return out;
}
