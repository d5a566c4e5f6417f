#include "engine/record/TableReader.h"

#include <unordered_set>

#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/support/ByteOrder.h"
#include "engine/support/FileHelpers.h"
#include "engine/support/ProfileFile.h"
#include "engine/variant/Variant.h"
#include "platform/paths/StationPaths.h"

#define READ_TABLE_HERE Location(SourceUnit::ReadTable, __LINE__)

CTableReader::CTableReader(CEntry* entry)
    : CTableReader(entry, [entry](uint8_t source, uint32_t page, uint8_t* reply) {
        CIcControl* control = entry != nullptr ? entry->GetIcControl() : nullptr;
        // A command the controller refused (no table found) is a failed read.
        return control != nullptr && control->SendCmdAA(source, page, reply, kReplyBytes) != 0 &&
                       control->GetLastStatus() == 0
                   ? 1
                   : 0;
      }) {}

CTableReader::CTableReader(CEntry* entry, PageSource source)
    : m_entry(entry), m_source(std::move(source)), m_reply(kReplyBytes) {}

int CTableReader::Read(uint8_t source, uint32_t page) {
  std::fill(m_reply.begin(), m_reply.end(), 0);
  return m_source && m_source(source, page, m_reply.data()) != 0 ? 1 : 0;
}

int CTableReader::ReadMpInfo() {
  m_data.clear();
  std::unordered_set<uint32_t> visited;
  uint32_t page = 0;
  for (int pages = 0;; ++pages) {
    // The links come from the drive: a walk that never ends is refused.
    if (pages == kMaxPages) {
      AddEntryError(m_entry, READ_TABLE_HERE, "Read mpinfo: more than %d pages", kMaxPages);
      return 0;
    }
    if (Read(pages == 0 ? kMpInfo : kPage, page) == 0) {
      AddEntryError(m_entry, READ_TABLE_HERE, "SendCmdAA fail");
      return 0;
    }
    if (m_reply[kEccStatusAt] != 0) {
      AddEntryError(m_entry, READ_TABLE_HERE, "Read mpinfo ecc error");
      return 0;
    }
    // Only the data area holds table bytes; a longer count would take the
    // reply's own trailer for data.
    const int valid = m_reply[kValidLengthAt] << 8 | m_reply[kValidLengthAt + 1];
    if (valid > kDataBytes) return 0;
    const uint32_t link = GetBe32(m_reply.data() + kLinkAt);
    if (link >= 0x1000000) {
      AddEntryError(m_entry, READ_TABLE_HERE, "Wrong spare data");
      return 0;
    }
    m_data.insert(m_data.end(), m_reply.begin(), m_reply.begin() + valid);
    if (link == kEndLink) break;
    page = link & 0xFFFFFF;
    if (!visited.insert(page).second) {
      AddEntryError(m_entry, READ_TABLE_HERE, "Read mpinfo: page %u is linked twice", page);
      return 0;
    }
  }

  if (m_entry != nullptr && CVariant::This().WritesDebugDumps()) {
    const std::string folder = station::DebugPortFolder(m_entry->GetPortIndex());
    station::MakeFolders(folder);
    WriteFileReplacing(folder + "Read_MpInfo.bin", m_data.data(), m_data.size());
  }

  const std::string uiConfig = station::FolderPath(station::Folder::Config) + "UIConfig.ini";
  if (GetProfileInt(uiConfig, "Config", "ShowFixedCap", 0) != 0 && ReadRealCapacity() < 0) return 0;
  return 1;
}

int CTableReader::GetData(std::vector<uint8_t>& out) const {
  out = m_data;
  return static_cast<int>(m_data.size());
}

int CTableReader::ReadRealCapacity() {
  // Both tables before the USB-information table: a failed command or a page
  // that did not read correctly ends the read.
  const struct {
    uint8_t source;
    const char* failed;
  } reads[] = {{kBootIndex, "SendCmdAA BootIndex Table fail"}, {kBadColumn, "SendCmdAA Badcolumn fail"}};
  for (const auto& r : reads) {
    const bool sent = Read(r.source, 0) != 0;
    if (!sent || m_reply[kEccStatusAt] != 0) {
      AddEntryError(m_entry, READ_TABLE_HERE, "%s", sent ? "Read Badcolumn table ecc error" : r.failed);
      return -1;
    }
  }
  // The bad-column table starts with its read-only header, which holds the
  // first pages of the USB-information table and of its other copy.
  const uint32_t copies[2] = {GetBe32(m_reply.data() + 36), GetBe32(m_reply.data() + 40)};
  for (uint32_t page : copies) {
    if (page == 0xFFFFFFFF) continue;
    if (Read(kPage, page) == 0) {
      AddEntryError(m_entry, READ_TABLE_HERE, "SendCmdAA fail");
      return -1;
    }
    uint32_t sectors = 0;
    for (int at : {30, 34, 38, 42}) sectors += GetBe32(m_reply.data() + at);
    if (m_entry != nullptr) m_entry->SetRealCapacity(sectors);
    return 0;
  }
  return -1;
}

int ReadProductionRecord(CEntry& entry, std::vector<uint8_t>& record) {
  CTableReader reader(&entry);
  if (reader.ReadMpInfo() == 0) return 0;
  return reader.GetData(record);
}
