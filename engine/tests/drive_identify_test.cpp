// Opening and identification of one drive on the simulated station, and the
// exported handle's bounded texts and ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/device/IcControl.h"
#include "engine/drive/EntryInterface.h"
#include "engine/flash/Flash.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "sim/Station.h"
#include "platform/device/DriveLetters.h"
#include "platform/device/StorageBackend.h"
#include "platform/text/Utf.h"

namespace {

using OpenTest = DriveStationTest;
using IdentifyTest = DriveStationTest;
using EntryInterfaceTest = DriveStationTest;

std::string OneDrive(const std::string& keys) {
  return "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.1\n" + keys;
}

TEST_F(OpenTest, ControllerKindsByIdentityAndBootCodeStatus) {
  struct Case {
    const char* controller;
    int bootStatus;
    int type;  // -1: opening fails
    const char* family;
  } cases[] = {
      {"chipX 2014", 0, 0, "8841"}, {"chipY 2016", 0, 3, "8851"}, {"chipY 2015", 0, 1, "8841B"},
      {"chipY 2015", 1, 2, "8851"}, {"chipY 2015", 2, 4, "8851"}, {"chipY 2015", 3, -1, ""},
      {"chipZ 2020", 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controller) + " " + std::to_string(c.bootStatus));
    UseDrives(OneDrive(std::string("controller=") + c.controller + "\nbootstatus=" + std::to_string(c.bootStatus) +
                       "\nflashid=98DE98927672\n"));
    int opened = -1;
    std::unique_ptr<CEntry> entry = OpenEntry(0, &opened);
    EXPECT_EQ(opened, c.type >= 0 ? 1 : 0);
    EXPECT_EQ(entry->GetIcVersion(), c.type);
    if (c.type >= 0) {
      EXPECT_EQ(entry->GetIcControl()->GetCodePath(), c.family);
    }
  }

  // The two kinds of "chipY 2015" are told apart only after their boot
  // code from Code/8851/ ran: without it the drive does not open.
  std::filesystem::remove(Home() + "Code/8851/extmp.bin");
  UseDrives(OneDrive("controller=chipY 2015\nbootstatus=1\n"));
  int opened = -1;
  EXPECT_EQ(OpenEntry(0, &opened)->GetIcControl(), nullptr);
  EXPECT_EQ(opened, 0);
}

