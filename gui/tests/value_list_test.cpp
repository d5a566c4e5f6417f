#include <gtest/gtest.h>

#include "gui/controls/ValueList.h"

TEST(ValueList, RangesAndLists) {
  struct Case {
    const char* expression;
    int count;
    std::vector<int> checked;
  } cases[] = {
      {"2-10:2", 100, {2, 4, 6, 8}},
      {"0x2-0XA:2", 100, {2, 4, 6, 8}},
      {"  3-9:0x3 ", 100, {3, 6}},
      {"1,3, 5", 100, {1, 3, 5}},
      {"1 3 5", 100, {1, 3, 5}},
      {"1,\t3", 100, {1, 3}},
      {"7", 100, {7}},
      {"5,", 100, {5}},
      {"0x1f", 100, {31}},
      // not a range without a step: only the leading value counts
      {"0-10", 100, {0}},
      // the step is one digit; the rest of the text is not looked at
      {"0-100:10", 100, [] {
         std::vector<int> v;
         for (int i = 0; i < 100; ++i) v.push_back(i);
         return v;
       }()},
      // the end is not included and the item count limits the range
      {"5-50:5", 20, {5, 10, 15}},
      // values at or above the count name nothing
      {"20", 20, {}},
      {"18, 19, 20, 99999999999999", 20, {18, 19}},
      // a step of 0 names the start only
      {"4-9:0", 20, {4}},
      {"4-9:0", 3, {}},
      {"", 20, {}},
      {"  \t ", 20, {}},
      // no digits read as 0, as the leading-digits rule gives
      {"abc", 20, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseValueList(c.expression, c.count), c.checked) << c.expression;
}
