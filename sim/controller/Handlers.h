// Handlers of the simulated controller, one group per file.
#pragma once
#include <vector>

#include "sim/controller/Command.h"

namespace sim {

// StatusCommands.cpp: identity and status (A0).
void HandleStatusRead(CommandCall& call);

// IdentifyCommands.cpp: what identification reads: chip information with
// the chip-enable map, flash ids and boot-table flag (A1), device
// information (AB), the boot code's controller status (B2).
void HandleChipInfo(CommandCall& call);
void HandleDeviceInfo(CommandCall& call);

// EfuseCommands.cpp: B0 burns e-fuse bits (they can be set, never cleared).
void HandleEfuseWrite(CommandCall& call);
void HandleControllerStatus(CommandCall& call);

// RamCommands.cpp: writes into controller memory (A2, seed-checked and
// descrambled) and reads from it (B1).
void HandleRamWrite(CommandCall& call);
void HandleRamRead(CommandCall& call);

// DownloadCommands.cpp: the controller's side of the downloads: the tag of
// code written into the code space, A9 applying the NAND parameters, block
// erase by list (A5, status at 0x4200).
void NoteCodeDownload(SimDrive& drive, const std::uint8_t* plain, std::size_t size);
void HandleApplyParams(CommandCall& call);
void HandleEraseList(CommandCall& call);
// Erases `count` blocks of a big-endian 16-bit list; one status byte each
// (0, or 0x0B when the erase failed). Adds the array time to *arrayNs (when
// given): a chip's erases one after another, chips at the same time; and
// the erases one after another to *serialNs.
std::vector<std::uint8_t> EraseListedBlocks(SimDrive& drive, const std::uint8_t* list, int count,
                                            std::uint64_t* arrayNs = nullptr, std::uint64_t* serialNs = nullptr);

// TableCommands.cpp: the system tables on the flash: A7 programs a page
// image (its 512-byte records are kept with the page), A6 in table mode
// reads one record back (called by the raw page read when a record starts
// at the column read), AA walks the tables from the boot page on. Reply
// faults of the drive's rules (Faults.h) are taken per page read.
void HandleProgramPage(CommandCall& call);
void HandleTableRead(CommandCall& call);
// True when the A6 read was one of a table record and is answered.
bool AnswerRecordRead(CommandCall& call, std::uint32_t block, int page, std::uint32_t programPage);
// The first reply fault of the drive's rules that matches this command and
// `page` (counted as applied), or null.
const FaultRule* TakeReplyFault(CommandCall& call, std::uint32_t page);
// Where a reply fault lands in one reply (null: the reply has no such field).
struct ReplyFields {
  std::uint8_t* data = nullptr;  // the data bytes read
  std::size_t length = 0;
  std::uint8_t* ecc = nullptr;     // ECC status byte
  std::uint8_t* link = nullptr;    // 4-byte big-endian link
  std::uint8_t* valid = nullptr;   // 2-byte big-endian valid length
};
// Applies a reply fault to the reply of `page`.
void ApplyReplyFault(const FaultRule& rule, const ReplyFields& reply, std::uint32_t page);

// NandCommands.cpp: NAND access outside scans runs on the MP code; false
// (the command refused and logged) without it.
bool NeedsMpCode(CommandCall& call, const char* what);

// ScanEngine.cpp: A8, the scan engine (and the scan-style erase).
void HandleScan(CommandCall& call);

// SectorCommands.cpp: AC, sector transfer (login area, the disk on LUN 0).
void HandleSectorTransfer(CommandCall& call);

// NandCommands.cpp: raw page reads (A6), OTP pages (AB with a 4 KiB data
// phase; device information otherwise), the controller's column list (B7),
// the chip information that also builds the retry table (A1 0,1,0), and
// the record of RAM writes that finds overlapping buffers (called before
// the write: a write that changes non-zero bytes of another buffer written
// since the last code download is logged).
void HandleRawPageRead(CommandCall& call);
void HandleOtpOrDeviceInfo(CommandCall& call);
void HandleControllerColumns(CommandCall& call);
void HandleChipInfoOrRetryTable(CommandCall& call);
void NoteRamWrite(SimDrive& drive, int space, std::uint32_t address, const std::uint8_t* plain, std::uint32_t length);

// PartitionCommands.cpp: partition pages, written whole (A4) and read back
// (A3) by program page and chip.
void HandlePartitionWrite(CommandCall& call);
void HandlePartitionRead(CommandCall& call);

// ScsiCommands.cpp: the standard commands.
void HandleTestUnitReady(CommandCall& call);
void HandleRequestSense(CommandCall& call);
void HandleInquiry(CommandCall& call);
void HandleStartStopUnit(CommandCall& call);
void HandleReadCapacity(CommandCall& call);
void HandleRead10(CommandCall& call);
void HandleWrite10(CommandCall& call);

// DiskCommands.cpp: the same commands for units that show one of the
// drive's disks after a LUN change (sim/DiskModel.h), and SYNCHRONIZE CACHE.
void HandleDiskTestUnitReady(CommandCall& call);
void HandleDiskReadCapacity(CommandCall& call);
void HandleDiskRead10(CommandCall& call);
void HandleDiskWrite10(CommandCall& call);
void HandleSynchronizeCache(CommandCall& call);

}  // namespace sim
