// Port binding: a drive's place in the USB tree becomes a port index, so the
// same socket always gets the same port panel. Hubs (or hub boards) are
// recorded in slots of the state file "bin.ini" in the station folder:
//
//   [LockPort]  Port<slot>=<full hub name>     port count / 4 slots, 4 sockets a hub
//   [HubPort]   HubPort<slot>=<board number>   port count / 16 slots, 16 sockets a board
//
// An empty value is a free slot; slots are written once, when an unknown hub
// is first seen at high speed, and never cleared here. The USB tree is read
// through a fresh CPortLatch snapshot for every binding.
//
// Detection threads bind concurrently: the process-wide binding lock covers
// the slot look-up and the write; the file's own lock (ProfileFile.h) sits
// below it, because the serial-number state shares the file.
#pragma once
#include <cstdint>
#include <string>

class CEntry;

// "Board order": port index = socket + 4 x slot of the drive's hub. -1 when
// the topology does not know the drive or the index is not below the port
// count; -2 when a new hub finds no free slot (every later binding is then
// -1 until ResetBindingSlots). *lockFlag: 1 when the drive's own socket was
// found, 0 when a free connected socket stood in for it.
int BindLockPort(CEntry* entry, int* lockFlag);
// "Kelmo HUB": port index = board slot x 16 + socket + hub number x 4 - 4;
// the board slot comes from [HubPort] only with more than one board.
int BindHubPort(CEntry* entry, int* lockFlag);
// The drive's USB speed code (2 = high speed), 0 when not found.
uint8_t ReadUsbSpeed(CEntry* entry);

// Clears the no-free-slot state, so the next opening binds again.
void ResetBindingSlots();
bool IsBindingBlocked();

// Slots of the state file (callers hold the binding lock).
int FindLockPortSlot(const std::string& hubName);
int FindFreeLockPortSlot();
void WriteLockPortSlot(int slot, const std::string& hubName);
int FindHubPortSlot(int hubNumber);
int FindFreeHubPortSlot();
void WriteHubPortSlot(int hubNumber, int slot);

// The number after the last '&' of the text before the first "#{"; -1 when
// either mark is missing or the number is not positive.
int GetHubNumber(const std::string& hubName);

// Sockets of a hub and hubs of a board that the slot rules give room for; a
// socket or hub beyond them would share port numbers with its neighbour, so
// it gets no fixed port (-1).
inline constexpr int kSocketsPerHub = 4;
inline constexpr int kHubsPerBoard = 4;
inline constexpr int kPortsPerBoard = 16;
