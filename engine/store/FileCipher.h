// The cipher of the protected configuration files: standard DES (FIPS 46-3)
// in ECB mode over the whole 8-byte blocks of the data; the last 0-7 bytes
// stay plain. No header, fill or check value.
#pragma once
#include "engine/store/SettingsApi.h"
#include <cstdint>
#include <string>
#include <string_view>

// DesCryptBlock flags.
constexpr unsigned kDesInitialPermutation = 0x10;
constexpr unsigned kDesEncipher = 0x20;  // clear: decipher
constexpr unsigned kDesFinalPermutation = 0x40;
constexpr unsigned kDesEncipherBlock = 0x70;  // standard DES encipherment
constexpr unsigned kDesDecipherBlock = 0x50;  // standard DES decipherment

// One DES block in place with the 8 key bytes at `key` (parity bits ignored).
void DesCryptBlock(uint8_t block[8], const char* key, unsigned flags);

// Output bit k (bits counted from the most significant bit of byte 0) becomes
// input bit table[k] (0-based, same numbering), for outBytes x 8 bits.
void PermuteBits(int outBytes, const uint8_t* in, uint8_t* out, const uint8_t* table);

// When outSize < length nothing is written (size query). Otherwise, with out
// not null, out gets the data with every whole 8-byte block enciphered
// (deciphered) and the tail copied; out may be data. Returns length (0 for a
// negative length or null data). The key is the first 8 bytes of `key`,
// zero-filled when shorter.
int EncipherBuffer(const uint8_t* data, int length, std::string_view key, uint8_t* out, int outSize);
int DecipherBuffer(const uint8_t* data, int length, std::string_view key, uint8_t* out, int outSize);

// The file key of the build (a build setting; never logged).
std::string GetFileKey();

// Reads a whole file and deciphers it into out. Returns the size needed
// (nothing written when outSize is smaller) or written; -1 when the file is
// missing or cannot be read.
SETTINGS_API int DecryptFileToBuffer(const std::string& path, uint8_t* out, int outSize, std::string_view key);
// Enciphers the data and writes it as the file (through a temporary file in
// the same folder, renamed over the target). 1 when written, -1 when not; the
// reason is then in *error when error is given.
SETTINGS_API int EncryptBufferToFile(const std::string& path, const uint8_t* data, int length, std::string_view key,
                        std::string* error = nullptr);
