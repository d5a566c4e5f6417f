// The station's main job: hands the station's settings to the engine, detects
// every USB storage interface present through the engine's exports (as the
// operator program's first scan does), prints, port by port, what opening
// and identification found, then produces every identified drive at once in
// the settings' production mode (or --mode N; --detect stops after the
// detection) and prints each port's result, capacity, code, time, drive and
// grade, and what the characterisation found. On the simulated station a
// missing station folder is prepared first (code, flash file, settings), and
// the engine's waits are not slept.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <time.h>

#include "engine/device/Device.h"
#include "engine/entry/Entry.h"
#include "engine/device/IcControl.h"
#include "engine/drive/EntryInterface.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/ProcessObjects.h"
#include "engine/support/ProfileFile.h"
#include "platform/device/SimBackend.h"
#include "platform/device/Sleeper.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/device/StorageBackend.h"
#include "platform/paths/StationPaths.h"
#include "portlatch/PortLatch.h"
#include "sim/Station.h"
#include "tools/station/RunReport.h"
#include "tools/station/SimHome.h"

namespace {

struct Detected {
  std::string path;
  int ok = 0;
  int port = -1;
  std::unique_ptr<CEntryInterface> handle;
};

std::mutex g_lock;
std::condition_variable g_arrived;
std::vector<Detected> g_detected;

void OnDetected(int, const char* linkName, int ok, CEntry* entry, int portIndex) {
  Detected d;
  d.path = linkName != nullptr ? linkName : "";
  d.ok = ok;
  d.port = portIndex;
  d.handle = std::make_unique<CEntryInterface>(entry);
  {
    // Notified under the lock: main may leave (and destroy the condition)
    // as soon as it sees the last drive.
    std::lock_guard<std::mutex> hold(g_lock);
    g_detected.push_back(std::move(d));
    g_arrived.notify_all();
  }
}

// The end of one drive's production run.
struct RunEnd {
  bool done = false;
  int result = 0, capacityMb = 0, code = 0, ssd = 0;
  stationtool::Findings findings;
  std::chrono::steady_clock::time_point end;
};
std::map<int, RunEnd> g_runs;                // by port index
std::map<int, const CEntry*> g_entries;      // the running entries by port index

void OnMpEnd(int port, int result, int capacityMb, int extra) {
  // On the run's thread, while its pre-scan result and package still exist.
  const CEntry* entry = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_entries.find(port);
    if (it != g_entries.end()) entry = it->second;
  }
  stationtool::Findings findings;
  if (entry != nullptr && result != 0) findings = stationtool::ReadFindings(*entry);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    RunEnd& run = g_runs[port];
    run.done = true;
    run.result = result;
    run.capacityMb = capacityMb;
    run.code = result == 0 ? extra : 0;
    run.ssd = result == 1 ? extra : 0;
    run.findings = std::move(findings);
    run.end = std::chrono::steady_clock::now();
    g_arrived.notify_all();
  }
}

// The simulated station keeps device time of its own: the engine's waits
// (the pause before a failure is reported, time-out waits) are not slept.
class NoWaitSleeper : public device::ISleeper {
 public:
  void SleepMs(int) override {}
};

// The last detail entry of the run's error report, without its location.
std::string LastErrorEntry(const CEntry& entry) {
  const std::shared_ptr<CErrorEx> error = entry.ShareErrorEx();
  if (!error) return "";
  std::string list = error->GetErrorList();
  while (!list.empty() && (list.back() == '\n' || list.back() == '\r')) list.pop_back();
  const size_t line = list.find_last_of('\n');
  return line == std::string::npos ? list : list.substr(line + 1);
}

std::string PortText(int port) { return port >= 0 ? std::to_string(port + 1) : "-"; }

// The serial number field of a USB storage interface path
// ("...#<serial>&<lun>#{...}"), or "-".
std::string SerialOfPath(const std::string& path) {
  const size_t second = path.find('#', path.find('#') + 1);
  if (second == std::string::npos) return "-";
  const size_t end = path.find_first_of("&#", second + 1);
  return end == std::string::npos || end == second + 1 ? "-" : path.substr(second + 1, end - second - 1);
}

const char* SpeedText(unsigned char speed) {
  switch (speed) {
    case 0: return "low";
    case 1: return "full";
    default: return "high";
  }
}


std::uint64_t ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Device time of every simulated drive so far, and what it would be with
// every plane of every drive busy at once.
struct StationWork {
  std::uint64_t deviceNs = 0, limitNs = 0;
};
StationWork StationDeviceWork(const sim::Station& station) {
  StationWork w;
  for (int d = 0; d < station.DriveCount(); ++d) {
    const sim::Station::DeviceWork work = station.Work(d);
    w.deviceNs += work.deviceNs;
    w.limitNs += work.ParallelLimitNs();
  }
  return w;
}