TEST_F(IdentifyTest, ChipEnableMapsGiveChipCounts) {
  struct Case {
    int map, chips;
  } cases[] = {{0x01, 1}, {0x02, 2}, {0x03, 2}, {0x05, 4}, {0x0F, 4}, {0x10, 8}, {0x80, 8}, {0x00, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    char map[8];
    std::snprintf(map, sizeof map, "%02X", c.map);
    UseDrives(OneDrive(std::string("flashid=98DE98927672\ncemap=") + map + "\n"));
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    std::string id;
    uint8_t info[CEntry::kChipInfoBytes] = {};
    EXPECT_EQ(entry->ReadFlashIds(id, info, 0), c.chips);
    EXPECT_EQ(info[8], c.map);
    // Enables without a chip read FF; the first listed id names the flash.
    EXPECT_EQ(id, c.map != 0 ? "98DE98927672" : std::string(32, 'F'));
  }
}

TEST_F(IdentifyTest, FailuresAndTheirErrorCodes) {
  // An id in chip enable 0 that the map does not show (a chip that answered
  // the id read but reports no enable).
  auto pokeId = [this](const char* hex) {
    station->WithDrive(0, [&](sim::SimDrive& d) {
      for (int i = 0; i < 6; ++i) d.chipInfo[16 + i] = static_cast<uint8_t>(std::strtoul(std::string(hex + 2 * i, 2).c_str(), nullptr, 16));
    });
  };
  struct Case {
    const char* name;
    const char* keys;
    const char* poke;  // id bytes for chip enable 0, or null
    int code;          // error code recorded
    const char* flashId;
    const char* flashName;
    int chips;
  } cases[] = {
      {"unlisted id, chips answer", "flashid=1122334455667788\nchips=2\n", nullptr, 0, "112233445566", "", 2},
      {"no chip at all", "flashid=98DE98927672\ncemap=0\n", nullptr, 0, "", "", 0},
      {"listed id, no enable", "cemap=0\n", "98DE98927672", 13, "98DE98927672", "TLC 2CE", -1},
      {"unlisted id, no enable", "cemap=0\n", "A1B2C3D4E5F6", 13, "A1B2C3D4E5F6", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDrives(OneDrive(c.keys));
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    if (c.poke != nullptr) pokeId(c.poke);
    auto run = std::make_shared<CErrorEx>();
    entry->SetErrorEx(run);
    EXPECT_EQ(entry->Identify(), 0);
    EXPECT_EQ(run->GetLastError(), c.code);
    EXPECT_EQ(entry->GetFlashId(), c.flashId);
    EXPECT_EQ(entry->GetFlashName(), c.flashName);
    EXPECT_EQ(entry->GetChipCount(), c.chips);
    EXPECT_EQ(entry->GetFlash(), nullptr);
  }

  // A geometry the model cannot divide by fails with the model's reason.
  std::string file = kStationFlashFile;
  file.replace(file.find("PlaneOfBank=2"), 13, "PlaneOfBank=0");
  WriteFlashFile(file);
  UseDrives("");
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  auto run = std::make_shared<CErrorEx>();
  entry->SetErrorEx(run);
  EXPECT_EQ(entry->Identify(), 0);
  EXPECT_EQ(entry->GetFlash(), nullptr);
  EXPECT_EQ(entry->GetFlashName(), "");
  EXPECT_NE(run->GetErrorList().find("PlaneOfBank"), std::string::npos) << run->GetErrorList();

  // A chip-information read that fails is the command's failure (error 2),
  // not an unlisted flash.
  UseDrives("");
  entry.reset();
  entry = OpenEntry(0);
  run = std::make_shared<CErrorEx>();
  entry->SetErrorEx(run);
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA1, sim::FaultKind::Fail, 0, -1});
  EXPECT_EQ(entry->Identify(), 0);
  EXPECT_EQ(run->GetLastError(), 2);
}

TEST_F(IdentifyTest, ForcedFlashAndNamesByChipCount) {
  // Drive 0 reads a listed id; the forced one wins and is marked.
  text::ToField("2C84443249A9", setting.SpecFlashId);
  setting.IsSpecFlash = 1;
  UseDrives("");
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  EXPECT_EQ(entry->Identify(), 1);
  EXPECT_EQ(entry->GetFlashId(), "2C84443249A9");
  EXPECT_EQ(entry->GetFlashName(), "*MLC 1CE");
  EXPECT_EQ(entry->GetChipCount(), 2);

  // A forced chip count picks its name, still marked as forced.
  text::ToField("98DE98927672", setting.SpecFlashId);
  setting.IsSpecChipCount = 1;
  setting.SpecChipCount = 4;
  entry.reset();
  entry = OpenEntry(1);
  EXPECT_EQ(entry->Identify(), 1);
  EXPECT_EQ(entry->GetFlashName(), "*TLC 2CE x4");
  EXPECT_EQ(entry->GetChipCount(), 4);
  ASSERT_NE(entry->GetFlash(), nullptr);
  EXPECT_EQ(station->Trace().back().cdb[15], 0xA1);  // the re-read after the production code
}

