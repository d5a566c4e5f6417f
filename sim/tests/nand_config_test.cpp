/*
 * Feeds ParseNandKey one good value per key and then wrong ones, and checks the result code, a few
 * stored fields and the reason text. The last step goes through Station to see that a refusal
 * reaches the reader of a station file.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/Station.h"
#include "sim/nand/NandConfig.h"

using namespace sim;

TEST(NandConfig, StationFileKeysAndTheirErrors) {
  NandConfig c;
  std::string why;
  struct Good {
    const char* key;
    const char* value;
  } good[] = {
      {"banks", "2"},        {"blocks", "0x400"},         {"planes", "4"},          {"contiguous", "1"},
      {"pages", "256"},      {"pagebytes", "18336"},      {"sectors", "32"},        {"shapes", "2"},
      {"cells", "3"},        {"factorybad", "1, 5"},      {"grownbad", "9"},        {"factorypages", "0,255"},
      {"wpplanes", "3"},     {"alias", "0:0x100,1:4"},    {"stuckcolumns", "0:100:1"}, {"flakycolumns", "1:7:30"},
      {"weakpages", "3,4"},  {"weaksectors", "2"},        {"flips", "1,2,3"},       {"slcfactor", "40"},
      {"retryopt", "0:3031"}, {"retryopt1", "1:2021"},    {"retrydead", "1"},       {"otp", "0:200:0808"},
      {"knowncolumns", "5"}, {"tread", "60"},             {"usbrate", "30000000"},  {"codecheck", "0"},
  };
  // All keys go into one config, so the checks below also show which keys replace and which add
  // up.
  for (const Good& g : good) EXPECT_EQ(ParseNandKey(g.key, g.value, &c, &why), NandKey::Parsed) << g.key << ": " << why;
  EXPECT_EQ(c.blocksPerBank, 1024);
  EXPECT_EQ(c.columns.size(), 2u);  // stuck and flaky lists are kept apart
  // "retryopt" and "retryopt1" each add an entry.
  EXPECT_EQ(c.retry.size(), 2u);
  EXPECT_EQ(c.aliases[0].second, 0x100u);
  EXPECT_EQ(c.otp[0].row, 0x200u);
  EXPECT_FALSE(c.codeCheck);

  // Each value breaks one rule, such as chip 9 above the limit of 7, a stuck value of 2, or a
  // missing percentage.
  const Good bad[] = {{"banks", "0"},        {"pages", "many"},        {"alias", "9:1"},   {"stuckcolumns", "0:1:2"},
                      {"flakycolumns", "0:1"}, {"retryopt", "0:xyz"},  {"otp", "0:1"},     {"factorybad", "1,,2"}};
  for (const Good& b : bad) {
    // Emptied so that a reason left from the previous key cannot pass for this one.
    why.clear();
    EXPECT_EQ(ParseNandKey(b.key, b.value, &c, &why), NandKey::Bad) << b.key;
    EXPECT_EQ(why.rfind(b.key, 0), 0u) << why;  // the reason names the key
  }
  EXPECT_EQ(ParseNandKey("colour", "red", &c, &why), NandKey::Unknown);
  // In a station file a wrong value names its line.
  std::string error;
  // planes allows at most 16, and planes=99 stands on the fifth line.
  EXPECT_FALSE(Station::FromText("[hub usb1]\nports=2\n[drive a]\nusb=1-1\nplanes=99\n", &error));
  EXPECT_NE(error.find("line 5"), std::string::npos) << error;
}
