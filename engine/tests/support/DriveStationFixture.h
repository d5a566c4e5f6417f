// Test fixture for opening, identification, port binding and detection: a
// simulated station as the storage backend, one station folder for the
// whole test program (the state file's path is fixed at first use) with the
// controller families' code and a flash file, the caller's settings record
// and flash list handed to InitializeRuncore, and a collector of
// DetectCallback calls.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/tests/support/SimStationFixture.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "platform/faultbook/ErrorEx.h"

// Sections for the default station's four flash ids: 2 planes of 1,024
// blocks, 256 pages of 16 sectors; "45DE94937657" has an empty Name4.
extern const char kStationFlashFile[];

// A small drive: one chip of 2 planes x 512 blocks, 64 pages of 16 sectors,
// its flash file section and a station with that drive alone.
extern const char kSmallDriveFlashFile[];
extern const char kSmallDriveStation[];

// A data package without collsets; tests override what they need.
class NullPackageLink : public IDataPackageLink {
 public:
  CDataPackage* GetDataPackage() override { return nullptr; }
  int GetCollsetCount() const override { return 0; }
  bool HasFirstCollsetInfo() const override { return false; }
  const uint8_t* GetCollsetPageMask(int) const override { return nullptr; }
  const uint8_t* GetCollsetSectorMask(int) const override { return nullptr; }
  bool SerializeCollsets(CArchive&) override { return true; }
};

class DriveStationTest : public SimStationTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The station of the text (the default station when empty) with the
  // engine set up for `portCount` ports.
  void UseDrives(const std::string& stationText, int portCount = 16);
  // Replaces the flash file and reloads the flash list.
  void WriteFlashFile(const std::string& text);
  // The scan code of every controller family in the station folder.
  static void WriteScanCodes();
  // A file of the station folder (folders made); the test fails when it cannot be written.
  static void WriteFile(const std::string& path, const std::string& text);
  // The station folder of this test program.
  static const std::string& Home();
  std::string StateFile() const { return Home() + "bin.ini"; }

  // A new entry of the settings and flash list, opened by the drive's path;
  // the entry is returned whatever Open gave (in *opened when given).
  std::unique_ptr<CEntry> OpenEntry(int drive, int* opened = nullptr);

  UserSetting setting{};
  CFlashList flashList;
  int portCount = 16;
};

// What DetectCallback calls brought (one process-wide collector, since the
// callback is a plain function).
struct Detection {
  int letter = 0;
  std::string link;
  int ok = 0;
  CEntry* entry = nullptr;
  int port = 0;
};

class DetectionLog {
 public:
  static void Callback(int letter, const char* link, int ok, CEntry* entry, int port);
  // Waits (at most 30 s) until `count` detections arrived; all of them,
  // oldest first, afterwards emptied. Entries stay the caller's.
  static std::vector<Detection> Take(std::size_t count);
  // Also deletes each entry inside the callback after recording it.
  static void DeleteInCallback(bool on);

 private:
  static std::mutex s_lock;
  static std::condition_variable s_arrived;
  static std::vector<Detection> s_log;
  static bool s_delete;
};
