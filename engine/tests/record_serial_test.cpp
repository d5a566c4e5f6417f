/*
 * Tests how drive serial numbers are counted, compared, persisted and drawn at random. The
 * sequence tests build a new maker for each number, so continuity can come only from the LastSN
 * section of the profile file, also when sixteen threads share that file. The random tests check
 * length, character set and the place of the host's and port's characters, since the remaining
 * characters cannot be predicted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/record/SerialNumberMaker.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/ProfileFile.h"
#include "tests/support/TempFolder.h"

namespace {

using tandreltest::TempFolder;

// An empty text passes too, so the callers check the length on its own.
bool AllIn(const std::string& text, const std::string& set) {
  return text.find_first_not_of(set) == std::string::npos;
}

// Indexed by code type 0, 1 and 2, so the order of the strings matters.
const char* const kSets[] = {"0123456789ABCDEF", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_", "0123456789"};

// The result has the given width: 7 at width 3 becomes 008, and a carry out of the top digit is
// dropped, so FF at width 2 becomes 00. The 9 and 16 digit cases go past 32 bits and to the end of
// 64 bits. Type 5 counts in decimal.
TEST(SerialCounting, CountsUpAndWrapsInEachCodeType) {
  const struct {
    const char* value;
    int type, width;
    const char* next;
  } cases[] = {
      {"0000FFFF", 0, 8, "00010000"},  {"FF", 0, 2, "00"},
      {"1FFFFFFFF", 0, 9, "200000000"}, {"FFFFFFFFFFFFFFFF", 0, 16, "0000000000000000"},
      {"0Z", 1, 2, "0_"},              {"0_", 1, 2, "10"},
      {"09", 1, 2, "0A"},              {"___", 1, 3, "000"},
      {"0199", 2, 4, "0200"},          {"99", 2, 2, "00"},
      {"7", 2, 3, "008"},              {"19", 5, 2, "20"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CountSerialValueUp(c.value, c.type, c.width), c.next) << c.value << " type " << c.type;
}

// Values are compared as numbers of the code type, not by text length: 5 is ahead of 0004. Equal
// values are not ahead, and in type 1 the underscore ranks above Z.
TEST(SerialCounting, ConfiguredValueAheadOfTheStoredOne) {
  const struct {
    const char* configured;
    const char* stored;
    int type;
    bool ahead;
  } cases[] = {
      {"0100", "00FF", 0, true}, {"00FF", "0100", 0, false}, {"12", "12", 2, false}, {"5", "0004", 2, true},
      {"_0", "Z9", 1, true},     {"Z9", "_0", 1, false},     {"B", "A", 1, true},    {"9", "1", 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSerialValueAhead(c.configured, c.stored, c.type, 4), c.ahead) << c.configured << " " << c.stored;
}

TEST(SerialSequence, ContinuesRestartsAndPersists) {
  TempFolder folder;
  const std::string file = folder.File("bin.ini");
  const auto next = [&](const char* header, const char* value, int type) {
    const std::string h = header, v = value;
    // The length argument covers header and value together, 7 for usb and 0010.
    return CSerialNumberMaker(2, h, v, static_cast<int>(h.size() + v.size()), type, file).GetSerialNumber(0);
  };
  EXPECT_EQ(next("usb", "0010", 2), "USB0010");  // nothing stored: the configured value
  EXPECT_EQ(next("usb", "0010", 2), "USB0011");
  EXPECT_EQ(next("usb", "0005", 2), "USB0012");  // a lower configured value has no effect
  EXPECT_EQ(next("usb", "0100", 2), "USB0100");  // a higher one restarts there
  EXPECT_EQ(next("dsk", "0100", 2), "DSK0100");  // a changed header restarts
  EXPECT_EQ(next("dsk", "0100", 0), "DSK0100");  // so does a changed code type
  EXPECT_EQ(next("dsk", "00ff", 0), "DSK0101");
  EXPECT_EQ(GetProfileText(file, "LastSN", "Header", ""), "DSK");
  EXPECT_EQ(GetProfileText(file, "LastSN", "SN_Value", ""), "0101");
  EXPECT_EQ(GetProfileInt(file, "LastSN", "Code_Type", -1), 0);

  // The operator's settings make the same maker.
  UserSetting setting{};
  setting.SnStyle = 2;
  setting.SnCharType = 0;
  // No terminator is copied; the value-initialised setting already holds zeros behind the text.
  std::copy_n(u"dsk", 3, setting.SnHeader);
  std::copy_n(u"0100", 4, setting.SnValue);
  // The file holds 0101 and the configured 0100 is not ahead of it, so counting goes on.
  EXPECT_EQ(MakeSerialNumberMaker(setting, file)->GetSerialNumber(0), "DSK0102");
}

TEST(SerialSequence, DrivesProducedAtOnceGetDistinctNumbersAndTheLastIsStored) {
  TempFolder folder;
  const std::string file = folder.File("bin.ini");
  WriteProfileText(file, "LockPort", "Port0", "hub-a");  // port binding's part of the file stays
  std::vector<std::string> serials(16);
  std::vector<std::thread> ports;
  // A thread writes its own element of a vector that is already sized, so the results need no
  // lock. The port index is captured by value because the loop goes on changing it.
  for (int p = 0; p < 16; ++p)
    ports.emplace_back([&, p] { serials[static_cast<size_t>(p)] = CSerialNumberMaker(3, "SN", "00", 4, 2, file).GetSerialNumber(p); });
  for (std::thread& t : ports) t.join();
  const std::set<std::string> distinct(serials.begin(), serials.end());
  EXPECT_EQ(distinct.size(), 16u);
  // Both digits are there in each serial, so the set's text order is also the numeric order and
  // its ends are the first and last number.
  EXPECT_EQ(*distinct.begin(), "SN00");
  EXPECT_EQ(*distinct.rbegin(), "SN15");
  EXPECT_EQ(GetProfileText(file, "LastSN", "SN_Value", ""), "15");
  EXPECT_EQ(GetProfileText(file, "LockPort", "Port0", ""), "hub-a");
}

TEST(SerialRandom, StylesLengthsAndCharacterSets) {
  const std::string host = SerialHostText();
  for (int type = 0; type < 3; ++type) {
    for (int length : {1, 2, 4, 6, 8, 12, 16, 24}) {
      CSerialNumberMaker maker(0, "", std::string(static_cast<size_t>(length), '0'), length, type);
      const std::string serial = maker.GetSerialNumber(3);
      ASSERT_EQ(serial.size(), static_cast<size_t>(length)) << type << " " << length;
      EXPECT_TRUE(AllIn(serial, kSets[type])) << serial;
      // A serial of one character has no room for the two port digits.
      if (length >= 2) {
        EXPECT_NE(serial.find("03"), std::string::npos) << serial;  // the port digits stay
      }
      // With 8 or more characters the serial begins with the host text's last four, then the port
      // digits, provided those four belong to the code type's set.
      if (length >= 8 && host.size() >= 4 && AllIn(host.substr(host.size() - 4), kSets[type])) {
        EXPECT_EQ(serial.substr(0, 6), host.substr(host.size() - 4) + "03");
      }
    }
  }
  // Every port gives two decimal digits after the host's, ports 10 to 15 too.
  for (int port : {0, 9, 10, 11, 15}) {
    // Room for two digits and the terminator.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02d", port);
    const std::string serial = CSerialNumberMaker(0, "", "", 16, 2).GetSerialNumber(port);
    ASSERT_EQ(serial.size(), 16u);
    if (host.size() >= 4)
      EXPECT_EQ(serial.substr(4, 2), digits) << serial;
    else
      EXPECT_NE(serial.find(digits), std::string::npos) << serial;
  }
  EXPECT_EQ(CSerialNumberMaker(1, "ab", "12", 4, 0).GetSerialNumber(0), "AB12");
  const std::string fallback = CSerialNumberMaker(1, "", "", 10, 2).GetSerialNumber(5);  // empty fixed: random
  EXPECT_EQ(fallback.size(), 10u);
  EXPECT_TRUE(AllIn(fallback, kSets[2]));
}

// Port and host are the same for the sixteen makers, so the serials can differ only in the
// characters after them.
TEST(SerialRandom, SixteenMadeAtOnceOnOnePortDiffer) {
  std::vector<std::string> serials(16);
  std::vector<std::thread> makers;
  for (int i = 0; i < 16; ++i)
    makers.emplace_back([&, i] { serials[static_cast<size_t>(i)] = CSerialNumberMaker(0, "", "", 16, 0).GetSerialNumber(7); });
  for (std::thread& t : makers) t.join();
  EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 16u);
}

}  // namespace
