// BuildCollset on a realistic flash from a per-page scan buffer: 4 chips of
// 4,096 blocks (2 planes a bank), 256 pages of 16 sectors. The blocks
// argument scales the flash to show the manager's cost grows linearly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"

namespace {

struct BenchPreScan : IPreScanLink {
  CPreScan* GetPreScan() override { return nullptr; }
  int GetResultKind() const override { return 1; }
  bool IsWordLineMode() const override { return false; }
  int GetPlaneErrorLimit(int, int) const override { return 40; }
  bool Serialize(CArchive&, uint16_t) override { return true; }
  const uint8_t* GetSectorMask(int) const override { return sectors.data(); }
  int GetPlaneEccBytes(int, int) const override { return 70; }
  std::vector<uint8_t> sectors;
};

void BM_BuildCollset(benchmark::State& state) {
  const int blocksPerChip = static_cast<int>(state.range(0));
  UserSetting record{};
  record.Bins[0].Capacity = 1;
  CEntry entry(&record);
  FlashSetting s{};
  s.CellNum = 2;
  s.BankOfChip = 1;
  s.PhysicBlockOfBank = static_cast<uint16_t>(blocksPerChip);
  s.ValidBlockOfBank = static_cast<uint16_t>(blocksPerChip);
  s.PlaneOfBank = 2;
  s.ErasePageOfBlock = s.ValidPageOfBlock = s.PhysicPageOfBlock = 256;
  s.SectorOfPage = 16;
  s.PageBytes = 8640;
  s.ShapeCount = 1;
  s.SlcEccPercent = 50;
  entry.SetFlashSetting(s);
  entry.SetFlash(MakeFlashModelLink(std::make_unique<CFlash>(4, entry.GetFlashSetting(), entry.GetUserSetting())));
  auto pre = std::make_unique<BenchPreScan>();
  pre->sectors.assign(static_cast<size_t>(entry.GetFlash()->m_sectorMaskBytes), 0xFF);
  entry.SetPreScan(std::move(pre));
  // Worn flash: most pages well inside the limit, a noisy upper page of
  // every third word line, weak blocks and scattered failures.
  std::mt19937 rng(22);
  const size_t blocks = static_cast<size_t>(entry.GetFlash()->m_totalBlocks);
  std::vector<uint8_t> scan(blocks * 256);
  for (size_t b = 0; b < blocks; ++b) {
    const bool weak = rng() % 40 == 0;
    for (size_t p = 0; p < 256; ++p) {
      int v = static_cast<int>(rng() % 20);
      if (p % 3 == 2) v += static_cast<int>(rng() % 15);
      if (weak) v += 30;
      if (rng() % 5000 == 0) v = 120;
      scan[b * 256 + p] = static_cast<uint8_t>(v);
    }
  }
  for (auto _ : state) {
    CCollsetManager manager(&entry, 1);
    benchmark::DoNotOptimize(manager.BuildCollset(scan.data(), nullptr, 1, 0, 0));
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_BuildCollset)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