// A fresh simulated station's hubs have no "Board order" slots yet, and the
// detections, which run at once, would give them slots in the order they
// happen to finish. The slots go to the hubs in the order of the station's
// drives instead, as an operator plugs hub after hub, so that drive n takes
// port n.
void GiveHubsTheirSlots(const std::vector<std::string>& paths) {
  const std::string& file = GetStateFilePath();
  if (!GetProfileText(file, "LockPort", "Port0", "").empty()) return;
  CPortLatch latch;
  latch.Init();
  std::vector<std::string> hubs;
  for (const std::string& path : paths) {
    char hub[kPortNameSize] = "";
    if (latch.GetFullHubName(path.c_str(), hub, false) == 0 || hub[0] == 0) continue;
    if (std::find(hubs.begin(), hubs.end(), hub) == hubs.end()) hubs.push_back(hub);
  }
  for (size_t slot = 0; slot < hubs.size(); ++slot)
    WriteProfileText(file, "LockPort", "Port" + std::to_string(slot), hubs[slot]);
}

}  // namespace

int main(int argc, char** argv) {
  bool detectOnly = false;
  int mode = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--detect") == 0) {
      detectOnly = true;
    } else if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
      mode = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: station [--detect] [--mode 0-4]\n");
      return 2;
    }
  }
  std::string error;
  std::shared_ptr<device::IStorageBackend> backend = device::BackendFromEnvironment(&error);
  device::SetActiveBackend(backend);
  const std::string home = station::AppDirectory();
  std::printf("station folder: %s\n", home.c_str());
  std::printf("devices: %s\n", backend->Describe().c_str());
  if (!error.empty()) {
    std::fprintf(stderr, "station: %s\n", error.c_str());
    return 2;
  }
  if (std::shared_ptr<sim::Station> simulated = device::SimStationOf(backend)) {
    std::vector<std::string> written;
    if (!stationtool::PrepareSimHome(home, *simulated, written, error)) {
      std::fprintf(stderr, "station: %s\n", error.c_str());
      return 2;
    }
    for (const std::string& file : written) std::printf("prepared %s\n", file.c_str());
  }

  UserSetting setting{};
  CFlashList flashList;
  if (!LoadUserSetting(setting, home + "config/config.bin")) {
    std::fprintf(stderr, "station: cannot load the settings %sconfig/config.bin\n", home.c_str());
    return 2;
  }
  if (!flashList.Load(home + "config/flash.bin") || !flashList.BuildList()) {
    std::fprintf(stderr, "station: cannot load the flash file %sconfig/flash.bin\n", home.c_str());
    return 2;
  }
  if (mode >= 0) setting.ScanLevel = mode;
  InitializeRuncore(16, &setting, &flashList, nullptr, nullptr, 1);
  const bool simulated = device::SimStationOf(backend) != nullptr;

  std::vector<std::string> paths;
  std::vector<std::uint64_t> nodes;
  for (device::InterfaceClass cls : device::kSearchOrder) EnumStorageInterfaces(cls, paths, nodes);
  if (simulated && setting.LockType == 2) GiveHubsTheirSlots(paths);
  for (const std::string& path : paths) DetectDevice(255, path.c_str(), OnDetected);

  std::unique_lock<std::mutex> hold(g_lock);
  const bool all = g_arrived.wait_for(hold, std::chrono::seconds(120), [&] { return g_detected.size() == paths.size(); });
  std::vector<Detected> detected = std::move(g_detected);
  hold.unlock();
  std::sort(detected.begin(), detected.end(), [](const Detected& a, const Detected& b) {
    if ((a.port < 0) != (b.port < 0)) return a.port >= 0;
    return a.port != b.port ? a.port < b.port : a.path < b.path;
  });

  int identified = 0, failed = 0;
  for (const Detected& d : detected) {
    CEntryInterface& h = *d.handle;
    const auto* entry = static_cast<const CEntry*>(h.GetEntryPtr());
    if (d.ok == 0) {
      // A further unit of a drive already detected is refused by its claim.
      std::printf("port %-2s  %s  not opened\n", PortText(d.port).c_str(), d.path.c_str());
      ++failed;
      continue;
    }
    const CIcControl* ic = entry->GetIcControl();
    const std::string flashName = h.GetFlashName();
    std::printf("port %-2s  controller %d (%s)  flash id %s  chips %d  %s  %s speed%s  %s\n",
                PortText(d.port).c_str(), ic->GetIcVersion(), ic->GetCodePath().c_str(), h.GetFlashId(),
                h.GetChipCount(), flashName.empty() ? "unknown flash" : ("\"" + flashName + "\"").c_str(),
                SpeedText(h.GetUsbSpeed()), h.IsLockPortOK() ? "" : ", free socket", d.path.c_str());
    if (flashName.empty())
      ++failed;
    else
      ++identified;
  }
  if (paths.empty()) std::printf("no USB storage drives found\n");
  if (!all) std::printf("%zu detection(s) did not come back\n", paths.size() - detected.size());
  std::printf("%d drive(s) identified, %d not\n", identified, failed);
  if (detectOnly) return all && failed == 0 ? 0 : 1;

  // Production of every identified drive at once.
  static const char* const kModes[] = {"Factory scan", "Stand scan", "High scan", "Clear + Factory scan", "Clear"};
  const int runMode = setting.ScanLevel;
  std::printf("\nproduction in mode %d \"%s\"\n", runMode,
              runMode >= 0 && runMode <= 4 ? kModes[runMode] : "unknown");
  static NoWaitSleeper noWait;  // outlives the entries
  const std::shared_ptr<sim::Station> station = device::SimStationOf(backend);
  const StationWork workStart = station ? StationDeviceWork(*station) : StationWork{};
  const std::uint64_t cpuStart = ProcessCpuNs();
  const auto started = std::chrono::steady_clock::now();
  std::vector<const Detected*> running;
  for (const Detected& d : detected) {
    if (d.ok == 0 || d.port < 0) continue;
    auto* entry = static_cast<CEntry*>(d.handle->GetEntryPtr());
    if (simulated) entry->GetDevice()->SetSleeper(&noWait);
    d.handle->RegisterProc(nullptr, OnMpEnd, nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_entries[d.port] = entry;
    }
    if (d.handle->Start() == 1) {
      running.push_back(&d);
    } else {
      std::printf("port %-2s  not started (no flash name)\n", PortText(d.port).c_str());
    }
  }
  hold.lock();
  const bool ended = g_arrived.wait_for(hold, std::chrono::seconds(600), [&] {
    return std::all_of(running.begin(), running.end(), [](const Detected* d) { return g_runs[d->port].done; });
  });
  const std::map<int, RunEnd> runs = g_runs;
  hold.unlock();
  const std::uint64_t cpuNs = ProcessCpuNs() - cpuStart;
  int passed = 0;
  for (const Detected* d : running) {
    const std::string serial = SerialOfPath(d->path);
    const auto it = runs.find(d->port);
    if (it == runs.end() || !it->second.done) {
      std::printf("port %-2s  %-10s  no end reported\n", PortText(d->port).c_str(), serial.c_str());
      continue;
    }
    const RunEnd& run = it->second;
    const double seconds = std::chrono::duration<double>(run.end - started).count();
    char warning[256] = {};
    const bool warned = d->handle->GetWarning(warning, sizeof warning) != 0;
    const auto* entry = static_cast<const CEntry*>(d->handle->GetEntryPtr());
    const std::string code = run.result == 0 ? "error " + std::to_string(run.code) : warned ? "warning" : "-";
    if (run.result != 0) ++passed;
    const std::string grade =
        run.result == 1 ? stationtool::GradeText(run.capacityMb, setting) + (run.ssd != 0 ? ", SSD" : "") : "";
    std::printf("port %-2s  %-7s  %7d MB  %-9s  %6.2f s  %-10s  %-11s  %s\n", PortText(d->port).c_str(),
                run.result == 0 ? "FAIL" : run.result == 2 ? "CLEARED" : "PASS", run.capacityMb, code.c_str(), seconds,
                serial.c_str(), grade.c_str(), run.result == 0 ? LastErrorEntry(*entry).c_str() : warned ? warning : "");
    const std::string found = stationtool::DescribeFindings(run.findings);
    if (!found.empty()) std::printf("         %s\n", found.c_str());
  }
  std::printf("%d of %zu drive(s) passed\n", passed, running.size());
  if (station) {
    // The whole station's host cost against the device time the simulated
    // drives spent in the production (detection excluded).
    const StationWork work = StationDeviceWork(*station);
    const double device = static_cast<double>(work.deviceNs - workStart.deviceNs) * 1e-9;
    const double limit = static_cast<double>(work.limitNs - workStart.limitNs) * 1e-9;
    const double cpu = static_cast<double>(cpuNs) * 1e-9;
    std::printf("device time %.3f s, host CPU %.3f s (%.2f %% of device time); every plane busy: %.3f s (%.2fx)\n",
                device, cpu, device > 0 ? 100.0 * cpu / device : 0.0, limit, limit > 0 ? device / limit : 0.0);
  }
  return all && ended ? 0 : 1;
}
