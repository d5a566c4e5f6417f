// The block-and-page planner on tables of the size the mask analysers hand
// it: 64 sample blocks x 512 pages x 16 units.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/flash/BlockPagePlanner.h"

namespace {

constexpr unsigned kBlocks = 64;
constexpr unsigned kPages = 512;
constexpr int kLimit = 40;

// Error counts of a worn flash: most cells well inside the limit, upper pages
// of every third word line noisier, a few weak pages and blocks, one unit
// near the edge of the page, and scattered single failures.
std::vector<uint8_t> MakeTable(unsigned units, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> table(static_cast<size_t>(kBlocks) * kPages * units);
  std::vector<bool> weakPage(kPages), weakBlock(kBlocks);
  for (unsigned p = 0; p < kPages; ++p) weakPage[p] = rng() % 40 == 0;
  for (unsigned b = 0; b < kBlocks; ++b) weakBlock[b] = rng() % 16 == 0;
  for (unsigned b = 0; b < kBlocks; ++b) {
    for (unsigned p = 0; p < kPages; ++p) {
      for (unsigned u = 0; u < units; ++u) {
        int count = static_cast<int>(rng() % 12);
        if (p % 3 == 2) count += static_cast<int>(rng() % 16);
        if (weakPage[p] && rng() % 4 == 0) count += 40;
        if (weakBlock[b] && rng() % 8 == 0) count += 45;
        if (u == units - 1 && rng() % 64 == 0) count += 35;
        if (rng() % 5000 == 0) count = 200;
        table[(static_cast<size_t>(b) * kPages + p) * units + u] = static_cast<uint8_t>(count > 255 ? 255 : count);
      }
    }
  }
  return table;
}

void BM_Plan(benchmark::State& state) {
  const unsigned units = static_cast<unsigned>(state.range(0));
  const std::vector<uint8_t> table = MakeTable(units, 7);
  unsigned capacity = 0;
  for (auto _ : state) {
    CBlockPagePlanner planner(kBlocks, kPages, units, table.data(), kLimit, 8, 0);
    capacity = planner.Plan(1, 1000);
    benchmark::DoNotOptimize(capacity);
  }
  state.counters["capacity"] = capacity;
  state.counters["cells"] = static_cast<double>(table.size());
}
BENCHMARK(BM_Plan)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_PlanWithPageMask(benchmark::State& state) {
  const std::vector<uint8_t> table = MakeTable(16, 11);
  std::vector<uint8_t> pageMask(kPages / 8, 0xFF);
  for (unsigned p = 2; p < kPages; p += 24) pageMask[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
  for (auto _ : state) {
    CBlockPagePlanner planner(kBlocks, kPages, 16, table.data(), kLimit, 8, 0);
    benchmark::DoNotOptimize(planner.PlanWithPageMask(pageMask.data(), 1, 1000));
  }
}
BENCHMARK(BM_PlanWithPageMask)->Unit(benchmark::kMillisecond);

}  // namespace
