// Read-retry definitions: the register recipe with which the controller
// reads a page again under other internal voltages. Each retry type is one
// section "ReadRetry_<type>" of the protected file config/ReadRetry.bin; the
// loaders turn a section into the packed record the controller takes.
//
// Record (device format):
//   0       SetCmdReg              1  GetCmdReg
//   2       bits 0-1 AddrCycle, 2-3 AddrType, 4-6 DataByteNum, 7 CmdEach
//   3       bits 0-3 RegNum, 4 set by the caller, 5 CEAlone, 6 SubDef
//   4       number of retry steps
//   5-20    RegAddr (16 bytes)
//   21-     the steps, RegNum x DataByteNum bytes each
//   341-343 CellARetryRegs, CellBRetryRegs, CellCRetryRegs (normal form only)
#pragma once
#include "engine/store/SettingsApi.h"
#include <cstdint>
#include <string>

inline constexpr int kReadRetryDefSize = 344;     // normal form
inline constexpr int kReadRetryDefSlcSize = 68;   // SLC form
inline constexpr int kReadRetryRegAddrOffset = 5;
inline constexpr int kReadRetryRegAddrBytes = 16;
inline constexpr int kReadRetryStepsOffset = 21;
inline constexpr int kReadRetryStepBytes = 320;   // steps area of the normal form
inline constexpr int kReadRetrySlcStepBytes = 47; // steps area of the SLC form
inline constexpr int kReadRetryCellOffset = 341;
// Most "RegValue" bytes a definition may list; longer lists are cut.
inline constexpr int kReadRetryValueBytes = 1024;
// Steps left free at the end of the normal form when the caller reserves them.
inline constexpr int kReadRetryReservedSteps = 8;

// The file the loaders read (under the station's config folder).
SETTINGS_API std::string ReadRetryFilePath();

// Fills a normal-form record (kReadRetryDefSize bytes) from "ReadRetry_<type>".
// Bit 4 of byte 3 keeps the value the caller put there. With limit and more
// steps than maxSteps, the record keeps step 0 and then, with reserve, steps
// maxSteps-1 down to 1, without reserve the last maxSteps-1 steps of the list;
// byte 4 becomes maxSteps. With overflow and overflowLength, the listed steps
// that do not fit the record are copied to overflow (which must hold
// kReadRetryValueBytes bytes) and their byte count is stored; else 0.
// Returns 0, or -1 when the file cannot be loaded or the section's step size
// (RegNum x DataByteNum) is 0.
SETTINGS_API int LoadReadRetryDef(int type, uint8_t* record, int limit, int maxSteps, uint8_t* overflow,
                     int* overflowLength, int reserve);

// Fills an SLC-form record (kReadRetryDefSlcSize bytes); bit 4 of byte 3 is
// set when bit4 is not 0. Only the steps that fit the record are kept and
// counted. Same results as LoadReadRetryDef.
SETTINGS_API int LoadReadRetryDefSlc(int type, uint8_t* record, int limit, int maxSteps, int bit4);
