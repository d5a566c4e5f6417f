// The port manager over the real engine on the simulated sixteen-drive
// station, its drives reported by the simulated arrival source: every drive
// arrives, is detected into its Board-order slot and produced; drives 13 to
// 16 carry the station file's defects and must fail. A drive pulled during
// its run shows its removal without the failure pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/drive/RuncoreExports.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "gui/ports/PortManager.h"
#include "gui/ports/RuncoreEngine.h"
#include "gui/ports/tests/support/FakeEngine.h"
#include "platform/arrivals/DeviceEventSource.h"
#include "platform/device/SimBackend.h"
#include "platform/text/Utf.h"
#include "sim/Station.h"
#include "tests/support/TempFolder.h"
#include "tools/station/SimHome.h"

#ifndef TANDREL_SOURCE_DIR
#error "the test needs the source folder for the station file"
#endif

namespace {

using ports::CPortManager;
using ports::PortDisplayRecord;
// Sanitizer builds on a loaded machine are slow: generous waits, the
// removal's time is checked on its own.
bool WaitUntil(const std::function<bool()>& done) { return portstest::WaitUntil(done, 120); }

// The sink runs `onStart` when a run starts (on the thread that starts it).
class Sink : public portstest::RecordingSink {
 public:
  std::function<void(int)> onStart;
  void PortStarted(int port) override {
    RecordingSink::PortStarted(port);
    if (onStart) onStart(port);
  }
};

struct Station {
  tandreltest::StationHome home;
  std::shared_ptr<sim::Station> station;
  UserSetting setting{};
  CFlashList flashList;
  Sink sink;
  std::unique_ptr<arrivals::IDeviceEventSource> source;
  std::unique_ptr<CPortManager> pm;
  std::vector<PortDisplayRecord> records;

