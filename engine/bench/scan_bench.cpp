// A full-flash device scan (program and read back every page, results per
// page) of simulated drives of realistic size: 4 chips of 4,096 blocks, 256
// pages of 16 KiB. Reports the host CPU time of the engine and of the
// simulator against the drive's virtual device time, and the wall time of
// 16 drives scanning at once against one drive alone.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/flash/Flash.h"
#include "engine/flash/Scan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "platform/device/SimBackend.h"
#include "platform/device/StorageBackend.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/CodeImage.h"
#include "sim/Station.h"

namespace {

// Times the engine's full-flash scan on simulated drives and splits the host time between engine
// and simulator. A Bench writes a temporary station folder, builds a simulated station from text
// and installs it as the active backend; Scan then opens one drive, prepares a CEntry, runs CScan
// over every block and returns the time differences as Figures. The two benchmarks turn Figures
// into counters. The backend and TANDREL_HOME are shared by the whole process, so one Bench must
// be gone before the next is built, and a Bench must outlive the threads that scan through it.
constexpr int kChips = 4, kBlocks = 4096, kPlanes = 2, kPages = 256, kPageBytes = 17664, kSectors = 32;

// Two hubs of 8 ports are declared, so the text has room for at most 16 drives; a seventeenth
// would be placed on hub 3, which has no section.
std::string StationText(int drives) {
  std::string text = "[station]\nseed=7\n[hub usb1]\nports=8\n[hub usb2]\nports=8\n";
  for (int d = 0; d < drives; ++d) {
    // Hub and port both count from 1: drive 9 gets 1 + 9 / 8 = 2 and 1 + 9 % 8 = 2, so "2-2", and
    // drive 15 gets "2-8".
    text += "[drive " + std::to_string(d) + "]\nusb=" + std::to_string(1 + d / 8) + "-" + std::to_string(1 + d % 8) +
            "\ncontroller=chipY 2016\nchips=" + std::to_string(kChips) + "\nbanks=1\nblocks=" + std::to_string(kBlocks) +
            "\nplanes=" + std::to_string(kPlanes) + "\npages=" + std::to_string(kPages) +
            "\npagebytes=" + std::to_string(kPageBytes) + "\nsectors=" + std::to_string(kSectors) +
            "\nshapes=1\ncells=2\nflips=2,4\nweakpages=7\ngrownbad=100,2000\n";
  }
  return text;
}

// Gives the engine the same geometry that StationText gives the simulated drive. Both take it from
// the constants above, except the cell count and shape count, which are written out in each and
// must be changed together.
FlashSetting Setting() {
  FlashSetting s = DefaultFlashSetting("BENCH");
  s.CellNum = 2;
  s.BankOfChip = 1;
  s.PhysicBlockOfBank = s.ValidBlockOfBank = kBlocks;
  s.PlaneOfBank = kPlanes;
  s.ErasePageOfBlock = s.PhysicPageOfBlock = s.ValidPageOfBlock = kPages;
  s.SectorOfPage = kSectors;
  s.PageBytes = kPageBytes;
  s.ShapeCount = 1;
  s.ReadRetryNum = s.SLCReadRetryNum = 0;
  s.SlcEccPercent = 100;
  return s;
}

// Takes the place of a real pre-scan: there is no CPreScan behind it, and every plane gets the
// same error limit of 40 whatever the arguments.
struct Limits : IPreScanLink {
  CPreScan* GetPreScan() override { return nullptr; }
  int GetResultKind() const override { return 1; }
  bool IsWordLineMode() const override { return false; }
  int GetPlaneErrorLimit(int, int) const override { return 40; }
  bool Serialize(CArchive&, uint16_t) override { return true; }
};

// CPU time of the calling thread alone, so scans running side by side don't count each other's
// work, and time spent blocked isn't counted either.
uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// A station folder of its own (TANDREL_HOME) with the tagged code files.
class BenchHome {
 public:
  BenchHome() {
    // mkdtemp overwrites the X characters in place, which is why the pattern is a writable string
    // and becomes the path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
    m_path = mkdtemp(pattern.data()) != nullptr ? pattern + "/" : std::string();
    setenv("TANDREL_HOME", m_path.c_str(), 1);
    std::filesystem::create_directories(m_path + "Code/8851");
    for (const char* kind : {"scan", "mp"}) {
      const auto code = sim::MakeCodeImage(kind, "8851", 8192);
      std::ofstream(m_path + "Code/8851/" + (std::string(kind) == "scan" ? "extscan_nml.bin" : "extmp.bin"),
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. An empty
  // path means no folder was created, so there is nothing to remove.
  ~BenchHome() {
    unsetenv("TANDREL_HOME");
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }

 private:
  std::string m_path;
};

class Bench {
 public:
  // m_home is declared before m_station, so the folder, its code files and TANDREL_HOME are in
  // place before the station is built.
  explicit Bench(int drives) {
    std::string why;
    m_station = sim::Station::FromText(StationText(drives), &why);
    device::SetActiveBackend(device::MakeSimBackend(m_station));
  }
  // Runs before the members are destroyed, so the backend is deactivated while the station and the
  // folder still exist.
  ~Bench() { device::SetActiveBackend(nullptr); }

  // Times are in seconds. A scan that returns early leaves them at zero with ok false, so check ok
  // before using them.
  struct Figures {
    double engineCpu = 0, simCpu = 0, device = 0, wall = 0;
    bool ok = false;
  };

  // One full-flash scan of a drive on the calling thread.
  Figures Scan(int drive) {
    Figures f;
    std::string path;
    for (const auto& u : m_station->Units())
      if (u.drive == drive && u.lun == 0) path = u.path;
    UserSetting us{};
    us.EccLevel = 16;
    us.ScanRetryEccLimitPercent = 100;
    CEntry entry(&us);
    auto run = std::make_shared<CErrorEx>();
    if (entry.GetDevice()->OpenByPath(path.c_str()) != 1) return f;
    entry.SetIcControl(std::make_unique<CIcControl>(entry.GetDevice(), 3));
    entry.SetErrorEx(run);
    // Must come before the CFlash below, which is built from the setting the entry holds.
    entry.SetFlashSetting(Setting());
    auto model = std::make_unique<CFlash>(kChips, entry.GetFlashSetting(), entry.GetUserSetting());
    uint8_t chipInfo[CFlash::kChipInfoBytes] = {};
    chipInfo[8] = 0x0F;
    model->SetChipInfo(chipInfo, 3, true);
    // Taken before the move, because model is empty afterwards; the buffer sizes below are read
    // through this pointer.
    CFlash* flash = model.get();
    entry.SetFlash(MakeFlashModelLink(std::move(model)));
    entry.SetPreScan(std::make_unique<Limits>());

    std::vector<int> blocks(static_cast<size_t>(flash->m_totalBlocks));
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<int>(i);
    std::vector<uint8_t> mask(static_cast<size_t>(flash->m_pageMaskBytes), 0xFF);
    // One result byte per page, 256 for each block, to match the kPerPage mode passed to Run.
    std::vector<uint8_t> result(static_cast<size_t>(flash->m_totalBlocks) * kPages);

    // The clocks start after the drive is open and the buffers are filled, so the figures cover
    // the CScan setup and run but not the preparation.
    const auto wallStart = std::chrono::steady_clock::now();
    const uint64_t cpuStart = ThreadCpuNs();
    const uint64_t simStart = m_station->HostNs(drive), deviceStart = m_station->DeviceTimeNs(drive);
    CScan scan(&entry, 0);
    scan.SetScanBlocks(blocks, nullptr, 0, 0);
    scan.SetScanFlag(1, 0, 0, 0, 0, 0, 0);
    scan.SetPageMaskAndEcc(mask.data(), 42, 0);
    f.ok = scan.Run(result.data(), static_cast<unsigned>(result.size()), CScan::kPerPage, 0) == 0;
    // The simulator works on this same thread, so its share is inside cpu and has to be
    // subtracted: 3.0 s of thread time with 2.2 s in the simulator leaves 0.8 s for the engine.
    // This holds as long as one thread drives the drive.
    const double cpu = static_cast<double>(ThreadCpuNs() - cpuStart) * 1e-9;
    f.simCpu = static_cast<double>(m_station->HostNs(drive) - simStart) * 1e-9;
    f.engineCpu = cpu - f.simCpu;
    f.device = static_cast<double>(m_station->DeviceTimeNs(drive) - deviceStart) * 1e-9;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return f;
  }

 private:
  BenchHome m_home;
  std::shared_ptr<sim::Station> m_station;
};

void BM_FullFlashScanOneDrive(benchmark::State& state) {
  Bench::Figures f;
  for (auto _ : state) {
    // Built inside the timed loop, so the benchmark's own time includes the station setup; the
    // counters come from Figures and don't.
    Bench bench(1);
    f = bench.Scan(0);
  }
  if (!f.ok) state.SkipWithError("scan failed");
  state.counters["engine_cpu_s"] = f.engineCpu;
  state.counters["sim_cpu_s"] = f.simCpu;
  state.counters["device_s"] = f.device;
  state.counters["engine_pct_of_device"] = 100.0 * f.engineCpu / f.device;
  state.counters["sim_pct_of_device"] = 100.0 * f.simCpu / f.device;
}
BENCHMARK(BM_FullFlashScanOneDrive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Argument: the drives that scan at once (16; 4 to tell load from waiting).
void BM_FullFlashScanDrivesAgainstOne(benchmark::State& state) {
  const int drives = static_cast<int>(state.range(0));
  double one = 0, sixteen = 0, engine = 0, device = 0, cpu = 0;
  bool ok = true;
  for (auto _ : state) {
    {
      // The inner scope ends this Bench before the larger one is built. If it lived on, its
      // destructor would clear the backend and TANDREL_HOME that the second Bench had set.
      Bench bench(1);
      const Bench::Figures f = bench.Scan(0);
      ok = ok && f.ok;
      one = f.wall;
    }
    Bench bench(drives);
    std::vector<Bench::Figures> figures(static_cast<size_t>(drives));
    // This clock spans thread start, opening the drives and the last join, while the single
    // drive's f.wall spans the scan itself.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Each thread writes its own preallocated element, so no lock is needed; d is captured by
    // value because the loop changes it.
    for (int d = 0; d < drives; ++d) threads.emplace_back([&, d] { figures[static_cast<size_t>(d)] = bench.Scan(d); });
    for (auto& t : threads) t.join();
    sixteen = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Figures are read after all joins. The sums make the percentage below total engine time over
    // total device time, not an average of the drives' percentages.
    for (const auto& f : figures) {
      ok = ok && f.ok;
      engine += f.engineCpu;
      device += f.device;
      cpu += f.engineCpu + f.simCpu;
    }
  }
  if (!ok) state.SkipWithError("scan failed");
  state.counters["wall_1_drive_s"] = one;
  // The variable holds the wall time for whatever count was asked for, so also for the run with 4
  // drives.
  state.counters["wall_n_drives_s"] = sixteen;
  state.counters["ratio_n_to_1"] = sixteen / one;
  state.counters["engine_pct_of_device"] = 100.0 * engine / device;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  // CPU the scans used over their wall time: how many cores they had.
  // Far below the core count on an idle machine means they waited on each other.
  state.counters["cores_used"] = cpu / sixteen;
}
BENCHMARK(BM_FullFlashScanDrivesAgainstOne)->Arg(16)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
