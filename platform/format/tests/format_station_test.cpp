// The ordinals as the engine calls them, on a drive of the simulated
// station: formatting through the drive's handle (no letter needed), then
// readiness, copy and comparison through the letter, the write-protected
// disk, the not-ready answers and the read/write check.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device/DriveLetters.h"
#include "platform/device/SimBackend.h"
#include "platform/device/StorageBackend.h"
#include "platform/format/FormatExports.h"
#include "platform/format/tests/support/FormatTestSupport.h"
#include "sim/DiskModel.h"
#include "sim/Drive.h"
#include "sim/Station.h"
#include "tests/support/TempFolder.h"

namespace {

using formattest::Tool;
// 131072 sectors, or 0x00020000, which is 64 MiB.
constexpr std::uint32_t kDiskSectors = 64 * 2048;
constexpr unsigned char kLetter = 'K';

// Each test gets a simulated station whose drive 0 already shows an unformatted unit, opened as a
// handle. The letter is left unbound, so a test binds it to the volume name when it needs access
// by letter.
class FormatOnStation : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SetDiskFolder(home.Path() + "simstate");
    backend = device::MakeSimBackend(station);
    // The exported functions take a letter and no backend, so they reach the drives through this
    // process-wide setting.
    device::SetActiveBackend(backend);
    handle = OpenUnit(0);
    // A failed ASSERT in SetUp skips the test body, so the tests can use the handle without
    // checking it.
    ASSERT_TRUE(handle);
    volume = backend->VolumeOf(handle->Number().number);
  }
  // LUN 0 of a drive, showing its disk 0 of 64 MiB.
  std::unique_ptr<device::IStorageHandle> OpenUnit(int drive) {
    // The disk is described in a block in the drive's memory and then applied, so the write has to
    // come before ApplyDiskInfo. The ASSERT inside only leaves the lambda; the search for the unit
    // below still runs.
    station->WithDrive(drive, [](sim::SimDrive& d) {
      d.config.plainDisks = true;  // no flash tables behind the disk
      std::uint8_t block[sim::kDiskInfoLength] = {};
      // The size is stored with its highest byte first: 0x00020000 becomes 00 02 00 and a last
      // byte that stays zero from the initialisation. A size that is not a multiple of 256 would
      // lose its low byte here.
      block[0] = kDiskSectors >> 24;
      block[1] = (kDiskSectors >> 16) & 0xFF;
      block[2] = (kDiskSectors >> 8) & 0xFF;
      block[49] = 1;
      d.ram[0].Write(sim::kDiskInfoAddress, block, sizeof block);
      ASSERT_TRUE(sim::ApplyDiskInfo(d));
    });
    // The units are listed only after the disk was applied. The caller gets null when the drive
    // shows no LUN 0.
    for (const sim::StorageUnit& u : station->Units())
      if (u.drive == drive && u.lun == 0) return backend->Open(u.path);
    return nullptr;
  }
  void TearDown() override {
    // Checks run on threads of their own and use the letter and the backend, so they must end
    // before either is taken away.
    WaitReadWriteChecks();
    device::DriveLetters::Unbind(kLetter);
    device::SetActiveBackend(nullptr);
    sim::SetDiskFolder("");
  }
  // Changes the disks of drive 0 while a test runs, through the same access function the setup
  // uses.
  void SetDisk(const std::function<void(sim::DiskModel&)>& change) {
    station->WithDrive(0, [&](sim::SimDrive& d) { change(d.disks); });
  }

  // Members are destroyed from the bottom up: the handle goes before the backend and the station,
  // and the home folder goes last.
  tandreltest::StationHome home;
  std::shared_ptr<sim::Station> station{sim::Station::Default()};
  std::shared_ptr<device::IStorageBackend> backend;
  std::unique_ptr<device::IStorageHandle> handle;
  std::string volume;
};

