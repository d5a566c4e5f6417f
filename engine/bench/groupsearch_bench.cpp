// The group search of the capacity planner at its largest: 16 single
// collsets (the most the reduction leaves) and the default depth of 4.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/collset/GroupSearch.h"

namespace {

// Merged capacities that shrink as groups grow (merging costs pages), with
// some groups that cannot be merged at all.
std::vector<uint64_t> MakeTable(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint64_t> table((size_t{1} << count) - 1);
  for (size_t g = 1; g <= table.size(); ++g) {
    const int members = __builtin_popcountll(g);
    table[g - 1] = rng() % 11 == 0 ? 0 : static_cast<uint64_t>(members) * (100000 - members * 2500 - rng() % 3000);
  }
  return table;
}

void BM_FindGroups16Singles(benchmark::State& state) {
  const std::vector<uint64_t> table = MakeTable(16, 7);
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<uint64_t> groups;
    benchmark::DoNotOptimize(FindGroupsMemo(table, 16, depth, 0, 1, groups));
  }
}
BENCHMARK(BM_FindGroups16Singles)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
