/*
 * Packs a header and coded values into a 16-byte one-time-programmable record, writes it through
 * the entry's controller, and can spoil a burned record on purpose. WriteRecord reads the burned
 * bytes, builds the new record, compares, writes and reads back; MarkBad alters what it read and
 * ends with the same write and read-back. Device traffic goes through Read and Write, which need
 * an entry with a controller. The header and items must be set before WriteRecord.
 */
#include "engine/drive/Efuse.h"

#include <algorithm>
#include <cstring>

#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"

namespace {

constexpr int kItemsStart = 8;
constexpr int kItemsEnd = 124;  // the check nibble's first bit
constexpr uint8_t kCheckSeed = 0x5A;

void SetBit(uint8_t* record, int bit) { record[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
bool TestBit(const uint8_t* record, int bit) { return ((record[bit / 8] >> (bit % 8)) & 1) != 0; }

bool IsBlank(const uint8_t* record) {
  return std::all_of(record, record + CEfuse::kRecordBytes, [](uint8_t b) { return b == 0; });
}

uint32_t ByteSwap(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

int CEfuse::GetItemBits(int code) {
  if (code >= 3 && code <= 6) return 4;
  if (code >= 7 && code <= 10) return 8;
  if (code >= 11 && code <= 15) return 32;
  return 0;
}

uint8_t CEfuse::CheckNibbleOf(const uint8_t* record) {
  // The seed keeps a blank record from passing: sixteen zero bytes fold to 0xA ^ 0x5 = 0xF, while
  // their stored nibble is 0.
  uint8_t x = kCheckSeed;
  for (int i = 0; i < 15; ++i) x ^= record[i];
  return static_cast<uint8_t>(((x & 0x0F) ^ (x >> 4) ^ (record[15] & 0x0F)) & 0x0F);
}

void CEfuse::SetCheckNibble(uint8_t* record) { record[15] |= static_cast<uint8_t>(CheckNibbleOf(record) << 4); }

int CEfuse::Read(uint8_t* buffer, int length) {
  CIcControl* ic = m_pEntry != nullptr ? m_pEntry->GetIcControl() : nullptr;
  uint8_t block[kBlockBytes] = {};
  if (ic == nullptr || buffer == nullptr || length <= 0 || ic->SendCmdAB(0, 0, 0, 1, block, sizeof block) == 0 ||
      ic->GetLastStatus() != 0)
    return 0;
  std::memcpy(buffer, block, static_cast<size_t>(std::min(length, kBlockBytes)));
  return 1;
}

int CEfuse::Write(const uint8_t* data, int length) {
  CIcControl* ic = m_pEntry != nullptr ? m_pEntry->GetIcControl() : nullptr;
  if (ic == nullptr || data == nullptr || length <= 0) return 0;
  uint8_t block[kBlockBytes] = {};
  std::memcpy(block, data, static_cast<size_t>(std::min(length, kBlockBytes)));
  return ic->SendCmdB0(block, sizeof block) != 0 && ic->GetLastStatus() == 0 ? 1 : 0;
}

bool CEfuse::BuildRecord(uint8_t* record) {
  std::memset(record, 0, kRecordBytes);
  record[0] = m_header;
  int position = kItemsStart;
  for (const auto& [code, raw] : m_items) {
    const int width = GetItemBits(code);
    if (width == 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::Efuse, "BuildRecord"), "Efuse 命令不识别");
      return false;
    }
    // Ending exactly at bit 124 is allowed: a 4-bit item and three 32-bit ones take 8 + 3 * 36 =
    // 116 bits from bit 8. One bit more would run into the check nibble.
    if (position + 4 + width > kItemsEnd) {
      AddEntryError(m_pEntry, Location(SourceUnit::Efuse, "BuildRecord"), "Efuse 参数设置长度超出");
      return false;
    }
    const uint32_t value = width == 32 ? ByteSwap(raw) : raw;
    // Code 3 with value 5 as the first item sets bits 8, 9, 12 and 14, so byte 1 becomes 0x53.
    for (int b = 0; b < 4; ++b)
      if ((code >> b) & 1) SetBit(record, position + b);
    for (int b = 0; b < width; ++b)
      if ((value >> b) & 1) SetBit(record, position + 4 + b);
    position += 4 + width;
  }
  return true;
}

int CEfuse::WriteRecord() {
  uint8_t burned[kRecordBytes] = {};
  if (Read(burned, kRecordBytes) == 0) return 0;
  uint8_t record[kRecordBytes];
  if (!BuildRecord(record)) return 0;
  // The nibble goes in last: it covers every other bit, and it is ORed into bits that BuildRecord
  // left 0.
  SetCheckNibble(record);
  // Burned bits stay: only the very same record may be written over them.
  if (!IsBlank(burned) && std::memcmp(burned, record, kRecordBytes) != 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::Efuse, "WriteRecord"), "Efuse 已写过，数据不为全0, 并且与现在的数据不一样");
    return 0;
  }
  uint8_t back[kRecordBytes] = {};
  if (Write(record, kRecordBytes) == 0 || Read(back, kRecordBytes) == 0) return 0;
  if (std::memcmp(back, record, kRecordBytes) != 0) {
    AddEntryError(m_pEntry, Location(SourceUnit::Efuse, "WriteRecord"), "Efuse 写入数据校验失败");
    return 0;
  }
  return 1;
}

int CEfuse::MarkBad() {
  uint8_t record[kRecordBytes] = {};
  if (Read(record, kRecordBytes) == 0) return -1;
  const uint8_t burnedNibble = static_cast<uint8_t>(record[15] >> 4);
  if (!IsBlank(record) && burnedNibble != CheckNibbleOf(record)) return 0;  // not ours to mark
  // Setting one clear bit flips exactly one bit of the computed nibble, so the first clear bit
  // found makes a valid record fail. On a blank record bit 123 turns the computed 0xF into 0x7,
  // which the stored 0 does not match.
  for (int bit = kItemsEnd - 1; bit >= 0; --bit) {
    if (TestBit(record, bit)) continue;
    SetBit(record, bit);
    if (CheckNibbleOf(record) != burnedNibble) break;
  }
  // The burned nibble stays, and no longer matches the record.
  record[15] = static_cast<uint8_t>((record[15] & 0x0F) | burnedNibble << 4);
  uint8_t back[kRecordBytes] = {};
  if (Write(record, kRecordBytes) == 0 || Read(back, kRecordBytes) == 0) return -1;
  return std::memcmp(back, record, kRecordBytes) == 0 ? 1 : -1;
}
