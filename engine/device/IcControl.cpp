/*
 * Turns command calls with typed parameters into SCSI command blocks and sends them through a
 * CDevice. A vendor sender hands its parameters to SendVendor, which finds the table row, lets
 * Place write each value into a zeroed block and passes it to SendCommand. The standard commands
 * build their block directly and join at SendCommand, where a failed send is noted on the entry. A
 * result of 1 means that the request completed; the status byte has to be read separately. Without
 * a device the calls that need one return 0 or null.
 */
#include "engine/device/IcControl.h"

#include <array>
#include <iterator>

#include "engine/device/Device.h"
#include "engine/device/EntryBackLink.h"

namespace {

// How one parameter lands in the command block.
struct Field {
  enum Kind : std::uint8_t {
    None,
    BigEndian,     // `width` bytes from `offset`, most significant first
    LittleEndian,  // `width` bytes from `offset`, least significant first
    Bits,          // (value AND mask) shifted left by `shift`, OR-ed into byte `offset`
    Flag,          // (value != 0) shifted left by `shift`, OR-ed into byte `offset`
  };
  Kind kind = None;
  std::uint8_t param = 0;   // index of the sender's parameter
  std::uint8_t offset = 0;  // first command-block byte
  std::uint8_t width = 0;
  std::uint8_t drop = 0;    // low bits of the value left out first (A2's p4 sends its high half)
  std::uint8_t mask = 0xFF;
  std::uint8_t shift = 0;
};

// Be(0, 1, 4) turns 0x12345678 into 12 34 56 78 in bytes 1 to 4. The casts are needed because a
// braced list accepts no narrowing from int.
constexpr Field Be(int p, int at, int width, int drop = 0) {
  return {Field::BigEndian, std::uint8_t(p), std::uint8_t(at), std::uint8_t(width), std::uint8_t(drop), 0xFF, 0};
}
// Le(4, 7, 2) turns 0x1234 into 34 in byte 7 and 12 in byte 8.
constexpr Field Le(int p, int at, int width) {
  return {Field::LittleEndian, std::uint8_t(p), std::uint8_t(at), std::uint8_t(width), 0, 0xFF, 0};
}
// Lets two parameters share a byte: in A6, p2 = 5 and p3 = 1 meet in byte 3 as 0x05 | 0x80 = 0x85.
constexpr Field Bits(int p, int at, int mask, int shift) {
  return {Field::Bits, std::uint8_t(p), std::uint8_t(at), 1, 0, std::uint8_t(mask), std::uint8_t(shift)};
}
// A8 packs two flags into byte 13; both set give 1 | 2 = 3.
constexpr Field Flag(int p, int at, int shift) {
  return {Field::Flag, std::uint8_t(p), std::uint8_t(at), 1, 0, 1, std::uint8_t(shift)};
}

enum class Direction : std::uint8_t {
  In,
  Out,
  InWhenLastZero,  // AC: in when its last parameter is 0, else out
};

struct VendorLayout {
  std::uint8_t subOpcode;
  Direction direction;
  int timeoutSeconds;
  bool lengthInByte15;  // AD: byte 15 carries the low byte of the data length
  // A8 fills all nine slots. Slots that a shorter row leaves out keep kind None and are skipped.
  std::array<Field, 9> fields;
};

constexpr int T = CIcControl::kDefaultTimeout;
using D = Direction;

// The vendor command set: sub-opcode, direction, time-out, and where each
// parameter goes. Bytes not named stay 0; byte 0 is 0xF1 and byte 15 the
// sub-opcode.
constexpr VendorLayout kVendorCommands[] = {
    {0xA0, D::In, 5, false, {Be(0, 1, 2), Be(1, 3, 2)}},
    {0xA1, D::In, T, false, {Be(0, 1, 1), Be(1, 2, 1), Be(2, 5, 1)}},
    {0xA2, D::Out, T, false, {Be(0, 1, 1), Be(1, 3, 2), Be(2, 5, 2), Be(3, 9, 2, 16), Be(4, 11, 2), Be(5, 13, 1)}},
    {0xA3, D::In, T, false, {Be(0, 1, 4), Be(1, 7, 1), Be(2, 8, 1)}},
    {0xA4, D::Out, T, false, {Be(0, 1, 4), Be(1, 7, 1), Be(2, 8, 1)}},
    {0xA5, D::Out, T, false, {Be(0, 1, 1), Be(1, 4, 1)}},
    {0xA6, D::In, T, false,
     {Be(0, 1, 2), Bits(1, 3, 0x7F, 0), Bits(2, 3, 0x01, 7), Be(3, 4, 1), Be(4, 5, 4), Be(5, 9, 3), Be(6, 12, 2),
      Be(7, 14, 1)}},
    {0xA7, D::Out, T, false, {Be(0, 1, 4), Be(1, 8, 1), Be(2, 9, 1), Be(3, 10, 1), Be(4, 11, 1)}},
    {0xA8, D::In, 60, false,
     {Be(0, 1, 2), Be(1, 3, 1), Be(2, 4, 1), Be(3, 5, 2), Le(4, 7, 2), Be(5, 9, 2), Be(6, 11, 2), Flag(7, 13, 0),
      Flag(8, 13, 1)}},
    {0xA9, D::In, T, false, {}},
    {0xAA, D::In, T, false, {Be(0, 1, 1), Be(1, 5, 4)}},
    {0xAB, D::In, T, false, {Be(0, 1, 4), Be(1, 5, 1), Be(2, 6, 1), Be(3, 14, 1)}},
    {0xAC, D::InWhenLastZero, T, false, {Be(0, 2, 4), Be(1, 7, 2), Be(2, 11, 2), Be(3, 14, 1)}},
    {0xAD, D::In, T, true, {Be(0, 1, 1)}},
    {0xB0, D::Out, T, false, {}},
    {0xB1, D::In, T, false, {Be(0, 1, 2), Be(1, 5, 2)}},
    {0xB2, D::In, T, false, {}},
    {0xB3, D::Out, T, false, {Be(0, 1, 2), Be(1, 3, 1)}},
    {0xB4, D::In, T, false, {Be(0, 1, 1)}},
    {0xB5, D::In, T, false, {Be(0, 1, 4), Be(1, 5, 2), Be(2, 9, 1), Be(3, 7, 2), Be(4, 14, 1)}},
    {0xB6, D::Out, T, false, {Be(0, 1, 4), Be(1, 5, 2), Be(2, 9, 1), Be(3, 7, 2), Be(4, 14, 1)}},
    {0xB7, D::In, T, false, {Be(0, 1, 4), Be(1, 5, 2), Be(2, 9, 1), Be(3, 7, 2)}},
    {0xBE, D::Out, T, false,
     {Be(0, 1, 4), Be(1, 5, 2), Be(2, 7, 1), Be(3, 8, 1), Be(4, 9, 2), Be(5, 11, 1), Be(6, 12, 2), Be(7, 14, 1)}},
    {0xBF, D::In, T, false,
     {Be(0, 1, 4), Be(1, 5, 2), Be(2, 7, 1), Be(3, 8, 1), Be(4, 9, 2), Be(5, 11, 1), Be(6, 12, 2), Be(7, 14, 1)}},
};

const VendorLayout* FindLayout(std::uint8_t subOpcode) {
  for (const VendorLayout& l : kVendorCommands)
    if (l.subOpcode == subOpcode) return &l;
  return nullptr;
}

// The block must start at zero, because the bit kinds OR into their byte and bytes that no field
// names are sent as they are. The byte kinds overwrite and keep only the low bytes that fit the
// width: the three-byte p6 of A6 sends 0x12345678 as 34 56 78.
void Place(const Field& f, std::uint32_t value, std::uint8_t* cdb) {
  switch (f.kind) {
    case Field::None: break;
    case Field::BigEndian: {
      // A2 drops 16 bits of p4: 0x12345678 becomes 0x1234, sent as 12 34 in bytes 9 and 10.
      const std::uint32_t v = value >> f.drop;
      for (int i = 0; i < f.width; ++i) cdb[f.offset + i] = std::uint8_t(v >> (8 * (f.width - 1 - i)));
      break;
    }
    case Field::LittleEndian:
      for (int i = 0; i < f.width; ++i) cdb[f.offset + i] = std::uint8_t(value >> (8 * i));
      break;
    case Field::Bits: cdb[f.offset] |= std::uint8_t((value & f.mask) << f.shift); break;
    case Field::Flag: cdb[f.offset] |= std::uint8_t((value != 0 ? 1u : 0u) << f.shift); break;
  }
}

}  // namespace

