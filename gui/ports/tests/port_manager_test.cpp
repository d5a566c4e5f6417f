// The port manager over a scripted engine: dedupe and deferral, slot choice,
// removal, refresh, re-binding, results and the settings copies, each rule
// through the worker as the engine's callbacks drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/ports/tests/support/FakeEngine.h"
#include "engine/settings/UserSetting.h"
#include "gui/ports/PortManager.h"
#include "platform/arrivals/DeviceEventSource.h"
#include "tests/support/TempFolder.h"

namespace {

using ports::CPortManager;
using ports::PortDisplayRecord;
using portstest::FakeEngine;
using portstest::FakeEntry;
using portstest::RecordingSink;
using portstest::WaitUntil;

// The number ends up in the serial part, so different numbers are different devices and the same
// number is the same device plugged in again.
std::string PathOf(int n) { return "\\\\?\\USBSTOR#DISK&VEN_T&PROD_F&REV_1#S" + std::to_string(n) + "&0#{g}"; }

// Members are destroyed in reverse order, so the manager, declared after them, goes before the
// sink and the setting it holds pointers to. Keep `pm` below them.
struct Bench {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  RecordingSink sink;
  tandreltest::TempFolder folder;
  UserSetting setting{};
  std::unique_ptr<CPortManager> pm;
  int markers = 0;

  explicit Bench(arrivals::IDeviceEventSource* source = nullptr) {
    setting.ScanLevel = 1;
    ports::PortManagerConfig config;
    config.setting = &setting;
    config.logFile = folder.File("Log.txt");
    // Each text names its own id, so an expected "T10005" tells which string was asked for without
    // needing a real string table.
    config.text = [](unsigned id) { return "T" + std::to_string(id); };
    pm = std::make_unique<CPortManager>(engine, &sink, config);
    pm->StartWorker(source);
  }
  // Waits until the worker has handled everything posted so far: a marker
  // arrival behind it reaches the engine.
  void Settle() {
    // The counter makes every marker a new path. A repeated one could be dropped as a known
    // device, or an earlier detection could end the wait too soon. The marker's detection is never
    // completed, so it takes no slot and leaves no record.
    const std::string marker = "marker" + std::to_string(++markers);
    ASSERT_TRUE(pm->QueueArrivalByPath(marker));
    ASSERT_TRUE(WaitUntil([&] {
      for (std::size_t i = 0; i < engine->DetectionCount(); ++i)
        if (engine->DetectionAt(i).path == marker) return true;
      return false;
    }));
  }
  // Markers reach the engine like any arrival and have to be left out. Detections by letter have
  // an empty path and do count.
  std::size_t RealDetections() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < engine->DetectionCount(); ++i)
      if (engine->DetectionAt(i).path.rfind("marker", 0) != 0) ++n;
    return n;
  }
  // Arrival of path n, detected with the engine's index.
  FakeEntry* Attach(int n, int engineIndex, const std::function<void(FakeEntry&)>& setup = {}) {
    // The count before the arrival is also the index of the detection it will cause. This holds
    // only if no other arrival is still on its way, so settle before calling Attach after a bare
    // queue call.
    const std::size_t before = engine->DetectionCount();
    EXPECT_TRUE(pm->QueueArrivalByPath(PathOf(n)));
    EXPECT_TRUE(WaitUntil([&] { return engine->DetectionCount() > before; }));
    FakeEntry* e = engine->Complete(before, true, engineIndex, setup);
    // Completing the detection only hands the result to the worker. Without this wait the slot and
    // the record might not be there when the caller looks.
    Settle();
    return e;
  }
  // Taking the records empties the queue, so each call returns only what came since the last one.
  // Several tests call it just to throw the attach record away.
  std::vector<PortDisplayRecord> Records() {
    std::vector<PortDisplayRecord> all;
    PortDisplayRecord r;
    while (pm->PopDisplayRecord(r)) all.push_back(r);
    return all;
  }
  // A slot counts only if the manager calls it occupied and the entry itself holds the same index,
  // so a move that updated one side alone gives -1. A deleted entry gives -1 as well.
  int SlotOf(FakeEntry* e) {
    for (int p = 0; p < ports::kPortCount; ++p)
      if (pm->IsPortOccupied(p)) {
        int index = -1;
        engine->With(e, [&](FakeEntry& f) { index = f.deleted ? -1 : f.index; });
        if (index == p) return p;
      }
    return -1;
  }
};

