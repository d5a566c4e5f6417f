// Production runs (RunMp) of simulated drives of realistic size, 2 chips of
// 4,096 blocks, 256 pages of 16 KiB, in mode 0 "Factory scan" and mode 1
// "Stand scan": the host CPU time of the engine (the run's thread CPU less
// the simulator's own host time) against the drive's virtual device time;
// and 16 drives producing at once against one, with the peak memory per
// drive. The run goes as far as the steps of this build reach; the counter
// "code" is the run's error code (0: passed).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/Device.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/entry/Entry.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/support/FileHelpers.h"
#include "platform/device/SimBackend.h"
#include "platform/device/Sleeper.h"
#include "platform/device/StorageBackend.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/CodeImage.h"
#include "sim/Station.h"

namespace {

constexpr int kChips = 2, kBlocks = 4096, kPlanes = 2, kPages = 256, kPageBytes = 17664, kSectors = 32;
const char kFlashId[] = "98DE98927672";

// With pacing, wall time follows each drive's device time.
std::string StationText(int drives, bool pacing) {
  std::string text = std::string("[station]\nseed=11\npacing=") + (pacing ? "1" : "0") + "\n[hub usb1]\nports=8\n[hub usb2]\nports=8\n";
  for (int d = 0; d < drives; ++d) {
    text += "[drive " + std::to_string(d) + "]\nusb=" + std::to_string(1 + d / 8) + "-" + std::to_string(1 + d % 8) +
            "\ncontroller=chipY 2016\nflashid=" + kFlashId + "\nchips=" + std::to_string(kChips) +
            "\nbanks=1\nblocks=" + std::to_string(kBlocks) + "\nplanes=" + std::to_string(kPlanes) +
            "\npages=" + std::to_string(kPages) + "\npagebytes=" + std::to_string(kPageBytes) +
            "\nsectors=" + std::to_string(kSectors) + "\nshapes=1\ncells=2\nflips=2,4\nweakpages=7\ngrownbad=100,2000\n";
  }
  return text;
}

uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// One "Vm...:" figure of /proc/self/status in KiB; -1 when absent.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// The peak resident memory of one stretch of the benchmark. The process's
// high-water mark would keep the peak of any earlier benchmark, so it starts
// again at the current resident size ("5" to clear_refs), after the heap has
// given back what earlier runs freed.
class PeakMeter {
 public:
  PeakMeter() {
    malloc_trim(0);
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    m_ok = static_cast<bool>(reset);
    m_base = StatusKb("VmRSS");
  }
  // KiB above the resident size at the start; -1 when the mark cannot be reset.
  long PeakKb() const {
    const long peak = StatusKb("VmHWM");
    return m_ok && peak >= 0 && m_base >= 0 ? std::max(0L, peak - m_base) : -1;
  }

 private:
  bool m_ok = false;
  long m_base = -1;
};

class NoWait : public device::ISleeper {
 public:
  void SleepMs(int) override {}
};

// A station folder (TANDREL_HOME) with the code, the flash file and the
// settings a run reads.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-runbench-XXXXXX").string();
    m_path = mkdtemp(pattern.data()) != nullptr ? pattern + "/" : std::string();
    setenv("TANDREL_HOME", m_path.c_str(), 1);
    std::filesystem::create_directories(m_path + "Code/8851");
    std::filesystem::create_directories(m_path + "config");
    for (const auto& [kind, file] : {std::pair{"mp", "extmp.bin"}, std::pair{"scan", "extscan_nml.bin"},
                                     std::pair{"ext01", "extcode.bin01"}}) {
      const auto code = sim::MakeCodeImage(kind, "8851", 8192);
      WriteFileReplacing(m_path + "Code/8851/" + file, code.data(), code.size(), nullptr);
    }
    CIniStore flash;
    const std::pair<const char*, int> keys[] = {
        {"CellNum", 2},          {"BankOfChip", 1},        {"PlaneOfBank", kPlanes},   {"PhysicBlockOfBank", kBlocks},
        {"ValidBlockOfBank", kBlocks}, {"ErasePageOfBlock", kPages}, {"ValidPageOfBlock", kPages},
        {"SectorOfPage", kSectors}, {"PageBytes", kPageBytes}, {"ShapeCount", 1},
    };
    flash.SetString(kFlashId, "Name", "BENCH");
    flash.SetString(kFlashId, "Name2", "BENCH x2");
    for (const auto& [key, value] : keys) flash.SetInt(kFlashId, key, value);
    flash.SaveFile(m_path + "config/flash.bin");
    m_flashList.Load(m_path + "config/flash.bin");
    m_flashList.BuildList();
  }
  ~BenchHome() {
    unsetenv("TANDREL_HOME");
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  CFlashList& FlashList() { return m_flashList; }

 private:
  std::string m_path;
  CFlashList m_flashList;
};

