/*
 * Writes the device path of a storage unit from the drive's configuration alone, so equal
 * configurations give equal paths. Each identity text is cleaned and cut to its width, then joined
 * with an instance part that is either the cleaned serial or a hash of the port name. Choosing
 * instances for a whole station needs all drives at once, because only then do shared serials
 * show.
 */
#include "sim/InterfacePathText.h"

#include <map>

#include <cstdint>
#include <cstdio>

namespace sim {
namespace {

struct UnitClass {
  const char* typeWord;
  const char* guid;
};

UnitClass ClassOf(LunType type) {
  switch (type) {
    case LunType::CdRom: return {"CDROM", "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"};
    case LunType::Floppy: return {"SFLOPPY", "{53f56311-b6bf-11d0-94f2-00a0c91efb8b}"};
    case LunType::Disk: break;
  }
  return {"DISK", "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"};
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Blanks are trimmed before the width is counted, so leading ones use up no room; inner ones
// become '_': "Flash Disk" gives "Flash_Disk".
std::string PathFieldText(std::string_view raw, std::size_t width) {
  while (!raw.empty() && Blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && Blank(raw.back())) raw.remove_suffix(1);
  std::string field;
  for (const char ch : raw) {
    if (field.size() == width) break;
    const auto c = static_cast<unsigned char>(ch);
    const bool printable = c > ' ' && c < 0x7F;
    const bool delimiter = c == '#' || c == '&' || c == '\\' || c == '{' || c == '}';
    field += printable && !delimiter ? ch : '_';
  }
  return field;
}

std::string PortInstanceText(std::string_view usbName) {
  // CRC-32 (reflected, polynomial 0xEDB88320) of the name.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : usbName) {
    crc ^= static_cast<unsigned char>(ch);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  char text[16];
  // The padding to eight digits makes the text always 12 characters, which fits the buffer with
  // its terminator.
  std::snprintf(text, sizeof text, "7&%08x&0", ~crc);
  return text;
}

std::string InstanceText(const DriveConfig& drive) {
  // A serial of blanks is no serial.
  const std::string serial = PathFieldText(drive.serial, 126);
  return serial.empty() ? PortInstanceText(drive.usbName) : serial;
}

std::vector<std::string> StationInstanceTexts(const std::vector<DriveConfig>& drives) {
  // Folds ASCII letters for comparison only; the texts returned keep the serial's own spelling.
  auto same = [](std::string a) {
    for (char& ch : a)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return a;
  };
  std::map<std::string, int> users;
  for (const DriveConfig& d : drives) {
    const std::string serial = PathFieldText(d.serial, 126);
    if (!serial.empty()) ++users[same(serial)];
  }
  std::vector<std::string> out;
  for (const DriveConfig& d : drives) {
    const std::string serial = PathFieldText(d.serial, 126);
    // Serials "ab12" and "AB12" both count under "AB12", so both drives get port-made text. The
    // counting loop has to finish first, or the first drive would not know of the second.
    out.push_back(serial.empty() || users[same(serial)] > 1 ? PortInstanceText(d.usbName) : serial);
  }
  return out;
}

// Looks at this drive alone; where serials may repeat, the caller passes an instance from
// StationInstanceTexts to the other overload.
std::string UnitPathText(const DriveConfig& drive, LunType type, int lun) {
  return UnitPathText(drive, InstanceText(drive), type, lun);
}

std::string UnitPathText(const DriveConfig& drive, std::string_view instance, LunType type, int lun) {
  std::string path = "\\\\?\\USBSTOR#";
  const UnitClass cls = ClassOf(type);
  path += cls.typeWord;
  path += "&VEN_" + PathFieldText(drive.vendor, 8);
  path += "&PROD_" + PathFieldText(drive.product, 16);
  path += "&REV_" + PathFieldText(drive.revision, 4);
  path += "#" + std::string(instance) + "&" + std::to_string(lun < 0 ? 0 : lun) + "#";
  path += cls.guid;
  return path;
}

}  // namespace sim
