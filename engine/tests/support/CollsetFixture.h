// Capacity-planning fixture: a small flash model on an entry, with a fake
// pre-scan result (limits, masks, ECC bytes per plane) and an optional store
// of page-mask settings, so planners run on scan buffers built in the test.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"

namespace collsettest {

struct FakePreScan : IPreScanLink {
  CPreScan* GetPreScan() override { return nullptr; }
  int GetResultKind() const override { return 1; }
  bool IsWordLineMode() const override { return wordLine; }
  int GetPlaneErrorLimit(int plane, int) const override { return Pick(limits, plane, 20); }
  int GetPlaneErrorLimitSingle(int plane, int) const override { return Pick(singleLimits, plane, 10); }
  bool Serialize(CArchive&, uint16_t) override { return true; }
  const uint8_t* GetPlaneBitmap() const override { return planeBitmap.empty() ? nullptr : planeBitmap.data(); }
  const uint8_t* GetPageMask(int plane, int) const override { return Row(pageMasks, plane); }
  const uint8_t* GetSectorMask(int plane) const override { return Row(sectorMasks, plane); }
  int GetPlaneEccBytes(int plane, int) const override { return Pick(eccBytes, plane, 40); }
  bool IsSlcFallback() const override { return slcFallback; }

  static int Pick(const std::vector<int>& v, int plane, int fallback) {
    return plane >= 0 && plane < static_cast<int>(v.size()) ? v[static_cast<size_t>(plane)] : fallback;
  }
  static const uint8_t* Row(const std::vector<std::vector<uint8_t>>& rows, int plane) {
    return plane >= 0 && plane < static_cast<int>(rows.size()) && !rows[static_cast<size_t>(plane)].empty()
               ? rows[static_cast<size_t>(plane)].data()
               : nullptr;
  }

  bool wordLine = false;
  bool slcFallback = false;
  std::vector<int> limits;        // per plane; 20 when missing
  std::vector<int> singleLimits;  // per plane; 10 when missing
  std::vector<int> eccBytes;      // per plane; 40 when missing
  std::vector<uint8_t> planeBitmap;
  std::vector<std::vector<uint8_t>> pageMasks;
  std::vector<std::vector<uint8_t>> sectorMasks;
};

// chips x banks x blocks (all valid unless validBlocks is set), planes
// interleaved, `pages` pages of `sectors` sectors.
struct Geometry {
  int chips = 1, banks = 1, blocks = 64, validBlocks = 0, planes = 2, pages = 16, sectors = 4, cells = 2;
  FlashSetting Setting() const;
};

class Drive {
 public:
  // pageMaskSettings: texts of the "PageMask" store keys by index (empty: none).
  explicit Drive(const Geometry& geometry, const std::vector<std::string>& pageMaskSettings = {},
                 uint32_t extFlag = 0, uint16_t nandFlashFlag = 0);
  CEntry* entry() { return m_entry.get(); }
  CFlash* flash() { return m_entry->GetFlash(); }
  FlashSetting* setting() { return m_entry->GetFlashSetting(); }
  UserSetting* user() { return m_entry->GetUserSetting(); }
  FakePreScan* pre() { return m_pre; }
  // A mask with bits first .. last - 1 set, of the flash model's page-mask
  // or sector-mask length.
  std::vector<uint8_t> Pages(int first, int last) const;
  std::vector<uint8_t> Sectors(int first, int last) const;
  // Every pre-scan plane gets pages [0, pages) and every sector.
  void SetPreScanMasks();
  // Capacity bins in MB, best first.
  void SetBins(const std::vector<uint32_t>& mb);

 private:
  std::unique_ptr<CEntry> m_entry;
  FakePreScan* m_pre = nullptr;
  Geometry m_geo;
};

}  // namespace collsettest
