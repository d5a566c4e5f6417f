// The simulated station's tree through the same builder interface: every
// storage unit the simulated backend lists finds its node.
#include <gtest/gtest.h>

#include "portlatch/PortLatch.h"
#include "portlatch/sim/SimTreeBuilder.h"
#include "portlatch/tests/support/FixedBuilder.h"
#include "sim/Station.h"

using portlatch::testing::ActiveBuilder;

TEST(PortSimTree, EveryUnitOfTheDefaultStationFindsItsPort) {
  std::shared_ptr<sim::Station> station = sim::Station::Default();
  // The builder has to be active before Init reads a snapshot; the guard sets it back to null when
  // the test ends.
  ActiveBuilder active(portlatch::MakeSimTreeBuilder(station));
  CPortLatch latch;
  latch.Init();
  // A copy, so the paths in units[1] and units[2] can still be looked up after Unplug below.
  const auto units = station->Units();
  ASSERT_EQ(units.size(), 4u);
  std::string firstHub;
  for (const sim::StorageUnit& u : units) {
    SCOPED_TRACE(u.path);
    EXPECT_EQ(latch.GetStorageIndex(u.path.c_str()), u.drive);  // drive n sits on port n + 1
    EXPECT_EQ(latch.GetSpeed(u.path.c_str()), 2);
    char hub[kPortNameSize] = "";
    ASSERT_EQ(latch.GetFullHubName(u.path.c_str(), hub, false), 1);
    // The first unit's hub name becomes the reference for the later ones, so all four units must
    // report the same hub.
    if (firstHub.empty()) firstHub = hub;
    EXPECT_EQ(firstHub, hub);
    EXPECT_EQ(latch.GetDefaultIndex(u.path.c_str()), 0);
  }
  EXPECT_NE(firstHub.find("&1#{"), std::string::npos) << firstHub;  // the hub is on port 1
  char hub[kPortNameSize] = "";
  EXPECT_EQ(latch.GetFreeConnectInfo(nullptr, hub), -1);

  // An unplugged drive leaves the next snapshot, and its port is free of storage.
  station->Unplug(1);
  // Init runs again to rebuild the tree without drive 1; drive 2 must keep index 2, not move up.
  latch.Init();
  EXPECT_EQ(latch.GetStorageIndex(units[1].path.c_str()), -1);
  EXPECT_EQ(latch.GetStorageIndex(units[2].path.c_str()), 2);
}

TEST(PortSimTree, StationFileTreesKeepTheirShape) {
  const char* text =
      "[hub usb1]\nports=2\nspeed=480\n"
      "[hub usb2]\nports=4\nspeed=5000\nversion=3.00\n"
      "[hub 2-3]\nports=7\nspeed=5000\n"
      "[drive a]\nusb=2-3.6\nspeed=5000\nluns=disk:2048,cdrom:100\n"
      "[drive b]\nusb=1-2\nserial=B#2\nluns=disk:2048\n";
  std::string error;
  std::shared_ptr<sim::Station> station = sim::Station::FromText(text, &error);
  ASSERT_TRUE(station) << error;
  ActiveBuilder active(portlatch::MakeSimTreeBuilder(station));
  CPortLatch latch;
  latch.Init();
  for (const sim::StorageUnit& u : station->Units()) {
    SCOPED_TRACE(u.path);
    char hub[kPortNameSize] = "";
    ASSERT_EQ(latch.GetFullHubName(u.path.c_str(), hub, false), 1);
    if (u.drive == 0) {
      // Drive a is at 2-3.6, port 6 of hub 2-3, and the index counts from zero: 6 - 1 = 5,
      // whichever of its units is asked.
      EXPECT_EQ(latch.GetStorageIndex(u.path.c_str()), 5);
      EXPECT_EQ(latch.GetSpeed(u.path.c_str()), 2);  // SuperSpeed
      EXPECT_EQ(std::string(hub).rfind("USB#VID_", 0), 0u);
    } else {
      // Drive b is at 1-2, port 2 of bus 1 itself: index 1, with the 480 root hub as its hub.
      EXPECT_EQ(latch.GetStorageIndex(u.path.c_str()), 1);
      EXPECT_EQ(std::string(hub).rfind("USB#ROOT_HUB20#", 0), 0u);
    }
  }
}
