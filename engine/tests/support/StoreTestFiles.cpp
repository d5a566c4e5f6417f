#include "engine/tests/support/StoreTestFiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/store/FileCipher.h"
#include "platform/text/Utf.h"

namespace storetest {

std::vector<uint8_t> PlainImage(const std::string& utf8) {
  // Unit for unit, as the store reads files: a test may hold a lone surrogate.
  const std::string le = text::ToUtf16Le(text::ToUtf16KeepingSurrogates(utf8));
  std::vector<uint8_t> image(le.size() + 2);
  image[0] = 0xFF;
  image[1] = 0xFE;
  std::copy(le.begin(), le.end(), image.begin() + 2);
  return image;
}

void WriteProtectedWithKey(const std::string& path, const std::string& utf8, const std::string& key) {
  std::vector<uint8_t> image = PlainImage(utf8);
  const int n = static_cast<int>(image.size());
  EncipherBuffer(image.data(), n, key, image.data(), n);
  WriteRaw(path, image);
}

void WriteProtected(const std::string& path, const std::string& utf8) {
  WriteProtectedWithKey(path, utf8, GetFileKey());
}

void WriteRaw(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadProtectedText(const std::string& path) {
  std::vector<uint8_t> bytes = ReadRaw(path);
  const int n = static_cast<int>(bytes.size());
  DecipherBuffer(bytes.data(), n, GetFileKey(), bytes.data(), n);
  if (bytes.size() < 2) return {};
  return text::ToUtf8KeepingSurrogates(text::FromUtf16Le(bytes.data() + 2, bytes.size() - 2));
}

}  // namespace storetest