TEST_F(IdentifyTest, ProductionRecordOnTheFlash) {
  UseDrives(OneDrive("flashid=98DE98927672\nchips=2\nboottable=1\n"));
  // Without a reader the record is reported unreadable, never used.
  std::unique_ptr<CEntry> entry = OpenEntry(0);
  auto run = std::make_shared<CErrorEx>();
  entry->SetErrorEx(run);
  EXPECT_EQ(entry->Identify(), 1);
  EXPECT_EQ(entry->IsRecordPresent(), 1);
  EXPECT_EQ(run->GetLastError(), 4);
  EXPECT_EQ(entry->GetCapacity(), 0u);
  EXPECT_EQ(entry->GetMpMode(0), 255);

  struct Case {
    size_t length;
    int schema;
    uint32_t capacityMb;
    int multiBind, mpMode;
  } cases[] = {
      {674, 12, 0, 0, 255},  // not longer than 674 bytes: not used
      {675, 5, 1000, 0, 255},
      {675, 6, 1000, 3, 255},
      {675, 12, 1000, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length * 100 + static_cast<size_t>(c.schema));
    GetEntryLayerBuilders().readMpInfo = [&](CEntry&, std::vector<uint8_t>& record) {
      record.assign(c.length, 0);
      record[31] = static_cast<uint8_t>(c.schema);
      const uint32_t sectors = 1000u << 11;
      std::memcpy(record.data() + 33, &sectors, 4);
      record[236] = 3;
      record[241] = 1;
      return static_cast<int>(c.length);
    };
    entry.reset();
    entry = OpenEntry(0);
    EXPECT_EQ(entry->Identify(), 1);
    EXPECT_EQ(entry->GetCapacity(), c.capacityMb);
    EXPECT_EQ(entry->GetMultiBind(), c.multiBind);
    EXPECT_EQ(entry->GetMpMode(0), c.mpMode);
  }
  GetEntryLayerBuilders().readMpInfo = nullptr;
}

TEST_F(EntryInterfaceTest, TextsStayInsideTheCallersBuffer) {
  CEntryInterface handle(OpenEntry(0).release());
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(handle.GetWarning(buffer, sizeof buffer), 0);  // no run yet: untouched
  handle.GetFullErrorMsg(buffer, sizeof buffer);
  EXPECT_EQ(buffer[0], 'x');

  auto run = std::make_shared<CErrorEx>();
  run->SetWarningCode(2);
  static_cast<CEntry*>(handle.GetEntryPtr())->SetErrorEx(run);
  char small[12];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(handle.GetWarning(small, 8), 1);
  EXPECT_EQ(std::string(small), CErrorEx::WarningText(2).substr(0, 7));
  EXPECT_EQ(small[8], 'x');  // nothing past the size given

  // A path that does not fit is not handed out cut.
  const std::string volume = device::ActiveBackend()->VolumeOf(device::ActiveBackend()->NumberOf(PathOf(2)).number);
  ASSERT_TRUE(device::DriveLetters::Bind('G', volume));
  char path[256];
  EXPECT_EQ(CEntryInterface::GetLinkName('G', path, sizeof path), 1);
  EXPECT_EQ(path, PathOf(2));
  EXPECT_EQ(CEntryInterface::GetLinkName('G', path, 20), 0);
  EXPECT_EQ(path[0], '\0');
  EXPECT_EQ(CEntryInterface::GetLinkName('H', path, sizeof path), 0);
}

TEST_F(EntryInterfaceTest, HandleOwnsItsEntryUntilCleared) {
  CEntry* entry = OpenEntry(0).release();
  {
    CEntryInterface first(entry);
    CEntryInterface second(std::move(first));
    EXPECT_EQ(first.GetEntryPtr(), nullptr);
    second.ClearEntryPtr();
  }
  // Still alive: the sanitizer build would see a use after free here.
  EXPECT_EQ(entry->GetIcVersion(), 0);
  CEntryInterface owner(entry);
  owner.SetIndex(5);
  EXPECT_EQ(owner.IsLockPortOK(), 0);
  owner.SetIndex(5);
  EXPECT_EQ(owner.IsLockPortOK(), 1);
}

}  // namespace
