// The controller's vendor command set over one drive's CDevice: one sender
// per command, each building its 16-byte command block from a table of field
// placements (IcControl.cpp), sending it with the command's direction and
// time-out, and reporting 1 (sent) or 0 (the transport gave up).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/support/RuncoreApi.h"

// Forward declarations are enough here because the header uses these types only through pointers;
// a source file that calls into one of them needs its full definition.
class CDevice;
class CEntry;
namespace device {
class IStorageHandle;
}

// Holds the device and the entry by plain pointer and frees neither, so both must stay alive for
// as long as commands may be sent. Copies of the object share the same two pointers.
class RUNCORE_API CIcControl {
 public:
  // Takes no entry. The entry is attached separately through SetEntry, so the object can also be
  // used for a device that is not part of a run.
  CIcControl(CDevice* device, int icType);
  ~CIcControl() = default;

  int GetIcVersion() const { return m_icType; }
  void SetEntry(CEntry* entry) { m_pEntry = entry; }

  // direction 1 = data from the device, 0 = to the device. A failure records
  // error code 2 on the entry's run (nothing outside a run) and returns 0.
  int SendCommand(std::uint8_t* cdb, void* buffer, int length, int direction, int timeoutSeconds, int cdbLength);
  std::uint8_t GetLastStatus() const;
  int SendDeviceIoCmd(std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                      std::uint32_t* returned);
  device::IStorageHandle* GetDeviceHandle() const;

  int Refresh(std::uint8_t driveLetter);
  int ReadLoadDisk(std::uint8_t driveLetter);
  // Controller code family folder: "8841", "8841B", "8851" or empty.
  std::string GetCodePath() const;

  // Vendor commands (0xF1 ... sub-opcode). `buffer`/`length` are the data phase.
  int SendCmdA0(std::uint16_t p1, std::uint16_t p2, std::uint8_t* buffer, int length);
  // Arguments convert silently to the declared widths: 0x1FF passed for an 8-bit parameter arrives
  // as 0xFF. Callers must keep each value within its parameter's type.
  int SendCmdA1(std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t* buffer, int length);
  int SendCmdA2(std::uint8_t p1, std::uint16_t p2, std::uint16_t p3, std::uint32_t p4, std::uint16_t p5,
                std::uint8_t p6, std::uint8_t* buffer, int length);
  int SendCmdA3(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t* buffer, int length);
  // Has the same parameter list as SendCmdA3, so the compiler cannot catch one being called in
  // place of the other. The same holds for the pairs B5/B6 and BE/BF.
  int SendCmdA4(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t* buffer, int length);
  int SendCmdA5(std::uint8_t p1, std::uint8_t p2, std::uint8_t* buffer, int length);
  int SendCmdA6(std::uint16_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4, std::uint32_t p5,
                std::uint32_t p6, std::uint16_t p7, std::uint8_t p8, std::uint8_t* buffer, int length);
  int SendCmdA7(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4, std::uint8_t p5,
                std::uint8_t* buffer, int length);
  int SendCmdA8(std::uint16_t p1, std::uint8_t p2, std::uint8_t p3, std::uint16_t p4, std::uint16_t p5,
                std::uint16_t p6, std::uint16_t p7, int f1, int f2, std::uint8_t* buffer, int length);
  int SendCmdA9(std::uint8_t p1, std::uint8_t* buffer, int length);
  int SendCmdAA(std::uint8_t p1, std::uint32_t p2, std::uint8_t* buffer, int length);
  int SendCmdAB(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4, std::uint8_t* buffer, int length);
  int SendCmdAC(std::uint32_t p1, int p2, std::uint16_t p3, std::uint8_t p4, std::uint8_t* buffer, int length);
  int SendCmdAD(std::uint8_t p1, std::uint8_t* buffer, int length);
  int SendCmdB0(std::uint8_t* buffer, int length);
  int SendCmdB1(std::uint16_t p1, std::uint16_t p2, std::uint8_t* buffer, int length);
  int SendCmdB2(std::uint8_t* buffer, int length);
  int SendCmdB3(std::uint16_t p1, std::uint8_t p2, std::uint8_t* buffer, int length);
  int SendCmdB4(std::uint8_t p1, std::uint8_t* buffer, int length);
  int SendCmdB5(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint16_t p4, std::uint8_t p5,
                std::uint8_t* buffer, int length);
  int SendCmdB6(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint16_t p4, std::uint8_t p5,
                std::uint8_t* buffer, int length);
  int SendCmdB7(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint16_t p4, std::uint8_t* buffer,
                int length);
  // At full width the eight parameters take 4+2+1+1+2+1+2+1 = 14 bytes. With 0xF1 and the
  // sub-opcode that makes 16, the whole command block, so there is no room to widen one or add
  // another.
  int SendCmdBE(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint8_t p4, std::uint16_t p5,
                std::uint8_t p6, std::uint16_t p7, std::uint8_t p8, std::uint8_t* buffer, int length);
  int SendCmdBF(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint8_t p4, std::uint16_t p5,
                std::uint8_t p6, std::uint16_t p7, std::uint8_t p8, std::uint8_t* buffer, int length);

  // Standard SCSI commands.
  int SendCmd00();
  // Opcode 0x28 is SCSI READ(10), whose transfer length field has 16 bits: a count above 65535
  // cannot be expressed, although the parameter is an int.
  int SendCmd28(std::uint32_t lba, int count, std::uint8_t* buffer, int length);
  // Opcode 0x2A is SCSI WRITE(10), with the same 32-bit address and 16-bit count limits as the
  // read.
  int SendCmd2A(std::uint32_t lba, int count, std::uint8_t* buffer, int length);

  static constexpr int kDefaultTimeout = 20;
  static constexpr int kLoadDiskWaitMs = 3000;

 private:
  // Parameters of different widths travel as one list of 32-bit values. Unsigned arguments widen
  // without a cast, but a signed variable such as p2 of SendCmdAC needs one, since braces reject
  // narrowing. The list's storage ends with the call, so it must not be kept.
  int SendVendor(std::uint8_t subOpcode, std::initializer_list<std::uint32_t> params, std::uint8_t* buffer,
                 int length);

  CDevice* m_pDevice;
  CEntry* m_pEntry = nullptr;
  int m_icType;
};
