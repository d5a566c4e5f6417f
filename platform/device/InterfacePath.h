// Storage interface paths in the classic USBSTOR grammar, shared by every
// backend so that claim keys, logical-unit numbers and port look-ups follow
// one text rule everywhere:
//   \\?\USBSTOR#<TYPE>&VEN_<v>&PROD_<p>&REV_<r>#<serial or synthetic id>&<lun>#{<class guid>}
// Pure text functions; no device access.
#pragma once
#include <string>
#include <string_view>

namespace device {

// The three storage interface classes, in the order they are searched.
enum class InterfaceClass { CdRom, Disk, Floppy };
inline constexpr InterfaceClass kSearchOrder[] = {InterfaceClass::CdRom, InterfaceClass::Disk,
                                                  InterfaceClass::Floppy};

// "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}" and its kin, lower case with braces.
const char* InterfaceClassGuid(InterfaceClass cls);
// The device type word of the path: "CDROM", "DISK" or "SFLOPPY".
const char* InterfaceTypeWord(InterfaceClass cls);

// One identity field made safe for the grammar: trimmed, inner spaces and
// every character that the grammar uses as a delimiter ('#', '&', '\\', '{',
// '}') or that is not printable ASCII become '_', cut to `maxLength`.
std::string PathField(std::string_view raw, std::size_t maxLength);

// Instance id for a device without a usable serial number, stable for one
// physical device (derived from a key such as its USB port chain):
// "7&<8 hex digits>&0".
std::string SyntheticInstanceId(std::string_view key);

// The text by which two serial numbers give the same instance id: the serial
// as the path carries it, in upper case (paths compare without regard to
// case). Storage devices whose serials share this text are told apart only
// by their port: each gets SyntheticInstanceId of its USB device instead.
std::string SerialKey(std::string_view serial);

// The full interface path of one logical unit. vendor, product and revision
// are passed through PathField (8, 16 and 4 characters); `instanceId` is the
// serial number (made safe the same way) or a synthetic id.
std::string BuildInterfacePath(InterfaceClass cls, std::string_view vendor,
                               std::string_view product, std::string_view revision,
                               std::string_view instanceId, int lun);

}  // namespace device
