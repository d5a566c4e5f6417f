#include "engine/record/MpInfoManager.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "BuildSettings.h"
#include "engine/entry/Entry.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Archive.h"
#include "engine/support/ByteOrder.h"
#include "platform/compress/Compress.h"

namespace {

constexpr int kHeaderWords = CMpInfoManager::kHeaderBytes / 4;

}  // namespace

void PutLocalTime(uint8_t out[CMpInfoManager::kTimeBytes]) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  const uint16_t fields[8] = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                              static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
                              static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
                              static_cast<uint16_t>(local.tm_sec),         static_cast<uint16_t>(ms)};
  for (int i = 0; i < 8; ++i) PutLe16(out + 2 * i, fields[i]);
}

std::string GetModuleFileVersion() { return build_settings::kFileVersion; }

uint32_t ParseVersion(const std::string& text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    parts.push_back(value & 0xFF);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (text.empty() || parts.empty()) return 0;
  uint32_t packed = parts.back();
  for (size_t i = 0; i + 1 < parts.size() && i < 3; ++i) packed |= parts[i] << (24 - 8 * i);
  return packed;
}

void CopyMpInfoHeader(const uint8_t* from, uint8_t* to) { std::memcpy(to, from, CMpInfoManager::kHeaderBytes); }

CMpInfoManager::CMpInfoManager(CEntry* entry) : m_entry(entry) {}

void CMpInfoManager::InitHeader() {
  std::memset(m_header, 0, sizeof m_header);
  if (const UserSetting* us = m_entry != nullptr ? m_entry->GetUserSetting() : nullptr) {
    m_header[kMpModeAt] = static_cast<uint8_t>(us->ScanLevel);
    m_header[kEccLevelAt] = static_cast<uint8_t>(us->EccLevel);
    m_header[kOptimizeTypeAt] = static_cast<uint8_t>(us->OptimizeType);
  }
  PutLocalTime(m_header + kTimeAt);
  PutLe32(m_header + kVersionAt, ParseVersion(GetModuleFileVersion()));
  PutLe16(m_header + kSchemaAt, kSchemaVersion);
}

int CMpInfoManager::Pack() {
  if (m_entry == nullptr) return 0;
  std::vector<uint8_t> state;
  {
    CArchive archive(state, CArchive::store);
    if (m_entry->SerializeScanState(archive, kSchemaVersion) == 0) return 0;
  }
  // A run packs the same state more than once (the trial allocation sizes
  // the MP information table with it, then the tables are written): the
  // last state packed on this thread and its stream are kept, and equal
  // state bytes take that stream (the same bytes, without compressing again).
  thread_local std::vector<uint8_t> lastState, lastPacked;
  if (state.empty() || state != lastState) {
    CCompress codec;
    const int packed = codec.Compress(state.data(), static_cast<int>(state.size()));
    if (packed <= 0) return 0;
    lastPacked.assign(static_cast<size_t>(packed), 0);
    codec.GetResult(lastPacked.data());
    lastState = std::move(state);
  }
  const int packed = static_cast<int>(lastPacked.size());
  std::vector<uint8_t> record(static_cast<size_t>(kHeaderBytes + packed));
  // The buffer's header part follows the setters and AddHistory; a fresh one
  // starts from the header as it stands.
  std::memcpy(record.data(), m_header, kHeaderBytes);
  std::memcpy(record.data() + kHeaderBytes, lastPacked.data(), lastPacked.size());
  m_buffer = std::move(record);
  m_length = kHeaderBytes + packed;
  return 1;
}

