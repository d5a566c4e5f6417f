// Two tables whose data comes whole from elsewhere: the configuration data
// table (kind 3, the configuration record swapped for the device) and the
// MP information table (kind 8, the production record; its page links
// carry no 0x2000000 flag).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/table/ConfigTable.h"
#include "engine/table/TableObject.h"

class CConfigDataTable : public CTableObject {
 public:
  // collsets: the number of final collsets (the data is 640 + 256 each).
  CConfigDataTable(CEntry* entry, ITableSite* site, CConfigTable* config, int collsets);
  ~CConfigDataTable() override;
  int AllocTable() override;
  // Completes the record with the current LBA inputs (they may change
  // between the two updates when collset 0 is set apart).
  int UpdateTable() override;
  void SetLbaInput(std::function<ConfigLbaInput()> input) { m_input = std::move(input); }

 private:
  CConfigTable* m_config;
  int m_collsets;
  std::function<ConfigLbaInput()> m_input;
};

class CMPInfoTable : public CTableObject {
 public:
  // record: gives the production record buffer (header and compressed state).
  CMPInfoTable(CEntry* entry, ITableSite* site, std::function<std::vector<uint8_t>()> record);
  ~CMPInfoTable() override;
  int AllocTable() override;
  int UpdateTable() override;

 private:
  std::function<std::vector<uint8_t>()> m_record;
};
