/*
 * Fills, links and serializes the 512-byte header that leads the firmware to the other tables.
 * RefreshReadOnlyHeader writes this copy's page addresses in host order, CopyReadOnlyHeaderFrom
 * then adds the addresses of the other copy, and MakeReadOnlyHeaderCopy produces the big-endian
 * form. The refresh must come first, because it resets words that the linking step fills.
 */
#include "engine/table/ReadOnlyHeader.h"

#include <algorithm>
#include <cstring>

#include "engine/support/BitHelpers.h"
#include "engine/table/ExternCodeTable.h"
#include "engine/table/TableManager.h"

namespace {

// Works in host order, and memcpy spares the byte buffer any alignment rule.
void Put32(uint8_t* header, int offset, uint32_t value) { std::memcpy(header + offset, &value, 4); }
uint32_t Get32(const uint8_t* header, int offset) {
  uint32_t value;
  std::memcpy(&value, header + offset, 4);
  return value;
}
void Swap16(uint8_t* p) { std::swap(p[0], p[1]); }
void Swap32(uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

uint32_t ProgramAddressOf(const CTableManager& manager, const CTableObject* table) {
  if (table == nullptr || table->GetPageCount() == 0) return 0xFFFFFFFF;
  return manager.GetProgramAddress(static_cast<uint32_t>(table->GetPageAddress(0)));
}

// Writes the parts of an extern code table from `offset` on, 8 bytes each.
bool PutParts(uint8_t* header, const CTableManager& manager, int kind, int offset, int room, std::string* error) {
  const auto* table = dynamic_cast<const CExternCodeTable*>(manager.GetTable(kind));
  // An absent table is no error: its words keep the 0xFFFFFFFF written at the start of the
  // refresh.
  if (table == nullptr) return true;
  // Each part takes a pair of words, one per copy. Three parts of kind 9 fill 0x64 to 0x7B, so a
  // fourth would leave the page fields.
  if (table->GetPartCount() > room) {
    if (error != nullptr) *error = std::string(TableKindName(kind)) + " has more part files than the header names";
    return false;
  }
  for (int i = 0; i < table->GetPartCount(); ++i) {
    Put32(header, offset + 8 * i, manager.GetProgramAddress(static_cast<uint32_t>(table->GetPartFirstPage(i))));
  }
  return true;
}

}  // namespace

int RefreshReadOnlyHeader(uint8_t* header, const CTableManager& manager, int reservedRam, int planes,
                          std::string* error) {
  // The reset covers the second words of these pairs too, so a link made earlier by
  // CopyReadOnlyHeaderFrom is lost here.
  for (int offset = 0x0C; offset < 0x2C; offset += 4) Put32(header, offset, 0xFFFFFFFF);
  for (int offset = 0x4C; offset < 0x7C; offset += 4) Put32(header, offset, 0xFFFFFFFF);
  Put32(header, 0x0C, ProgramAddressOf(manager, manager.GetTable(CONFIG_TABLE)));
  Put32(header, 0x14, ProgramAddressOf(manager, manager.GetTable(READRETRY_TABLE)));
  Put32(header, 0x1C, ProgramAddressOf(manager, manager.GetTable(RANDSEED_TABLE)));
  Put32(header, 0x24, ProgramAddressOf(manager, manager.GetTable(USBINFO_TABLE)));
  Put32(header, 0x4C, ProgramAddressOf(manager, manager.GetTable(EXTERNCODE_TABLE)));
  if (!PutParts(header, manager, EXTERNCODE_TABLE, 0x54, rohdr::kKind4Parts, error)) return 0;
  Put32(header, 0x2C, ProgramAddressOf(manager, manager.GetTable(MPINFO_TABLE)));
  // Rounds up to a multiple of 4: 4098 becomes 4100.
  const uint16_t reserved = static_cast<uint16_t>((reservedRam + 3) / 4 * 4);
  std::memcpy(header + 0x08, &reserved, 2);
  Put32(header, 0x5C, ProgramAddressOf(manager, manager.GetTable(EXTERNCODE_NEW_TABLE)));
  if (!PutParts(header, manager, EXTERNCODE_NEW_TABLE, 0x64, rohdr::kKind9Parts, error)) return 0;
  Put32(header, 0x44, ProgramAddressOf(manager, manager.GetTable(READRETRY_NEW_TABLE)));
  header[0x05] = static_cast<uint8_t>(planes);
  return 1;
}

void CopyReadOnlyHeaderFrom(uint8_t* header, const uint8_t* other) {
  // Each pair holds this copy's address and, 4 bytes on, the other's: the word at 0x0C of other
  // lands at 0x10 here.
  for (int first : {0x0C, 0x14, 0x1C, 0x24, 0x44, 0x4C, 0x5C, 0x64}) Put32(header, first + 4, Get32(other, first));
}

void SwapReadOnlyHeader(uint8_t* header) {
  // The fields at 0x04 and 0x05 are single bytes and keep their place. Swapping twice restores the
  // header.
  Swap32(header + 0x00);
  Swap16(header + 0x06);
  Swap16(header + 0x08);
  for (int offset = 0x0C; offset < 0x40; offset += 4) Swap32(header + offset);
  for (int offset = 0x44; offset < 0x7C; offset += 4) Swap32(header + offset);
  // The 64th entry reaches into the checksum dword, which MakeReadOnlyHeaderCopy overwrites after
  // the swap.
  for (int entry = 0; entry < 64; ++entry) {
    for (int word = 0; word < 3; ++word) Swap16(header + rohdr::kEntryOffset + 6 * entry + 2 * word);
  }
}

void MakeReadOnlyHeaderCopy(const uint8_t* header, uint8_t* out, bool forRam) {
  std::memcpy(out, header, rohdr::kBytes);
  SwapReadOnlyHeader(out);
  // The checksum is taken over the swapped bytes with its own field at zero, so the field must be
  // cleared before the sum and written after it.
  std::memset(out + rohdr::kChecksumOffset, 0, 4);
  if (!forRam) Put32(out, rohdr::kChecksumOffset, CalcTableChecksum(out, rohdr::kBytes));
}
