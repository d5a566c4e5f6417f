// Toolkit-free rules of the settings pages: value conversions, the disk
// count and its enabling, the logical-unit lists, the plain UIConfig.ini
// switch. Tested without windows.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

// Bus cycles offered by the production page, in list order.
inline constexpr int kCycleNs[] = {25, 33, 40, 50, 66, 75};
// The controller's code of a cycle in nanoseconds; 0 for any other number.
std::uint8_t CycleCodeOf(int nanoseconds);
// The list index shown for a stored code: the first cycle with that code
// (146 shows 50 ns), or -1.
int CycleItemOfCode(int code);

// Flash list item: "%-26.26s%s" of the flash ID and its name.
std::string FlashItemText(std::string_view flashId, std::string_view name);

// A hexadecimal field of 1 to 4 digits (either case); nothing for any other
// text, so the page can refuse it.
std::optional<std::uint16_t> ParseHex16(std::string_view text);
// A whole number of decimal digits that fits an int; nothing otherwise.
std::optional<int> ParseWholeNumber(std::string_view text);

// Disk capacity kinds and disk-1 types, as the lists index them.
enum DiskCapKind { kCapAuto = 0, kCapCopySize = 1, kCapSpec = 2 };
enum DiskKind { kRemovable = 0, kLocal = 1, kCdRom = 2, kEncrypt = 3, kBoot = 4, kFloppy = 5 };

// 1, plus one for each of disks 1 and 2 not "Auto alloc", plus one for an
// encrypted disk 1 not sized by its copied files (1 to 4).
int DiskCount(int capKind1, int capKind2, int type1);

// Which of disks 2 and 3 are enabled for a count; nothing for count 4 (the
// groups keep their state).
struct DiskGroupsEnabled {
  bool disk2, disk3;
};
std::optional<DiskGroupsEnabled> DiskGroupsFor(int count);

// Disk 1's controls by its type.
struct Disk1Enabling {
  bool readOnly, copyPath, volume, fileSystem, password, bootType, os;
};
Disk1Enabling Disk1EnablingFor(int type1);

// The three logical-unit choices after list `changed` (0-2) was set: when it
// now equals another list, that list takes the smallest unit none uses.
std::array<int, 3> ResolveLuns(std::array<int, 3> luns, int changed);

// A chosen folder with its trailing separator ('/' here; one is kept).
std::string FolderWithSeparator(std::string path);

// The integer of key in section of a plain INI text (names without regard
// to case, leading digits as a number), else fallback.
int ProfileInt(std::string_view iniText, std::string_view section, std::string_view key, int fallback);

}  // namespace settings
