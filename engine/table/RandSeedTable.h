// The random seed table (kind 6): the randomizer seeds of the flash setting's
// seed file (or the 128 built-in ones) and the extra seeds, big-endian. It
// also places the seeds in controller RAM (GetSeedSpace).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/TableObject.h"

struct FlashSetting;

class CRandSeedTable : public CTableObject {
 public:
  // Reads the seed files now (the settings name them; the files live in the
  // station's bin folder).
  CRandSeedTable(CEntry* entry, ITableSite* site, const FlashSetting* setting);
  ~CRandSeedTable() override;

  int AllocTable() override;
  int UpdateTable() override;

  // The seeds and, with extras, the extra seeds, each big-endian.
  int GetSeeds(std::vector<uint8_t>& out, bool withExtras) const;
  int GetSeedCount() const { return static_cast<int>(m_seeds.size()); }
  int GetExtSeedCount() const { return static_cast<int>(m_extraSeeds.size()); }
  // RAM address of the seeds: 12000 - ((seeds + extra seeds) x 2 - 256).
  uint16_t GetSeedSpace() const;
  static uint16_t GetDefaultSeed(int i) { return DefaultRandSeed(i); }

  // The controller RAM plan: the firmware bad-column table at
  // reservedRam (columnBytes long) must end at or before the seeds, and the
  // seeds must not start below it. Empty when they fit, else the reason.
  std::string CheckRamLayout(int reservedRam, int columnBytes) const;

 private:
  std::vector<uint16_t> m_seeds;
  std::vector<uint16_t> m_extraSeeds;
};
