/*
 * Pure calculations behind the boot page search: one turns a candidate number into a chip order
 * and page, the other packs the 8-byte record. They share no state.
 */
#include "engine/table/BootIndex.h"

bool GetBootPageCandidate(int chipCount, int candidate, int* chipOrder, uint32_t* address) {
  if (candidate < 0 || candidate > 255) return false;
  if (chipCount != 1 && chipCount != 2 && chipCount != 4 && chipCount != 8) return false;
  const int s = 256 / chipCount;
  const int order = candidate / s;
  // Interleaves the chips so that different candidates get different c: with 4 chips, candidate 70
  // has s 64, order 1 and c = 6 * 4 + 1 = 25, giving page 31225 + 256 + 512 = 31993.
  const uint32_t c = static_cast<uint32_t>((candidate % s) * chipCount + order);
  uint32_t page = 0;
  if (c < 100) {
    page = c * 1249 + ((c % 3) + 1) * 128 + 512;
  } else {
    // 32-bit arithmetic with truncating division, as the firmware computes it.
    page = (c * c * c / 300) * (c * c / 220) + c + 512;
  }
  if (chipOrder != nullptr) *chipOrder = order;
  if (address != nullptr) *address = page;
  return true;
}

BootIndexRecord BuildBootIndexRecord(uint32_t programAddress, bool toggle, uint8_t eslcAccessCmd,
                                     uint16_t firstSlotOffset, uint16_t secondWord) {
  BootIndexRecord record{};
  uint32_t word = (programAddress & 0x7FFFFF) | (toggle ? 0x800000u : 0u) | (uint32_t{eslcAccessCmd} << 24);
  for (int i = 0; i < 4; ++i) record.bytes[i] = static_cast<uint8_t>(word >> (8 * i));
  const uint16_t offset = firstSlotOffset & 0x7FFF;
  record.bytes[4] = static_cast<uint8_t>(offset >> 8);
  record.bytes[5] = static_cast<uint8_t>(offset);
  record.bytes[6] = static_cast<uint8_t>(secondWord >> 8);
  record.bytes[7] = static_cast<uint8_t>(secondWord);
  return record;
}
