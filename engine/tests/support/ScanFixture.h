// Test fixture: one simulated drive whose NAND (station-file keys) matches a
// flash setting, opened as an entry with a flash model, a pre-scan stand-in
// and tagged scan and MP code files, ready for device scans.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/tests/support/SimStationFixture.h"
#include "engine/tests/support/StationHome.h"
#include "platform/faultbook/ErrorEx.h"

// The pre-scan result a scan reads: limits per plane, read mode, analyzer.
struct ScanPreScan : IPreScanLink {
  CPreScan* GetPreScan() override { return nullptr; }
  int GetResultKind() const override { return 1; }
  bool IsWordLineMode() const override { return false; }
  int GetPlaneErrorLimit(int, int kind) const override { return kind != 0 ? reliableLimit : limit; }
  bool Serialize(CArchive&, uint16_t) override { return true; }
  int GetReadMode() const override { return readMode; }
  CBadColumnAnalyzer* GetBadColumnAnalyzer() override { return analyzer; }
  void GetBindShifts(int* p, int* b, int* c) const override { *p = planeShift, *b = 0, *c = 0; }
  int GetPlaneEccBytes(int, int) const override { return eccBytes; }
  int limit = 20;
  int reliableLimit = 10;
  int readMode = 2;
  int planeShift = 0;
  int eccBytes = 0;
  CBadColumnAnalyzer* analyzer = nullptr;
};

// The geometry of a small test flash, as station-file keys and as a flash
// setting: chips x banks x blocks, planes interleaved, `pages` a block.
struct ScanGeometry {
  int chips = 1, banks = 1, blocks = 64, planes = 2, pages = 16;
  int pageBytes = 8640, sectors = 16, shapes = 1;
  int cells = 2;  // bits a cell
  std::string StationKeys() const;
  FlashSetting Setting() const;
};

class ScanDriveTest : public SimStationTest {
 protected:
  void SetUp() override {}
  // controller: "chipX 2014" (type 0, 9-byte records) or "chipY 2016" (type 3);
  // extraKeys: further station-file lines of the drive (errors, defects).
  void Build(const ScanGeometry& geometry, const std::string& controller, const std::string& extraKeys = "");
  void TearDown() override;

  // Every page of a block set (ValidPageOfBlock pages).
  std::vector<uint8_t> AllPages() const;
  std::vector<std::string> SimLog();
  // A8 command blocks traced since the last ClearTrace.
  std::vector<std::vector<uint8_t>> A8Blocks();

  ScanGeometry geo;
  StationHome home;
  std::shared_ptr<CErrorEx> run = std::make_shared<CErrorEx>();
  std::unique_ptr<CEntry> entry;
  ScanPreScan* preScan = nullptr;
  CFlash* flash = nullptr;
  int icType = 0;
};
