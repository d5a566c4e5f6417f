// The Linux backend: USB mass-storage units found in sysfs, commands sent
// with SG_IO on their /dev/sgN node (or the block node when a unit has no sg
// node). Both roots are configurable so tests can run on a fake tree.
//
// Storage numbers are the sg index plus one (0 keeps meaning "unknown").
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/StorageBackend.h"

namespace device {

// One logical unit found in sysfs.
struct SysfsUnit {
  std::string path;        // interface path in the USBSTOR grammar
  InterfaceClass cls = InterfaceClass::Disk;
  int lun = 0;
  std::string usbDevice;   // USB device name, e.g. "1-1.2"
  std::string scsiDir;     // sysfs folder of the SCSI device (H:C:T:L)
  std::string sgName;      // "sg2", empty when none
  std::string blockName;   // "sdb", empty when none
  std::uint32_t number = 0;
};

// Walks <sysRoot>/bus/usb/drivers/{usb-storage,uas}: every bound interface,
// its SCSI hosts, targets and units; a unit's class comes from its SCSI type
// (0 disk, 5 CD-ROM) and, for UFI interfaces (subclass 04), floppy. Units of
// other types are left out. Sorted by path.
std::vector<SysfsUnit> ScanSysfs(const std::string& sysRoot);

// What SG_IO reported for one request.
struct SgCompletion {
  int ioctlResult = 0;       // the ioctl's return value
  int ioctlErrno = 0;        // errno when ioctlResult < 0
  std::uint8_t status = 0;   // SCSI status byte
  std::uint16_t hostStatus = 0;
  std::uint16_t driverStatus = 0;
};
// Completed (with the status byte), timed out (host or driver time-out) or
// failed (ioctl error, any other host or driver error). Pure.
ScsiResult TranslateSgResult(const SgCompletion& completion);

// Sends one request with SG_IO on an open file descriptor.
ScsiResult SendSgRequest(int fd, const ScsiRequest& request);

// The call that hands an SG_IO request to the kernel (the ioctl); tests put
// a fake SG_IO node in its place. Returns the call it replaces; null puts
// the ioctl back.
using SgIoCall = int (*)(int fd, struct sg_io_hdr* header);
SgIoCall SetSgIoCall(SgIoCall call);

std::shared_ptr<IStorageBackend> MakeLinuxBackend(std::string sysRoot = "/sys", std::string devRoot = "/dev");

}  // namespace device