CIcControl::CIcControl(CDevice* device, int icType) : m_pDevice(device), m_icType(icType) {}

// Every command of this class leaves through here. A 0 from the device covers refused arguments,
// failed attempts and a wait ended by the stop flag, and all are noted on the entry in the same
// way.
int CIcControl::SendCommand(std::uint8_t* cdb, void* buffer, int length, int direction, int timeoutSeconds,
                            int cdbLength) {
  const int sent = m_pDevice != nullptr &&
                   m_pDevice->SendScsiCommand(cdb, buffer, length, direction, timeoutSeconds, cdbLength) != 0;
  if (!sent && m_pEntry != nullptr) NoteTransportFailure(m_pEntry);
  return sent ? 1 : 0;
}

// Meaningful only after a send returned 1: the value is also 0 without a device or before the
// first completed command, and a failed send leaves the older one in place.
std::uint8_t CIcControl::GetLastStatus() const { return m_pDevice != nullptr ? m_pDevice->GetLastStatus() : 0; }

// Unlike in SendCommand, a failure here is not noted on the entry.
int CIcControl::SendDeviceIoCmd(std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                                std::uint32_t* returned) {
  return m_pDevice != nullptr ? m_pDevice->IoControl(code, in, inSize, out, outSize, returned) : 0;
}

