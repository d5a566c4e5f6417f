// OTP page images in the record layouts flash keeps its read-retry values
// in, built from the value and a count of damaged copies (station key
// otpcopies=<chip>:<hex row>:<type>:<damaged copies>:<hex value>).
//   types 1, 4, 5: two header runs (8/4, 27/1, 27/8) in bytes 0-7 and 8-15,
//                  eight copies from byte 16 of the value twice over (32, 27
//                  or 216 bytes); a damaged copy has every bit of both halves
//                  inverted
//   types 2, 3:    eight records of 64 values and their 64 complements from
//                  byte 2; a damaged record has one complement byte wrong
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The value bytes of a type (0 for an unknown type).
int OtpValueBytes(int type);
// The image (at most 4,096 bytes); empty with a reason when the value does
// not fit the type or damaged is outside 0 to 8.
std::vector<std::uint8_t> BuildOtpImage(int type, const std::vector<std::uint8_t>& value, int damaged,
                                        std::string* why);

}  // namespace sim
