// Data-package fixture: a collset test drive with the layers the package
// needs (record, package, configuration record) and stand-ins for the
// boot index, bad-column and partition tables (the boot index and
// bad-column stand-ins unless standIns is cleared), installed as the
// package's hooks for the life of the fixture.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/package/DataPackage.h"
#include "engine/tests/support/CollsetFixture.h"

namespace packagetest {

// The pre-scan of the fixture with a sector mode the package may set.
struct ModePreScan : collsettest::FakePreScan {
  int readMode = 1;
  std::vector<int> setModes;
  // The normal-mode bad-column analysis (null: none).
  std::unique_ptr<CBadColumnAnalyzer> analyzer;
  ModePreScan();
  ~ModePreScan() override;
  int GetReadMode() const override { return readMode; }
  void SetReadMode(int mode) override { setModes.push_back(mode); }
  CBadColumnAnalyzer* GetBadColumnAnalyzer() override { return analyzer.get(); }
  // An analysis of the entry's flash with the given bad bit columns
  // (absolute: plane x page bits + column).
  void Analyse(CEntry* entry, const std::vector<int>& columns);
};

class PackageDrive {
 public:
  explicit PackageDrive(const collsettest::Geometry& geometry, const std::vector<std::string>& pageMaskSettings = {},
                        uint32_t extFlag = 0, uint16_t nandFlag = 0);
  ~PackageDrive();

  CEntry* entry() { return m_drive.entry(); }
  collsettest::Drive& drive() { return m_drive; }
  ModePreScan* pre() { return m_pre; }
  CDataPackage* package() { return entry()->GetDataPackage(); }
  // The run's error entries, one a line.
  std::string Errors();

  // Copies (in creation order, counting from 0) whose boot index table
  // cannot be allocated.
  std::set<int> failingCopies;
  int bootCopiesMade = 0;
  bool standIns = true;
  // Bytes of the stand-in boot index and bad-column tables.
  int bootBytes = 64;
  int columnBytes = 3000;

 private:
  collsettest::Drive m_drive;
  ModePreScan* m_pre = nullptr;
  PackageTableHooks m_saved;
};

// A per-page scan buffer: `value` everywhere.
std::vector<uint8_t> PageScan(collsettest::Drive& d, uint8_t value);

}  // namespace packagetest
