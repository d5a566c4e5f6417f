/*
 * Runs CDevice and the path and drive-letter helpers against a simulated station, so opening,
 * claiming, sending, ejecting and volume binding are checked without hardware. A test takes a path
 * from PathOf, opens a CDevice on it, acts, and compares the results with the commands the station
 * traced. Fault rules added to a drive force time-outs, failures or removal, and a sleeper counts
 * the waits. A claim on a drive lasts as long as the CDevice that holds it, so the scopes and
 * resets in the tests decide when a drive can be opened again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "engine/device/Device.h"
#include "engine/tests/support/SimStationFixture.h"
#include "platform/device/DriveLetters.h"
#include "platform/device/SimBackend.h"

namespace {

// The combo drive has two units, a CD-ROM at unit 0 and a disk at unit 1, which give two paths but
// one claim. The plain drive lists no units and still enumerates as a single disk at unit 0.
const char kTwoUnitStation[] =
    "[hub usb1]\nports=4\n"
    "[drive combo]\nusb=1-1\nserial=COMBO1\nluns=cdrom:1000,disk:4096\n"
    "[drive floppy]\nusb=1-2\nserial=FLOP1\nluns=floppy:2880\n"
    "[drive plain]\nusb=1-3\nserial=PLAIN1\n";

// Opcode 00, TEST UNIT READY, moves no data, so it is sent with a null buffer and length 0. Fault
// rules written as scsi:00 match it.
std::uint8_t kTur[6] = {0, 0, 0, 0, 0, 0};

// The simulated backend with a system that refuses the first `vetoes` eject
// requests.
class VetoingBackend : public device::IStorageBackend {
 public:
  VetoingBackend(std::shared_ptr<device::IStorageBackend> inner, int vetoes) : m_inner(std::move(inner)), m_vetoes(vetoes) {}
  // Apart from RequestEject, the calls go straight to the wrapped backend, so a drive behaves as
  // it does without the wrapper until it is ejected.
  std::string Describe() const override { return m_inner->Describe(); }
  std::vector<device::StorageInterface> Enumerate(device::InterfaceClass cls) override { return m_inner->Enumerate(cls); }
  std::unique_ptr<device::IStorageHandle> Open(const std::string& path) override { return m_inner->Open(path); }
  device::StorageNumber NumberOf(const std::string& path) override { return m_inner->NumberOf(path); }
  std::string VolumeOf(std::uint32_t number) override { return m_inner->VolumeOf(number); }
  device::StorageNumber NumberOfVolume(const std::string& volume) override { return m_inner->NumberOfVolume(volume); }
  bool DismountVolume(const std::string& volume) override { return m_inner->DismountVolume(volume); }
  // Counts the request before deciding, so refused and forwarded ones both show in the total. With
  // two vetoes, calls one and two return false and the third reaches the inner backend, leaving
  // requests at 3.
  bool RequestEject(const std::string& path, std::uint64_t node) override {
    ++requests;
    if (m_vetoes > 0) {
      --m_vetoes;
      return false;
    }
    return m_inner->RequestEject(path, node);
  }
  int requests = 0;

 private:
  std::shared_ptr<device::IStorageBackend> m_inner;
  // Refusals still to give; at zero each request is forwarded.
  int m_vetoes;
};

}  // namespace

// The key leaves out the text from "#{" on, the last "&" part and the class word after "USBSTOR#",
// and is upper-cased. The disk ending in "&0" and the CD-ROM ending in "&1" therefore share a key,
// while the unit number comes from that last part.
TEST(DevicePathText, ClaimKeyAndLogicalUnit) {
  const char* disk =
      "\\\\?\\usbstor#disk&ven_a&prod_b&rev_1#7&2f3e4d5c&0&9876&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  const char* cdrom =
      "\\\\?\\usbstor#cdrom&ven_a&prod_b&rev_1#7&2f3e4d5c&0&9876&1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
  EXPECT_EQ(GetClaimKeyOfPath(disk), "\\\\?\\USBSTOR#VEN_A&PROD_B&REV_1#7&2F3E4D5C&0&9876");
  EXPECT_EQ(GetClaimKeyOfPath(cdrom), GetClaimKeyOfPath(disk));
  EXPECT_EQ(GetLunOfPath(disk), 0);
  EXPECT_EQ(GetLunOfPath(cdrom), 1);

  // Paths without the marks give a clear result, never a crash.
  struct Case {
    const char* path;
    // The value -1 means that no unit number could be read from the path.
    int lun;
    const char* key;
  } cases[] = {
      {"\\\\?\\USBSTOR#DISK&VEN_A#SER&3", 3, "\\\\?\\USBSTOR#VEN_A#SER"},  // no "#{"
      {"\\\\?\\USBSTOR#DISK#{guid}", -1, "\\\\?\\USBSTOR#DISK"},          // no '&'
      {"noseparators", -1, "NOSEPARATORS"},                                // no '#'
      {"a&b&x#{g}", -1, "A&B"},                                            // no number after '&'
      {"a&99999999999#{g}", -1, "A"},                                      // number too large
      {"", -1, ""},
  };
  // A path can yield a key without yielding a unit: "a&b&x#{g}" gives -1, yet its last part is
  // still dropped and the key is "A&B".
  for (const Case& c : cases) {
    EXPECT_EQ(GetLunOfPath(c.path), c.lun) << c.path;
    EXPECT_EQ(GetClaimKeyOfPath(c.path), c.key) << c.path;
  }
  EXPECT_EQ(GetLunOfPath(nullptr), -1);
  EXPECT_EQ(GetClaimKeyOfPath(nullptr), "");
}

// Paths and nodes grow together over the classes, so one index names the same unit in both. The
// order is by class and not by station text: the floppy is written second but comes last, at index
// 3.
TEST_F(SimStationTest, EnumeratesInClassOrderAndOpensEveryDrive) {
  UseStation(kTwoUnitStation);
  std::vector<std::string> paths;
  std::vector<std::uint64_t> nodes;
  for (device::InterfaceClass cls : device::kSearchOrder) EnumStorageInterfaces(cls, paths, nodes);
  // The texts the station hands out, and what the engine reads from them.
  const std::string ident = "&VEN_Tandrel&PROD_Flash_Disk&REV_1.00#";
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "\\\\?\\USBSTOR#CDROM" + ident + "COMBO1&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
                       "\\\\?\\USBSTOR#DISK" + ident + "COMBO1&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                       "\\\\?\\USBSTOR#DISK" + ident + "PLAIN1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                       "\\\\?\\USBSTOR#SFLOPPY" + ident + "FLOP1&0#{53f56311-b6bf-11d0-94f2-00a0c91efb8b}"}));
  EXPECT_EQ(GetClaimKeyOfPath(paths[0].c_str()), GetClaimKeyOfPath(paths[1].c_str()));
  EXPECT_EQ(GetClaimKeyOfPath(paths[1].c_str()), "\\\\?\\USBSTOR#VEN_TANDREL&PROD_FLASH_DISK&REV_1.00#COMBO1");
  EXPECT_EQ(GetLunOfPath(paths[1].c_str()), 1);
  for (std::uint64_t n : nodes) EXPECT_NE(n, 0u);
  // Looking a path up again must lead to the same node that enumeration reported for it.
  EXPECT_EQ(FindDevInstOfPath(paths[3].c_str()), nodes[3]);

  CDevice dev;
  ASSERT_EQ(dev.OpenByPath(PathOf(2).c_str()), 1);
  EXPECT_EQ(dev.GetLinkName(), PathOf(2));
  EXPECT_EQ(dev.GetLun(), 0);
  EXPECT_NE(dev.GetDeviceNumber(), 0u);
  EXPECT_EQ(dev.OpenByPath(PathOf(2).c_str()), 0);  // an object opens once
  std::uint8_t id[1024];
  ASSERT_EQ(dev.ReadIdentity(id, sizeof id), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 10), "chipX 2014");
  const auto trace = station->Trace();
  // A single entry shows that neither the successful open nor the refused second one sent a
  // command.
  ASSERT_EQ(trace.size(), 1u);
  // The 2 in byte 4 matches the 1024-byte buffer counted in units of 512.
  EXPECT_EQ(trace[0].cdb, (std::vector<std::uint8_t>{0xF1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}));
  EXPECT_EQ(trace[0].timeoutSeconds, 5);
  EXPECT_TRUE(trace[0].dataIn);
}

// Refused opens leave the object closed, so the last send in this group meets a device that was
// never opened. The second group uses an open device, where bad arguments must be caught before
// anything reaches the drive.
TEST_F(SimStationTest, BadPathsAndBadRequestsAreRefused) {
  CDevice dev;
  EXPECT_EQ(dev.OpenByPath(nullptr), 0);
  EXPECT_EQ(dev.OpenByPath("\\\\.\\PhysicalDrive0"), 0);                       // not USBSTOR
  EXPECT_EQ(dev.OpenByPath("\\\\?\\USBSTOR#DISK#{53f56307}"), 0);              // no unit
  EXPECT_EQ(dev.OpenByPath("\\\\?\\USBSTOR#DISK&VEN_X&PROD_Y&REV_1#NONE&0#{53f56307}"), 0);  // not present
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 0);              // not open

  CDevice open;
  ASSERT_EQ(open.OpenByPath(PathOf(0).c_str()), 1);
  std::uint8_t buf[8];
  EXPECT_EQ(open.SendScsiCommand(nullptr, buf, 8, 1, 20, 16), 0);  // null CDB: no call, no wait
  // A null buffer is refused here because the length is 8; with length 0 it is the normal form.
  EXPECT_EQ(open.SendScsiCommand(kTur, nullptr, 8, 1, 20, 6), 0);  // no buffer for the length
  EXPECT_EQ(open.SendScsiCommand(kTur, buf, -1, 1, 20, 6), 0);
  EXPECT_TRUE(station->Trace().empty());
  EXPECT_EQ(sleeper.calls, 0);
}

TEST_F(SimStationTest, SecondUnitOfAClaimedDriveIsRefusedAndTheClaimSurvives) {
  UseStation(kTwoUnitStation);
  // Held by pointer so that the claim can be ended in the middle of the test with reset.
  auto first = std::make_unique<CDevice>();
  ASSERT_EQ(first->OpenByPath(PathOf(0, 1).c_str()), 1);  // the disk unit
  {
    CDevice second;
    EXPECT_EQ(second.OpenByPath(PathOf(0, 0).c_str()), 0);  // the CD-ROM unit of the same drive
    // A refused open leaves no unit number behind.
    EXPECT_EQ(second.GetLun(), -1);
  }
  // Destroying the refused object released nothing: the drive is still claimed.
  CDevice third;
  EXPECT_EQ(third.OpenByPath(PathOf(0, 0).c_str()), 0);
  // Another drive is not affected.
  CDevice other;
  EXPECT_EQ(other.OpenByPath(PathOf(2).c_str()), 1);

  // Releasing the owner is enough for the next open to pass, although the refused object third
  // still exists.
  first.reset();
  CDevice again;
  EXPECT_EQ(again.OpenByPath(PathOf(0, 0).c_str()), 1);
}

// Two drives with one serial (clones) are two devices: each has its own
// paths and claim key, so both can be opened at once.
TEST_F(SimStationTest, DrivesThatShareASerialAreClaimedOneByOne) {
  // The serials are equal, so a claim key built from the serial alone would make the second open
  // fail.
  UseStation("[hub usb1]\nports=4\n[drive a]\nusb=1-1\nserial=CLONE\n[drive b]\nusb=1-2\nserial=CLONE\n");
  ASSERT_NE(PathOf(0), PathOf(1));
  EXPECT_NE(GetClaimKeyOfPath(PathOf(0).c_str()), GetClaimKeyOfPath(PathOf(1).c_str()));
  CDevice first, second;
  EXPECT_EQ(first.OpenByPath(PathOf(0).c_str()), 1);
  EXPECT_EQ(second.OpenByPath(PathOf(1).c_str()), 1);
}

TEST_F(SimStationTest, TwoTimeOutsThenSuccessWaitsTwiceAndSucceeds) {
  sim::FaultRule rule;
  // The rule applies to two commands: attempts one and two time out and the third passes, which
  // gives three trace entries.
  ASSERT_TRUE(sim::ParseFaultRule("scsi:00:timeout:2", &rule, nullptr));
  station->AddFault(0, rule);
  CDevice dev;
  dev.SetSleeper(&sleeper);
  ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 1);
  EXPECT_EQ(station->Trace().size(), 3u);
  EXPECT_EQ(sleeper.calls, 2 * CDevice::kTimeoutPeriods);
  // Each time-out costs 13500 ms of waiting, split into kTimeoutPeriods sleeps, so two of them add
  // up to 27000 ms.
  EXPECT_EQ(sleeper.totalMs, 2 * 13500);
}

TEST_F(SimStationTest, StopDuringAWaitEndsTheCommandWithinOnePeriod) {
  sim::FaultRule rule;
  // Without a count the rule keeps applying, which both halves of this test need: one time-out
  // before the stop and five after it.
  ASSERT_TRUE(sim::ParseFaultRule("scsi:00:timeout", &rule, nullptr));
  station->AddFault(0, rule);
  CDevice dev;
  dev.SetSleeper(&sleeper);
  ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
  // The hook raises the stop from inside the tenth sleep, as another thread could do during a
  // wait.
  sleeper.onSleep = [&](int call) {
    if (call == 10) dev.SetStop(1);
  };
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 0);
  EXPECT_EQ(sleeper.calls, 10);  // no period begun after the stop
  // The stop also prevents a retry, so the drive saw the command once.
  EXPECT_EQ(station->Trace().size(), 1u);

  // Five time-outs without a stop: five attempts, a wait after each, then 0.
  dev.SetStop(0);
  // The hook has to go, or the tenth sleep would raise the stop again. The counter and the trace
  // restart so that the numbers below belong to this send alone.
  sleeper.onSleep = nullptr;
  sleeper.calls = 0;
  station->ClearTrace();
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 0);
  EXPECT_EQ(station->Trace().size(), 5u);
  EXPECT_EQ(sleeper.calls, 5 * CDevice::kTimeoutPeriods);
}

TEST_F(SimStationTest, FailuresOtherThanTimeOutsRetryWithoutWaiting) {
  sim::FaultRule rule;
  // Four failures are the most a command can survive, since a send makes at most five attempts.
  ASSERT_TRUE(sim::ParseFaultRule("any:fail:4", &rule, nullptr));
  station->AddFault(0, rule);
  CDevice dev;
  dev.SetSleeper(&sleeper);
  ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 1);  // the fifth attempt passes
  EXPECT_EQ(sleeper.calls, 0);
  // A completed command with a non-zero status is still "sent".
  ASSERT_TRUE(sim::ParseFaultRule("scsi:00:status=02:1", &rule, nullptr));
  // The earlier rule is used up after its four matches, so this one alone decides the next
  // command.
  station->AddFault(0, rule);
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 1);
  // A return of 1 tells only that the command was carried out. Whether the drive accepted it has
  // to be read from the last status, here 2.
  EXPECT_EQ(dev.GetLastStatus(), 2);
}

TEST_F(SimStationTest, OneByteTransfersAreBufferedLongerOnesDirect) {
  CDevice dev;
  ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
  std::uint8_t cdb[16] = {0xF1};
  cdb[15] = 0xB2;
  std::uint8_t buf[2];
  // The results of these sends are not checked, since only the transfer mode in the trace matters.
  dev.SendScsiCommand(cdb, buf, 1, 1, 20, 16);
  dev.SendScsiCommand(cdb, buf, 2, 1, 20, 16);
  dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6);
  const auto trace = station->Trace();
  ASSERT_EQ(trace.size(), 3u);
  // Lengths 1 and 0 go buffered and length 2 goes direct, so the switch lies between one and two
  // bytes.
  EXPECT_TRUE(trace[0].buffered);
  EXPECT_FALSE(trace[1].buffered);
  EXPECT_TRUE(trace[2].buffered);
}

TEST_F(SimStationTest, VanishedDriveFailsWithoutWaitingAndIsGone) {
  CDevice dev;
  dev.SetSleeper(&sleeper);
  ASSERT_EQ(dev.OpenByPath(PathOf(1).c_str()), 1);
  EXPECT_EQ(dev.IsDeviceGone(), 0);
  sim::FaultRule rule;
  // With this rule the drive answers one more command and is gone for the next, as the two sends
  // below show.
  ASSERT_TRUE(sim::ParseFaultRule("any:vanish:1:1", &rule, nullptr));
  station->AddFault(1, rule);
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 1);
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 0);
  EXPECT_EQ(sleeper.calls, 0);
  EXPECT_EQ(dev.IsDeviceGone(), 1);
  EXPECT_EQ(dev.Eject(), 1);  // nothing left to eject
}

TEST_F(SimStationTest, EjectStopsTheUnitAndRemovesTheDrive) {
  CDevice dev;
  dev.SetSleeper(&sleeper);
  ASSERT_EQ(dev.OpenByPath(PathOf(3).c_str()), 1);
  EXPECT_EQ(dev.Eject(), 1);
  EXPECT_EQ(dev.IsDeviceGone(), 1);
  EXPECT_FALSE(station->IsPresent(3));
  const auto trace = station->Trace();
  ASSERT_FALSE(trace.empty());
  // START STOP UNIT with the load/eject bit set and the start bit clear is the last command the
  // drive gets before it is removed.
  EXPECT_EQ(trace.back().cdb, (std::vector<std::uint8_t>{0x1B, 0, 0, 0, 0x02, 0}));
  EXPECT_EQ(dev.SendScsiCommand(kTur, nullptr, 0, 0, 20, 6), 0);  // the handle is closed
}

TEST_F(SimStationTest, EjectTriesThreeTimesAQuarterSecondApart) {
  struct Case {
    int vetoes;
    int result;
    int requests;
  } cases[] = {{2, 1, 3}, {3, 0, 3}};
  for (const Case& c : cases) {
    UseStation();
    auto backend = std::make_shared<VetoingBackend>(device::MakeSimBackend(station), c.vetoes);
    // The wrapper must be active before OpenByPath, so that the device works through it.
    device::SetActiveBackend(backend);
    // Declared before dev so that it outlives the device that points to it, and new in each round
    // so that its counts start at zero.
    RecordingSleeper waits;
    CDevice dev;
    dev.SetSleeper(&waits);
    ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
    EXPECT_EQ(dev.Eject(), c.result) << c.vetoes;
    EXPECT_EQ(backend->requests, c.requests) << c.vetoes;
    // The pauses lie between attempts, so three requests need two, and no pause follows a final
    // refusal.
    EXPECT_EQ(waits.calls, 2) << c.vetoes;
    EXPECT_EQ(waits.totalMs, 2 * CDevice::kEjectPauseMs) << c.vetoes;
    EXPECT_EQ(station->IsPresent(0), c.result == 0) << c.vetoes;
  }
}

TEST_F(SimStationTest, DriveLettersBindOnlyToClaimedUnitsAndFindTheirDrive) {
  EXPECT_EQ(GetFreeDriveLetter(), 'C');
  CDevice dev;
  ASSERT_EQ(dev.OpenByPath(PathOf(2).c_str()), 1);
  const std::string volume = dev.FindVolumeDevice();
  ASSERT_FALSE(volume.empty());
  EXPECT_EQ(dev.RestoreMountPoint('E'), 1);
  EXPECT_EQ(GetLinkNameOfDrive('E'), PathOf(2));
  EXPECT_EQ(GetLinkNameOfDrive('F'), "");
  EXPECT_EQ(SetDriveMountPoint("F", "/dev/sda", 1), 0);  // never a host disk
  EXPECT_EQ(SetDriveMountPoint("F", nullptr, 1), 0);

  // A bound letter is not taken over by another drive's volume; binding the
  // same volume again is fine.
  CDevice other;
  ASSERT_EQ(other.OpenByPath(PathOf(0).c_str()), 1);
  const std::string otherVolume = other.FindVolumeDevice();
  ASSERT_FALSE(otherVolume.empty());
  ASSERT_NE(otherVolume, volume);
  // Both ways of binding, the helper and DriveLetters itself, must refuse a letter that belongs to
  // another volume.
  EXPECT_EQ(SetDriveMountPoint("E", otherVolume.c_str(), 1), 0);
  EXPECT_FALSE(device::DriveLetters::Bind('E', otherVolume));
  EXPECT_EQ(GetLinkNameOfDrive('E'), PathOf(2));
  EXPECT_TRUE(device::DriveLetters::Bind('E', volume));
  EXPECT_EQ(other.RestoreMountPoint('E'), 0);
  EXPECT_EQ(GetLinkNameOfDrive('E'), PathOf(2));

  EXPECT_EQ(dev.DismountVolume('E'), 1);
  EXPECT_EQ(dev.DismountVolume('F'), 0);
  int dismounts = 0;
  station->WithDrive(2, [&](sim::SimDrive& d) { dismounts = d.dismounts; });
  // Only the call for E reached this drive; F has no volume bound to it.
  EXPECT_EQ(dismounts, 1);

  CDevice byLetter;
  EXPECT_EQ(byLetter.OpenByDrive('E'), 0);  // claimed by `dev`
  // The link name is filled in even though the open failed, so a non-empty name does not prove
  // that the device is open.
  EXPECT_EQ(byLetter.GetLinkName(), PathOf(2));

  EXPECT_EQ(dev.RemoveMountPoint('E'), 1);
  // Removing a letter that is no longer bound reports 0.
  EXPECT_EQ(dev.RemoveMountPoint('E'), 0);
  EXPECT_EQ(GetLinkNameOfDrive('E'), "");

  // Never A or B, and 255 when every letter is taken.
  for (char c = 'C'; c <= 'Z'; ++c) {
    const std::uint8_t free = GetFreeDriveLetter();
    // One volume may hold many letters, so the same one fills C to Z. E had to be freed above, or
    // the free letter would jump from D to F.
    EXPECT_EQ(free, static_cast<std::uint8_t>(c));
    ASSERT_TRUE(device::DriveLetters::Bind(c, volume));
  }
  EXPECT_EQ(GetFreeDriveLetter(), 255);
  EXPECT_FALSE(device::DriveLetters::Bind('A', volume));
  EXPECT_FALSE(device::DriveLetters::Bind('B', volume));
}

TEST_F(SimStationTest, OpenByDriveLetterClaimsTheDrive) {
  {
    // The claim of finder ends with this block, but the letter G stays bound, and OpenByDrive
    // depends on that.
    CDevice finder;
    ASSERT_EQ(finder.OpenByPath(PathOf(1).c_str()), 1);
    ASSERT_EQ(finder.RestoreMountPoint('G'), 1);
  }
  CDevice dev;
  EXPECT_EQ(dev.OpenByDrive('G'), 1);
  EXPECT_EQ(dev.GetLinkName(), PathOf(1));
  // The failed call leaves dev open on its first drive, as the request below shows.
  EXPECT_EQ(dev.OpenByDrive('H'), 0);
  std::uint32_t out[3] = {}, got = 0;
  EXPECT_EQ(dev.IoControl(CDevice::kIoctlStorageGetDeviceNumber, nullptr, 0, out, sizeof out, &got), 1);
  // Three 32-bit words make 12 bytes, and the second one holds the device number.
  EXPECT_EQ(got, 12u);
  EXPECT_EQ(out[1], dev.GetDeviceNumber());
  EXPECT_EQ(dev.IoControl(0x12345, nullptr, 0, out, sizeof out, &got), 0);
}

TEST_F(SimStationTest, ConcurrentOpensClaimEachDriveOnce) {
  UseStation(kTwoUnitStation);
  // Detection threads open units of the same drives at once: each drive ends
  // with exactly one owner.
  const std::vector<std::string> paths = {PathOf(0, 0), PathOf(0, 1), PathOf(1), PathOf(2)};
  // Sixteen objects share four paths, four to a path. Two of the paths belong to the combo drive,
  // so eight threads compete for its single claim. The objects live until the owners are counted;
  // destroying one earlier would release its claim and let another thread win too.
  std::vector<std::unique_ptr<CDevice>> devices(16);
  // Each thread writes its own element of a vector that is already full size, so no lock is
  // needed.
  std::vector<int> opened(devices.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i] = std::make_unique<CDevice>();
    // The index is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, i] {
      opened[i] = devices[i]->OpenByPath(paths[i % paths.size()].c_str());
      if (opened[i]) devices[i]->SendScsiCommand(kTur, nullptr, 0, 0, 20, 6);
    });
  }
  for (auto& t : threads) t.join();
  int owners = 0;
  for (int o : opened) owners += o;
  EXPECT_EQ(owners, 3);
}
