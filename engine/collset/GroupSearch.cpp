#include "engine/collset/GroupSearch.h"

#include <algorithm>

uint64_t FindGroupsWalk(const std::vector<uint64_t>& table, int count, int depthLimit, uint64_t used, int depth,
                        std::vector<uint64_t>& out) {
  out.clear();
  const uint64_t all = (uint64_t{1} << count) - 1;
  uint64_t best = 0;
  for (uint64_t s = 1; s <= all; ++s) {
    const uint64_t c = table[s - 1];
    if ((s & used) != 0 || c == 0) continue;
    const uint64_t v = used | s;
    if (v == all || depth >= depthLimit) {
      if (c > best) {
        best = c;
        out = {s};
      }
      if (v == all) break;
    } else {
      std::vector<uint64_t> sub;
      const uint64_t total = c + FindGroupsWalk(table, count, depthLimit, v, depth + 1, sub);
      if (total > best) {
        best = total;
        out = {s};
        out.insert(out.end(), sub.begin(), sub.end());
      }
    }
  }
  return best;
}

namespace {

struct Memo {
  const std::vector<uint64_t>& table;
  int count;
  uint64_t all;
  int limit;
  // Last level: the best single group inside a set (0: none), the earliest
  // among equals.
  std::vector<uint32_t> bestSub;
  // Levels depth .. limit - 1: best total and chosen group per used set.
  std::vector<std::vector<uint64_t>> value;
  std::vector<std::vector<uint32_t>> choice;
  std::vector<std::vector<uint8_t>> known;

  uint64_t Cap(uint64_t g) const { return g == 0 ? 0 : table[g - 1]; }

  bool Better(uint32_t a, uint32_t b) const {  // a beats b (b the earlier on equal capacity)
    const uint64_t ca = Cap(a), cb = Cap(b);
    return ca > cb || (ca == cb && ca != 0 && a < b);
  }

  void BuildBestSub() {
    bestSub.assign(static_cast<size_t>(all) + 1, 0);
    for (uint64_t m = 1; m <= all; ++m) {
      uint32_t best = Cap(m) > 0 ? static_cast<uint32_t>(m) : 0;
      for (uint64_t rest = m; rest != 0; rest &= rest - 1) {
        const uint32_t cand = bestSub[static_cast<size_t>(m & ~(rest & (~rest + 1)))];
        if (cand != 0 && (best == 0 || Better(cand, best))) best = cand;
      }
      bestSub[static_cast<size_t>(m)] = best;
    }
  }

  // Best of the level below `used` at `depth` (depth < limit).
  uint64_t Solve(uint64_t used, int depth) {
    const size_t level = static_cast<size_t>(depth);
    if (known[level][static_cast<size_t>(used)] != 0) return value[level][static_cast<size_t>(used)];
    const uint64_t free = all & ~used;
    uint64_t best = 0;
    uint32_t chosen = 0;
    // Submasks of `free` in ascending order; `free` itself, the covering
    // group, comes last, so ending the walk there changes nothing.
    for (uint64_t s = free & (~free + 1); s != 0; s = (s - free) & free) {
      const uint64_t c = Cap(s);
      if (c == 0) {
        if (s == free) break;
        continue;
      }
      uint64_t total;
      if (s == free) {
        total = c;
      } else if (depth + 1 >= limit) {
        total = c + Cap(bestSub[static_cast<size_t>(free & ~s)]);
      } else {
        total = c + Solve(used | s, depth + 1);
      }
      if (total > best) {
        best = total;
        chosen = static_cast<uint32_t>(s);
      }
      if (s == free) break;
    }
    known[level][static_cast<size_t>(used)] = 1;
    value[level][static_cast<size_t>(used)] = best;
    choice[level][static_cast<size_t>(used)] = chosen;
    return best;
  }
};

}  // namespace

uint64_t FindGroupsMemo(const std::vector<uint64_t>& table, int count, int depthLimit, uint64_t used, int depth,
                        std::vector<uint64_t>& out) {
  out.clear();
  if (count <= 0 || count > 20 || table.size() < (size_t{1} << count) - 1) return 0;
  Memo memo{table, count, (uint64_t{1} << count) - 1, 0, {}, {}, {}, {}};
  // Every level takes at least one single, so levels beyond count only see
  // the covering group; the limit is capped there without changing results.
  memo.limit = std::max(1, std::min(depthLimit, count + depth));
  memo.BuildBestSub();
  const uint64_t free = memo.all & ~used;
  if (depth >= memo.limit) {
    const uint32_t g = memo.bestSub[static_cast<size_t>(free)];
    if (g != 0) out.push_back(g);
    return memo.Cap(g);
  }
  const size_t levels = static_cast<size_t>(memo.limit);
  memo.value.resize(levels);
  memo.choice.resize(levels);
  memo.known.resize(levels);
  for (size_t l = static_cast<size_t>(depth); l < levels; ++l) {
    memo.value[l].assign(static_cast<size_t>(memo.all) + 1, 0);
    memo.choice[l].assign(static_cast<size_t>(memo.all) + 1, 0);
    memo.known[l].assign(static_cast<size_t>(memo.all) + 1, 0);
  }
  const uint64_t best = memo.Solve(used, depth);
  // Follow the choices down the levels.
  uint64_t u = used;
  for (int d = depth; d < memo.limit; ++d) {
    const uint32_t s = memo.choice[static_cast<size_t>(d)][static_cast<size_t>(u)];
    if (s == 0) return best;
    out.push_back(s);
    u |= s;
    if (u == memo.all) return best;
    if (d + 1 >= memo.limit) {
      const uint32_t g = memo.bestSub[static_cast<size_t>(memo.all & ~u)];
      if (g != 0) out.push_back(g);
      return best;
    }
  }
  return best;
}