std::vector<int> Kinds(const std::vector<PortDisplayRecord>& records) {
  std::vector<int> k;
  for (const auto& r : records) k.push_back(r.kind);
  return k;
}

TEST(PortManagerDevices, PathThenLetterOfOneDriveTakesOneSlotAndSetsTheLetter) {
  Bench b;
  // The link lets the engine resolve the letter to the path already attached, which is how the
  // later letter event is recognised as the same drive.
  b.engine->SetLetterLink('E', PathOf(1));
  FakeEntry* e = b.Attach(1, 3);
  EXPECT_TRUE(b.pm->IsPortOccupied(3));
  std::vector<PortDisplayRecord> r = b.Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, ports::kAttached);
  EXPECT_EQ(r[0].port, 3);

  ASSERT_TRUE(b.pm->QueueArrivalByLetter('E'));
  b.Settle();
  EXPECT_EQ(b.RealDetections(), 1u) << "a drive known by its link name is not detected again";
  r = b.Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, ports::kLetterChanged);
  EXPECT_EQ(r[0].port, 3);
  EXPECT_EQ(r[0].driveLetter, 'E');
  b.engine->With(e, [](FakeEntry& f) { EXPECT_EQ(f.letter, 'E'); });

  // The same path arriving again is ignored.
  ASSERT_TRUE(b.pm->QueueArrivalByPath(PathOf(1)));
  b.Settle();
  EXPECT_EQ(b.RealDetections(), 1u);
}

TEST(PortManagerDevices, EventsOfADeviceInProgressWaitForItsEnd) {
  Bench b;
  ASSERT_TRUE(b.pm->QueueArrivalByPath(PathOf(1)));
  ASSERT_TRUE(WaitUntil([&] { return b.engine->DetectionCount() == 1; }));
  // Pulled while its detection runs: the removal waits.
  ASSERT_TRUE(b.pm->QueueRemovalByPath(PathOf(1)));
  b.Settle();
  FakeEntry* e = b.engine->Complete(0, true, 0);
  // The comparison is exact: the removal held back is carried out once the detection ends, and an
  // idle drive gets no Stop before its Eject.
  ASSERT_TRUE(WaitUntil([&] { return b.engine->Calls(e) == std::vector<std::string>{"Eject"}; }));
  // Plugged in again while the eject runs: waits for the eject's end, which
  // deletes the old entry before the new detection.
  ASSERT_TRUE(b.pm->QueueArrivalByPath(PathOf(1)));
  b.Settle();
  EXPECT_EQ(b.RealDetections(), 1u);
  // The callbacks are static, as the engine calls them, and carry only numbers: port 0, then 1 for
  // an eject that succeeded. Only this end releases the second arrival.
  CPortManager::EjectEndProc(0, 1, 0);
  ASSERT_TRUE(WaitUntil([&] { return b.RealDetections() == 2; }));
  b.engine->With(e, [](FakeEntry& f) { EXPECT_TRUE(f.deleted); });
  EXPECT_FALSE(b.pm->IsPortOccupied(0));
  EXPECT_EQ(Kinds(b.Records()), (std::vector<int>{ports::kAttached, ports::kRemoved}));
}

TEST(PortManagerDevices, FailedDetectionDeletesTheEntryAndFreesTheDevice) {
  Bench b;
  ASSERT_TRUE(b.pm->QueueArrivalByPath(PathOf(1)));
  ASSERT_TRUE(WaitUntil([&] { return b.engine->DetectionCount() == 1; }));
  FakeEntry* e = b.engine->Complete(0, false, -1);
  b.engine->With(e, [](FakeEntry& f) { EXPECT_TRUE(f.deleted); });
  // Its pending item is gone: the next arrival is detected at once.
  ASSERT_TRUE(b.pm->QueueArrivalByPath(PathOf(1)));
  ASSERT_TRUE(WaitUntil([&] { return b.RealDetections() == 2; }));
  EXPECT_TRUE(b.Records().empty());
}

