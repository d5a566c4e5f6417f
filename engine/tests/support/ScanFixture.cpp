#include "engine/tests/support/ScanFixture.h"

#include <cstring>

#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/settings/UserSetting.h"
#include "sim/CodeImage.h"

std::string ScanGeometry::StationKeys() const {
  return "chips=" + std::to_string(chips) + "\nbanks=" + std::to_string(banks) + "\nblocks=" + std::to_string(blocks) +
         "\nplanes=" + std::to_string(planes) + "\npages=" + std::to_string(pages) + "\npagebytes=" +
         std::to_string(pageBytes) + "\nsectors=" + std::to_string(sectors) + "\nshapes=" + std::to_string(shapes) +
         "\ncells=" + std::to_string(cells) + "\n";
}

FlashSetting ScanGeometry::Setting() const {
  FlashSetting s = DefaultFlashSetting("TEST");
  s.CellNum = static_cast<uint8_t>(cells);
  s.BankOfChip = static_cast<uint8_t>(banks);
  s.PhysicBlockOfBank = s.ValidBlockOfBank = static_cast<uint16_t>(blocks);
  s.PlaneOfBank = static_cast<uint8_t>(planes);
  s.ErasePageOfBlock = s.PhysicPageOfBlock = s.ValidPageOfBlock = static_cast<uint16_t>(pages);
  s.SectorOfPage = static_cast<uint8_t>(sectors);
  s.PageBytes = static_cast<uint32_t>(pageBytes);
  s.ShapeCount = static_cast<uint8_t>(shapes);
  s.ReadRetryNum = 0;
  s.SLCReadRetryNum = 0;
  s.SlcEccPercent = 100;
  s.Factory_Column = 0;
  s.Factory_DataLen = 2;
  s.Factory_Page[0] = 0;
  s.Factory_Page[1] = -1;
  return s;
}

void ScanDriveTest::Build(const ScanGeometry& geometry, const std::string& controller, const std::string& extraKeys) {
  geo = geometry;
  UseStation("[hub usb1]\nports=4\n[drive a]\nusb=1-1\ncontroller=" + controller + "\n" + geo.StationKeys() + extraKeys);
  icType = controller == "chipX 2014" ? 0 : 3;
  const std::string family = icType == 0 ? "8841" : "8851";
  const auto scanCode = sim::MakeCodeImage("scan", family, 2048);
  const auto mpCode = sim::MakeCodeImage("mp", family, 2048);
  home.Write("Code/" + family + "/extscan_nml.bin", std::string(scanCode.begin(), scanCode.end()));
  home.Write("Code/" + family + "/extmp.bin", std::string(mpCode.begin(), mpCode.end()));

  UserSetting us{};
  us.EccLevel = 16;
  us.ScanRetryEccLimitPercent = 100;
  entry = std::make_unique<CEntry>(&us);
  entry->GetDevice()->SetSleeper(&sleeper);
  ASSERT_EQ(entry->GetDevice()->OpenByPath(PathOf(0).c_str()), 1);
  entry->SetIcControl(std::make_unique<CIcControl>(entry->GetDevice(), icType));
  entry->SetErrorEx(run);
  entry->SetPortIndex(0);
  entry->SetFlashSetting(geo.Setting());
  auto model = std::make_unique<CFlash>(geo.chips, entry->GetFlashSetting(), entry->GetUserSetting());
  uint8_t chipInfo[CFlash::kChipInfoBytes] = {};
  chipInfo[8] = static_cast<uint8_t>((1u << geo.chips) - 1);
  model->SetChipInfo(chipInfo, icType, true);
  flash = model.get();
  entry->SetFlash(MakeFlashModelLink(std::move(model)));
  auto pre = std::make_unique<ScanPreScan>();
  preScan = pre.get();
  entry->SetPreScan(std::move(pre));
  station->ClearTrace();
}

void ScanDriveTest::TearDown() {
  entry.reset();
  SimStationTest::TearDown();
}

std::vector<uint8_t> ScanDriveTest::AllPages() const {
  std::vector<uint8_t> mask(static_cast<size_t>(flash->m_pageMaskBytes), 0);
  for (int p = 0; p < geo.pages; ++p) mask[static_cast<size_t>(p / 8)] |= static_cast<uint8_t>(1u << (p % 8));
  return mask;
}

std::vector<std::string> ScanDriveTest::SimLog() {
  std::vector<std::string> log;
  station->WithDrive(0, [&](sim::SimDrive& d) { log = d.log; });
  return log;
}

std::vector<std::vector<uint8_t>> ScanDriveTest::A8Blocks() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : station->Trace())
    if (r.cdb.size() == 16 && r.cdb[0] == 0xF1 && r.cdb[15] == 0xA8) out.push_back(r.cdb);
  return out;
}
