/*
 * Checks how station text becomes a configuration and how a Station built from it presents its USB
 * tree and units. ParseStationText fills a StationConfig or gives a reason for refusing the text;
 * the Station constructor then derives node names, instance ids and interface paths. Several tests
 * therefore parse first and compare tree and unit list afterwards, since both must name a drive in
 * the same way.
 */
#include <gtest/gtest.h>

#include "sim/InterfacePathText.h"
#include "sim/Station.h"

using namespace sim;

TEST(StationFile, DefaultStationHasFourDrivesOnOneHub) {
  StationConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseStationText(DefaultStationText(), &cfg, &error)) << error;
  ASSERT_EQ(cfg.drives.size(), 4u);
  EXPECT_EQ(cfg.drives[0].controller, "chipX 2014");
  EXPECT_EQ(cfg.drives[2].bootStatus, 1);
  EXPECT_TRUE(cfg.drives[3].serial.empty());

  Station station(cfg);
  const UsbTree tree = station.GetUsbTree();
  const int hub = tree.Find("1-1");
  // Find returns an index into nodes, and a negative one means no such node. The ASSERT stops the
  // test before the index is used.
  ASSERT_GE(hub, 0);
  EXPECT_EQ(tree.nodes[hub].portCount, 4);
  EXPECT_EQ(tree.nodes[tree.nodes[hub].parent].name, "usb1");
  EXPECT_EQ(tree.nodes[tree.Find("usb2")].version, "3.00");
  for (int port = 1; port <= 4; ++port) {
    const int d = tree.Find("1-1." + std::to_string(port));
    ASSERT_GE(d, 0);
    EXPECT_EQ(tree.nodes[d].parent, hub);
    EXPECT_EQ(tree.nodes[d].port, port);
    // Ports count from 1 and drives from 0, so port 4 holds drive 3, the one without a serial
    // number.
    EXPECT_EQ(tree.nodes[d].drive, port - 1);
    ASSERT_EQ(tree.nodes[d].interfacePaths.size(), 1u);
  }
  // A drive without serial number gets a synthetic id that keeps the grammar.
  const std::string& path = tree.nodes[tree.Find("1-1.4")].interfacePaths[0];
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the path
  // has this prefix.
  EXPECT_EQ(path.rfind("\\\\?\\USBSTOR#DISK&VEN_Tandrel&PROD_Flash_Disk_Pro&REV_1.00#7&", 0), 0u) << path;
  EXPECT_NE(path.find("&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"), std::string::npos) << path;
}

TEST(StationFile, ParsesDrivesUnitsAndFaults) {
  const char* text =
      "[hub usb3]\nports=2\n"
      "[drive a]\nusb=3-2\ncontroller=chipY 2016\nserial=S#1&x\nluns=disk:2048, cdrom:100\n"
      "fault=vendor:A0:timeout:2\nfault2=scsi:28:status=02:1:3\n";
  StationConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseStationText(text, &cfg, &error)) << error;
  ASSERT_EQ(cfg.drives.size(), 1u);
  const DriveConfig& d = cfg.drives[0];
  ASSERT_EQ(d.luns.size(), 2u);
  EXPECT_EQ(d.luns[1].type, LunType::CdRom);
  EXPECT_EQ(d.luns[1].sectors, 100u);
  ASSERT_EQ(d.faults.size(), 2u);
  EXPECT_EQ(d.faults[0].match, FaultRule::Match::Vendor);
  EXPECT_EQ(d.faults[0].code, 0xA0);
  EXPECT_EQ(d.faults[0].kind, FaultKind::Timeout);
  EXPECT_EQ(d.faults[0].count, 2);
  // The fields after the kind are count and skip: status=02:1:3 answers status 2 once, after
  // letting three matching commands pass. Codes are hexadecimal, so 28 is READ(10).
  EXPECT_EQ(d.faults[1].kind, FaultKind::Status);
  EXPECT_EQ(d.faults[1].status, 2);
  EXPECT_EQ(d.faults[1].skip, 3);

  Station station(cfg);
  const auto units = station.Units();
  ASSERT_EQ(units.size(), 2u);
  // Delimiters of the grammar in a serial number are replaced.
  EXPECT_NE(units[0].path.find("#S_1_x&0#"), std::string::npos) << units[0].path;
  EXPECT_EQ(units[1].path.rfind("\\\\?\\USBSTOR#CDROM&", 0), 0u);
  // The digit after the serial is the unit's index on the drive, &0 for the disk and &1 for the
  // CD-ROM. The interface class GUID differs as well, 53f56307 for disks and 53f56308 for CD-ROMs.
  EXPECT_NE(units[1].path.find("#S_1_x&1#{53f56308"), std::string::npos) << units[1].path;
  EXPECT_NE(units[0].deviceNumber, units[1].deviceNumber);
}

