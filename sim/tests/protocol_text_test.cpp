// The simulator's own protocol pieces, pinned to published values so that
// they can serve as the oracle of the engine's tests.
#include <gtest/gtest.h>

#include <vector>

#include "sim/InterfacePathText.h"
#include "sim/KeyStream.h"

using namespace sim;

TEST(SimKeyStream, KnownStreamsAndInverse) {
  std::vector<std::uint8_t> zeros(8, 0);
  ApplyKeyStream(zeros.data(), zeros.size(), 0x1234);
  EXPECT_EQ(zeros, (std::vector<std::uint8_t>{0x2E, 0x9B, 0x5C, 0x6B, 0x79, 0xEF, 0x62, 0xCC}));

  std::vector<std::uint8_t> abc = {0x61, 0x62, 0x63};
  ApplyKeyStream(abc.data(), abc.size(), 0x0001);
  EXPECT_EQ(abc, (std::vector<std::uint8_t>{0x60, 0xA2, 0x63}));
  ApplyKeyStream(abc.data(), abc.size(), 0x0001);
  EXPECT_EQ(abc, (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));
}

TEST(SimInterfacePath, FieldsFollowTheGrammar) {
  struct Case {
    const char* raw;
    std::size_t width;
    const char* field;
  } cases[] = {
      {"  Kingmax ", 8, "Kingmax"},         // outer blanks dropped
      {"Flash Disk", 16, "Flash_Disk"},     // inner blank
      {"A#B&C\\D{E}", 16, "A_B_C_D_E_"},    // grammar delimiters
      {"VERYLONGVENDOR", 8, "VERYLONG"},    // cut to the field width
      {"x\x01y\xC3\xA9", 8, "x_y__"},       // control and non-ASCII bytes
  };
  for (const Case& c : cases) EXPECT_EQ(PathFieldText(c.raw, c.width), c.field) << c.raw;
}

TEST(SimInterfacePath, WholePathsOfEachUnitType) {
  DriveConfig d;
  d.vendor = "Generic";
  d.product = "Flash Disk";
  d.revision = "8.07";
  d.serial = "0123ABCD";
  d.usbName = "1-1.2";
  EXPECT_EQ(UnitPathText(d, LunType::Disk, 0),
            "\\\\?\\USBSTOR#DISK&VEN_Generic&PROD_Flash_Disk&REV_8.07#0123ABCD&0"
            "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(UnitPathText(d, LunType::CdRom, 1),
            "\\\\?\\USBSTOR#CDROM&VEN_Generic&PROD_Flash_Disk&REV_8.07#0123ABCD&1"
            "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(UnitPathText(d, LunType::Floppy, 2),
            "\\\\?\\USBSTOR#SFLOPPY&VEN_Generic&PROD_Flash_Disk&REV_8.07#0123ABCD&2"
            "#{53f56311-b6bf-11d0-94f2-00a0c91efb8b}");

  // Without a serial the instance comes from the port: the same port gives
  // the same text, another port another one, and it keeps the grammar's form.
  d.serial.clear();
  const std::string a = PortInstanceText("1-1.2");
  EXPECT_EQ(a, PortInstanceText("1-1.2"));
  EXPECT_NE(a, PortInstanceText("1-1.3"));
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a.substr(0, 2), "7&");
  EXPECT_EQ(a.substr(10), "&0");
  EXPECT_EQ(PortInstanceText("123456789"), "7&cbf43926&0");  // CRC-32 check value
  EXPECT_NE(UnitPathText(d, LunType::Disk, 0).find("#" + a + "&0#"), std::string::npos);
}
