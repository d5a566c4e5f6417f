/*
 * Opens one logical unit of a USB storage drive, claims the whole drive for the process, then
 * serves commands, volume steps and eject on it. Both open routes read the unit number from the
 * path, open the handle and claim last. The link name stored on the way is what the destructor,
 * Eject and IsDeviceGone work from later. The claim list is shared by all CDevice objects under
 * its mutex; of an object's own state only the stop flag is atomic. The free functions match drive
 * letters to interfaces by storage number.
 */
#include "engine/device/Device.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/device/DriveLetters.h"
#include "platform/text/Ascii.h"

namespace {

constexpr char kUsbStorPrefix[] = "\\\\?\\USBSTOR#";

// The claim list of the process: one key per CDevice that owns a physical
// device. Created on first use, before the first claim, and never re-created.
struct ClaimList {
  std::mutex lock;
  std::vector<std::string> keys;
};

ClaimList& Claims() {
  static ClaimList list;
  return list;
}


std::string TextBeforeClassGuid(const std::string& path) {
  const auto at = path.find("#{");
  return at == std::string::npos ? path : path.substr(0, at);
}

// Paths and nodes grow in step, so index i means the same interface in both. Searches that take
// the first match depend on the order of kSearchOrder.
std::vector<std::string> AllInterfacePaths(std::vector<std::uint64_t>* nodesOut = nullptr) {
  std::vector<std::string> paths;
  std::vector<std::uint64_t> nodes;
  for (device::InterfaceClass cls : device::kSearchOrder) EnumStorageInterfaces(cls, paths, nodes);
  if (nodesOut != nullptr) *nodesOut = nodes;
  return paths;
}

}  // namespace

CDevice::CDevice() : m_sleeper(&device::SystemSleeper()) {}

CDevice::~CDevice() {
  // The handle closes before the key leaves the list, so a new owner cannot claim the drive while
  // this object still holds it open.
  m_hDevice.reset();
  // m_lun is -1 when the claim was refused; erasing then would drop the key of the real owner.
  if (!m_linkName.empty() && m_lun != -1) {
    const std::string key = GetClaimKeyOfPath(m_linkName.c_str());
    ClaimList& claims = Claims();
    std::lock_guard<std::mutex> lock(claims.lock);
    auto it = std::find(claims.keys.begin(), claims.keys.end(), key);
    if (it != claims.keys.end()) claims.keys.erase(it);
  }
}

int CDevice::Claim(const std::string& path) {
  const std::string key = GetClaimKeyOfPath(path.c_str());
  ClaimList& claims = Claims();
  {
    // Search and insert share one lock, otherwise two threads could both miss the key and both
    // claim the drive.
    std::lock_guard<std::mutex> lock(claims.lock);
    if (std::find(claims.keys.begin(), claims.keys.end(), key) == claims.keys.end()) {
      claims.keys.push_back(key);
      return 1;
    }
  }
  // Another CDevice owns the drive; its claim stays, this object keeps its
  // handle until it is destroyed but will release nothing.
  m_lun = -1;
  return 0;
}

int CDevice::OpenByPath(const char* linkName) {
  // A refused claim leaves handle and link name set, so a second open on the same object fails
  // here. A failed open leaves both empty and may be tried again.
  if (linkName == nullptr || !m_linkName.empty() || m_hDevice) return 0;
  const std::string path = linkName;
  // A path without a logical unit cannot be claimed or released soundly.
  const int lun = GetLunOfPath(linkName);
  if (lun < 0) return 0;
  m_backend = device::ActiveBackend();
  m_hDevice = OpenUsbStorPath(linkName);
  if (!m_hDevice) return 0;
  m_lun = lun;
  m_devInst = FindDevInstOfPath(linkName);
  m_deviceNumber = m_hDevice->Number().number;
  m_linkName = path;
  return Claim(path);
}

int CDevice::OpenByDrive(std::uint8_t driveLetter) {
  if (!m_linkName.empty() || m_hDevice) return 0;
  std::vector<std::uint64_t> nodes;
  const std::vector<std::string> paths = AllInterfacePaths(&nodes);
  const int index = FindInterfaceOfDrive(driveLetter, paths);
  if (index < 0) return 0;
  const std::string& path = paths[static_cast<std::size_t>(index)];
  const int lun = GetLunOfPath(path.c_str());
  if (lun < 0) return 0;
  m_backend = device::ActiveBackend();
  m_hDevice = OpenUsbStorPath(path.c_str());
  if (!m_hDevice) return 0;
  m_devInst = nodes[static_cast<std::size_t>(index)];
  m_linkName = path;
  m_lun = lun;
  m_deviceNumber = m_hDevice->Number().number;
  return Claim(path);
}

