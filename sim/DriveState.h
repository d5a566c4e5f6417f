// What a simulated drive keeps without power: its NAND array (page cells and
// the bytes of table pages, so the system tables and the production record
// are there), its e-fuse bits, its login area, the disk layout its controller presents and
// the host data in the flash's data area (the disks' sectors). The state
// lives in the station's state folder (the disk folder): "<drive>.state",
// "<drive>-flash.img" (a sparse file of the pages holding data) and, for
// plain disks, "<drive>-disk<d>.img", named by the drive's USB port. Saved and loaded by Station::PowerCycle, and at the
// start and end of a station whose file says keepstate=1.
#pragma once
#include <string>

namespace sim {

struct SimDrive;

// Writes the drive's state into `folder`; false with a reason.
bool SaveDriveState(const SimDrive& drive, const std::string& folder, std::string* error);
// Loads the state saved for the drive; false with a reason, and the drive
// unchanged, when there is none or it does not fit the drive (another
// geometry, a damaged file).
bool LoadDriveState(SimDrive& drive, const std::string& folder, std::string* error);

}  // namespace sim
