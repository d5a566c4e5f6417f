// One opened USB mass-storage drive: its storage interface, SCSI
// pass-through with the retry and time-out policy, the process-wide claim
// that keeps one physical device to one CDevice, and the volume services of
// the production flow. Reaches the system only through platform/device.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/InterfacePath.h"
#include "platform/device/Sleeper.h"
#include "platform/device/StorageBackend.h"

class CDevice {
 public:
  CDevice();
  ~CDevice();
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  // 1 when the device is open and claimed, else 0. An object opens once.
  int OpenByPath(const char* linkName);
  int OpenByDrive(std::uint8_t driveLetter);
  std::string GetLinkName() const { return m_linkName; }
  // The same text, valid while this object lives and opens nothing else.
  const char* GetLinkNameText() const { return m_linkName.c_str(); }

  // direction 1 = data from the device, 0 = data to the device. 1 when the
  // request completed (the status byte is not judged here), 0 when every
  // attempt failed or the stop flag ended a wait.
  int SendScsiCommand(const std::uint8_t* cdb, void* buffer, int length, int direction, int timeoutSeconds,
                      int cdbLength);
  // The identity read of detection time (A0 with byte 4 = 2, 5 s).
  int ReadIdentity(std::uint8_t* buffer, int length);
  std::uint8_t GetLastStatus() const { return m_status; }
  // The only control code that exists here is kIoctlStorageGetDeviceNumber
  // (out: 12 bytes, device type, number, partition 0); others return 0.
  int IoControl(std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                std::uint32_t* returned);
  void SetStop(int stop) { m_stop.store(stop); }

  int DismountVolume(std::uint8_t driveLetter);
  int RemoveMountPoint(std::uint8_t driveLetter);
  int RestoreMountPoint(std::uint8_t driveLetter);
  std::string FindVolumeDevice();
  int Eject();
  int IsDeviceGone();

  // The open handle (null while not open); the formatting step uses it.
  device::IStorageHandle* GetHandle() const { return m_hDevice.get(); }
  std::uint32_t GetDeviceNumber() const { return m_deviceNumber; }
  int GetLun() const { return m_lun; }

  // Waits (13.5 s after a time-out, eject retries) go through this sleeper.
  void SetSleeper(device::ISleeper* sleeper) { m_sleeper = sleeper != nullptr ? sleeper : &device::SystemSleeper(); }
  device::ISleeper& GetSleeper() const { return *m_sleeper; }

  static constexpr int kAttempts = 5;
  static constexpr int kTimeoutPeriods = 45;
  static constexpr int kPeriodMs = 300;
  static constexpr int kEjectAttempts = 3;
  static constexpr int kEjectPauseMs = 250;
  static constexpr std::uint32_t kIoctlStorageGetDeviceNumber = 0x002D1080;

 private:
  int Claim(const std::string& path);

  std::uint8_t m_status = 0;
  std::unique_ptr<device::IStorageHandle> m_hDevice;
  std::shared_ptr<device::IStorageBackend> m_backend;
  std::string m_linkName;
  std::uint64_t m_devInst = 0;
  std::uint32_t m_deviceNumber = 0;
  std::atomic<int> m_stop{0};
  int m_lun = -1;
  device::ISleeper* m_sleeper;
};

// Free functions of device access.

// Opens a path that begins with \\?\USBSTOR# (any case); null otherwise.
std::unique_ptr<device::IStorageHandle> OpenUsbStorPath(const char* path);
// Appends the present interfaces of one class; 1 when one was appended.
int EnumStorageInterfaces(device::InterfaceClass cls, std::vector<std::string>& paths,
                          std::vector<std::uint64_t>& nodes);
// Index of the listed interface that has the drive letter's storage number;
// -1 when none or when the letter has no volume.
int FindInterfaceOfDrive(std::uint8_t driveLetter, const std::vector<std::string>& paths);
std::uint32_t GetDeviceNumber(const char* path);
std::uint64_t FindDevInstOfPath(const char* path);
// The decimal number after the last '&' of the text before "#{"; -1 when the
// path has no '&' there or no number follows it.
int GetLunOfPath(const char* path);
// The key that every logical unit of one physical drive shares (upper case).
std::string GetClaimKeyOfPath(const char* path);
std::string GetLinkNameOfDrive(std::uint8_t driveLetter);
// First free letter from C to Z of the virtual letter table; 255 when none.
std::uint8_t GetFreeDriveLetter();
// A new handle of the unit whose volume the letter is bound to (the
// caller owns it); null when the letter is unbound or the unit is gone.
device::IStorageHandle* OpenUnitOfDriveLetter(unsigned char driveLetter);
// add with a target binds the letter; without add removes it.
int SetDriveMountPoint(const char* drive, const char* targetDevice, int add);
