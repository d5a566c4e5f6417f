/*
 * Turns a small geometry into a flash setting and an entry that planners can run on, and builds
 * bit masks for it. The Drive constructor works in a fixed order: user record, entry, flash
 * setting, flash model, fake pre-scan. The mask helpers take their lengths from that model. The
 * fake has no masks until SetPreScanMasks or the test fills them in.
 */
#include "engine/tests/support/CollsetFixture.h"

#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"

namespace collsettest {

FlashSetting Geometry::Setting() const {
  FlashSetting s{};
  s.CellNum = static_cast<uint8_t>(cells);
  s.BankOfChip = static_cast<uint8_t>(banks);
  s.PhysicBlockOfBank = static_cast<uint16_t>(blocks);
  s.ValidBlockOfBank = static_cast<uint16_t>(validBlocks > 0 ? validBlocks : blocks);
  s.PlaneOfBank = static_cast<uint8_t>(planes);
  s.ErasePageOfBlock = s.ValidPageOfBlock = s.PhysicPageOfBlock = static_cast<uint16_t>(pages);
  s.SectorOfPage = static_cast<uint8_t>(sectors);
  s.PageBytes = static_cast<uint16_t>(sectors * 528);
  s.ShapeCount = 1;
  s.SlcEccPercent = 50;
  return s;
}

Drive::Drive(const Geometry& geometry, const std::vector<std::string>& pageMaskSettings, uint32_t extFlag,
             uint16_t nandFlashFlag)
    : m_geo(geometry) {
  UserSetting record{};
  if (!pageMaskSettings.empty()) {
    auto store = std::make_unique<CIniStore>();
    for (size_t i = 0; i < pageMaskSettings.size(); ++i) {
      // For 16 pages the second text goes under the key PageMask16_0_1.
      const std::string key = "PageMask" + std::to_string(geometry.pages) + "_0_" + std::to_string(i);
      store->SetString("PageMask", std::string_view(key), std::string_view(pageMaskSettings[i]));
    }
    // The store is registered before the entry is built from the record. Without page-mask texts
    // the field stays zero.
    record.Store = RegisterIniStore(std::move(store));
  }
  m_entry = std::make_unique<CEntry>(&record);
  FlashSetting s = geometry.Setting();
  s.ExtFlag = extFlag;
  s.NandFlashFlag = nandFlashFlag;
  // The setting has to be in the entry first, because the flash model is constructed from the
  // entry's own setting.
  m_entry->SetFlashSetting(s);
  m_entry->SetFlash(MakeFlashModelLink(
      std::make_unique<CFlash>(geometry.chips, m_entry->GetFlashSetting(), m_entry->GetUserSetting())));
  auto pre = std::make_unique<FakePreScan>();
  // The entry takes ownership below; this plain pointer stays valid only while the entry holds
  // this pre-scan.
  m_pre = pre.get();
  m_entry->SetPreScan(std::move(pre));
}

std::vector<uint8_t> Drive::Pages(int first, int last) const {
  std::vector<uint8_t> m(static_cast<size_t>(m_entry->GetFlash()->m_pageMaskBytes), 0);
  // Bit i lives in byte i / 8, lowest bit first: Pages(6, 10) gives 0xC0 in byte 0 and 0x03 in
  // byte 1. The range is not checked against the mask's length.
  for (int i = first; i < last; ++i) m[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
  return m;
}

std::vector<uint8_t> Drive::Sectors(int first, int last) const {
  std::vector<uint8_t> m(static_cast<size_t>(m_entry->GetFlash()->m_sectorMaskBytes), 0);
  for (int i = first; i < last; ++i) m[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
  return m;
}

void Drive::SetPreScanMasks() {
  const int planes = m_entry->GetFlash()->m_totalPlanes;
  m_pre->pageMasks.assign(static_cast<size_t>(planes), Pages(0, m_geo.pages));
  m_pre->sectorMasks.assign(static_cast<size_t>(planes), Sectors(0, m_geo.sectors));
}

void Drive::SetBins(const std::vector<uint32_t>& mb) {
  // Values past the 80th are ignored, and bins beyond the given list keep what they held.
  for (size_t i = 0; i < mb.size() && i < 80; ++i) user()->Bins[i].Capacity = mb[i];
}

}  // namespace collsettest
