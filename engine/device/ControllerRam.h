// The controller's memory as the engine writes it: the RAM spaces (the space
// byte of a RAM write, A2), the addresses the engine writes to, and the
// values of the state bytes. Every engine layer that writes controller RAM
// names its address here, so the map is read in one place. (The simulated
// controller keeps its own names for the same places.)
#pragma once
#include <cstdint>

namespace ctlram {

// RAM spaces.
inline constexpr int kDataSpace = 0;      // tables, parameters, lists
inline constexpr int kRegisterSpace = 1;  // state and enable registers
inline constexpr int kCodeSpace = 2;      // controller code

// Code space.
inline constexpr std::uint16_t kCodeImage = 0x0000;  // a code file, whole

// Data space.
inline constexpr std::uint16_t kNandParams = 0x36C8;        // 64-byte NAND physical parameters
inline constexpr std::uint16_t kPageBitTail = 0x3548;       // configuration record bytes 128-511
inline constexpr std::uint16_t kRetrySlcDef = 0x33A8;       // SLC read-retry definition
inline constexpr std::uint16_t kRetryDef = 0x33EC;          // read-retry definition
inline constexpr std::uint16_t kRetryExtra = 0x31D0;        // read-retry data after the definitions
inline constexpr std::uint16_t kNoMediumFlag = 0x335C;      // kNoMediumOn / kNoMediumOff
inline constexpr std::uint16_t kEraseList = 0x385C;         // block list of a scan-style erase
inline constexpr std::uint16_t kEraseListBefore2 = 0x395C;  // the same on controllers before version 2

// Register space.
inline constexpr std::uint16_t kNandProFlag = 0x0022;  // first two bytes of the NAND parameters
inline constexpr std::uint16_t kMediumState = 0x0026;  // one of the medium states below

// Medium states (kMediumState): the medium shown or withdrawn; a mode of 0
// clears kMediumStateLatch.
inline constexpr std::uint8_t kMediumStateAbsent = 6;
inline constexpr std::uint8_t kMediumStatePresent = 2;
inline constexpr std::uint8_t kMediumStateLatch = 0x02;

// No-medium flag values (kNoMediumFlag).
inline constexpr std::uint8_t kNoMediumOn = 0xFF;
inline constexpr std::uint8_t kNoMediumOff = 0x00;

}  // namespace ctlram
