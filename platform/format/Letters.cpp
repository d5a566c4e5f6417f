/*
 * Turns a drive letter into an open storage handle. An opener installed through
 * FormatSetUnitOpener takes precedence, and its answer is final even when null. Without one, the
 * letter leads to a volume, the volume to a storage number, and the number to the disk or floppy
 * unit that reports the same one.
 */
#include <atomic>
#include <string>

#include "platform/device/DriveLetters.h"
#include "platform/device/StorageBackend.h"
#include "platform/format/FormatExports.h"
#include "platform/format/Operations.h"

namespace {
std::atomic<FormatUnitOpener> g_opener{nullptr};
}  // namespace

extern "C" void FormatSetUnitOpener(FormatUnitOpener opener) { g_opener.store(opener); }

namespace format {

std::unique_ptr<device::IStorageHandle> OpenLetter(unsigned char letter, std::string* error) {
  // A caller with a letter table of its own (the engine) opens the unit.
  if (const FormatUnitOpener opener = g_opener.load()) {
    // Owned from here on, so an opener has to hand over a handle that the caller may delete.
    std::unique_ptr<device::IStorageHandle> handle(opener(letter));
    if (!handle) *error = std::string("drive letter ") + static_cast<char>(letter) + ": has no unit";
    return handle;
  }
  const std::string volume = device::DriveLetters::VolumeOf(static_cast<char>(letter));
  if (volume.empty()) {
    *error = std::string("drive letter ") + static_cast<char>(letter) + ": is not bound";
    return nullptr;
  }
  std::shared_ptr<device::IStorageBackend> backend = device::ActiveBackend();
  const device::StorageNumber number = backend->NumberOfVolume(volume);
  if (number.number != 0) {
    for (device::InterfaceClass cls : {device::InterfaceClass::Disk, device::InterfaceClass::Floppy})
      for (const device::StorageInterface& unit : backend->Enumerate(cls))
        if (backend->NumberOf(unit.path).number == number.number) {
          // A matching unit that fails to open doesn't end the search; later matches are still
          // tried.
          if (auto handle = backend->Open(unit.path)) return handle;
        }
  }
  *error = "the unit of " + volume + " is not present";
  return nullptr;
}

}  // namespace format