TEST_F(FormatOnStation, FormatByHandleThenReadyCopyAndCompareByLetter) {
  const std::string source = home.File("files");
  formattest::WriteSampleTree(source);
  auto format9 = formatlib::Bind<formatlib::kFormatByImage>(FormatOrdinals);
  auto ready = formatlib::Bind<formatlib::kIsFileSystemReady>(FormatOrdinals);
  auto copy = formatlib::Bind<formatlib::kCopyFolder>(FormatOrdinals);
  auto compare = formatlib::Bind<formatlib::kCompareFolder>(FormatOrdinals);

  // No letter yet (255): the handle is the target.
  int sysError = -1;
  ASSERT_EQ(format9(handle.get(), 255, "Station", kDiskSectors, 0, "FAT32", -1, "DOS", &sysError), 1) << FormatLastError();
  // The variable started at -1, so zero shows that the call stores a result on success too.
  EXPECT_EQ(sysError, 0);
  // The answer has three values: -1 when the letter leads to no volume, 0 when the volume is not
  // ready or has another label, 1 when it is ready under this label.
  EXPECT_EQ(ready(kLetter, "STATION"), -1);  // the letter is not bound yet
  ASSERT_TRUE(device::DriveLetters::Bind(static_cast<char>(kLetter), volume));
  // FAT gives its label back in capitals, so this match has to ignore case.
  EXPECT_EQ(ready(kLetter, "Station"), 1) << FormatLastError();
  EXPECT_EQ(ready(kLetter, "OTHER"), 0);

  ASSERT_EQ(copy("K:\\", source.c_str()), 1) << FormatLastError();
  EXPECT_EQ(compare("K:\\", source.c_str()), 1) << FormatLastError();
  std::filesystem::create_directories(source + "/Docs/later");
  // One empty folder that exists only in the source is enough to make the trees differ, and the
  // error must name it.
  EXPECT_EQ(compare("K:\\", source.c_str()), 0);
  EXPECT_NE(std::string(FormatLastError()).find("later"), std::string::npos);

  // The exported disk: a partition at the layout's start, clean, the files equal.
  std::string error;
  const std::string disk = home.File("disk.img"), part = home.File("part.img");
  ASSERT_TRUE(sim::ExportDisk(*station, 0, 0, disk, &error)) << error;
  // With flag 0 a disk between 8 MiB and 1 GiB is aligned to 2048 sectors, so the partition begins
  // 1 MiB into the disk. The line below takes everything from there to the end.
  const std::uint32_t start = 2048;
  formattest::ExtractVolume(disk, start, kDiskSectors - start, part);
  EXPECT_EQ(Tool({"fsck.fat", "-n", part}).exitCode, 0);
  const std::string back = home.File("back");
  std::filesystem::create_directories(back);
  ASSERT_EQ(Tool({"mcopy", "-i", part, "-s", "-n", "::/*", back + "/"}).exitCode, 0);
  // This folder was added after the copy and is not on the disk; diff would report it as a
  // difference.
  std::filesystem::remove(source + "/Docs/later");
  EXPECT_EQ(Tool({"diff", "-r", source, back}).exitCode, 0);
}

TEST_F(FormatOnStation, NtfsFormatsThroughTheHandleWithoutALetter) {
  auto format1 = formatlib::Bind<formatlib::kFormatNtfs>(FormatOrdinals);
  // 255 stands for "no letter", so the handle in the last argument is what gets formatted.
  ASSERT_EQ(format1(0, 255, "Big Data", "NTFS", 1, handle.get()), 1) << FormatLastError();
  EXPECT_EQ(format1(0, 255, "Big Data", "NTFS", 1, nullptr), 0);  // neither handle nor letter
  ASSERT_TRUE(device::DriveLetters::Bind(static_cast<char>(kLetter), volume));
  // The label is found through the letter although the format never used one, and its space is
  // kept.
  EXPECT_EQ(formatlib::Bind<formatlib::kIsFileSystemReady>(FormatOrdinals)(kLetter, "Big Data"), 1) << FormatLastError();
}

// The unit path the opener below hands out.
std::string g_openerPath;

TEST_F(FormatOnStation, LettersOfAnotherModulesTableReachTheirUnitThroughTheOpener) {
  ASSERT_EQ(FormatByImage(handle.get(), 255, "Opened", kDiskSectors, 0, "FAT32", -1, nullptr, nullptr), 1)
      << FormatLastError();
  // The opener captures nothing and reads the path from this global, so it has to be set before
  // the first lookup.
  g_openerPath = handle->Path();
  // release() gives up ownership, so whoever calls the opener must delete the handle. The null for
  // other letters is what makes 'R' answer -1 below.
  FormatSetUnitOpener([](unsigned char letter) -> device::IStorageHandle* {
    return letter == 'Q' ? device::ActiveBackend()->Open(g_openerPath).release() : nullptr;
  });
  // Neither letter is bound in the library's own table: the opener decides.
  EXPECT_EQ(IsFileSystemReady('Q', "Opened"), 1) << FormatLastError();
  EXPECT_EQ(IsFileSystemReady('R', "Opened"), -1);
  // The opener is process-wide and would stay in place for later tests. The next line shows that
  // 'Q' is unknown again without it.
  FormatSetUnitOpener(nullptr);
  EXPECT_EQ(IsFileSystemReady('Q', "Opened"), -1);
}