int CMpInfoManager::Unpack(const uint8_t* data, int length) {
  // Everything is checked before the manager takes the record: a refused one
  // leaves it as it was.
  if (data == nullptr || length < kHeaderBytes) return 0;
  // The payload length comes from the drive: it must lie inside the record.
  const uint32_t packed = GetLe32(data + kPayloadLengthAt);
  if (packed > static_cast<uint32_t>(length - kHeaderBytes)) return 0;
  std::vector<uint8_t> payload(data + kHeaderBytes, data + kHeaderBytes + packed);
  CCompress codec;
  const int expanded = codec.Expend(payload.data(), static_cast<int>(packed));
  if (expanded <= 0) return 0;
  std::vector<uint8_t> state(static_cast<size_t>(expanded));
  codec.GetResult(state.data());
  if (m_entry == nullptr) return 0;
  // The state is read under the record's header (its schema decides how),
  // and the header it replaced comes back when the state is refused.
  uint8_t previous[kHeaderBytes];
  std::memcpy(previous, m_header, kHeaderBytes);
  std::memcpy(m_header, data, kHeaderBytes);
  CArchive archive(state.data(), state.size());
  if (m_entry->SerializeScanState(archive, GetSchemaVersion()) == 0 || !archive.Good()) {
    std::memcpy(m_header, previous, kHeaderBytes);
    return 0;
  }
  m_buffer.assign(data, data + kHeaderBytes + packed);
  m_length = kHeaderBytes + static_cast<int>(packed);
  return 1;
}

void CMpInfoManager::AddHistory(uint32_t realCapacity) {
  const UserSetting* us = m_entry != nullptr ? m_entry->GetUserSetting() : nullptr;
  if (us != nullptr && us->ScanLevel == 2) {
    // A re-production: five slots, the oldest entry dropped once they are
    // full. The count byte saturates instead of wrapping, so that it never
    // reads as free slots again after 255 re-productions.
    int count = m_header[kHistoryCountAt];
    int slot = count;
    if (count >= kHistorySlots) {
      std::memmove(m_header + kHistoryAt, m_header + kHistoryAt + kHistoryBytes, (kHistorySlots - 1) * kHistoryBytes);
      slot = kHistorySlots - 1;
    }
    uint8_t* at = m_header + kHistoryAt + kHistoryBytes * slot;
    PutLocalTime(at);
    PutLe32(at + kTimeBytes, ParseVersion(GetModuleFileVersion()));
    PutLe32(at + kTimeBytes + 4, realCapacity);
    if (count < 255) m_header[kHistoryCountAt] = static_cast<uint8_t>(count + 1);
  } else {
    const uint32_t word0 = GetHeaderValue(0), word1 = GetHeaderValue(1);
    const uint8_t multiBind = m_header[kMultiBindAt];
    InitHeader();
    PutLe32(m_header, word0);
    PutLe32(m_header + 4, word1);
    m_header[kMultiBindAt] = multiBind;
    PutLe32(m_header + kCapacityAt, realCapacity);
  }
  PutLe32(m_header + kPayloadLengthAt, static_cast<uint32_t>(m_length > kHeaderBytes ? m_length - kHeaderBytes : 0));
  if (const FlashSetting* fs = m_entry != nullptr ? m_entry->GetFlashSetting() : nullptr) {
    PutLe16(m_header + kNandFlashFlagAt, fs->NandFlashFlag);
    PutLe16(m_header + kNandEnableInfoAt, fs->NandEnableInfo);
    PutLe32(m_header + kExtFlagAt, fs->ExtFlag);
  }
  if (m_entry != nullptr) {
    PutLe16(m_header + kTablePlaneAt, m_entry->GetTablePlane());
    m_header[kMpModeByteAt] = m_entry->GetMpMode(1);
  }
  CopyHeaderToBuffer();
}

int CMpInfoManager::SetHeaderValue(int index, uint32_t value) {
  if (index < 0 || index >= kBootPageWords) return 0;
  PutLe32(m_header + 4 * index, value);
  CopyHeaderToBuffer();
  return 1;
}

void CMpInfoManager::SetMultiBind(uint8_t flag) {
  m_header[kMultiBindAt] = flag;
  CopyHeaderToBuffer();
}

void CMpInfoManager::SetMpModeByte(uint8_t value) {
  m_header[kMpModeByteAt] = value;
  CopyHeaderToBuffer();
}

uint32_t CMpInfoManager::GetHeaderValue(int index) const {
  if (index < 0 || index >= kHeaderWords) return 0;
  return GetLe32(m_header + 4 * index);
}

uint16_t CMpInfoManager::GetSchemaVersion() const {
  return GetLe16(m_header + kSchemaAt);
}

void CMpInfoManager::CopyHeaderToBuffer() {
  if (m_buffer.size() >= static_cast<size_t>(kHeaderBytes)) std::memcpy(m_buffer.data(), m_header, kHeaderBytes);
}
