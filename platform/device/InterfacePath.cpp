/*
 * Turns the identity fields of a storage unit into one line of path text. Each field goes through
 * PathField, so that none can bring in a delimiter of the grammar; only an id in the exact
 * synthetic form passes unchanged. SerialKey cleans serial numbers by the same rule, so that its
 * keys agree with what the paths carry.
 */
#include "platform/device/InterfacePath.h"

#include <cstdint>
#include <cstdio>

namespace device {
namespace {

// Accepts just the form that SyntheticInstanceId writes, 2 + 8 + 2 characters with lower-case hex
// digits, such as "7&811c9dc5&0".
bool IsSyntheticId(std::string_view id) {
  if (id.size() != 12 || id.substr(0, 2) != "7&" || id.substr(10) != "&0") return false;
  for (char c : id.substr(2, 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

const char* InterfaceClassGuid(InterfaceClass cls) {
  switch (cls) {
    case InterfaceClass::CdRom: return "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    case InterfaceClass::Disk: return "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    case InterfaceClass::Floppy: return "{53f56311-b6bf-11d0-94f2-00a0c91efb8b}";
  }
  return "";
}

const char* InterfaceTypeWord(InterfaceClass cls) {
  switch (cls) {
    case InterfaceClass::CdRom: return "CDROM";
    case InterfaceClass::Disk: return "DISK";
    case InterfaceClass::Floppy: return "SFLOPPY";
  }
  return "";
}

// Trims first and then counts the limit on the output: " Flash Disk " gives "Flash_Disk", or
// "Flas" with a limit of 4. It works on bytes, so a character of two UTF-8 bytes becomes two
// underscores.
std::string PathField(std::string_view raw, std::size_t maxLength) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && (raw[begin] == ' ' || raw[begin] == '\t' || raw[begin] == '\n')) ++begin;
  while (end > begin && (raw[end - 1] == ' ' || raw[end - 1] == '\t' || raw[end - 1] == '\n')) --end;
  std::string out;
  for (std::size_t i = begin; i < end && out.size() < maxLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    const bool delimiter = c == '#' || c == '&' || c == '\\' || c == '{' || c == '}' || c == ' ';
    out += (c < 0x21 || c > 0x7E || delimiter) ? '_' : static_cast<char>(c);
  }
  return out;
}

std::string SerialKey(std::string_view serial) {
  // The limit must equal the one for instance ids in BuildInterfacePath; otherwise long serials
  // would be cut at different places in key and path.
  std::string key = PathField(serial, 126);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

std::string SyntheticInstanceId(std::string_view key) {
  // FNV-1a: small, stable across runs and machines.
  std::uint32_t h = 2166136261u;
  // The multiplication wraps at 32 bits, as the hash intends. An empty key leaves the start value,
  // giving "7&811c9dc5&0". Changing any step would change the paths of all devices without a
  // usable serial.
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  char text[24];
  std::snprintf(text, sizeof text, "7&%08x&0", h);
  return text;
}

std::string BuildInterfacePath(InterfaceClass cls, std::string_view vendor,
                               std::string_view product, std::string_view revision,
                               std::string_view instanceId, int lun) {
  std::string id;
  // A synthetic id keeps its own '&' separators; a serial number may not add any.
  if (IsSyntheticId(instanceId))
    id = std::string(instanceId);
  else
    id = PathField(instanceId, 126);
  // A serial that is empty or only blanks still needs a field between the '#' signs.
  if (id.empty()) id = "0";
  std::string path = "\\\\?\\USBSTOR#";
  path += InterfaceTypeWord(cls);
  path += "&VEN_" + PathField(vendor, 8);
  path += "&PROD_" + PathField(product, 16);
  path += "&REV_" + PathField(revision, 4);
  // Serial "SER2" with LUN 0 gives "#SER2&0"; the LUN is always the part after the last '&'. A
  // negative LUN is written as 0.
  path += "#" + id + "&" + std::to_string(lun < 0 ? 0 : lun);
  path += "#";
  path += InterfaceClassGuid(cls);
  return path;
}

}  // namespace device