TEST(PortManagerDevices, EjectThatFailedKeepsTheSlot) {
  Bench b;
  FakeEntry* e = b.Attach(1, 2);
  ASSERT_TRUE(b.pm->QueueRemovalByPath(PathOf(1)));
  ASSERT_TRUE(WaitUntil([&] { return !b.engine->Calls(e).empty(); }));
  // The zero in second place reports a failed eject, so the drive keeps its slot and no removal
  // record is posted.
  CPortManager::EjectEndProc(2, 0, 0);
  b.Settle();
  EXPECT_TRUE(b.pm->IsPortOccupied(2));
  EXPECT_EQ(Kinds(b.Records()), (std::vector<int>{ports::kAttached}));
}

TEST(PortManagerDevices, TooLongPathIsRefused) {
  Bench b;
  // 259 characters is the longest path accepted. A longer one is refused at the call itself, so
  // the caller learns of it at once.
  EXPECT_FALSE(b.pm->QueueArrivalByPath(std::string(260, 'x')));
  EXPECT_TRUE(b.pm->QueueArrivalByPath(std::string(259, 'x')));
}

// Slot choice of OnDetectDone.
TEST(PortManagerSlots, MissingIndexTakesTheLowestFreeSlotAndIsToldOnce) {
  Bench b;
  FakeEntry* a = b.Attach(1, 0);
  // Slot 0 is taken, so the two drives without an index get 1 and 2. The sink hears of the missing
  // index for the first of them only.
  FakeEntry* c = b.Attach(2, -2);
  FakeEntry* d = b.Attach(3, -2);
  EXPECT_EQ(b.SlotOf(a), 0);
  EXPECT_EQ(b.SlotOf(c), 1);
  EXPECT_EQ(b.SlotOf(d), 2);
  const std::vector<std::string> events = b.sink.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "index missing"), 1);
}

// Both drives ask for slot 5, and the occupant decides who moves. With lockPortOK at 0 and next
// index 7 it goes to 7 and the newcomer gets 5. If it holds its port or is running, it stays and
// the newcomer gets slot 0, the lowest free one.
TEST(PortManagerSlots, OccupiedIndexMovesTheNewcomerOrTheOccupant) {
  struct Case {
    const char* what;
    int lockPortOK;
    int nextPort;
    bool occupantRuns;
    int newcomerSlot, occupantSlot;
  };
  const Case cases[] = {
      {"occupant holds its port: newcomer to the lowest free", 1, 7, false, 0, 5},
      {"occupant moves to its next index", 0, 7, false, 5, 7},
      {"occupant without a next index moves to the lowest free", 0, -1, false, 5, 0},
      {"a running occupant is not moved from under its run", 0, 7, true, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    FakeEntry* occupant = b.Attach(1, 5, [&](FakeEntry& f) {
      f.lockPortOK = c.lockPortOK;
      f.nextPort = c.nextPort;
    });
    // The run has to begin before the second drive arrives, since the running state is looked at
    // when the slot is chosen.
    if (c.occupantRuns) b.pm->Start(5);
    FakeEntry* newcomer = b.Attach(2, 5);
    EXPECT_EQ(b.SlotOf(newcomer), c.newcomerSlot);
    EXPECT_EQ(b.SlotOf(occupant), c.occupantSlot);
    // Moving must keep the same entry alive; deleting it and detecting the drive again would also
    // end with the right slot numbers.
    b.engine->With(occupant, [](FakeEntry& f) { EXPECT_FALSE(f.deleted); });
  }
}

TEST(PortManagerSlots, SeventeenthDriveIsDeletedWithoutARecord) {
  Bench b;
  for (int i = 0; i < ports::kPortCount; ++i) b.Attach(i, i);
  // Clears the attach records of the drives that filled the slots, so any record found below would
  // belong to the extra one.
  b.Records();
  FakeEntry* extra = b.Attach(99, -1);
  b.engine->With(extra, [](FakeEntry& f) { EXPECT_TRUE(f.deleted); });
  EXPECT_TRUE(b.Records().empty());
}

// Runs and their ends.
TEST(PortManagerRuns, EndCallbacksGiveTheirRecordsLogLinesAndFinishedCalls) {
  struct Case {
    const char* what;
    // The meaning of the last number depends on the result: for a failure (0) it is the error
    // code, for a pass (1) a 1 marks the SSD grade.
    int result, capacity, extra;
    bool finished;  // a record, 1232 and the run's end
    const char* state;
    bool logged;
  };
  const Case cases[] = {
      {"fail", 0, 0, 8, true, "Fail", true},
      {"pass", 1, 4000, 0, true, "IC", true},
      {"pass of SSD grade", 1, 4000, 1, true, "SSD", true},
      {"clear", 2, 0, 0, true, "", false},
      {"other results post nothing", 3, 0, 0, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Attach(1, 4, [](FakeEntry& f) { f.snapshot.icVersion = "IC"; });
    b.Records();
    b.pm->Start(4);
    EXPECT_EQ(b.pm->RunningCount(), 1);
    CPortManager::MpEndProc(4, c.result, c.capacity, c.extra);
    b.Settle();
    const std::vector<PortDisplayRecord> r = b.Records();
    const std::vector<std::string> events = b.sink.Events();
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0].flashText, "T10005") << "the started record";
    EXPECT_EQ(events.front(), "started 4");
    if (c.finished) {
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[1].stateText, c.state);
      EXPECT_EQ(events.back(), "finished 4");
      EXPECT_EQ(b.pm->RunningCount(), 0);
    } else {
      EXPECT_EQ(r.size(), 1u);
      // An unknown result must not end the run, so the port is still counted as running and only
      // the started record exists.
      EXPECT_EQ(b.pm->RunningCount(), 1);
    }
    // Passes and failures each leave a line in the log, a clear leaves none.
    EXPECT_EQ(!b.folder.Read("Log.txt").empty(), c.logged);
  }
}

