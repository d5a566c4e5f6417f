// What the main job prints of a drive after its run: what the
// characterisation found (bad blocks, bad columns and pages left out per
// plane, planes dropped) from the entry's pre-scan result and planned
// collsets, taken while the run's objects still exist (in the end callback).
#pragma once
#include <string>
#include <vector>

class CEntry;
struct UserSetting;

namespace stationtool {

struct Findings {
  bool known = false;             // the run left a pre-scan result
  int planes = 0;
  std::vector<int> droppedPlanes;  // global planes the result does not use
  std::vector<int> badColumns;     // per plane; -1 for a dropped plane
  std::vector<int> pagesLeftOut;   // per plane, of the valid pages; -1 dropped
  int badBlocks = -1;              // valid blocks of used planes the planning refused; -1 no collsets
};

// Reads the findings of the entry's last run; call it on the run's thread
// before the run's objects are freed.
Findings ReadFindings(const CEntry& entry);

// One line: "bad blocks 2, bad columns 0 1, pages left out 0 0, planes
// dropped none".
std::string DescribeFindings(const Findings& findings);

// The capacity grade as the operator sees it ("bin 2", bins counted from
// 1), or "no bin".
std::string GradeText(int capacityMb, const UserSetting& setting);

}  // namespace stationtool
