// Production runs (RunMp) of simulated drives of realistic size: a 64 GiB
// MLC drive (4 chips of 4,096 blocks in 2 planes, 256 pages of 16 KiB) whose
// planes take multi-plane commands, so the pre-scan binds them.
//
// BM_RunOneDrive (argument: the production mode 0 to 3) prints for one
// drive: the host CPU of the run (the calling thread's, the simulator's
// share included) and the engine's part of it (less the simulator's own
// time), the modelled device time, host CPU as a percent of device time,
// and the device time against its parallel limit (the command phases and
// USB transfers plus the NAND work spread over every plane of every chip).
// Mode 2 reproduces a drive that a mode-0 run (not counted) produced first.
//
// BM_RunSixteenDrivesAgainstOne (argument: the mode, 0 or 1) paces the
// simulator's wall time to its device time (mode 1 runs at 1/10 of it) and
// prints the wall time of 16 drives at once against one alone, and the peak
// memory a drive adds, also per 4 GiB of flash.
//
// The counter "code" is the run's error code (0: passed).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr int kChips = 4, kBlocks = 4096, kPlanes = 2, kPages = 256, kPageBytes = 17664, kSectors = 32;
constexpr double kFlashGiB = 1.0 * kChips * kBlocks * kPages * 16384 / (1u << 30);
const char kFlashId[] = "98DE98927672";

std::string StationText(int drives) {
  std::string text = "[station]\nseed=11\n[hub usb1]\nports=8\n[hub usb2]\nports=8\n";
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
    flash.SetString(kFlashId, "Name4", "BENCH x4");
    for (const auto& [key, value] : keys) flash.SetInt(kFlashId, key, value);
    flash.SetString(kFlashId, "NandEnableInfo", "0x100");  // multi-plane commands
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
  double hostCpu = 0, simHost = 0, device = 0, limit = 0, wall = 0;
  int code = -1;
};

class Bench {
 public:
  explicit Bench(int drives) {
    std::string why;
    m_station = sim::Station::FromText(StationText(drives), &why);
    device::SetActiveBackend(device::MakeSimBackend(m_station));
    m_setting.ScanBlockCount = 4;
    m_setting.EccLevel = 16;
    m_setting.BackupCount = 2;   // copies of the system tables
    m_setting.OptimizeType = 2;  // bind the planes the pre-scan finds alike
    // The page masks the pre-scan starts from: every page ("[S]": measured),
    // and the pages of each cell kind.
    auto store = std::make_unique<CIniStore>();
    std::string all(kPages / 4, 'F'), lower, upper;
    for (int i = 0; i < kPages / 8; ++i) lower += "55", upper += "AA";
    store->SetString("PageMask", "PageMask256_0_0", "[S]" + all);
    store->SetString("PageMask", "PageMask256_0_1", "[S]" + lower);
    store->SetString("PageMask", "PageMask256_0_2", upper);
    m_setting.Store = RegisterIniStore(std::move(store));
    InitializeRuncore(16, &m_setting, &m_home.FlashList(), nullptr, nullptr, 1);
  }
  ~Bench() {
    InitializeRuncore(0, nullptr, nullptr, nullptr, nullptr, 0);
    device::SetActiveBackend(nullptr);
  }
  sim::Station& Station() { return *m_station; }

  // Opens and identifies the drive, then one production run on the calling thread.
  Figures Run(int drive, int mode) {
    Figures f;
    std::string path;
    for (const auto& u : m_station->Units())
      if (u.drive == drive && u.lun == 0) path = u.path;
    UserSetting setting = m_setting;
    setting.ScanLevel = mode;
    CEntry entry(&setting, &m_home.FlashList());
    entry.GetDevice()->SetSleeper(&m_noWait);
    if (entry.Open(255, path.c_str()) != 1 || entry.Identify() != 1) return f;
    entry.SetErrorEx(std::make_shared<CErrorEx>());
    const auto wallStart = std::chrono::steady_clock::now();
    const uint64_t cpuStart = ThreadCpuNs();
    const uint64_t simStart = m_station->HostNs(drive);
    const sim::Station::DeviceWork before = m_station->Work(drive);
    const int result = entry.RunMp();
    f.hostCpu = static_cast<double>(ThreadCpuNs() - cpuStart) * 1e-9;
    f.simHost = static_cast<double>(m_station->HostNs(drive) - simStart) * 1e-9;
    const sim::Station::DeviceWork after = m_station->Work(drive);
    f.device = static_cast<double>(after.deviceNs - before.deviceNs) * 1e-9;
    f.limit = static_cast<double>(after.ParallelLimitNs() - before.ParallelLimitNs()) * 1e-9;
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

void BM_RunOneDrive(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) {
    Bench bench(1);
    if (mode == 2) {
      state.PauseTiming();
      bench.Run(0, 0);  // the production whose record mode 2 reads back
      state.ResumeTiming();
    }
    f = bench.Run(0, mode);
  }
  state.counters["code"] = f.code;
  state.counters["host_cpu_s"] = f.hostCpu;
  state.counters["engine_cpu_s"] = f.hostCpu - f.simHost;
  state.counters["sim_host_s"] = f.simHost;
  state.counters["device_s"] = f.device;
  state.counters["host_pct_of_device"] = f.device > 0 ? 100.0 * f.hostCpu / f.device : 0;
  state.counters["all_planes_busy_s"] = f.limit;
  state.counters["device_over_limit"] = f.limit > 0 ? f.device / f.limit : 0;
}
BENCHMARK(BM_RunOneDrive)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RunSixteenDrivesAgainstOne(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const unsigned scale = mode == 1 ? 10 : 1;
  constexpr int kDrives = 16;
  double one = 0, all = 0;
  long peakOne = -1, peakAll = -1;
  int worst = 0;
  for (auto _ : state) {
    {
      const PeakMeter meter;
      Bench bench(1);
      bench.Station().SetPacing(true, scale);
      one = bench.Run(0, mode).wall;
      peakOne = meter.PeakKb();
    }
    const PeakMeter meter;
    Bench bench(kDrives);
    bench.Station().SetPacing(true, scale);
    std::vector<Figures> figures(kDrives);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int d = 0; d < kDrives; ++d)
      threads.emplace_back([&, d] { figures[static_cast<size_t>(d)] = bench.Run(d, mode); });
    for (auto& t : threads) t.join();
    all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peakAll = meter.PeakKb();
    for (const Figures& f : figures) worst = std::max(worst, f.code);
  }
  state.counters["worst_code"] = worst;
  state.counters["pace_scale"] = scale;
  state.counters["wall_1_drive_s"] = one;
  state.counters["wall_16_drives_s"] = all;
  state.counters["ratio_16_to_1"] = one > 0 ? all / one : 0;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  // -1: the system gives no resettable peak.
  state.counters["peak_mb_1_drive"] = peakOne < 0 ? -1.0 : static_cast<double>(peakOne) / 1024;
  state.counters["peak_mb_per_drive_of_16"] = peakAll < 0 ? -1.0 : static_cast<double>(peakAll) / 1024 / kDrives;
  state.counters["peak_mb_per_4gib"] =
      peakAll < 0 ? -1.0 : static_cast<double>(peakAll) / 1024 / kDrives / (kFlashGiB / 4);
}
BENCHMARK(BM_RunSixteenDrivesAgainstOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
