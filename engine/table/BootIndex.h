// The parts of the boot index table that stand without the collsets: the
// fixed list of candidate pages the firmware searches, and the 8-byte boot
// record that points it to the bad-column table.
#pragma once
#include <cstdint>

// Candidate j (0-255) for a flash of chipCount chips (1, 2, 4 or 8): the
// chip order (which enabled chip) and the program page within that chip.
// false when there is no candidate.
bool GetBootPageCandidate(int chipCount, int candidate, int* chipOrder, uint32_t* address);

struct BootIndexRecord {
  uint8_t bytes[8];
};

// Bytes 0-3 little-endian: bits 0-22 the program address of the bad-column
// table's first page, bit 23 the toggle flag, bits 24-31 the ESLC access
// command; bytes 4-5 big-endian the first slot offset (bit 15, the template
// flag, clear); bytes 6-7 big-endian slot 1's offset (two or more slots),
// else the end of slot 0.
BootIndexRecord BuildBootIndexRecord(uint32_t programAddress, bool toggle, uint8_t eslcAccessCmd,
                                     uint16_t firstSlotOffset, uint16_t secondWord);
