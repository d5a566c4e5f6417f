// The drive's jobs on the simulated station: start, stop, eject and refresh
// with their callbacks in order, the erase of all blocks, and the state bits
// under concurrent calls. Waits go to a recording sleeper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/device/Device.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "engine/tests/support/JobLog.h"
#include "sim/Station.h"

namespace {

// One 512-block bank of 2 interleaved planes (250 valid blocks each), the
// simulated NAND of the same shape with the caller's further keys.
const char kFlash[] =
    "[98DE98927672]\r\nName=TLC 1CE\r\nCellNum=2\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=512\r\n"
    "ValidBlockOfBank=500\r\nErasePageOfBlock=64\r\nValidPageOfBlock=64\r\nSectorOfPage=16\r\nPageBytes=8640\r\n";

std::string Station(const std::string& keys) {
  return "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.2\nflashid=98DE98927672\nchips=1\n"
         "blocks=512\nplanes=2\npages=64\n" +
         keys;
}

using jobtest::Event;
using jobtest::JobLog;

class JobTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    WriteFlashFile(kFlash);
    JobLog::onProgress = nullptr;
    JobLog::onMpEnd = nullptr;
  }
  // The drive opened, identified and ready for jobs in mode `mode`.
  std::unique_ptr<CEntry> Ready(int mode, const std::string& nandKeys = "") {
    setting.ScanLevel = mode;
    UseDrives(Station(nandKeys));
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    EXPECT_EQ(entry->Identify(), 1);
    entry->RegisterProc(JobLog::Progress, JobLog::MpEnd, JobLog::EjectEnd, JobLog::RefreshEnd);
    return entry;
  }
  int VendorCount(uint8_t sub) {
    int n = 0;
    for (const sim::TraceRecord& r : station->Trace()) n += r.cdb[0] == 0xF1 && r.cdb[15] == sub;
    return n;
  }
};

TEST_F(JobTest, ClearRunErasesEveryPlaneAndReportsItsEnd) {
  std::unique_ptr<CEntry> entry = Ready(4);
  station->ClearTrace();
  ASSERT_EQ(entry->Start(), 1);
  const std::vector<Event> events = JobLog::Until('m');
  // Two batches of 128 and 122 blocks a plane; a percent at every full batch.
  EXPECT_EQ(events, (std::vector<Event>{{'p', -1, 25, 0, 0}, {'p', -1, 75, 0, 0}, {'p', -1, 0, 0, 0},
                                        {'m', -1, 2, 0, 0}}));
  EXPECT_EQ(VendorCount(0xA5), 4);
  EXPECT_EQ(VendorCount(0xB1), 4);
  station->WithDrive(0, [](sim::SimDrive& d) {
    EXPECT_EQ(d.eraseCounts.size(), 500u);
    EXPECT_EQ(d.eraseCounts.count(500), 0u);  // beyond the valid blocks
  });
  entry.reset();  // joins the run's thread
  EXPECT_EQ(sleeper.totalMs, 0);

  // Without a flash name (not identified) nothing starts.
  entry = OpenEntry(0);
  EXPECT_EQ(entry->Start(), 0);
  EXPECT_EQ(entry->GetState(), 0u);
}

TEST_F(JobTest, EraseStopsAtAStuckPlaneAndClearsItsBit) {
  struct Case {
    const char* keys;
    uint8_t planes;  // the bitmap afterwards
    int batches;     // A5 commands
    size_t erased;
  } cases[] = {
      // Plane 0 whole, plane 1 given up after its first batch.
      {"stuckeraseplane=1\n", 0x01, 3, 250},
      // Blocks that fail their erase inside a batch are no stuck plane.
      {"factorybad=7,100\nbadblocks=3,201\n", 0x03, 4, 496},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    std::unique_ptr<CEntry> entry = Ready(4, c.keys);
    station->ClearTrace();
    uint8_t planes = 0x03;
    EXPECT_EQ(entry->EraseAllBlocks(&planes), 1);
    EXPECT_EQ(planes, c.planes);
    EXPECT_EQ(VendorCount(0xA5), c.batches);
    station->WithDrive(0, [&](sim::SimDrive& d) {
      EXPECT_EQ(d.eraseCounts.size(), c.erased);
      if (c.planes == 0x01) {
        for (const auto& [block, count] : d.eraseCounts) EXPECT_EQ(block % 2, 0u);
      }
    });
  }
}

TEST_F(JobTest, FailedRunsReportTheirCode) {
  struct Case {
    const char* name;
    int mode;
    uint8_t faultSub;  // vendor command that fails during the run, 0 none
    int code;
    long pauseMs;
  } cases[] = {
      {"mode without its layers: no code of its own", 0, 0, 9, 30000},
      {"identification fails", 4, 0xA1, 7, 30000},
      {"erase command fails", 4, 0xA5, 2, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CEntry> entry = Ready(c.mode);
    sleeper.totalMs = 0;
    if (c.faultSub != 0)
      station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, c.faultSub, sim::FaultKind::Fail, 0, -1});
    ASSERT_EQ(entry->Start(), 1);
    const std::vector<Event> events = JobLog::Until('m');
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Event{'m', -1, 0, 0, c.code}));
    entry.reset();
    EXPECT_GE(sleeper.totalMs, c.pauseMs);
  }

  // A stop during the erase: code 8 at once, no pause.
  std::unique_ptr<CEntry> entry = Ready(4);
  sleeper.totalMs = 0;
  CEntry* running = entry.get();
  JobLog::onProgress = [running](int percent) {
    if (percent == 25) running->Stop();
  };
  ASSERT_EQ(entry->Start(), 1);
  const std::vector<Event> events = JobLog::Until('m');
  EXPECT_EQ(events.back(), (Event{'m', -1, 0, 0, 8}));
  entry.reset();
  EXPECT_EQ(sleeper.totalMs, 0);
  EXPECT_EQ(VendorCount(0xA5), 0);  // the stop came before the first batch went out
}