TEST(PortManagerRuns, FailureOfAnEmptySlotIsLoggedAndShownPassIsNot) {
  Bench b;
  // No drive was attached and no run started. The pass must vanish, while the failure sent after
  // it must still be shown, logged and reported as finished.
  CPortManager::MpEndProc(6, 1, 4000, 0);
  CPortManager::MpEndProc(6, 0, 0, 5);
  b.Settle();
  const std::vector<PortDisplayRecord> r = b.Records();
  ASSERT_EQ(r.size(), 1u);
  // This is the text of id 10007 with error code 5 behind it, not an id of its own.
  EXPECT_EQ(r[0].flashText, "T100075");
  EXPECT_EQ(b.sink.Events(), std::vector<std::string>{"finished 6"});
  // The log is UTF-16LE, so the seven characters of "Fail(5)" are 14 bytes, each letter followed
  // by a zero. The length must be given, or the string would end at the first zero. The literal is
  // split before the 5 because "\05" would be read as a single octal escape.
  EXPECT_NE(b.folder.Read("Log.txt").find(std::string("F\0a\0i\0l\0(\0" "5\0)\0", 14)), std::string::npos);
  // An end without a start must not pull the count below zero.
  EXPECT_EQ(b.pm->RunningCount(), 0);
}

TEST(PortManagerRuns, DriveRemovedDuringItsRunIsStoppedBeforeTheEjectAndLeavesTheCount) {
  Bench b;
  FakeEntry* e = b.Attach(1, 0);
  b.pm->Start(0);
  ASSERT_TRUE(b.pm->QueueRemovalByPath(PathOf(1)));
  ASSERT_TRUE(WaitUntil([&] { return b.engine->Calls(e).size() == 3; }));
  EXPECT_EQ(b.engine->Calls(e), (std::vector<std::string>{"Start", "Stop", "Eject"}));
  CPortManager::EjectEndProc(0, 1, 0);
  b.Settle();
  EXPECT_EQ(b.pm->RunningCount(), 0);
  const std::vector<PortDisplayRecord> r = b.Records();
  // The two updates are the started record and the failure caused by the Stop, and both come
  // before the removal. The slot is therefore emptied only after the run's failure has been shown.
  ASSERT_EQ(Kinds(r), (std::vector<int>{ports::kAttached, ports::kUpdate, ports::kUpdate, ports::kRemoved}));
  EXPECT_EQ(r[2].stateText, "Fail");
}

