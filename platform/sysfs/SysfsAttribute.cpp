/*
 * Reads one attribute file as text; a missing file and a blank first line both give an empty
 * string.
 */
#include "platform/sysfs/SysfsAttribute.h"

#include <cctype>
#include <fstream>

namespace sysfs {

std::string ReadAttribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string value;
  if (!in) return value;
  std::getline(in, value);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

}  // namespace sysfs
