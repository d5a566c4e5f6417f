/*
 * Holds two lists of 16-bit seeds, loaded once in the constructor, and turns them into the bytes
 * of a flash table. AllocTable sizes the pages from the list lengths and UpdateTable then writes
 * the same lists through GetSeeds, so the lists must not change between the two calls. A load
 * failure only leaves a list empty; AllocTable reports it when both lists are empty. GetSeedSpace
 * and CheckRamLayout place the seeds in controller RAM from the same byte count.
 */
#include "engine/table/RandSeedTable.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/settings/FlashSetting.h"
#include "platform/paths/StationPaths.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kUnit = "RandSeedTable";
constexpr int kSeedBase = 12000;
// The seeds end here whatever their number (12000 + 256).
constexpr int kSeedEnd = kSeedBase + 256;

// Reads little-endian words: the bytes 34 12 give 0x1234. A file that cannot be opened or is
// shorter than minimum gives an empty list, and an odd last byte is dropped.
std::vector<uint16_t> ReadSeeds(const std::string& path, size_t minimum) {
  std::vector<uint16_t> seeds;
  std::ifstream file(path, std::ios::binary);
  if (!file) return seeds;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || bytes.size() < minimum) return seeds;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    seeds.push_back(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return seeds;
}

}  // namespace

CRandSeedTable::CRandSeedTable(CEntry* entry, ITableSite* site, const FlashSetting* setting)
    : CTableObject(entry, site, 0) {
  m_kind = RANDSEED_TABLE;
  if (setting == nullptr) return;
  // The setting is packed: copy the field before reading it as char16_t.
  char16_t field[sizeof(setting->RandSeedFileName) / sizeof(char16_t)];
  std::memcpy(field, reinterpret_cast<const char*>(setting) + offsetof(FlashSetting, RandSeedFileName), sizeof field);
  // The name may fill the whole field without a terminator, so the scan also stops at the field's
  // end.
  size_t n = 0;
  while (n < std::size(field) && field[n] != 0) ++n;
  const std::string name = text::ToUtf8(std::u16string_view(field, n));
  const std::string bin = station::FolderPath(station::Folder::Bin);
  if (name.empty()) {
    for (int i = 0; i < kDefaultSeedCount; ++i) m_seeds.push_back(DefaultRandSeed(i));
  } else {
    // A name from the flash file stays inside the bin folder.
    const station::Resolved resolved = station::ResolveInside(bin, name);
    // A refused name leaves m_seeds empty; the built-in seeds stand in only for an empty name.
    if (resolved.ok) m_seeds = ReadSeeds(resolved.path, 0);
  }
  if (setting->NandFlashFlag & 0x200) m_extraSeeds = ReadSeeds(bin + "ExtSeed.bin", 2);
}

CRandSeedTable::~CRandSeedTable() = default;

int CRandSeedTable::GetSeeds(std::vector<uint8_t>& out, bool withExtras) const {
  out.clear();
  const auto put = [&out](uint16_t seed) {
    out.push_back(static_cast<uint8_t>(seed >> 8));
    out.push_back(static_cast<uint8_t>(seed));
  };
  for (uint16_t seed : m_seeds) put(seed);
  if (withExtras) {
    for (uint16_t seed : m_extraSeeds) put(seed);
  }
  return static_cast<int>(out.size());
}

uint16_t CRandSeedTable::GetSeedSpace() const {
  // 128 seeds without extras take 256 bytes and start at 12000; 192 seeds take 384 bytes and start
  // at 11872.
  const int bytes = 2 * (GetSeedCount() + GetExtSeedCount());
  return static_cast<uint16_t>(kSeedBase - (bytes - 256));
}

std::string CRandSeedTable::CheckRamLayout(int reservedRam, int columnBytes) const {
  const int bytes = 2 * (GetSeedCount() + GetExtSeedCount());
  // The start stays an int, so a list too long for the RAM shows up as a low or negative start in
  // the first test, not as a wrapped address.
  const int start = kSeedEnd - bytes;
  char reason[160];
  if (start < reservedRam) {
    std::snprintf(reason, sizeof reason, "%d seeds do not fit below the fixed RAM areas", bytes / 2);
    return reason;
  }
  if (reservedRam + columnBytes > start) {
    std::snprintf(reason, sizeof reason, "bad-column table (0x%x..0x%x) overlaps the seeds at 0x%x", reservedRam,
                  reservedRam + columnBytes, start);
    return reason;
  }
  return {};
}

int CRandSeedTable::AllocTable() {
  if (m_site->GetSlotCount() <= 0) {
    m_site->AddError("RandSeedTable no validbyte", kUnit, __LINE__);
    return 0;
  }
  const int length = 2 * (GetSeedCount() + GetExtSeedCount());
  if (length == 0) {
    m_site->AddError("OriDataLen = 0", kUnit, __LINE__);
    return 0;
  }
  return AllocPages(length, "RandSeedTable no validbyte", kUnit);
}

int CRandSeedTable::UpdateTable() {
  std::vector<uint8_t> data;
  GetSeeds(data, true);
  // BuildPages gets no length, so the buffer is padded with zeros to m_dataLength first.
  data.resize(m_dataLength, 0);
  return BuildPages(data.data());
}