device::IStorageHandle* CIcControl::GetDeviceHandle() const {
  return m_pDevice != nullptr ? m_pDevice->GetHandle() : nullptr;
}

int CIcControl::Refresh(std::uint8_t driveLetter) {
  return m_pDevice != nullptr ? m_pDevice->DismountVolume(driveLetter) : 0;
}

// The order matters: RestoreMountPoint finds the volume by device number and so works without the
// letter, but the last dismount looks the volume up by letter and needs it bound again. The result
// is that of the last dismount. A failed restore returns 0 with the letter still unbound.
int CIcControl::ReadLoadDisk(std::uint8_t driveLetter) {
  if (m_pDevice == nullptr) return 0;
  if (!m_pDevice->RemoveMountPoint(driveLetter)) return 0;
  m_pDevice->DismountVolume(driveLetter);
  m_pDevice->GetSleeper().SleepMs(kLoadDiskWaitMs);
  if (!m_pDevice->RestoreMountPoint(driveLetter)) return 0;
  const int result = m_pDevice->DismountVolume(driveLetter);
  m_pDevice->GetSleeper().SleepMs(kLoadDiskWaitMs);
  return result;
}

std::string CIcControl::GetCodePath() const {
  switch (m_icType) {
    case 0: return "8841";
    case 1: return "8841B";
    case 2:
    case 3:
    case 4: return "8851";
    default: return "";
  }
}