TEST_F(FormatOnStation, ReadinessWaitsOutNotReadyAnswers) {
  ASSERT_EQ(FormatByImage(handle.get(), 255, "R", kDiskSectors, 0, "ExFat", -1, nullptr, nullptr), 1) << FormatLastError();
  ASSERT_TRUE(device::DriveLetters::Bind(static_cast<char>(kLetter), volume));
  // Each readiness call must use up exactly one of the three not-ready answers: calls one to three
  // return 0 and the fourth returns 1.
  SetDisk([](sim::DiskModel& m) { m.notReadyLeft = 3; });
  for (int k = 0; k < 3; ++k) EXPECT_EQ(IsFileSystemReady(kLetter, "R"), 0) << k;
  EXPECT_EQ(IsFileSystemReady(kLetter, "R"), 1) << FormatLastError();
}

TEST_F(FormatOnStation, WriteProtectedDiskFailsWithAClearError) {
  SetDisk([](sim::DiskModel& m) { m.protection = 0x01; });
  int sysError = 0;
  EXPECT_EQ(FormatByImage(handle.get(), 255, "WP", kDiskSectors, 0, "FAT32", -1, nullptr, &sysError), 0);
  // The system error is the errno value for a read-only medium, next to the readable text.
  EXPECT_EQ(sysError, EROFS);
  EXPECT_NE(std::string(FormatLastError()).find("write-protected"), std::string::npos) << FormatLastError();
  // A disk larger than the unit is refused before anything is written.
  SetDisk([](sim::DiskModel& m) { m.protection = 0; });
  // Protection was lifted first, or it would be the reason for this refusal as well. The request
  // is for 131073 sectors on a unit of 131072.
  EXPECT_EQ(FormatByImage(handle.get(), 255, "", kDiskSectors + 1, 0, "FAT32", -1, nullptr, &sysError), 0);
  EXPECT_NE(std::string(FormatLastError()).find("fewer than"), std::string::npos) << FormatLastError();
}

// Several drives at once, as the engine's production threads call the library.
TEST_F(FormatOnStation, DrivesAreFormattedAndFilledConcurrently) {
  const char* const kinds[] = {"FAT32", "ExFat", "NTFS", ""};
  std::vector<std::unique_ptr<device::IStorageHandle>> handles;
  for (int d = 1; d < 4; ++d) handles.push_back(OpenUnit(d));
  // The fixture's handle for drive 0 goes to the front so that the index equals the drive number.
  // The fixture's own pointer is null from here on.
  handles.insert(handles.begin(), std::move(handle));
  const std::string source = home.File("files");
  formattest::WriteSampleTree(source);
  // Both lists have their full length before the threads start, so each thread writes only its own
  // element and no lock is needed. The -1 stays if a thread gives up early, and that fails the
  // test.
  std::vector<int> results(4, -1);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int d = 0; d < 4; ++d)
    threads.emplace_back([&, d] {
      const unsigned char letter = static_cast<unsigned char>('P' + d);
      if (!device::DriveLetters::Bind(static_cast<char>(letter), backend->VolumeOf(handles[d]->Number().number))) return;
      const std::string root = std::string(1, static_cast<char>(letter)) + ":\\";
      // The steps run in order and stop at the first that fails, so a copy is never tried on a
      // volume that is not ready.
      results[d] = FormatByImage(handles[d].get(), 255, "Many", kDiskSectors, 0, kinds[d], -1, nullptr, nullptr) == 1 &&
                   IsFileSystemReady(letter, "Many") == 1 && CopyFolderToVolume(root.c_str(), source.c_str()) == 1 &&
                   CompareFolderWithVolume(root.c_str(), source.c_str()) == 1;
      // The error is read on the thread that made the calls, and before the letter is released.
      errors[d] = FormatLastError();
      device::DriveLetters::Unbind(static_cast<char>(letter));
    });
  // The results may only be read once every thread has ended.
  for (std::thread& t : threads) t.join();
  for (int d = 0; d < 4; ++d) EXPECT_EQ(results[d], 1) << kinds[d] << ": " << errors[d];
}

