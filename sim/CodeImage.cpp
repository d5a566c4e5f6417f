/*
 * Builds and recognises tagged code images: one function writes the magic, two 8-byte text fields
 * and a filler body, and the other gives the fields back when the magic matches.
 */
#include "sim/CodeImage.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr char kMagic[8] = {'T', 'D', 'R', 'L', 'C', 'O', 'D', 'E'};

std::string FieldText(const std::uint8_t* at) {
  // A field that fills all 8 bytes has no zero, so the search ends at 8.
  const auto* end = std::find(at, at + 8, std::uint8_t{0});
  return std::string(at, end);
}

}  // namespace

std::vector<std::uint8_t> MakeCodeImage(const std::string& kind, const std::string& family, std::size_t size) {
  std::vector<std::uint8_t> image(std::max(size, kCodeTagSize), 0);
  std::memcpy(image.data(), kMagic, sizeof kMagic);
  std::memcpy(image.data() + 8, kind.data(), std::min<std::size_t>(kind.size(), 8));
  std::memcpy(image.data() + 16, family.data(), std::min<std::size_t>(family.size(), 8));
  // The cast keeps the low byte: at i = 24, 899 becomes 0x83.
  for (std::size_t i = kCodeTagSize; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return image;
}

std::optional<CodeTag> ReadCodeTag(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kCodeTagSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) return std::nullopt;
  return CodeTag{FieldText(data + 8), FieldText(data + 16)};
}

}  // namespace sim
