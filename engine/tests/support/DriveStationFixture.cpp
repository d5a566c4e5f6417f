/*
 * Sets up a station folder, a flash list and the engine for each drive test, and collects
 * detection callbacks. The folder belongs to a gtest environment and is shared by the whole
 * program, while SetUp renews the state file, code and flash file in it for each test. UseDrives
 * then puts the simulated station in place and hands the fixture's setting and flash list to
 * InitializeRuncore. Callbacks go into a static log under a mutex, which Take waits on and
 * empties.
 */
#include "engine/tests/support/DriveStationFixture.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/device/Device.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/tests/support/StationHome.h"
#include "sim/CodeImage.h"

const char kSmallDriveFlashFile[] =
    "[98DE98927672]\r\nName=TLC 1CE\r\nCellNum=2\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=512\r\n"
    "ValidBlockOfBank=500\r\nErasePageOfBlock=64\r\nValidPageOfBlock=64\r\nSectorOfPage=16\r\nPageBytes=8640\r\n";
// The flash id, planes, blocks and pages here agree with the section in kSmallDriveFlashFile;
// change both together.
const char kSmallDriveStation[] =
    "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.2\nflashid=98DE98927672\nchips=1\n"
    "blocks=512\nplanes=2\npages=64\n";

const char kStationFlashFile[] =
    "[98DE98927672]\r\nName=TLC 2CE\r\nName2=TLC 2CE x2\r\nName4=TLC 2CE x4\r\n"
    "CellNum=3\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=1024\r\nValidBlockOfBank=1000\r\n"
    "ErasePageOfBlock=256\r\nValidPageOfBlock=256\r\nSectorOfPage=16\r\nPageBytes=8640\r\n"
    "[2C84443249A9]\r\nName=MLC 1CE\r\n"
    "CellNum=2\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=1024\r\nValidBlockOfBank=1000\r\n"
    "ErasePageOfBlock=256\r\nValidPageOfBlock=256\r\nSectorOfPage=16\r\nPageBytes=8640\r\n"
    "[45DE94937657]\r\nName=TLC 4CE\r\nName2=TLC 4CE x2\r\n"
    "CellNum=3\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=1024\r\nValidBlockOfBank=1000\r\n"
    "ErasePageOfBlock=256\r\nValidPageOfBlock=256\r\nSectorOfPage=16\r\nPageBytes=8640\r\n"
    "[AD3A14AB4250]\r\nName=SLC 2CE\r\nName2=SLC 2CE x2\r\n"
    "CellNum=1\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=1024\r\nValidBlockOfBank=1000\r\n"
    "ErasePageOfBlock=256\r\nValidPageOfBlock=256\r\nSectorOfPage=16\r\nPageBytes=8640\r\n";

namespace {

class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home = std::make_unique<StationHome>(); }
  void TearDown() override { home.reset(); }
  std::unique_ptr<StationHome> home;
};

// Registered during static initialisation, before the tests run. gtest owns the object and deletes
// it; this pointer only gives access to it.
HomeEnvironment* const g_environment =
    static_cast<HomeEnvironment*>(::testing::AddGlobalTestEnvironment(new HomeEnvironment));

}  // namespace

// Valid only between the environment's SetUp and TearDown, since the home pointer is null outside
// them.
const std::string& DriveStationTest::Home() { return g_environment->home->Path(); }

void DriveStationTest::SetUp() {
  // The folder outlives each test, so state left by the previous one has to go. A file that does
  // not exist is no error here.
  std::filesystem::remove(StateFile());
  for (const char* family : {"8841", "8841B", "8851"}) {
    const std::vector<uint8_t> code = sim::MakeCodeImage("mp", family);
    g_environment->home->Write(std::string("Code/") + family + "/extmp.bin",
                               std::string(code.begin(), code.end()));
  }
  WriteFlashFile(kStationFlashFile);
  std::memset(static_cast<void*>(&setting), 0, sizeof setting);
  ResetLoadIndex();
  // Comes last because it hands the cleared setting and the loaded flash list to the engine.
  UseDrives("");
}

void DriveStationTest::TearDown() {
  // Zero ports and null pointers replace the fixture's setting and list in the engine before the
  // list is freed.
  InitializeRuncore(0, nullptr, nullptr, nullptr, nullptr, 0);
  flashList.Free();
  SimStationTest::TearDown();
}

void DriveStationTest::UseDrives(const std::string& stationText, int ports) {
  UseStation(stationText);
  portCount = ports;
  InitializeRuncore(ports, &setting, &flashList, nullptr, nullptr, 1);
}

void DriveStationTest::WriteFlashFile(const std::string& text) {
  g_environment->home->WriteProtectedFile("config/flash.bin", text);
  flashList.Free();
  // A failed ASSERT returns from this function only; the calling test goes on, with its list not
  // built.
  ASSERT_TRUE(flashList.Load(Home() + "config/flash.bin"));
  flashList.BuildList();
}

// SetUp neither writes nor removes these files, so once written they stay in the shared folder for
// later tests.
void DriveStationTest::WriteScanCodes() {
  for (const char* family : {"8841", "8841B", "8851"}) {
    const std::vector<uint8_t> code = sim::MakeCodeImage("scan", family);
    WriteFile(Home() + "Code/" + family + "/extscan_nml.bin", std::string(code.begin(), code.end()));
  }
}

void DriveStationTest::WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::unique_ptr<CEntry> DriveStationTest::OpenEntry(int drive, int* opened) {
  auto entry = std::make_unique<CEntry>(&setting, &flashList);
  // Set before Open, so that waits during opening can already go through the fixture's sleeper.
  entry->GetDevice()->SetSleeper(&sleeper);
  const int ok = entry->Open(255, PathOf(drive).c_str());
  if (opened != nullptr) *opened = ok;
  return entry;
}

std::mutex DetectionLog::s_lock;
std::condition_variable DetectionLog::s_arrived;
std::vector<Detection> DetectionLog::s_log;
bool DetectionLog::s_delete = false;

void DetectionLog::Callback(int letter, const char* link, int ok, CEntry* entry, int port) {
  Detection d{letter, link != nullptr ? link : "", ok, entry, port};
  std::unique_lock<std::mutex> hold(s_lock);
  const bool remove = s_delete;
  if (remove) {
    // The entry is gone by the time the detection is logged, so the record holds null and not a
    // dangling pointer.
    d.entry = nullptr;
    // The mutex is not recursive: if deleting the entry led back into this log while it was held,
    // the thread would deadlock.
    hold.unlock();
    DelEntryObj(entry);
    hold.lock();
  }
  s_log.push_back(std::move(d));
  // Under the lock: a waiter that takes the last detection (and may end the
  // program) cannot run before this call has left the condition variable.
  s_arrived.notify_all();
}

std::vector<Detection> DetectionLog::Take(std::size_t count) {
  std::unique_lock<std::mutex> hold(s_lock);
  // On timeout the wait simply ends and fewer than count detections come back, so callers have to
  // check the size. More than count may come back too.
  s_arrived.wait_for(hold, std::chrono::seconds(30), [&] { return s_log.size() >= count; });
  return std::exchange(s_log, {});
}

// The flag is process-wide and the fixture does not reset it; a test that turns it on has to turn
// it off again.
void DetectionLog::DeleteInCallback(bool on) {
  std::lock_guard<std::mutex> hold(s_lock);
  s_delete = on;
}