// Collects what a check reports. The call count lets a test prove that the callback came exactly
// once.
struct CheckResult {
  std::mutex lock;
  int calls = 0;
  void* context = nullptr;
  std::string text1, text2, result;
};

// The context pointer is the result object itself, handed back by the library. The callback may
// run on the check's thread, hence the lock, and the texts are copied into strings so that nothing
// points into the caller's memory afterwards.
void OnCheck(void* context, const char* text1, const char* text2, const char* result) {
  auto* r = static_cast<CheckResult*>(context);
  std::lock_guard<std::mutex> guard(r->lock);
  ++r->calls;
  r->context = context;
  r->text1 = text1;
  r->text2 = text2;
  r->result = result;
}

TEST_F(FormatOnStation, ReadWriteCheckOnItsThreadFindsTheBadSectorAndNeverRunsTheProgram) {
  ASSERT_EQ(FormatByImage(handle.get(), 255, "RW", kDiskSectors, 0, "FAT32", -1, nullptr, nullptr), 1) << FormatLastError();
  ASSERT_TRUE(device::DriveLetters::Bind(static_cast<char>(kLetter), volume));
  // A program that would leave a mark if it ran.
  const std::string program = home.Write("h2test.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
  // The script has to be runnable; otherwise the missing mark at the end would prove nothing.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto check = formatlib::Bind<formatlib::kStartReadWriteCheck>(FormatOrdinals);
  // The 3 is the same number the checks below pass as their second argument, so this share applies
  // to them.
  SetReadWriteCheckPercent(3, 10);

  CheckResult clean;
  // The 1 only says that the check was started; its outcome comes through the callback. The result
  // object lives on the stack, so the wait must follow before it goes out of scope.
  ASSERT_EQ(check(&clean, 3, program.c_str(), kLetter, 1, OnCheck), 1);
  WaitReadWriteChecks();
  EXPECT_EQ(clean.calls, 1);
  EXPECT_EQ(clean.context, &clean);
  EXPECT_EQ(clean.result, "PASS") << clean.text1;
  EXPECT_EQ(clean.text2, "Bad sectors: 0");

  // A sector early in the free area (cluster 2 holds the root folder), so the 10 % share reaches it.
  const std::uint32_t flaky = GetDataStartSector(kDiskSectors, 0, 0, "FAT32", 0, 0, 0) + 50;
  // The fault is set after the first check has passed, so the same volume goes from pass to fail
  // with nothing else changed.
  SetDisk([&](sim::DiskModel& m) { m.flakySector[0] = flaky; });
  CheckResult bad;
  ASSERT_EQ(check(&bad, 3, program.c_str(), kLetter, 1, OnCheck), 1);
  WaitReadWriteChecks();
  char expected[48];
  // The sector is reported in hexadecimal and counted from the start of the disk. The text takes
  // at most 25 + 8 characters and the final zero, which fits in 48.
  std::snprintf(expected, sizeof expected, "FAIL: first bad sector 0x%x", flaky);
  EXPECT_EQ(bad.result, expected);
  EXPECT_EQ(bad.text2, "Bad sectors: 1");
  EXPECT_FALSE(std::filesystem::exists(program + ".ran"));

  // No volume on the letter: the callback still reports.
  device::DriveLetters::Unbind(kLetter);
  CheckResult none;
  // The start still returns 1 with no volume and a null program, because the letter is only looked
  // up as part of the check.
  ASSERT_EQ(check(&none, 3, nullptr, kLetter, 1, OnCheck), 1);
  WaitReadWriteChecks();
  EXPECT_NE(none.result.find("FAIL: drive letter K: is not bound"), std::string::npos) << none.result;

  // A check that throws on its thread ends as a failed check; the process goes on.
  FormatSetUnitOpener([](unsigned char) -> device::IStorageHandle* { throw std::bad_alloc(); });
  CheckResult thrown;
  ASSERT_EQ(check(&thrown, 3, nullptr, kLetter, 1, OnCheck), 1);
  WaitReadWriteChecks();
  // Removed only after the wait; earlier, the check might look up the letter without it and fail
  // for another reason.
  FormatSetUnitOpener(nullptr);
  EXPECT_EQ(thrown.calls, 1);
  // rfind with position 0 matches only at the very start, so this tests the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(thrown.result.rfind("FAIL: internal failure", 0), 0u) << thrown.result;
}

}  // namespace
