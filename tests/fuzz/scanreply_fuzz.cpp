// The scan driver's parse of the controller's A8 replies. A simulated drive
// runs every command; the data of each A8 reply is replaced by the input
// (repeated to the reply's length), so the driver parses whatever a
// controller could answer. Input: a byte of run choices (result kind, ECC
// modes, all-flash layout), a byte of scan type, a byte of the first block,
// then the reply bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/flash/Flash.h"
#include "engine/flash/Scan.h"
#include "engine/settings/UserSetting.h"
#include "engine/tests/support/ScanFixture.h"
#include "platform/device/DriveLetters.h"
#include "platform/device/SimBackend.h"
#include "platform/device/Sleeper.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/CodeImage.h"
#include "sim/Station.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// The reply bytes of the current input.
std::string g_reply;

// Passes each command to the wrapped handle first, so the simulated drive still does the work and
// changes state as usual; only afterwards are the bytes of an A8 reply swapped. The outcome and
// status returned stay the simulated drive's own.
class ReplyHandle : public device::IStorageHandle {
 public:
  explicit ReplyHandle(std::unique_ptr<device::IStorageHandle> inner) : m_inner(std::move(inner)) {}
  device::ScsiResult PassThrough(const device::ScsiRequest& r) override {
    const device::ScsiResult result = m_inner->PassThrough(r);
    // An A8 command carries 0xF1 in byte 0 and 0xA8 in byte 15. The length test comes first, as a
    // shorter command block has no byte 15 to read.
    const bool a8 = r.cdbLength >= 16 && r.cdb[0] == 0xF1 && r.cdb[15] == 0xA8;
    if (a8 && r.dataIn && r.length > 0 && !g_reply.empty()) {
      auto* data = static_cast<std::uint8_t*>(r.data);
      // The empty check above keeps this modulo from dividing by zero. A 3-byte reply and a length
      // of 8 give the indexes 0, 1, 2, 0, 1, 2, 0, 1.
      for (std::uint32_t i = 0; i < r.length; ++i) data[i] = static_cast<std::uint8_t>(g_reply[i % g_reply.size()]);
    }
    return result;
  }
  device::StorageNumber Number() const override { return m_inner->Number(); }
  std::string Path() const override { return m_inner->Path(); }

 private:
  std::unique_ptr<device::IStorageHandle> m_inner;
};

// Forwards everything to the inner backend except Open, which wraps the handle it gets, so
// commands sent through an opened handle pass the A8 replacement.
class ReplyBackend : public device::IStorageBackend {
 public:
  explicit ReplyBackend(std::shared_ptr<device::IStorageBackend> inner) : m_inner(std::move(inner)) {}
  std::string Describe() const override { return m_inner->Describe(); }
  std::vector<device::StorageInterface> Enumerate(device::InterfaceClass cls) override { return m_inner->Enumerate(cls); }
  std::unique_ptr<device::IStorageHandle> Open(const std::string& path) override {
    std::unique_ptr<device::IStorageHandle> h = m_inner->Open(path);
    // A failed open stays null; wrapped, it would look like a good handle and crash on its first
    // use.
    if (!h) return nullptr;
    return std::make_unique<ReplyHandle>(std::move(h));
  }
  device::StorageNumber NumberOf(const std::string& path) override { return m_inner->NumberOf(path); }
  std::string VolumeOf(std::uint32_t n) override { return m_inner->VolumeOf(n); }
  device::StorageNumber NumberOfVolume(const std::string& v) override { return m_inner->NumberOfVolume(v); }
  bool DismountVolume(const std::string& v) override { return m_inner->DismountVolume(v); }
  bool RequestEject(const std::string& path, std::uint64_t node) override { return m_inner->RequestEject(path, node); }

 private:
  std::shared_ptr<device::IStorageBackend> m_inner;
};

class NoSleep : public device::ISleeper {
 public:
  // Waits return at once, so time goes into inputs and not into pauses meant for real hardware.
  void SleepMs(int) override {}
};

struct Drive {
  ScanGeometry geo;
  std::shared_ptr<sim::Station> station;
  NoSleep sleeper;
  std::unique_ptr<CEntry> entry;
  // Not owned: the entry takes the object, and this pointer stays behind so that each input can
  // set its readMode.
  ScanPreScan* pre = nullptr;
  UserSetting user{};
};

