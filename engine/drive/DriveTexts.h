// The texts the engine takes from the program's string table, and two small
// utilities of the drive texts.
#pragma once
#include <cstdint>
#include <string>

// The program gives the engine its string table (id -> text in the current
// language); null goes back to the built-in English texts.
using MainStringLookup = std::string (*)(unsigned id);
void SetMainStringLookup(MainStringLookup lookup);
// The text of id: the program's when it has one, else the built-in English
// text of the ids the engine uses, else empty.
std::string LoadMainString(unsigned id);

// 1 "FAT32", 2 "ExFat", 3 "NTFS", 5 "FAT12", other codes empty.
std::string GetFileSystemName(unsigned code);

// 1 when the big-endian 32-bit words fold to 0 (h = first word; then
// h = (h rotated right by 8) XOR word for each further word). 0 for a length
// that is not a multiple of 4 from 4 to 131,072 bytes.
int VerifyDwordChecksum(const void* data, int length);
