/*
 * Checks that a made code image carries a tag which reads back, and that station text yields the
 * expected bad blocks and controller types.
 */
#include <gtest/gtest.h>

#include "sim/CodeImage.h"
#include "sim/Station.h"

using namespace sim;

TEST(SimCodeImage, TagNamesKindAndFamily) {
  const auto image = MakeCodeImage("ext01", "8841B", 100);
  ASSERT_EQ(image.size(), 100u);
  const auto tag = ReadCodeTag(image.data(), image.size());
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->kind, "ext01");
  EXPECT_EQ(tag->family, "8841B");
  // One byte less than a whole tag must give no result, although the image itself is good.
  EXPECT_FALSE(ReadCodeTag(image.data(), kCodeTagSize - 1).has_value());  // cut short
  std::vector<std::uint8_t> plain(100, 0);
  EXPECT_FALSE(ReadCodeTag(plain.data(), plain.size()).has_value());
  EXPECT_FALSE(ReadCodeTag(nullptr, 100).has_value());
}

TEST(SimStationFile, BadBlocksAndControllerTypes) {
  StationConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseStationText("[hub usb1]\nports=2\n[drive a]\nusb=1-1\nbadblocks=3, 70000\n", &cfg, &error))
      << error;
  EXPECT_EQ(cfg.drives[0].badBlocks, (std::vector<std::uint32_t>{3, 70000}));
  // An empty list, an empty item and a word must each fail the whole parse.
  for (const char* bad : {"badblocks=", "badblocks=1,,2", "badblocks=x"}) {
    StationConfig ignored;
    EXPECT_FALSE(ParseStationText(std::string("[hub usb1]\n[drive a]\nusb=1-1\n") + bad + "\n", &ignored, &error))
        << bad;
  }

  ASSERT_TRUE(ParseStationText(DefaultStationText(), &cfg, &error)) << error;
  Station station(cfg);
  const int expected[] = {0, 3, 2, 4};  // chipX 2014, chipY 2016, chipY 2015 with boot status 1 and 2
  // No command has been sent yet, so each drive must start with its medium present and no code
  // loaded.
  for (int d = 0; d < 4; ++d)
    station.WithDrive(d, [&](SimDrive& drive) {
      EXPECT_EQ(drive.ControllerType(), expected[d]) << d;
      EXPECT_FALSE(drive.NoMediumReported());
      EXPECT_TRUE(drive.loadedCode.empty());
    });
}