// Built on the first call and never deleted, so one drive serves the whole process and its state
// carries over from input to input.
Drive& TheDrive() {
  static Drive* d = [] {
    auto* drive = new Drive;
    const std::string home = fuzzsupport::Folder();
    std::string error;
    drive->station = sim::Station::FromText(
        "[hub usb1]\nports=4\n[drive a]\nusb=1-1\ncontroller=chipY 2016\n" + drive->geo.StationKeys(), &error);
    if (!drive->station) std::abort();
    // Has to be in place before OpenByPath below, so that the device is opened through the
    // wrapping backend.
    device::SetActiveBackend(std::make_shared<ReplyBackend>(device::MakeSimBackend(drive->station)));
    device::DriveLetters::Clear();
    for (const char* kind : {"scan", "mp"}) {
      const auto image = sim::MakeCodeImage(kind, "8851", 2048);
      const std::string folder = home + "Code/8851/";
      std::filesystem::create_directories(folder);
      // The comparison goes through std::string, so it compares the text of the two names and not
      // their addresses.
      fuzzsupport::WriteInput(std::string("Code/8851/") + (kind == std::string("scan") ? "extscan_nml.bin" : "extmp.bin"),
                              image.data(), image.size());
    }
    std::string path;
    for (const sim::StorageUnit& u : drive->station->Units())
      if (u.drive == 0 && u.lun == 0) path = u.path;
    drive->user.EccLevel = 16;
    drive->user.ScanRetryEccLimitPercent = 100;
    drive->entry = std::make_unique<CEntry>(&drive->user);
    CEntry& e = *drive->entry;
    e.GetDevice()->SetSleeper(&drive->sleeper);
    // A setup that fails aborts, since otherwise the fuzzer would go on with no drive to parse
    // replies from.
    if (e.GetDevice()->OpenByPath(path.c_str()) != 1) std::abort();
    e.SetIcControl(std::make_unique<CIcControl>(e.GetDevice(), 3));
    e.SetErrorEx(std::make_shared<CErrorEx>());
    e.SetPortIndex(0);
    e.SetFlashSetting(drive->geo.Setting());
    // The model is built from the entry's flash setting, so SetFlashSetting has to run before this
    // line.
    auto model = std::make_unique<CFlash>(drive->geo.chips, e.GetFlashSetting(), e.GetUserSetting());
    std::uint8_t chipInfo[CFlash::kChipInfoBytes] = {};
    chipInfo[8] = 1;
    model->SetChipInfo(chipInfo, 3, true);
    e.SetFlash(MakeFlashModelLink(std::move(model)));
    auto pre = std::make_unique<ScanPreScan>();
    // Taken before the move, which leaves the unique_ptr empty.
    drive->pre = pre.get();
    e.SetPreScan(std::move(pre));
    return drive;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheDrive();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three bytes are the run choices. An input of exactly three leaves the reply empty, and the
  // simulated drive's own A8 data then goes through unchanged.
  if (size < 3 || size > 4096) return 0;
  Drive& d = TheDrive();
  // Bits 0-1 pick the result kind, bit 2 the normal mode, bit 3 the SLC mode, bit 4 the all-flash
  // layout and bits 5-7 the block stride.
  const std::uint8_t choice = data[0];
  const int kinds[] = {CScan::kPerSector, CScan::kPerPage, CScan::kPerBlock};
  // The two bits give 0 to 3, and 3 wraps to 0, so kPerSector is drawn by two of the four values.
  const int runType = kinds[(choice & 3) % 3];
  const int normal = (choice & 4) != 0 ? 42 : 0;
  // Falls back to 21 when normal is 0, so at least one mode is on: choice 0x00 gives 0 and 21,
  // 0x04 gives 42 and 0, 0x0C gives 42 and 21.
  const int slc = (choice & 8) != 0 || normal == 0 ? 21 : 0;
  const int allFlash = (choice >> 4) & 1;
  const int scanType = data[1] % 12;
  const int first = data[2] % d.geo.blocks;
  // Kept in a global because the handle is opened once at setup, while the reply changes with each
  // input.
  g_reply.assign(reinterpret_cast<const char*>(data + 3), size - 3);

  CEntry& e = *d.entry;
  d.pre->readMode = normal != 0 && slc != 0 ? 3 : normal != 0 ? 2 : 1;
  std::vector<int> blocks;
  // At most six blocks with a stride of 1 to 8. Choice 0x40 gives a stride of 3, so from block 5
  // the list is 5, 8, 11, 14, 17, 20, cut short at the end of the geometry.
  for (int b = first; b < d.geo.blocks && blocks.size() < 6; b += 1 + (choice >> 5)) blocks.push_back(b);
  CScan scan(&e, 0);
  if (scan.SetScanBlocks(blocks, nullptr, 0, 0) <= 0) return 0;
  scan.SetScanFlag(scanType, 0, 0, 0, 0, 0, 0);
  // All bits set, so no page is masked out.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(e.GetFlash()->m_pageMaskBytes), 0xFF);
  scan.SetPageMaskAndEcc(mask.data(), normal, slc);
  // The all-flash layout has room for every block of the flash, the other one only for the blocks
  // listed above.
  const int inResult = allFlash != 0 ? e.GetFlash()->m_totalBlocks : static_cast<int>(blocks.size());
  const int perBlock = runType == CScan::kPerSector ? d.geo.pages * d.geo.sectors
                       : runType == CScan::kPerPage ? d.geo.pages
                                                    : 1;
  // Doubled when both modes are on. Six listed blocks with kPerPage and both modes need 6 * pages
  // * 2 bytes; a change to the layout has to be followed here, as Run is given this size.
  std::vector<std::uint8_t> result(static_cast<std::size_t>(inResult * perBlock * (normal != 0 && slc != 0 ? 2 : 1)), 0);
  if (scan.Run(result.data(), static_cast<unsigned>(result.size()), runType, allFlash) == 0) {
    std::vector<int> bad;
    // Runs only on results Run reported as good with 0, and only in the all-flash layout. The list
    // is dropped; the call is there to exercise the walk over the results.
    if (allFlash != 0) scan.CollectGoodBlocks(result.data(), nullptr, runType, bad);
  }
  return 0;
}
