// The texts of the disk view's three cells for a settings record,
// toolkit-free: a cell of a disk in use shows its number and logical unit,
// then one line each for type, file system, volume, capacity, write
// protection and copied files; a cell beyond the record's disk count shows
// "Not Used.". Type and capacity names come from the string table in the
// current language.
#pragma once
#include <string>
#include <vector>

struct UserSetting;

struct DiskCellText {
  bool used = false;
  std::string title;               // drawn in blue
  std::vector<std::string> lines;  // drawn in black, 20 pixels apart
};

DiskCellText DiskCellTextOf(const UserSetting& record, int cell);