// The parameters must stand in the order of the row's indices, so a sender's list and its row
// change together. An unknown sub-opcode returns 0 with nothing sent and nothing noted on the
// entry.
int CIcControl::SendVendor(std::uint8_t subOpcode, std::initializer_list<std::uint32_t> params,
                           std::uint8_t* buffer, int length) {
  const VendorLayout* layout = FindLayout(subOpcode);
  if (layout == nullptr) return 0;
  std::uint8_t cdb[16] = {};
  cdb[0] = 0xF1;
  const std::uint32_t* values = params.begin();
  // The size test keeps a row from reading past a shorter list; the bytes of such a field stay 0.
  for (const Field& f : layout->fields)
    if (f.kind != Field::None && f.param < params.size()) Place(f, values[f.param], cdb);
  // No row places a field in byte 15, so nothing is overwritten. For AD a length of 300 = 0x12C
  // leaves 0x2C here.
  cdb[15] = layout->lengthInByte15 ? std::uint8_t(length) : subOpcode;
  int direction = layout->direction == Direction::Out ? 0 : 1;
  // Only AC takes this case: a non-zero p4 sends data out, 0 reads. The size test keeps an empty
  // list from being indexed.
  if (layout->direction == Direction::InWhenLastZero) direction = params.size() > 0 && values[params.size() - 1] != 0 ? 0 : 1;
  return SendCommand(cdb, buffer, length, direction, layout->timeoutSeconds, 16);
}

int CIcControl::SendCmdA0(std::uint16_t p1, std::uint16_t p2, std::uint8_t* b, int n) { return SendVendor(0xA0, {p1, p2}, b, n); }
int CIcControl::SendCmdA1(std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t* b, int n) {
  return SendVendor(0xA1, {p1, p2, p3}, b, n);
}
int CIcControl::SendCmdA2(std::uint8_t p1, std::uint16_t p2, std::uint16_t p3, std::uint32_t p4, std::uint16_t p5,
                          std::uint8_t p6, std::uint8_t* b, int n) {
  return SendVendor(0xA2, {p1, p2, p3, p4, p5, p6}, b, n);
}
int CIcControl::SendCmdA3(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t* b, int n) {
  return SendVendor(0xA3, {p1, p2, p3}, b, n);
}
int CIcControl::SendCmdA4(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t* b, int n) {
  return SendVendor(0xA4, {p1, p2, p3}, b, n);
}
int CIcControl::SendCmdA5(std::uint8_t p1, std::uint8_t p2, std::uint8_t* b, int n) { return SendVendor(0xA5, {p1, p2}, b, n); }
int CIcControl::SendCmdA6(std::uint16_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4, std::uint32_t p5,
                          std::uint32_t p6, std::uint16_t p7, std::uint8_t p8, std::uint8_t* b, int n) {
  return SendVendor(0xA6, {p1, p2, p3, p4, p5, p6, p7, p8}, b, n);
}
int CIcControl::SendCmdA7(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4, std::uint8_t p5,
                          std::uint8_t* b, int n) {
  return SendVendor(0xA7, {p1, p2, p3, p4, p5}, b, n);
}
int CIcControl::SendCmdA8(std::uint16_t p1, std::uint8_t p2, std::uint8_t p3, std::uint16_t p4, std::uint16_t p5,
                          std::uint16_t p6, std::uint16_t p7, int f1, int f2, std::uint8_t* b, int n) {
  return SendVendor(0xA8, {p1, p2, p3, p4, p5, p6, p7, std::uint32_t(f1 != 0), std::uint32_t(f2 != 0)}, b, n);
}
// The first argument does not reach the block, because the A9 row has no fields.
int CIcControl::SendCmdA9(std::uint8_t, std::uint8_t* b, int n) { return SendVendor(0xA9, {}, b, n); }
int CIcControl::SendCmdAA(std::uint8_t p1, std::uint32_t p2, std::uint8_t* b, int n) { return SendVendor(0xAA, {p1, p2}, b, n); }
int CIcControl::SendCmdAB(std::uint32_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4, std::uint8_t* b, int n) {
  return SendVendor(0xAB, {p1, p2, p3, p4}, b, n);
}
int CIcControl::SendCmdAC(std::uint32_t p1, int p2, std::uint16_t p3, std::uint8_t p4, std::uint8_t* b, int n) {
  // Only the low 16 bits of p2 are sent, in bytes 7 and 8, so -1 arrives as FF FF. p4 must stay
  // last, since it sets the direction.
  return SendVendor(0xAC, {p1, std::uint32_t(p2), p3, p4}, b, n);
}
int CIcControl::SendCmdAD(std::uint8_t p1, std::uint8_t* b, int n) { return SendVendor(0xAD, {p1}, b, n); }
int CIcControl::SendCmdB0(std::uint8_t* b, int n) { return SendVendor(0xB0, {}, b, n); }
int CIcControl::SendCmdB1(std::uint16_t p1, std::uint16_t p2, std::uint8_t* b, int n) { return SendVendor(0xB1, {p1, p2}, b, n); }
int CIcControl::SendCmdB2(std::uint8_t* b, int n) { return SendVendor(0xB2, {}, b, n); }
int CIcControl::SendCmdB3(std::uint16_t p1, std::uint8_t p2, std::uint8_t* b, int n) { return SendVendor(0xB3, {p1, p2}, b, n); }
int CIcControl::SendCmdB4(std::uint8_t p1, std::uint8_t* b, int n) { return SendVendor(0xB4, {p1}, b, n); }
int CIcControl::SendCmdB5(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint16_t p4, std::uint8_t p5,
                          std::uint8_t* b, int n) {
  // p3 lands in byte 9, behind p4 in bytes 7 and 8: the row's offsets set the layout, not the
  // argument order.
  return SendVendor(0xB5, {p1, p2, p3, p4, p5}, b, n);
}
int CIcControl::SendCmdB6(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint16_t p4, std::uint8_t p5,
                          std::uint8_t* b, int n) {
  return SendVendor(0xB6, {p1, p2, p3, p4, p5}, b, n);
}
int CIcControl::SendCmdB7(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint16_t p4, std::uint8_t* b, int n) {
  return SendVendor(0xB7, {p1, p2, p3, p4}, b, n);
}
int CIcControl::SendCmdBE(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint8_t p4, std::uint16_t p5,
                          std::uint8_t p6, std::uint16_t p7, std::uint8_t p8, std::uint8_t* b, int n) {
  return SendVendor(0xBE, {p1, p2, p3, p4, p5, p6, p7, p8}, b, n);
}
// Shares the field layout of BE, but the data comes from the device.
int CIcControl::SendCmdBF(std::uint32_t p1, std::uint16_t p2, std::uint8_t p3, std::uint8_t p4, std::uint16_t p5,
                          std::uint8_t p6, std::uint16_t p7, std::uint8_t p8, std::uint8_t* b, int n) {
  return SendVendor(0xBF, {p1, p2, p3, p4, p5, p6, p7, p8}, b, n);
}

