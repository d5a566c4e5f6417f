// Station self-check: opens every drive of the station through the engine's
// device access and vendor command set and prints one line per drive: its
// interface path, controller identity, status word and unit readiness.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "platform/device/StorageBackend.h"
#include "platform/paths/StationPaths.h"

namespace {

std::string IdentityText(const std::uint8_t* id) {
  std::string text;
  for (int i = 0; i < 10 && id[i] != 0; ++i) text += (id[i] >= 0x20 && id[i] < 0x7F) ? char(id[i]) : '?';
  return text;
}

}  // namespace

int main() {
  std::string error;
  auto backend = device::BackendFromEnvironment(&error);
  device::SetActiveBackend(backend);
  std::printf("station folder: %s\n", station::AppDirectory().c_str());
  std::printf("devices: %s\n", backend->Describe().c_str());
  if (!error.empty()) {
    std::fprintf(stderr, "selfcheck: %s\n", error.c_str());
    return 2;
  }

  std::vector<std::string> paths;
  std::vector<std::uint64_t> nodes;
  for (device::InterfaceClass cls : device::kSearchOrder) EnumStorageInterfaces(cls, paths, nodes);

  int drives = 0, failures = 0;
  // Every opened device stays open to the end, so that its claim keeps the
  // drive's other units from being listed again.
  std::vector<std::unique_ptr<CDevice>> opened;
  for (const std::string& path : paths) {
    opened.push_back(std::make_unique<CDevice>());
    CDevice& dev = *opened.back();
    // A second unit of a drive already listed is refused by the claim.
    if (!dev.OpenByPath(path.c_str())) {
      if (dev.GetLun() == -1 && !dev.GetLinkName().empty()) continue;
      std::printf("%2d  %s  open failed\n", ++drives, path.c_str());
      ++failures;
      continue;
    }
    ++drives;
    std::uint8_t identity[1024] = {};
    std::uint8_t status[64] = {};
    CIcControl ic(&dev, -1);
    const bool idOk = dev.ReadIdentity(identity, sizeof identity) != 0 && dev.GetLastStatus() == 0;
    const bool stOk = ic.SendCmdA0(0, 64, status, sizeof status) != 0 && ic.GetLastStatus() == 0;
    const bool tur = ic.SendCmd00() != 0;
    const std::uint8_t turStatus = ic.GetLastStatus();
    char statusText[32] = "unreadable";
    if (stOk) std::snprintf(statusText, sizeof statusText, "0x%04X", unsigned(status[16] | status[17] << 8));
    std::printf("%2d  %s  identity=\"%s\"  status word=%s  unit=%s\n", drives, path.c_str(),
                idOk ? IdentityText(identity).c_str() : "unreadable", statusText,
                !tur ? "no answer" : (turStatus == 0 ? "ready" : "not ready"));
    if (!idOk || !stOk || !tur) ++failures;
  }
  if (drives == 0) std::printf("no USB storage drives found\n");
  std::printf("%d drive(s), %d with faults\n", drives, failures);
  return failures == 0 ? 0 : 1;
}
