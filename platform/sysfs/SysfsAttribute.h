// Reading sysfs attribute files, one rule for device access and the USB port
// topology alike: the first line, trailing white space removed, so that (for
// instance) a serial number of blanks counts as none on both sides.
#pragma once
#include <filesystem>
#include <string>

namespace sysfs {

// The attribute's first line without trailing white space; empty when the
// file is missing or unreadable.
std::string ReadAttribute(const std::filesystem::path& file);

}  // namespace sysfs
