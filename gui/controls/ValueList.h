// The selection expressions of the block check list, toolkit-free:
//   "a-b:s"  items a, a+s, ... below the smaller of b and the item count (the
//            step is one digit, decimal or "0x" with one hexadecimal digit);
//   lists    values separated by commas and/or blanks ("1,3, 5", "1 3 5").
// Values are decimal, or hexadecimal when they begin with "0x" and have at
// least 3 characters; case does not matter; values outside the items are
// ignored. A range with the step 0 names its start only.
#pragma once
#include <string_view>
#include <vector>

std::vector<int> ParseValueList(std::string_view expression, int itemCount);
