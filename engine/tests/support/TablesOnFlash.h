// Test helper: a small copy of the system tables built by the engine's table
// objects and programmed into a drive through CIcControl (A7): the boot
// page at boot candidate 0 of chip 0, a bad-column table whose data starts
// with the read-only header naming the production record, and the MP
// information table holding the record. Enough for the controller's table
// walk (AA) to find the record.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/TableObject.h"
#include "engine/tests/support/TableSiteFake.h"

class CIcControl;

namespace tabletest {

class TablesOnFlash {
 public:
  static constexpr uint32_t kBootPage = 640;        // candidate 0 of one chip
  static constexpr uint32_t kFirstTablePage = 1344;  // block 21 of 64-page blocks

  TablesOnFlash();
  ~TablesOnFlash();
  // Allocates and builds the tables with `record` as the production
  // record; false with the site's errors when a table cannot be built.
  bool Build(const std::vector<uint8_t>& record);
  // Programs the boot page and every table page; false at the first command
  // that fails or answers a status.
  bool Program(CIcControl& ic);

  FakeTableSite site;
  std::unique_ptr<CTableObject> badColumn;
  std::unique_ptr<CTableObject> mpInfo;
  std::vector<uint8_t> bootImage;
};

// Reads every data unit of the table's pages back with A6 (table mode, as
// the verify pass reads ordinary tables) and compares data, link and ECC
// status: "" when all match, else what differed first ("ecc", "data",
// "spare" with the page, or "command").
std::string VerifyUnits(CIcControl& ic, const CTableObject& table);

// A6 reply of one unit: 128 data bytes, the link at 128, ECC status at 132.
struct UnitRead {
  bool sent = false;
  uint8_t status = 0;
  std::vector<uint8_t> reply;
};
UnitRead ReadUnit(CIcControl& ic, uint32_t page, const Record& unit);

}  // namespace tabletest
