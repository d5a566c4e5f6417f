// Hexadecimal and number texts.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/support/TextHelpers.h"

namespace {

TEST(TextHelpers, FormatHexBytes) {
  const uint8_t bytes[] = {0x01, 0xAB};
  EXPECT_EQ(FormatHexBytes(bytes, 2, " "), "01 AB");
  // With an empty separator the removal position equals the text length, so no digit is lost.
  EXPECT_EQ(FormatHexBytes(bytes, 2, ""), "01AB");
  // One character is removed at length - separator length.
  EXPECT_EQ(FormatHexBytes(bytes, 2, ", "), "01, AB ");
  EXPECT_EQ(FormatHexBytes(bytes, 0, " "), "");
}

TEST(TextHelpers, HexStringToBytes) {
  uint8_t out[4];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(HexStringToBytes("01 AB", out, sizeof out, " "), 2);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xAB);
  // A lone last digit is still written, as 0x0C, but only complete pairs are counted, so the
  // result is 1.
  EXPECT_EQ(HexStringToBytes("ABC", out, sizeof out, ""), 1);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0x0C);
  EXPECT_EQ(HexStringToBytes("de::ad::be", out, sizeof out, "::"), 3);
  EXPECT_EQ(out[2], 0xBE);
}

TEST(TextHelpers, NumberLists) {
  const int values[] = {1, 22, 333};
  EXPECT_EQ(IntArrayToText(values, 3, 0, nullptr), "00001 00022 00333 ");
  // The third argument is the number of values per line, with 0 for no breaks. A null format means
  // five zero-padded digits and a space.
  EXPECT_EQ(IntArrayToText(values, 3, 2, "%d,"), "1,22,\r\n              \t333,");
  // With one value per line the break follows each value, the last included, so the text ends in
  // an indent.
  EXPECT_EQ(IntVectorToText({4, 5}, 1, "%x"), "4\r\n              \t5\r\n              \t");
  const uint8_t bytes[] = {0xFF, 0x10};
  EXPECT_EQ(ByteArrayToText(bytes, 2, 0, "%02X "), "FF 10 ");
}

TEST(TextHelpers, FileSystemNames) {
  // Only types 1 to 3 have a name; 0 and values past the end give an empty text.
  const char* names[] = {"", "FAT32", "ExFat", "NTFS", ""};
  for (unsigned t = 0; t < 5; ++t) EXPECT_EQ(GetFileSystemTypeText(t), names[t]) << t;
}

}  // namespace
