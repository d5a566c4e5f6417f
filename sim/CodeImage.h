// Controller code files of the simulated station carry a small tag at their
// start saying what they are: 8 bytes "TDRLCODE", the kind (8 bytes, e.g.
// "scan", "mp", "ext", "ext01", "boot", zero-padded) and the controller
// family (8 bytes, e.g. "8841", "8851"). The simulated controller reads the
// tag of the code downloaded into its code space; it never runs the code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::size_t kCodeTagSize = 24;

struct CodeTag {
  std::string kind;
  std::string family;
};

// A code image of `size` bytes (at least the tag) with a deterministic body.
std::vector<std::uint8_t> MakeCodeImage(const std::string& kind, const std::string& family,
                                        std::size_t size = 4096);
// The tag of a code image; none when the bytes do not start with one.
std::optional<CodeTag> ReadCodeTag(const std::uint8_t* data, std::size_t size);

}  // namespace sim
