// Port binding in the three lock modes on simulated USB trees, with the
// slots kept in the station's bin.ini.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/device/Device.h"
#include "engine/support/ProfileFile.h"
#include "engine/drive/PortBinding.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "portlatch/PortLatch.h"
#include "tests/support/TempFolder.h"

namespace {

class PortBindingTest : public DriveStationTest {
 protected:
  // An entry whose device is open (all a binding reads).
  std::unique_ptr<CEntry> Attached(int drive) {
    auto entry = std::make_unique<CEntry>(&setting, &flashList);
    EXPECT_EQ(entry->GetDevice()->OpenByPath(PathOf(drive).c_str()), 1);
    return entry;
  }
  int Bind(int drive, bool board = true, int* lock = nullptr) {
    int flag = -1;
    const int port = board ? BindLockPort(Attached(drive).get(), &flag) : BindHubPort(Attached(drive).get(), &flag);
    if (lock != nullptr) *lock = flag;
    return port;
  }
  std::string HubOf(int drive) {
    CPortLatch latch;
    latch.Init();
    char hub[kPortNameSize] = "";
    latch.GetFullHubName(PathOf(drive).c_str(), hub, false);
    return hub;
  }
  std::string State() const { return tandreltest::ReadFile(StateFile()); }
};

// Five 4-socket hubs on one root hub, a drive on socket 1 of each.
std::string FiveHubs() {
  std::string text = "[hub usb1]\nports=5\n";
  for (int h = 1; h <= 5; ++h) text += "[hub 1-" + std::to_string(h) + "]\nports=4\n";
  for (int h = 1; h <= 5; ++h) text += "[drive " + std::to_string(h) + "]\nusb=1-" + std::to_string(h) + ".2\n";
  return text;
}

TEST_F(PortBindingTest, BoardOrderFillsTheSlotsThenBlocksUntilReset) {
  UseDrives(FiveHubs());
  int lock = -1;
  EXPECT_EQ(Bind(0, true, &lock), 1);
  EXPECT_EQ(lock, 1);
  EXPECT_EQ(Bind(1), 5);
  EXPECT_EQ(Bind(2), 9);
  EXPECT_EQ(Bind(3), 13);
  EXPECT_EQ(Bind(0), 1);   // a known hub keeps its slot
  EXPECT_EQ(Bind(4), -2);  // a fifth hub finds no slot ...
  EXPECT_TRUE(IsBindingBlocked());
  EXPECT_EQ(Bind(0), -1);  // ... and every binding waits for the reset
  const std::string state = State();
  for (int slot = 0; slot < 4; ++slot)
    EXPECT_NE(state.find("Port" + std::to_string(slot) + "=" + HubOf(slot) + "\r\n"), std::string::npos) << state;

  // The slots come back from the file, whatever order the drives come in.
  ResetLoadIndex();
  EXPECT_EQ(Bind(3), 13);
  EXPECT_EQ(Bind(1), 5);
  EXPECT_EQ(State(), state);
}

TEST_F(PortBindingTest, BoardOrderSlotRules) {
  // A stored value that holds the hub name inside a longer text matches.
  UseDrives(FiveHubs());
  ASSERT_TRUE(WriteProfileText(StateFile(), "LockPort", "Port1", "old:" + HubOf(2) + ":kept"));
  EXPECT_EQ(Bind(2), 1 + 4 * 1);
  EXPECT_EQ(Bind(0), 1 + 4 * 0);

  // A hub first seen below high speed binds to the first free slot but
  // leaves it free for the next hub.
  UseDrives(
      "[hub usb1]\nports=2\n[hub 1-1]\nports=4\n[hub 1-2]\nports=4\n"
      "[drive slow]\nusb=1-1.3\nspeed=12\n[drive fast]\nusb=1-2.4\n");
  std::filesystem::remove(StateFile());
  EXPECT_EQ(Bind(0), 2);
  EXPECT_EQ(State().find("Port0="), std::string::npos);
  EXPECT_EQ(Bind(1), 3);
  EXPECT_NE(State().find("Port0=" + HubOf(1)), std::string::npos);

  // Sockets past the fourth would share numbers with the next slot's hub.
  const struct {
    const char* usb;
    int port;  // in both board and hub order
  } sockets[] = {{"1-1.4", 3}, {"1-1.5", -1}, {"1-1.6", -1}};
  for (const auto& row : sockets) {
    SCOPED_TRACE(row.usb);
    UseDrives(std::string("[hub usb1]\nports=1\n[hub 1-1]\nports=7\n[drive d]\nusb=") + row.usb + "\n");
    std::filesystem::remove(StateFile());
    EXPECT_EQ(Bind(0), row.port);
    std::filesystem::remove(StateFile());
    EXPECT_EQ(Bind(0, false), row.port);
  }
}

TEST_F(PortBindingTest, KelmoHubNumbersAndBoards) {
  // 16 ports, one board: the hub's number (its port) and the socket.
  UseDrives("[hub usb1]\nports=4\n[hub 1-3]\nports=4\n[drive a]\nusb=1-3.3\n");
  int lock = -1;
  EXPECT_EQ(Bind(0, false, &lock), 10);
  EXPECT_EQ(lock, 1);
  EXPECT_EQ(State().find("HubPort"), std::string::npos);

  // 32 ports, two boards: the second board found takes slot 1 (ports 16-31).
  UseDrives(
      "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[hub 1-2]\nports=4\n"
      "[hub 1-1.1]\nports=4\n[hub 1-2.2]\nports=4\n"
      "[drive a]\nusb=1-1.1.1\n[drive b]\nusb=1-2.2.1\n",
      32);
  EXPECT_EQ(Bind(0, false), 0);   // board 1, hub 1, socket 0
  EXPECT_EQ(Bind(1, false), 20);  // board 2 in slot 1, hub 2, socket 0
  const std::string state = State();
  EXPECT_NE(state.find("[HubPort]\r\nHubPort0=1\r\nHubPort1=2\r\n"), std::string::npos) << state;

  // Both modes through opening, with the USB speed read on the way.
  setting.LockType = 1;
  UseDrives("[hub usb1]\nports=4\n[hub 1-3]\nports=4\n[drive a]\nusb=1-3.3\nflashid=98DE98927672\n");
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  EXPECT_EQ(entry->GetPortIndex(), 10);
  EXPECT_EQ(entry->GetUsbSpeed(), 2);
  entry.reset();
  setting.LockType = 0;
  entry = OpenEntry(0);
  EXPECT_EQ(entry->GetPortIndex(), -1);
}

TEST(PortBindingHubNumber, FromTheHubName) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {
      {"", -1},
      {"USB#VID_05E3&PID_0610#7&977676f0&0&3", -1},  // no "#{"
      {"USB#ROOT_HUB20#4#{f18a0e88}", -1},           // no '&'
      {"USB#ROOT_HUB20#4&2a&0#{f18a0e88}", -1},      // not positive
      {"USB#VID_05E3&PID_0610#7&977676f0&0&3#{f18a0e88}", 3},
      {"a&b&12#{x&9}", 12},
      {"a&x1#{", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(GetHubNumber(c.name), c.number) << c.name;
}

}  // namespace