int CDevice::SendScsiCommand(const std::uint8_t* cdb, void* buffer, int length, int direction, int timeoutSeconds,
                             int cdbLength) {
  if (!m_hDevice || length < 0 || (buffer == nullptr && length > 0) || cdbLength < 6 || cdbLength > 16) return 0;
  device::ScsiRequest request;
  request.cdb = cdb;
  request.cdbLength = cdbLength;
  request.data = buffer;
  request.length = static_cast<std::uint32_t>(length);
  request.dataIn = direction == 1;
  request.timeoutSeconds = timeoutSeconds;
  // Zero- and one-byte transfers use the buffered request, longer ones go
  // directly from the caller's buffer.
  request.buffered = length <= 1;

  // A time-out is followed by up to 45 x 300 ms = 13.5 s of waiting, another failure by the next
  // attempt at once. The wait follows the fifth time-out too, so five of them add 67.5 s. m_status
  // changes only on completion and otherwise keeps its earlier value.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (cdb == nullptr) continue;  // the attempt fails without a call
    const device::ScsiResult result = m_hDevice->PassThrough(request);
    if (result.outcome == device::PassThroughOutcome::Completed) {
      m_status = result.status;
      return 1;
    }
    if (result.outcome == device::PassThroughOutcome::TimedOut) {
      for (int period = 0; period < kTimeoutPeriods; ++period) {
        // Read before each 300 ms sleep, so a stop ends the wait within about one period. Outside
        // a wait the flag is not looked at.
        if (m_stop.load() != 0) return 0;
        m_sleeper->SleepMs(kPeriodMs);
      }
    }
  }
  return 0;
}

int CDevice::ReadIdentity(std::uint8_t* buffer, int length) {
  std::uint8_t cdb[16] = {};
  cdb[0] = 0xF1;
  // Byte 4 is the low byte of the second A0 parameter, so the block equals that of
  // CIcControl::SendCmdA0 with 0 and 2.
  cdb[4] = 2;
  cdb[15] = 0xA0;
  return SendScsiCommand(cdb, buffer, length, 1, 5, 16);
}

int CDevice::IoControl(std::uint32_t code, void*, std::uint32_t, void* out, std::uint32_t outSize,
                       std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (!m_hDevice || code != kIoctlStorageGetDeviceNumber || out == nullptr || outSize < 12) return 0;
  const device::StorageNumber n = m_hDevice->Number();
  // Storage number 0 stands for "no number" throughout this code, so the call fails instead of
  // naming device 0.
  if (n.number == 0) return 0;
  // DeviceType (disk 7, CD-ROM 2), DeviceNumber, PartitionNumber.
  const std::uint32_t fields[3] = {n.type == device::InterfaceClass::CdRom ? 2u : 7u, n.number, 0u};
  std::memcpy(out, fields, sizeof fields);
  if (returned != nullptr) *returned = sizeof fields;
  return 1;
}

int CDevice::DismountVolume(std::uint8_t driveLetter) {
  const std::string volume = device::DriveLetters::VolumeOf(static_cast<char>(driveLetter));
  if (volume.empty()) return 0;
  auto backend = m_backend ? m_backend : device::ActiveBackend();
  return backend->DismountVolume(volume) ? 1 : 0;
}

int CDevice::RemoveMountPoint(std::uint8_t driveLetter) {
  const char drive[2] = {static_cast<char>(driveLetter), '\0'};
  return SetDriveMountPoint(drive, nullptr, 0);
}

int CDevice::RestoreMountPoint(std::uint8_t driveLetter) {
  // The volume comes from the device number kept at open time, not from the letter, so this works
  // after RemoveMountPoint has unbound it.
  const std::string target = FindVolumeDevice();
  if (target.empty()) return 0;
  const char drive[2] = {static_cast<char>(driveLetter), '\0'};
  return SetDriveMountPoint(drive, target.c_str(), 1);
}

std::string CDevice::FindVolumeDevice() {
  if (m_deviceNumber == 0) return {};
  auto backend = m_backend ? m_backend : device::ActiveBackend();
  return backend->VolumeOf(m_deviceNumber);
}

int CDevice::Eject() {
  // The own handle goes first, since an open handle can hold up the removal. It is not reopened
  // when the eject fails: from here on SendScsiCommand returns 0, while the claim lasts until
  // destruction.
  m_hDevice.reset();
  if (IsDeviceGone()) return 1;
  auto backend = m_backend ? m_backend : device::ActiveBackend();
  for (int attempt = 0; attempt < kEjectAttempts; ++attempt) {
    if (attempt > 0) m_sleeper->SleepMs(kEjectPauseMs);
    if (backend->RequestEject(m_linkName, m_devInst)) return 1;
  }
  return 0;
}

int CDevice::IsDeviceGone() {
  for (const std::string& p : AllInterfacePaths())
    if (text::EqualsNoCase(p, m_linkName)) return 0;
  return 1;
}

std::unique_ptr<device::IStorageHandle> OpenUsbStorPath(const char* path) {
  if (path == nullptr || !text::StartsWithNoCase(path, kUsbStorPrefix)) return nullptr;
  return device::ActiveBackend()->Open(path);
}