TEST(PortManagerRuns, PassForASlotEmptiedMeanwhileLeavesNoRunBehind) {
  Bench b;
  // With endsOnStop off, the fake does not end the run when told to stop, so the test can send the
  // two ends in the unusual order.
  FakeEntry* e = b.Attach(1, 0, [](FakeEntry& f) { f.endsOnStop = false; });
  b.pm->Start(0);
  ASSERT_TRUE(b.pm->QueueRemovalByPath(PathOf(1)));
  ASSERT_TRUE(WaitUntil([&] { return b.engine->Calls(e).size() == 3; }));
  // The eject's end comes before the run's: the count does not stay up, and
  // the late pass shows nothing.
  CPortManager::EjectEndProc(0, 1, 0);
  b.Settle();
  EXPECT_EQ(b.pm->RunningCount(), 0);
  // The eject has already taken this run out of the count. Counting it down again would give -1,
  // and a record would show a pass on an empty port.
  CPortManager::MpEndProc(0, 1, 4000, 0);
  b.Settle();
  EXPECT_EQ(b.pm->RunningCount(), 0);
  EXPECT_EQ(Kinds(b.Records()), (std::vector<int>{ports::kAttached, ports::kUpdate, ports::kRemoved}));
}

TEST(PortManagerRuns, SettingsAreCopiedOnlyToDrivesThatDoNotRun) {
  Bench b;
  FakeEntry* running = b.Attach(1, 0);
  FakeEntry* idle = b.Attach(2, 1);
  b.pm->Start(0);
  // -1 addresses all ports. The refresh still reaches the running drive, as its call list shows,
  // but the settings are not replaced under its run.
  b.pm->Refresh(-1, 1);
  // The drive already running is passed over: it gets no second Start and no second copy, and the
  // count rises from 1 to 2.
  b.pm->Start(-1);
  int runningCopies = 0, idleCopies = 0;
  b.engine->With(running, [&](FakeEntry& f) { runningCopies = f.settingCopies; });
  b.engine->With(idle, [&](FakeEntry& f) { idleCopies = f.settingCopies; });
  EXPECT_EQ(runningCopies, 1) << "only its own start";
  EXPECT_EQ(idleCopies, 2) << "the refresh and its start";
  EXPECT_EQ(b.pm->RunningCount(), 2);
  EXPECT_EQ(b.engine->Calls(running), (std::vector<std::string>{"Start", "Refresh 1"}));
}

// A start needs a good refresh, state 1 and Auto Start together; the rows drop one of them at a
// time. Only a good refresh with state 0 on a finished drive stays silent.
TEST(PortManagerRuns, RefreshStateAndAutoStart) {
  struct Case {
    int ok, state, mpComplete;
    bool autoStart;
    bool record, started;
  };
  const Case cases[] = {
      {1, 0, 1, true, false, false},  // finished drive refreshed in place: nothing shown
      {1, 0, 0, true, true, false},
      {1, 1, 1, true, true, true},    // newly identified and Auto Start: started
      {1, 1, 0, false, true, false},
      {0, 1, 0, true, true, false},
      {1, 2, 1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ok " << c.ok << " state " << c.state << " complete " << c.mpComplete
                                      << " auto " << c.autoStart);
    Bench b;
    FakeEntry* e = b.Attach(1, 2, [&](FakeEntry& f) { f.mpComplete = c.mpComplete; });
    b.Records();
    b.pm->SetAutoStart(c.autoStart);
    CPortManager::RefreshEndProc(2, c.ok, c.state);
    b.Settle();
    const std::vector<PortDisplayRecord> r = b.Records();
    EXPECT_EQ(!r.empty(), c.record);
    const std::vector<std::string> calls = b.engine->Calls(e);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"), c.started ? 1 : 0);
    int complete = -1;
    b.engine->With(e, [&](FakeEntry& f) { complete = f.mpComplete; });
    // Whenever a record is shown, the finished mark is cleared as well. The silent case must keep
    // it, or a drive already produced would look unfinished.
    EXPECT_EQ(complete, c.record ? 0 : c.mpComplete);
  }
}

