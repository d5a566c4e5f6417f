// The choice of disjoint groups of single collsets with the largest merged
// capacity, at most `depthLimit` groups. A group is a bit set over the
// singles (bit i = single i); table[g - 1] is the merged capacity of group g
// (0: cannot be merged), for g from 1 to 2^count - 1.
//
// The rule: at a level, walk the groups in ascending order, skip those that
// share a single with the used set or have no capacity; a group that covers
// the rest, or any group at the last level, counts alone, the others add the
// best of the next level below them; strictly larger totals win, so ties
// keep the earlier group, and a covering group ends its level's walk.
//
// That walk visits every group at every level (about 4^16 calls for 16
// singles at depth 4). Its result depends only on the used set and the
// level, so FindGroupsMemo computes it once per (used set, level) and walks
// only the groups inside the complement; the last level is a best-of-submask
// table. Same result and the same groups, tie order included.
#pragma once
#include <cstdint>
#include <vector>

// The best total below `used` at `depth` (1 = first level) and its groups
// in `out`. count is at most 20.
uint64_t FindGroupsMemo(const std::vector<uint64_t>& table, int count, int depthLimit, uint64_t used, int depth,
                        std::vector<uint64_t>& out);
// The walk as the rule states it; exponential, for checks on small counts.
uint64_t FindGroupsWalk(const std::vector<uint64_t>& table, int count, int depthLimit, uint64_t used, int depth,
                        std::vector<uint64_t>& out);