struct Figures {
  double engineCpu = 0, simCpu = 0, device = 0, wall = 0;
  int code = -1;
};

class Bench {
 public:
  Bench(int drives, int mode, bool pacing = false) {
    std::string why;
    m_station = sim::Station::FromText(StationText(drives, pacing), &why);
    device::SetActiveBackend(device::MakeSimBackend(m_station));
    m_setting.ScanLevel = mode;
    m_setting.ScanBlockCount = 4;
    m_setting.EccLevel = 16;
    m_setting.BackupCount = 2;  // copies of the system tables
    // The page mask the pre-scan's write check programs: every page.
    auto store = std::make_unique<CIniStore>();
    store->SetString("PageMask", "PageMask256_0_0", std::string(kPages / 4, 'F'));
    m_setting.Store = RegisterIniStore(std::move(store));
    InitializeRuncore(16, &m_setting, &m_home.FlashList(), nullptr, nullptr, 1);
  }
  ~Bench() {
    InitializeRuncore(0, nullptr, nullptr, nullptr, nullptr, 0);
    device::SetActiveBackend(nullptr);
  }

  // Opens and identifies the drive, then one production run on the calling thread.
  Figures Run(int drive) {
    Figures f;
    std::string path;
    for (const auto& u : m_station->Units())
      if (u.drive == drive && u.lun == 0) path = u.path;
    CEntry entry(&m_setting, &m_home.FlashList());
    entry.GetDevice()->SetSleeper(&m_noWait);
    if (entry.Open(255, path.c_str()) != 1 || entry.Identify() != 1) return f;
    entry.SetErrorEx(std::make_shared<CErrorEx>());
    const auto wallStart = std::chrono::steady_clock::now();
    const uint64_t cpuStart = ThreadCpuNs();
    const uint64_t simStart = m_station->HostNs(drive), deviceStart = m_station->DeviceTimeNs(drive);
    const int result = entry.RunMp();
    const double cpu = static_cast<double>(ThreadCpuNs() - cpuStart) * 1e-9;
    f.simCpu = static_cast<double>(m_station->HostNs(drive) - simStart) * 1e-9;
    f.engineCpu = cpu - f.simCpu;
    f.device = static_cast<double>(m_station->DeviceTimeNs(drive) - deviceStart) * 1e-9;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    f.code = result == 0 ? 0 : entry.GetErrorEx()->GetLastError();
    return f;
  }

 private:
  BenchHome m_home;
  NoWait m_noWait;
  UserSetting m_setting{};
  std::shared_ptr<sim::Station> m_station;
};

// Argument: the production mode (0 or 1).
void BM_RunOneDrive(benchmark::State& state) {
  Figures f;
  for (auto _ : state) {
    Bench bench(1, static_cast<int>(state.range(0)));
    f = bench.Run(0);
  }
  state.counters["code"] = f.code;
  state.counters["engine_cpu_s"] = f.engineCpu;
  state.counters["sim_cpu_s"] = f.simCpu;
  state.counters["device_s"] = f.device;
  state.counters["engine_pct_of_device"] = f.device > 0 ? 100.0 * f.engineCpu / f.device : 0;
}
BENCHMARK(BM_RunOneDrive)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Argument: the production mode; 16 drives at once against one alone, with
// wall time paced by the device time.
void BM_RunSixteenDrivesAgainstOne(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  constexpr int kDrives = 16;
  double one = 0, all = 0;
  long peakOne = -1, peakAll = -1;
  int worst = 0;
  for (auto _ : state) {
    {
      const PeakMeter meter;
      Bench bench(1, mode, true);
      one = bench.Run(0).wall;
      peakOne = meter.PeakKb();
    }
    const PeakMeter meter;
    Bench bench(kDrives, mode, true);
    std::vector<Figures> figures(kDrives);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int d = 0; d < kDrives; ++d) threads.emplace_back([&, d] { figures[static_cast<size_t>(d)] = bench.Run(d); });
    for (auto& t : threads) t.join();
    all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peakAll = meter.PeakKb();
    for (const Figures& f : figures) worst = std::max(worst, f.code);
  }
  state.counters["worst_code"] = worst;
  state.counters["wall_1_drive_s"] = one;
  state.counters["wall_16_drives_s"] = all;
  state.counters["ratio_16_to_1"] = one > 0 ? all / one : 0;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  // -1: the system gives no resettable peak.
  state.counters["peak_kb_1_drive"] = static_cast<double>(peakOne);
  state.counters["peak_kb_per_drive_of_16"] = peakAll < 0 ? -1.0 : static_cast<double>(peakAll) / kDrives;
}
BENCHMARK(BM_RunSixteenDrivesAgainstOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
