// The station's main job: hands the station's settings to the engine, detects
// every USB storage interface present through the engine's exports (as the
// operator program's first scan does) and prints, port by port, what opening
// and identification found. On the simulated station a missing station
// folder is prepared first (code, flash file, settings).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device/Device.h"
#include "engine/entry/Entry.h"
#include "engine/device/IcControl.h"
#include "engine/drive/EntryInterface.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "platform/device/SimBackend.h"
#include "platform/device/StorageBackend.h"
#include "platform/paths/StationPaths.h"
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
    std::lock_guard<std::mutex> hold(g_lock);
    g_detected.push_back(std::move(d));
  }
  g_arrived.notify_all();
}

std::string PortText(int port) { return port >= 0 ? std::to_string(port + 1) : "-"; }

const char* SpeedText(unsigned char speed) {
  switch (speed) {
    case 0: return "low";
    case 1: return "full";
    default: return "high";
  }
}

}  // namespace

int main() {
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
  InitializeRuncore(16, &setting, &flashList, nullptr, nullptr, 1);

  std::vector<std::string> paths;
  std::vector<std::uint64_t> nodes;
  for (device::InterfaceClass cls : device::kSearchOrder) EnumStorageInterfaces(cls, paths, nodes);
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
  return all && failed == 0 ? 0 : 1;
}
