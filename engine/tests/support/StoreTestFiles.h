// Files for the store and settings tests: protected files written from
// plain text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace storetest {

// The plain file image of UTF-8 text: FF FE and the text in UTF-16LE.
std::vector<uint8_t> PlainImage(const std::string& utf8);
// Writes the image enciphered with the build's file key (or `key`).
void WriteProtected(const std::string& path, const std::string& utf8);
void WriteProtectedWithKey(const std::string& path, const std::string& utf8, const std::string& key);
void WriteRaw(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadRaw(const std::string& path);
// Deciphers a protected file and returns its text after the byte-order mark.
std::string ReadProtectedText(const std::string& path);

}  // namespace storetest