// TEST UNIT READY: six zero bytes and no data. A result of 1 does not say that the unit is ready;
// GetLastStatus does.
int CIcControl::SendCmd00() {
  std::uint8_t cdb[16] = {};
  return SendCommand(cdb, nullptr, 0, 0, kDefaultTimeout, 6);
}

namespace {
// READ(10) and WRITE(10) share this layout. lba 0x12345 and count 8 give 00 01 23 45 in bytes 2 to
// 5 and 00 08 in bytes 7 and 8. The count field has 16 bits, so 65,536 would be sent as 0. Place
// gets its value directly, so the index 0 given to Be has no effect.
void PlaceReadWrite10(std::uint8_t* cdb, std::uint8_t opcode, std::uint32_t lba, int count) {
  cdb[0] = opcode;
  Place(Be(0, 2, 4), lba, cdb);
  Place(Be(0, 7, 2), std::uint32_t(count), cdb);
}
}  // namespace

// count is in blocks and length in bytes. They are not compared here, so the caller keeps them in
// step, for example 8 blocks of 512 with 4096.
int CIcControl::SendCmd28(std::uint32_t lba, int count, std::uint8_t* buffer, int length) {
  std::uint8_t cdb[16] = {};
  PlaceReadWrite10(cdb, 0x28, lba, count);
  return SendCommand(cdb, buffer, length, 1, kDefaultTimeout, 16);
}

int CIcControl::SendCmd2A(std::uint32_t lba, int count, std::uint8_t* buffer, int length) {
  std::uint8_t cdb[16] = {};
  PlaceReadWrite10(cdb, 0x2A, lba, count);
  return SendCommand(cdb, buffer, length, 0, kDefaultTimeout, 16);
}
