// Hexadecimal and number texts for logs and stored values (UTF-8).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Each byte as "%02X" followed by the separator; with a separator, one
// character is then removed at (length - separator length), which for a
// one-character separator drops the trailing one.
std::string FormatHexBytes(const uint8_t* data, int count, std::string_view separator);

// Removes every separator, then reads the text two characters at a time as
// hexadecimal bytes into out (an odd last character is read alone; a pair's
// value runs up to its first non-hex character). Writes at most outSize bytes
// and returns (length after removal) / 2, at most outSize.
int HexStringToBytes(std::string_view text, uint8_t* out, size_t outSize, std::string_view separator);

// Each value with `format` (printf style, one int), "%.5d " when null; with
// perLine > 0 a line break and the 14 blanks and tab of an unstamped log line
// follow every perLine-th value.
std::string IntArrayToText(const int* values, int count, int perLine, const char* format);
std::string IntVectorToText(const std::vector<int>& values, int perLine, const char* format);
std::string ByteArrayToText(const uint8_t* data, int length, int perLine, const char* format);

// 1 "FAT32", 2 "ExFat", 3 "NTFS", any other value "".
std::string GetFileSystemTypeText(unsigned type);
