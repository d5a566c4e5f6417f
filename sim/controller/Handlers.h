// Handlers of the simulated controller, one group per file.
#pragma once
#include "sim/controller/Command.h"

namespace sim {

// StatusCommands.cpp: identity and status (A0).
void HandleStatusRead(CommandCall& call);

// IdentifyCommands.cpp: what identification reads: chip information with
// the chip-enable map, flash ids and boot-table flag (A1), device
// information (AB), the boot code's controller status (B2).
void HandleChipInfo(CommandCall& call);
void HandleDeviceInfo(CommandCall& call);
void HandleControllerStatus(CommandCall& call);

// RamCommands.cpp: writes into controller memory (A2, seed-checked and
// descrambled) and reads from it (B1).
void HandleRamWrite(CommandCall& call);
void HandleRamRead(CommandCall& call);

// DownloadCommands.cpp: the controller's side of the downloads: the tag of
// code written into the code space, A9 applying the NAND parameters, block
// erase by list (A5, status at 0x4200) and the scan-style erase (A8 type 2).
void NoteCodeDownload(SimDrive& drive, const std::uint8_t* plain, std::size_t size);
void HandleApplyParams(CommandCall& call);
void HandleEraseList(CommandCall& call);
void HandleBlockScan(CommandCall& call);

// ScsiCommands.cpp: the standard commands.
void HandleTestUnitReady(CommandCall& call);
void HandleRequestSense(CommandCall& call);
void HandleInquiry(CommandCall& call);
void HandleStartStopUnit(CommandCall& call);
void HandleReadCapacity(CommandCall& call);
void HandleRead10(CommandCall& call);
void HandleWrite10(CommandCall& call);

}  // namespace sim