TEST(PortManagerRebind, StopsRunsThenDropsEverySlotAndQueuesLettersBeforePaths) {
  Bench b;
  b.engine->SetLetterLink('G', PathOf(2));
  // Holding the run open after Stop makes the waiting visible: the re-binding may not drop any
  // slot until the end callback further down.
  FakeEntry* byPath = b.Attach(1, 0, [](FakeEntry& f) { f.endsOnStop = false; });
  FakeEntry* withLetter = b.Attach(2, 1);
  b.engine->With(withLetter, [](FakeEntry& f) { f.letter = 'G'; });
  b.pm->Start(0);
  b.Records();
  // Detections from here on belong to the re-binding, apart from the markers skipped in the loop.
  const std::size_t before = b.engine->DetectionCount();
  b.pm->RebindPorts();
  ASSERT_TRUE(WaitUntil([&] { return b.engine->Calls(byPath).size() == 2; }));
  EXPECT_EQ(b.engine->Calls(byPath).back(), "Stop");
  b.Settle();
  EXPECT_EQ(b.engine->ResetCount(), 0) << "nothing is dropped while a job runs";
  EXPECT_TRUE(b.pm->IsPortOccupied(0));
  CPortManager::MpEndProc(0, 0, 0, 8);
  ASSERT_TRUE(WaitUntil([&] { return b.engine->ResetCount() == 1; }));
  b.Settle();
  b.engine->With(byPath, [](FakeEntry& f) { EXPECT_TRUE(f.deleted); });
  b.engine->With(withLetter, [](FakeEntry& f) { EXPECT_TRUE(f.deleted); });
  std::vector<std::string> again;
  for (std::size_t i = before; i < b.engine->DetectionCount(); ++i) {
    const FakeEngine::Detection d = b.engine->DetectionAt(i);
    if (d.path.rfind("marker", 0) == 0) continue;
    // A detection queued by letter has no path, so the letter stands in for it in the list.
    again.push_back(d.path.empty() ? std::string(1, static_cast<char>(d.letter)) : d.path);
  }
  // The drive with the letter was attached second but comes back first, which proves the order is
  // by kind and not by slot or arrival.
  EXPECT_EQ(again, (std::vector<std::string>{"G", PathOf(1)}));
}

TEST(PortManagerQueries, TextsOfASlot) {
  Bench b;
  // Ports count from 0 inside and from 1 in the text, so port 2 reads as 3. An empty port still
  // gets its heading.
  EXPECT_EQ(b.pm->GetInformationText(2), "Device  3\r\n");
  EXPECT_EQ(b.pm->GetFlashId(), "");
  b.Attach(1, 5, [](FakeEntry& f) {
    f.detail = "detail|";
    f.mpInfo = "record";
    f.snapshot.flashId = "98DE";
    f.fullError = std::string(9000, 'e');
  });
  b.Attach(2, 9);
  EXPECT_EQ(b.pm->GetInformationText(5), "Device  6\r\ndetail|record");
  // With drives on ports 5 and 9, the id returned is that of port 5.
  EXPECT_EQ(b.pm->GetFlashId(), "98DE");
  EXPECT_EQ(b.pm->GetFullErrorMsg(5).size(), 8191u) << "cut to the caller's 8,192 units";
  // The size includes the terminator: four units leave room for three characters.
  EXPECT_EQ(b.pm->GetDetailInfo(5, 4), "det");
  EXPECT_EQ(b.pm->GetDetailInfo(6), "");
}

// A source whose first unit cannot be opened.
class FakeSource : public arrivals::IDeviceEventSource {
 public:
  std::vector<std::string> PresentUnits() override { return {PathOf(1), PathOf(2)}; }
  // Every unit asked about gives the same problem, so a single event in the test means the manager
  // reports once and not per unit. The problem does not keep the units from being queued.
  std::string AccessProblem(const std::string&) override { return "cannot read and write /dev/sg1"; }
  void Watch(std::function<void(const arrivals::DeviceNotice&)>) override {}
  void Stop() override {}
};

TEST(PortManagerDevices, FirstScanQueuesThePresentUnitsAndReportsAnAccessProblemOnce) {
  FakeSource source;
  Bench b(&source);
  ASSERT_TRUE(WaitUntil([&] { return b.engine->DetectionCount() == 2; }));
  EXPECT_EQ(b.engine->DetectionAt(0).path, PathOf(1));
  EXPECT_EQ(b.engine->DetectionAt(1).path, PathOf(2));
  EXPECT_EQ(b.sink.Events(), std::vector<std::string>{"access cannot read and write /dev/sg1"});
}

}  // namespace
