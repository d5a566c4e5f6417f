#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/ExternCodeTable.h"
#include "engine/tests/support/TableSiteFake.h"
#include "tests/support/TempFolder.h"

namespace {

using tabletest::FakeTableSite;
using tabletest::ParseImage;

FakeTableSite OneSlotSite() {
  FakeTableSite site;
  site.slots = {{0, 560}};
  site.shapePageBytes = 560;
  site.plainImage = true;
  for (uint32_t p = 0; p < 64; ++p) site.freePages.push_back(100 + p);
  return site;
}

// The data bytes of pages [first, first + count) in order.
std::vector<uint8_t> PageData(const CTableObject& table, int first, int count) {
  std::vector<uint8_t> out;
  for (int p = first; p < first + count; ++p) {
    int length = 0;
    const uint8_t* image = table.GetPageImage(p, &length);
    EXPECT_NE(image, nullptr) << p;
    for (const auto& r : ParseImage(image, length)) out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

TEST(ExternCodeTable, CodeAndPartsOnTheirOwnPages) {
  tandreltest::TempFolder folder;
  const std::string code = folder.Write("extcode.bin", std::string(300, 'c'));
  folder.Write("extcode.bin01", std::string(100, '1'));
  folder.Write("extcode.bin02", std::string(130, '2'));
  folder.Write("extcode.bin04", std::string(10, '4'));  // after a missing 03: not used
  FakeTableSite site = OneSlotSite();
  CExternCodeTable table(nullptr, &site, 0);
  EXPECT_EQ(table.GetTableKind(), EXTERNCODE_TABLE);
  table.SetCodeFile(code, true);
  ASSERT_EQ(table.AllocTable(), 1);
  ASSERT_EQ(table.GetPartCount(), 2);
  EXPECT_EQ(table.GetPageCount(), 3 + 1 + 2);  // 302 -> 3 units, 102 -> 1, 132 -> 2
  EXPECT_EQ(table.GetPartFirstPage(0), 103);
  EXPECT_EQ(table.GetPartFirstPage(1), 104);
  ASSERT_EQ(table.UpdateTable(), 1);
  const std::vector<uint8_t> main = PageData(table, 0, 3);
  EXPECT_EQ(main[0], 0x01);  // 300, big-endian
  EXPECT_EQ(main[1], 0x2C);
  EXPECT_EQ(main[2], 'c');
  const std::vector<uint8_t> part2 = PageData(table, 4, 2);
  EXPECT_EQ(part2[1], 130);
  EXPECT_EQ(part2[131], '2');
  // Units are numbered within the part: its first page links to its second,
  // its last ends the part.
  int length = 0;
  const uint8_t* image = table.GetPageImage(4, &length);
  EXPECT_EQ(ParseImage(image, length)[0].link, 0x2000000u | 105);
  image = table.GetPageImage(5, &length);
  EXPECT_EQ(ParseImage(image, length)[0].link, 0xFFFFFFu);
}

TEST(ExternCodeTable, TooLargeOrMissingCodeIsRefused) {
  tandreltest::TempFolder folder;
  FakeTableSite site = OneSlotSite();
  // 64 KiB does not fit the 16-bit size word: refused, not truncated.
  const std::string big = folder.Write("big.bin", std::string(0x10000, 'x'));
  CExternCodeTable tooBig(nullptr, &site, 1);
  tooBig.SetCodeFile(big, true);
  EXPECT_EQ(tooBig.AllocTable(), 0);
  ASSERT_FALSE(site.errors.empty());

  // A named file that is missing fails; without a name the table holds size 0.
  CExternCodeTable named(nullptr, &site, 0);
  named.SetCodeFile(folder.File("none.bin"), true);
  EXPECT_EQ(named.AllocTable(), 0);
  CExternCodeTable unnamed(nullptr, &site, 0);
  unnamed.SetCodeFile(folder.File("none.bin"), false);
  ASSERT_EQ(unnamed.AllocTable(), 1);
  ASSERT_EQ(unnamed.UpdateTable(), 1);
  EXPECT_EQ(unnamed.GetPageCount(), 1);
  const std::vector<uint8_t> data = PageData(unnamed, 0, 1);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[1], 0);
}

}  // namespace
