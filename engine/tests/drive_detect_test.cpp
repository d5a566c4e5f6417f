// Detection through the engine's exports on the simulated station: the
// callback's arguments, by path and by letter, and many detections at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/drive/EntryInterface.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/entry/Entry.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "platform/device/DriveLetters.h"
#include "platform/device/StorageBackend.h"
#include "tests/support/TempFolder.h"

namespace {

using DetectTest = DriveStationTest;

// What identification finds on the default station, drive by drive.
struct Expected {
  int icType;
  const char* family;
  const char* flashId;
  int chips;
  const char* flashName;
};
const Expected kDefaultStation[] = {
    {0, "8841", "98DE98927672", 2, "TLC 2CE x2"},
    {3, "8851", "2C84443249A9", 1, "MLC 1CE"},
    {2, "8851", "45DE94937657", 4, "TLC 4CE"},  // empty Name4 keeps Name
    {4, "8851", "AD3A14AB4250", 2, "SLC 2CE x2"},
};

TEST_F(DetectTest, WholeStationByPathGivesEveryDriveItsPortAndIdentity) {
  setting.LockType = 2;  // "Board order"
  UseDrives("");
  for (int d = 0; d < 4; ++d) EXPECT_EQ(DetectDevice(7, PathOf(d).c_str(), DetectionLog::Callback), 1);
  std::vector<Detection> got = DetectionLog::Take(4);
  ASSERT_EQ(got.size(), 4u);
  std::sort(got.begin(), got.end(), [](const Detection& a, const Detection& b) { return a.port < b.port; });
  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const Detection& g = got[static_cast<size_t>(d)];
    CEntryInterface handle(g.entry);
    const Expected& e = kDefaultStation[d];
    EXPECT_EQ(g.letter, 255);  // a path wins over the letter
    EXPECT_EQ(g.link, PathOf(d));
    EXPECT_EQ(g.ok, 1);
    EXPECT_EQ(g.port, d);  // sockets 0 to 3 of the hub in slot 0
    EXPECT_EQ(handle.GetPortIndex(), d);
    EXPECT_EQ(handle.IsLockPortOK(), 1);
    EXPECT_EQ(std::string(handle.GetLinkName()), PathOf(d));
    EXPECT_EQ(g.entry->GetIcVersion(), e.icType);
    EXPECT_EQ(g.entry->GetIcControl()->GetCodePath(), e.family);
    EXPECT_EQ(std::string(handle.GetFlashId()), e.flashId);
    EXPECT_EQ(std::string(handle.GetFlashName()), e.flashName);
    EXPECT_EQ(handle.GetChipCount(), e.chips);
    EXPECT_NE(handle.GetFlashSetting(), nullptr);
    EXPECT_EQ(handle.GetUsbSpeed(), 2);
    EXPECT_EQ(handle.GetMpMode(), 255);  // no record on a fresh drive
    EXPECT_EQ(handle.GetCapacity(), 0u);
  }
  // The hub took slot 0 of the state file.
  EXPECT_NE(tandreltest::ReadFile(StateFile()).find("[LockPort]\r\nPort0=USB#VID_"), std::string::npos);
}

TEST_F(DetectTest, ByLetterAndByALetterWithoutDrive) {
  const std::string volume = device::ActiveBackend()->VolumeOf(device::ActiveBackend()->NumberOf(PathOf(1)).number);
  ASSERT_TRUE(device::DriveLetters::Bind('E', volume));
  DetectDevice('E', nullptr, DetectionLog::Callback);
  std::vector<Detection> got = DetectionLog::Take(1);
  ASSERT_EQ(got.size(), 1u);
  CEntryInterface found(got[0].entry);
  EXPECT_EQ(got[0].letter, 'E');
  EXPECT_EQ(got[0].link, PathOf(1));
  EXPECT_EQ(got[0].ok, 1);
  EXPECT_EQ(got[0].port, -1);  // "Order insert": no fixed port
  EXPECT_EQ(found.GetDriver(), 'E');
  EXPECT_EQ(std::string(found.GetFlashName()), "MLC 1CE");

  DetectDevice('F', nullptr, DetectionLog::Callback);
  got = DetectionLog::Take(1);
  ASSERT_EQ(got.size(), 1u);
  CEntryInterface none(got[0].entry);
  EXPECT_EQ(got[0].letter, 'F');
  EXPECT_EQ(got[0].link, "");
  EXPECT_EQ(got[0].ok, 0);
  EXPECT_EQ(got[0].port, -1);
  ASSERT_NE(got[0].entry, nullptr);
  EXPECT_EQ(got[0].entry->GetIcControl(), nullptr);
  unsigned char cdb[16] = {0xF1};
  EXPECT_EQ(none.SendCommand(cdb, nullptr, 0, 1), 0);
}

// Starting the engine gives every entry the production record and its reader.
TEST_F(DetectTest, StartInstallsTheRecordLayer) {
  UseDrives("[hub usb1]\nports=1\n[drive 0]\nusb=1-1\n");
  const EntryLayerBuilders& builders = GetEntryLayerBuilders();
  ASSERT_TRUE(builders.readMpInfo);
  CEntry entry(&setting, &flashList);
  ASSERT_EQ(entry.CreateMpInfoManager(), 1);
  EXPECT_NE(entry.GetMpInfoManager(), nullptr);
  std::vector<uint8_t> record;
  EXPECT_EQ(builders.readMpInfo(entry, record), 0);  // no controller to read from
}

// Sixteen drives on four hubs, detected from sixteen threads at once while
// the engine's setup is replaced; every entry is deleted inside its callback
// (as the program does with failed ones), so a detection thread that touched
// it afterwards would show under the sanitizers.
TEST_F(DetectTest, ConcurrencySixteenDetectionsAtOnce) {
  std::string text = "[hub usb1]\nports=4\n";
  for (int h = 1; h <= 4; ++h) text += "[hub 1-" + std::to_string(h) + "]\nports=4\n";
  for (int d = 0; d < 16; ++d)
    text += "[drive " + std::to_string(d) + "]\nusb=1-" + std::to_string(d / 4 + 1) + "." + std::to_string(d % 4 + 1) +
            "\nserial=CONC" + std::to_string(d) + "\nflashid=98DE98927672\nchips=2\n";
  setting.LockType = 2;
  UseDrives(text);
  DetectionLog::DeleteInCallback(true);

  std::vector<std::thread> callers;
  for (int d = 0; d < 16; ++d)
    callers.emplace_back([this, d] { DetectDevice(255, PathOf(d).c_str(), DetectionLog::Callback); });
  std::thread resetter([this] {
    for (int i = 0; i < 4; ++i) InitializeRuncore(16, &setting, &flashList, nullptr, nullptr, 1);
  });
  for (std::thread& t : callers) t.join();
  resetter.join();
  const std::vector<Detection> got = DetectionLog::Take(16);
  DetectionLog::DeleteInCallback(false);

  ASSERT_EQ(got.size(), 16u);
  std::set<int> ports;
  std::set<std::string> links;
  for (const Detection& g : got) {
    EXPECT_EQ(g.ok, 1) << g.link;
    ports.insert(g.port);
    links.insert(g.link);
  }
  EXPECT_EQ(links.size(), 16u);
  // Four hubs, four slots: every socket its own port 0 to 15.
  EXPECT_EQ(ports, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

}  // namespace