TEST_F(JobTest, EjectWaitsForTheRunAndRefreshReportsItsState) {
  // Eject during a run: it waits for the run's end, and no run starts while
  // it is pending.
  std::unique_ptr<CEntry> entry = Ready(4);
  CEntry* e = entry.get();
  std::atomic<int> startDuringEject{-1};
  JobLog::onProgress = [e, &startDuringEject](int percent) {
    if (percent != 25) return;
    e->Eject();
    startDuringEject = e->Start();
  };
  ASSERT_EQ(entry->Start(), 1);
  std::vector<Event> events = JobLog::Until('e');
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (Event{'m', -1, 2, 0, 0}));
  EXPECT_EQ(events.back(), (Event{'e', -1, 1, 0, 0}));
  EXPECT_EQ(startDuringEject.load(), 0);
  EXPECT_FALSE(station->IsPresent(0));

  // Refresh: a failing one then a passing one (mode 1) give 0 then 1; mode 0 gives 2.
  entry.reset();
  entry = Ready(4);
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA1, sim::FaultKind::Fail, 0, 5});
  ASSERT_EQ(entry->Refresh(1), 1);
  EXPECT_EQ(JobLog::Until('r').back(), (Event{'r', -1, 0, 0, 0}));
  ASSERT_EQ(entry->Refresh(1), 1);
  EXPECT_EQ(JobLog::Until('r').back(), (Event{'r', -1, 1, 1, 0}));
  ASSERT_EQ(entry->Refresh(0), 1);
  EXPECT_EQ(JobLog::Until('r').back(), (Event{'r', -1, 1, 2, 0}));

  // While a refresh waits for the turnstile, neither a run nor another refresh starts.
  entry->GetJobTurnstile().Take();
  ASSERT_EQ(entry->Refresh(1), 1);
  EXPECT_EQ(entry->Start(), 0);
  EXPECT_EQ(entry->Refresh(1), 0);
  entry->GetJobTurnstile().Release();
  JobLog::Until('r');
}

TEST_F(JobTest, ConcurrencyStartRacingStartAcceptsOne) {
  std::unique_ptr<CEntry> entry = Ready(4);
  entry->GetJobTurnstile().Take();  // the run waits until both calls are in
  std::atomic<int> accepted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { accepted += entry->Start(); });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(accepted.load(), 1);
  entry->GetJobTurnstile().Release();
  EXPECT_EQ(JobLog::Until('m').back(), (Event{'m', -1, 2, 0, 0}));
}

TEST_F(JobTest, ConcurrencyDestroyingAnEntryMidJobStopsAndJoinsIt) {
  // The run fails and sits in its 30 s pause when the entry goes: the pause
  // ends at once and the thread is joined.
  std::unique_ptr<CEntry> entry = Ready(0);
  std::promise<void> pausing;
  std::atomic<bool> told{false};
  sleeper.onSleep = [&](int) {
    if (!told.exchange(true)) pausing.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_EQ(entry->Start(), 1);
  pausing.get_future().wait();
  entry.reset();
  EXPECT_LT(sleeper.calls, 100);
  EXPECT_EQ(JobLog::Until('m').back(), (Event{'m', -1, 0, 0, 9}));
}

TEST_F(JobTest, ConcurrencyRestartFromTheEndCallbackRacesNothing) {
  // The program's way: the end callback tells another thread, which starts
  // the drive again as soon as it is accepted, while the ending run is still
  // on its way out. Under ThreadSanitizer a member that both touch shows.
  std::unique_ptr<CEntry> entry = Ready(4);
  CEntry* e = entry.get();
  constexpr int kRuns = 8;
  std::mutex lock;
  std::condition_variable told;
  int ends = 0, restarts = 0;
  JobLog::onMpEnd = [&] {
    std::lock_guard<std::mutex> hold(lock);
    ++ends;
    told.notify_all();
  };
  std::thread worker([&] {
    for (int run = 1; run < kRuns; ++run) {
      {
        std::unique_lock<std::mutex> hold(lock);
        if (!told.wait_for(hold, std::chrono::seconds(30), [&] { return ends >= run; })) return;
      }
      while (e->Start() == 0) std::this_thread::yield();
      ++restarts;
      (void)e->GetMpTime();
    }
  });
  ASSERT_EQ(entry->Start(), 1);
  worker.join();
  {
    std::unique_lock<std::mutex> hold(lock);
    told.wait_for(hold, std::chrono::seconds(30), [&] { return ends >= kRuns; });
  }
  EXPECT_EQ(restarts, kRuns - 1);
  EXPECT_EQ(ends, kRuns);
  entry.reset();
  const std::vector<Event> events = JobLog::Until('m');
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{'m', -1, 2, 0, 0}), kRuns);
}

}  // namespace
