/*
 * Turns two ready-made byte records into table pages. Both tables reserve pages in AllocTable from
 * the record's size and fill them in UpdateTable, so allocation has to come first. The update
 * fetches the data anew, checks it against the reserved capacity, pads it with zeros and passes it
 * to BuildPages.
 */
#include "engine/table/DataTables.h"

CConfigDataTable::CConfigDataTable(CEntry* entry, ITableSite* site, CConfigTable* config, int collsets)
    : CTableObject(entry, site, 0), m_config(config), m_collsets(collsets) {
  m_kind = CONFIG_TABLE;
}

CConfigDataTable::~CConfigDataTable() = default;

int CConfigDataTable::AllocTable() {
  if (m_site->GetSlotCount() <= 0) {
    m_site->AddError("ConfigDataTable no validbyte", "ConfigDataTable", __LINE__);
    return 0;
  }
  // Two collsets reserve 2 * 256 + 640 = 1152 bytes, the size UpdateLba produces for two disks.
  return AllocPages(m_collsets * 256 + 640, "ConfigDataTable no validbyte", "ConfigDataTable");
}

int CConfigDataTable::UpdateTable() {
  if (m_config == nullptr || !m_input) return 0;
  // Must precede GetRecord, which copies whatever the last update left.
  if (m_config->UpdateLba(m_input()) == 0) {
    m_site->AddError("ConfigDataTable UpdateLba fail", "ConfigDataTable", __LINE__);
    return 0;
  }
  std::vector<uint8_t> record;
  const int length = m_config->GetRecord(record);
  if (length > GetDataCapacity()) {
    m_site->AddError("ConfigDataTable record longer than its pages", "ConfigDataTable", __LINE__);
    return 0;
  }
  // Swaps the copy, so the shared record stays in host order for the next update.
  CConfigTable::SwapRecord(record.data(), length);
  record.resize(m_dataLength, 0);
  return BuildPages(record.data());
}

CMPInfoTable::CMPInfoTable(CEntry* entry, ITableSite* site, std::function<std::vector<uint8_t>()> record)
    : CTableObject(entry, site, 0), m_record(std::move(record)) {
  m_kind = MPINFO_TABLE;
}

CMPInfoTable::~CMPInfoTable() = default;

int CMPInfoTable::AllocTable() {
  if (m_site->GetSlotCount() <= 0) {
    m_site->AddError("MPInfoTable no validbyte", "MPInfoTable", __LINE__);
    return 0;
  }
  // Fetched here for its size alone; UpdateTable asks for the contents again.
  const std::vector<uint8_t> record = m_record ? m_record() : std::vector<uint8_t>();
  if (record.empty()) {
    m_site->AddError("MPInfo datalen = 0", "MPInfoTable", __LINE__);
    return 0;
  }
  return AllocPages(static_cast<int>(record.size()), "MPInfoTable no validbyte", "MPInfoTable");
}

int CMPInfoTable::UpdateTable() {
  std::vector<uint8_t> record = m_record ? m_record() : std::vector<uint8_t>();
  // The record may grow with the history entry; it must still fit its pages.
  if (record.empty() || static_cast<int>(record.size()) > GetDataCapacity()) {
    m_site->AddError("MPInfo record does not fit its pages", "MPInfoTable", __LINE__);
    return 0;
  }
  record.resize(m_dataLength, 0);
  return BuildPages(record.data());
}