int EnumStorageInterfaces(device::InterfaceClass cls, std::vector<std::string>& paths,
                          std::vector<std::uint64_t>& nodes) {
  // Becomes 1 with the first interface that passes the filter; it is not a count. The vectors are
  // not cleared, which lets AllInterfacePaths gather several classes.
  int appended = 0;
  for (const device::StorageInterface& i : device::ActiveBackend()->Enumerate(cls)) {
    if (!text::StartsWithNoCase(i.path, "\\\\?\\USBSTOR#DISK") && !text::StartsWithNoCase(i.path, "\\\\?\\USBSTOR#CDROM") &&
        !text::StartsWithNoCase(i.path, "\\\\?\\USBSTOR#SFLOPPY"))
      continue;
    paths.push_back(i.path);
    nodes.push_back(i.node);
    appended = 1;
  }
  return appended;
}

int FindInterfaceOfDrive(std::uint8_t driveLetter, const std::vector<std::string>& paths) {
  const std::string volume = device::DriveLetters::VolumeOf(static_cast<char>(driveLetter));
  if (volume.empty()) return -1;
  auto backend = device::ActiveBackend();
  const device::StorageNumber drive = backend->NumberOfVolume(volume);
  if (drive.number == 0) return -1;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const device::StorageNumber n = backend->NumberOf(paths[i]);
    // Disk 1 and CD-ROM 1 can be present together, so the type must match as well as the number.
    if (n.number != 0 && n.number == drive.number && n.type == drive.type) return static_cast<int>(i);
  }
  return -1;
}

std::uint32_t GetDeviceNumber(const char* path) {
  if (path == nullptr) return 0;
  return device::ActiveBackend()->NumberOf(path).number;
}

std::uint64_t FindDevInstOfPath(const char* path) {
  if (path == nullptr) return 0;
  std::vector<std::uint64_t> nodes;
  const std::vector<std::string> paths = AllInterfacePaths(&nodes);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (text::EqualsNoCase(paths[i], path)) return nodes[i];
  return 0;
}

int GetLunOfPath(const char* path) {
  if (path == nullptr) return -1;
  const std::string text = TextBeforeClassGuid(path);
  const auto amp = text.rfind('&');
  if (amp == std::string::npos || amp + 1 >= text.size()) return -1;
  long value = 0;
  for (std::size_t i = amp + 1; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    // For "#ABC&12" the digits give 1, then 1 * 10 + 2 = 12. A serial part without its own '&'
    // leaves text such as "REV_1#ABC" after the last one, which the digit test refuses.
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so value never passes 655,359 and cannot overflow.
    if (value > 0xFFFF) return -1;
  }
  return static_cast<int>(value);
}

std::string GetClaimKeyOfPath(const char* path) {
  if (path == nullptr) return {};
  // \\?\USBSTOR#DISK&VEN_X&PROD_Y#ab1&0#{...} loses the GUID, then the unit number "&0", then the
  // kind "DISK&", and becomes \\?\USBSTOR#VEN_X&PROD_Y#AB1. A CDROM unit "&1" of the same drive
  // gives the same key if its vendor and product text agree.
  std::string key = TextBeforeClassGuid(path);
  const auto lastAmp = key.rfind('&');
  if (lastAmp != std::string::npos) key.erase(lastAmp);
  const auto hash = key.find('#');
  if (hash != std::string::npos) {
    const auto amp = key.find('&', hash + 1);
    if (amp != std::string::npos) key.erase(hash + 1, amp - hash);
  }
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

std::string GetLinkNameOfDrive(std::uint8_t driveLetter) {
  const std::vector<std::string> paths = AllInterfacePaths();
  const int index = FindInterfaceOfDrive(driveLetter, paths);
  return index < 0 ? std::string() : paths[static_cast<std::size_t>(index)];
}

device::IStorageHandle* OpenUnitOfDriveLetter(unsigned char driveLetter) {
  const std::string volume = device::DriveLetters::VolumeOf(static_cast<char>(driveLetter));
  if (volume.empty()) return nullptr;
  auto backend = device::ActiveBackend();
  const std::uint32_t number = backend->NumberOfVolume(volume).number;
  if (number == 0) return nullptr;
  // A match that will not open does not end the search. The claim list is not consulted, so a
  // CDevice may have the same unit open.
  for (device::InterfaceClass cls : {device::InterfaceClass::Disk, device::InterfaceClass::Floppy})
    for (const device::StorageInterface& unit : backend->Enumerate(cls))
      if (backend->NumberOf(unit.path).number == number)
        if (std::unique_ptr<device::IStorageHandle> handle = backend->Open(unit.path)) return handle.release();
  return nullptr;
}

std::uint8_t GetFreeDriveLetter() {
  const char letter = device::DriveLetters::FirstFree();
  return letter == 0 ? 255 : static_cast<std::uint8_t>(letter);
}

int SetDriveMountPoint(const char* drive, const char* targetDevice, int add) {
  if (drive == nullptr || drive[0] == '\0') return 0;
  // Only the first character counts, so "E" and "E:" name the same letter.
  const char letter = drive[0];
  if (!add) return device::DriveLetters::Unbind(letter) ? 1 : 0;
  if (targetDevice == nullptr || targetDevice[0] == '\0') return 0;
  // A letter only ever names a volume of a USB storage unit.
  if (device::ActiveBackend()->NumberOfVolume(targetDevice).number == 0) return 0;
  return device::DriveLetters::Bind(letter, targetDevice) ? 1 : 0;
}