// Drives that share a serial (compared as the host compares paths) are named
// by their port, as a drive without serial is, so each has paths of its own.
TEST(StationFile, DrivesThatShareASerialAreNamedByTheirPort) {
  StationConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseStationText("[hub usb1]\n[drive a]\nusb=1-1\nserial=CLONE\n[drive b]\nusb=1-2\nserial=clone\n"
                               "[drive c]\nusb=1-3\nserial=OTHER\n",
                               &cfg, &error))
      << error;
  Station station(cfg);
  // CLONE and clone differ only in case and count as the same serial, so both drives fall back to
  // the port name, the first one included. OTHER is unique and is kept.
  const std::string expected[] = {PortInstanceText("1-1"), PortInstanceText("1-2"), "OTHER"};
  const auto units = station.Units();
  ASSERT_EQ(units.size(), 3u);
  for (const auto& u : units)
    EXPECT_NE(u.path.find("#" + expected[u.drive] + "&0#"), std::string::npos) << u.path;
  const UsbTree tree = station.GetUsbTree();
  for (const UsbNode& n : tree.nodes) {
    // Nodes that are not drives, such as hubs, have a negative drive index and would read outside
    // expected.
    if (n.drive < 0) continue;
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.instanceId, expected[n.drive]);
    ASSERT_EQ(n.interfacePaths.size(), 1u);
    EXPECT_EQ(n.interfacePaths[0], units[static_cast<std::size_t>(n.drive)].path);
  }
}

TEST(StationFile, RejectsBrokenTextsWithAReason) {
  // Port 1-1.2 once plainly, then spelled another way on line 7: port
  // numbers are digits only and compare as numbers.
  auto twice = [](const std::string& second) {
    return "[hub usb1]\n[hub 1-1]\n[drive a]\nusb=1-1.2\n\n[drive b]\nusb=" + second + "\n";
  };
  const char* usedTwice = "line 7: drive b: port 1-1.2 used twice";
  const char* notAChain = "line 7: drive b: usb must name a port chain";
  // text is a std::string, not a C string, so that the cases with an embedded NUL reach the parser
  // whole. They pass an explicit length of 6, because a plain literal would end at the NUL and
  // test another input.
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"[hub usb1]\nports=4\n[drive 1]\nusb=1-5\n", "has no port 5"},
      {"[drive 1]\nusb=2-1\n", "hub usb2 is not defined"},
      {"[hub usb1]\n[drive 1]\nusb=1-1\n[drive 2]\nusb=1-1\n", "used twice"},
      {"[hub usb1]\n[drive 1]\nusb=1-1\nluns=tape:5\n", "luns must be"},
      {"[hub usb1]\n[drive 1]\nusb=1-1\nfault=vendor:zz:fail\n", "hex code"},
      {"[hub usb1]\n[drive 1]\nusb=1-1\nfault=any:explode\n", "unknown kind"},
      {"[hub usb1]\n[drive 1]\nusb=1-1\ncontroller=much too long text\n", "at most 10"},
      {"[hub 1-1]\nports=4\n", "parent hub usb1"},
      {"[station\n", "unterminated"},
      {"seed=1\n", "outside a section"},
      {"[printer 1]\n", "unknown section"},
      {"[hub usb1]\n[drive 1]\nusb=1-1\nflashid=123\n", "flashid"},
      {twice("1-01.2"), usedTwice},
      {twice("1-1.02"), usedTwice},
      {twice("01-1.2"), usedTwice},
      {twice("1-1.2 "), usedTwice},  // a blank at the end of the line is no part of the value
      {twice("1-+1.2"), notAChain},
      {twice("1- 1.2"), notAChain},
      {twice("1-1.+2"), notAChain},
      {twice(std::string("1-1.2\0", 6)), notAChain},
      {twice(std::string("1-1\0.2", 6)), notAChain},
      {"[hub usb1]\n[hub 1-1]\n[hub 1-001]\n", "line 3: port of hub 1-1 used twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StationConfig cfg;
    std::string error;
    EXPECT_FALSE(ParseStationText(c.text, &cfg, &error));
    // reason is only a part of the message, so a case can leave out the line number or wording it
    // doesn't test.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(StationFile, PortNamesAreKeptAsSysfsSpellsThem) {
  StationConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseStationText("[hub usb01]\n[hub 1-01]\n[drive a]\nusb=1-1.2\n[drive b]\nusb=1-001.003\n", &cfg,
                               &error))
      << error;
  EXPECT_EQ(cfg.hubs[0].name, "usb1");
  // Leading zeros are dropped from each number in the chain, for hubs and drives alike. That is
  // how usb=1-001.003 finds its parent, written as 1-01, and becomes 1-1.3.
  EXPECT_EQ(cfg.hubs[1].name, "1-1");
  EXPECT_EQ(cfg.drives[0].usbName, "1-1.2");
  EXPECT_EQ(cfg.drives[1].usbName, "1-1.3");
}

TEST(StationFile, MissingFileIsAClearError) {
  std::string error;
  // A file that can't be read gives a null station and a message, not an exception, so callers
  // must test the pointer before use.
  EXPECT_EQ(Station::FromFile("no/such/station.ini", &error), nullptr);
  EXPECT_NE(error.find("cannot read station file"), std::string::npos);
}
