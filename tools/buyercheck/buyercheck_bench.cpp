// The buyer's check of a produced simulated drive of 4 GiB (2 chips of
// 1,024 blocks, 256 pages of 8 KiB): a pattern written to every sector of
// its disk and read back through the storage contract, the simulated
// controller serving each sector from the flash its tables give. Counters:
// the process's host CPU (user and system) of the check, the host time
// spent inside the simulator's commands (with their file waits), the
// disk's size and the sectors lost (0 for a good drive).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/device/Device.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/entry/Entry.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/support/FileHelpers.h"
#include "platform/device/SimBackend.h"
#include "platform/device/Sleeper.h"
#include "platform/device/StorageBackend.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/CodeImage.h"
#include "sim/Station.h"
#include "tools/buyercheck/BuyerCheck.h"

namespace {

// The geometry is given twice, here for the flash list entry and as text in kStation for the
// simulated drive, so a change to one must be made in the other. A page's 8,640 bytes hold 16
// sectors of 512 bytes, 8,192 in all, and leave 448 over.
constexpr int kBlocks = 1024, kPages = 256, kPageBytes = 8640, kSectors = 16;
const char kFlashId[] = "98DE98927672";
const char kStation[] =
    "[hub usb1]\nports=4\n[drive a]\nusb=1-1\ncontroller=chipY 2016\nflashid=98DE98927672\nchips=2\nbanks=1\n"
    "blocks=1024\nplanes=2\npages=256\npagebytes=8640\nsectors=16\nshapes=1\ncells=2\n";

// Returns at once, so waits the engine asks of its sleeper add nothing to the time production
// takes.
class NoWait : public device::ISleeper {
 public:
  void SleepMs(int) override {}
};

// Adds user and system time of the whole process, all threads included. With 2 s and 500,000 us of
// user time and 1 s and 250,000 us of system time, it gives 3 + 0.75 = 3.75.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void BM_BuyerCheckOf4GiBDisk(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-checkbench-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's in pattern itself, so pattern is read only after
  // the call has succeeded.
  const std::string home = mkdtemp(pattern.data()) != nullptr ? pattern + "/" : std::string();
  setenv("TANDREL_HOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "Code/8851");
  for (const auto& [kind, file] : {std::pair{"mp", "extmp.bin"}, std::pair{"scan", "extscan_nml.bin"},
                                   std::pair{"ext01", "extcode.bin01"}}) {
    const auto code = sim::MakeCodeImage(kind, "8851", 8192);
    WriteFileReplacing(home + "Code/8851/" + file, code.data(), code.size(), nullptr);
  }
  CIniStore flash;
  const std::pair<const char*, int> keys[] = {
      {"CellNum", 2},           {"BankOfChip", 1},          {"PlaneOfBank", 2},         {"PhysicBlockOfBank", kBlocks},
      {"ValidBlockOfBank", kBlocks}, {"ErasePageOfBlock", kPages}, {"ValidPageOfBlock", kPages},
      {"SectorOfPage", kSectors}, {"PageBytes", kPageBytes},  {"ShapeCount", 1},
  };
  // The section name must equal the flashid of kStation, as the entry describes that drive's
  // flash.
  flash.SetString(kFlashId, "Name", "BENCH");
  flash.SetString(kFlashId, "Name2", "BENCH x2");
  for (const auto& [key, value] : keys) flash.SetInt(kFlashId, key, value);
  std::filesystem::create_directories(home + "config");
  // The flash list loads from a path, so the entry goes through a file: saved, loaded, and only
  // then built into the list.
  flash.SaveFile(home + "config/flash.bin");
  CFlashList flashList;
  flashList.Load(home + "config/flash.bin");
  flashList.BuildList();

  std::string why;
  std::shared_ptr<sim::Station> station = sim::Station::FromText(kStation, &why);
  device::SetActiveBackend(device::MakeSimBackend(station));
  UserSetting setting{};
  setting.ScanLevel = 0;
  setting.ScanBlockCount = 4;
  setting.BackupCount = 2;
  setting.DiskNum = 1;
  InitializeRuncore(16, &setting, &flashList, nullptr, nullptr, 1);
  // Stays -1 when the drive cannot be opened or identified, which the produced counter shows as 0,
  // like a failed run. The inner scope ends the entry before the check opens the disk.
  int produced = -1;
  {
    CEntry entry(&setting, &flashList);
    NoWait noWait;
    entry.GetDevice()->SetSleeper(&noWait);
    std::string path;
    for (const auto& u : station->Units())
      if (u.drive == 0 && u.lun == 0) path = u.path;
    // Each step runs only when the one before it returned 1, so production never starts on an
    // unidentified drive.
    if (entry.Open(255, path.c_str()) == 1 && entry.Identify() == 1) {
      entry.SetErrorEx(std::make_shared<CErrorEx>());
      produced = entry.RunMp();
    }
  }
  buyercheck::UnitReport report;
  double cpu = 0, sim = 0;
  for (auto _ : state) {
    std::shared_ptr<device::IStorageBackend> backend = device::ActiveBackend();
    const std::vector<std::vector<std::string>> drives = buyercheck::DiskUnitsByDrive(*backend);
    std::unique_ptr<device::IStorageHandle> unit =
        drives.empty() ? nullptr : backend->Open(drives.front().front());
    if (!unit) break;
    // Both counters cover CheckUnit alone. Listing and opening the disk come before them, though
    // they do count in the benchmark's own time.
    const double cpuStart = ProcessCpuSeconds();
    const std::uint64_t simStart = station->HostNs(0);
    report = buyercheck::CheckUnit(*unit, 5);
    cpu = ProcessCpuSeconds() - cpuStart;
    sim = static_cast<double>(station->HostNs(0) - simStart) * 1e-9;
  }
  state.counters["produced"] = produced == 0 ? 1 : 0;
  // 2,048 sectors of 512 bytes make 1 MiB. The division is whole, so a remainder is dropped: 5,000
  // sectors give 2.
  state.counters["disk_mb"] = static_cast<double>(report.sectors / 2048);
  state.counters["lost_sectors"] = static_cast<double>(report.wrong + report.unreadable + report.unwritable);
  state.counters["host_cpu_s"] = cpu;
  state.counters["sim_host_s"] = sim;
  // The first call was given the addresses of setting and flashList, so it is repeated with nulls
  // before those locals go out of scope.
  InitializeRuncore(0, nullptr, nullptr, nullptr, nullptr, 0);
  device::SetActiveBackend(nullptr);
  station.reset();
  unsetenv("TANDREL_HOME");
  std::error_code ignored;
  if (!home.empty()) std::filesystem::remove_all(home, ignored);
}
// With a fixed count of one the library makes no trial runs, so the drive is produced and checked
// once.
BENCHMARK(BM_BuyerCheckOf4GiBDisk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