  explicit Station(bool skipWaits) {
    std::string error;
    station = sim::Station::FromFile(std::string(TANDREL_SOURCE_DIR) + "/tools/station/production.ini", &error);
    EXPECT_TRUE(station) << error;
    device::SetActiveBackend(device::MakeSimBackend(station));
    std::vector<std::string> written;
    EXPECT_TRUE(stationtool::PrepareSimHome(home.Path(), *station, written, error)) << error;
    EXPECT_TRUE(LoadUserSetting(setting, home.File("config/config.bin")));
    EXPECT_TRUE(flashList.Load(home.File("config/flash.bin")) && flashList.BuildList());
    InitializeRuncore(ports::kPortCount, &setting, &flashList, nullptr, nullptr, 1);
    source = arrivals::MakeSimArrivalSource(station, 5);
    ports::PortManagerConfig config;
    config.setting = &setting;
    config.logFile = home.File("Log.txt");
    config.uiConfigFile = home.File("config/UIConfig.ini");
    pm = std::make_unique<CPortManager>(ports::MakeRuncoreEngine({skipWaits}), &sink, config);
  }
  ~Station() {
    pm.reset();
    source.reset();
    device::SetActiveBackend(nullptr);
    DeleteIniStore(setting);
  }
  // Takes every record queued so far into `records`.
  void Drain() {
    PortDisplayRecord r;
    while (pm->PopDisplayRecord(r)) records.push_back(r);
  }
  int Count(int kind, int port = -1) {
    Drain();
    int n = 0;
    for (const auto& r : records) n += r.kind == kind && (port < 0 || r.port == port);
    return n;
  }
  bool AllOccupied() {
    for (int port = 0; port < ports::kPortCount; ++port)
      if (!pm->IsPortOccupied(port)) return false;
    return true;
  }
  int Finished() {
    int n = 0;
    for (const std::string& e : sink.Events()) n += e.rfind("finished", 0) == 0;
    return n;
  }
};

std::string Serial(int drive) {
  char s[16];
  std::snprintf(s, sizeof s, "TDPRD%04d", drive);
  return s;
}

TEST(StationRun, SixteenDrivesArriveTakeTheirSlotsAndProduceTwelvePasses) {
  Station s(true);
  s.pm->StartWorker(s.source.get());
  ASSERT_TRUE(WaitUntil([&] { return s.AllOccupied(); }));
  // Board order: each hub gets a block of four ports (in the order the
  // binding first saw the hubs), each socket its place in the block.
  int hubOfBlock[4] = {-1, -1, -1, -1};
  int driveOn[ports::kPortCount] = {};
  for (int port = 0; port < ports::kPortCount; ++port) {
    const std::string link = s.pm->GetLinkName(port);
    const std::size_t at = link.find("#TDPRD");
    ASSERT_NE(at, std::string::npos) << link;
    const int drive = driveOn[port] = std::atoi(link.c_str() + at + 6);
    EXPECT_EQ(port % 4, (drive - 1) % 4) << "drive " << drive << " on port " << port + 1;
    if (hubOfBlock[port / 4] < 0) hubOfBlock[port / 4] = (drive - 1) / 4;
    EXPECT_EQ(hubOfBlock[port / 4], (drive - 1) / 4) << "drive " << drive << " on port " << port + 1;
  }
  s.Drain();
  s.records.clear();

  s.pm->Start(-1);
  const std::vector<std::string> events = s.sink.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("started", 0) == 0; }), 16);
  ASSERT_TRUE(WaitUntil([&] { return s.Finished() == 16; })) << s.Finished();
  EXPECT_EQ(s.pm->RunningCount(), 0);
  s.Drain();
  std::vector<int> results(ports::kPortCount, 0);  // 1 pass, -1 fail
  for (const PortDisplayRecord& r : s.records) {
    if (r.stateText == "Fail") results[r.port] = -1;
    else if (!r.stateText.empty()) results[r.port] = 1;
  }
  for (int port = 0; port < ports::kPortCount; ++port)
    EXPECT_EQ(results[port], driveOn[port] <= 12 ? 1 : -1) << "drive " << driveOn[port] << " on port " << port + 1;

  const std::string bytes = s.home.Read("Log.txt");
  const std::string log = text::ToUtf8(text::FromUtf16Le(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  int passes = 0, failures = 0;
  for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = log.substr(at, end - at);
    if (line.find("\tCapacity:") != std::string::npos) ++passes;
    if (line.find("\tFail(") != std::string::npos) {
      ++failures;
      const int channel = std::atoi(line.c_str() + line.find("ChannelNo:") + 10);
      ASSERT_TRUE(channel >= 1 && channel <= 16) << line;
      EXPECT_GE(driveOn[channel - 1], 13) << line;
    }
    EXPECT_NE(line.find("\tScanLevel:1\t"), std::string::npos) << line;
  }
  EXPECT_EQ(passes, 12);
  EXPECT_EQ(failures, 4);
}

TEST(StationRun, DrivePulledDuringItsRunShowsTheRemovalWithoutTheFailurePause) {
  Station s(false);  // the engine's real waits: a failed run pauses 30 s before its end
  s.pm->StartWorker(s.source.get());
  ASSERT_TRUE(WaitUntil([&] { return s.AllOccupied(); }));
  const int drive = std::atoi(s.pm->GetLinkName(0).c_str() + s.pm->GetLinkName(0).find("#TDPRD") + 6);
  s.sink.onStart = [&](int port) {
    if (port == 0) s.station->Unplug(drive - 1);
  };
  const auto started = std::chrono::steady_clock::now();
  s.pm->Start(0);
  ASSERT_TRUE(WaitUntil([&] { return s.Count(ports::kRemoved, 0) >= 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "well before the 30 s pause";
  EXPECT_FALSE(s.pm->IsPortOccupied(0));
  EXPECT_EQ(s.pm->RunningCount(), 0);
  EXPECT_EQ(s.Finished(), 1) << "the run still ends as a failure";
  EXPECT_TRUE(s.pm->IsPortOccupied(1));

  // Plugged in again: detected anew into its slot.
  const int attached = s.Count(ports::kAttached, 0);
  s.station->Replug(drive - 1);
  ASSERT_TRUE(WaitUntil([&] { return s.Count(ports::kAttached, 0) > attached; }));
  EXPECT_NE(s.pm->GetLinkName(0).find(Serial(drive)), std::string::npos);
}

}  // namespace
