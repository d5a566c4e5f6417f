// An exception on any engine thread ends that drive's job with its code:
// the detection of one drive, a run, a refresh and an eject throw through
// a backend that throws where the test asks, and the process, the other
// drive and the next job of the same drive go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/device/Device.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "engine/tests/support/JobLog.h"
#include "engine/variant/Variant.h"
#include "platform/device/StorageBackend.h"
#include "platform/faultbook/ErrorEx.h"

namespace {

const char kFlash[] =
    "[98DE98927672]\r\nName=TLC 1CE\r\nCellNum=2\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=512\r\n"
    "ValidBlockOfBank=500\r\nErasePageOfBlock=64\r\nValidPageOfBlock=64\r\nSectorOfPage=16\r\nPageBytes=8640\r\n";

const char kTwoDrives[] =
    "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n"
    "[drive a]\nusb=1-1.1\nflashid=98DE98927672\nchips=1\nblocks=512\nplanes=2\npages=64\n"
    "[drive b]\nusb=1-1.2\nflashid=98DE98927672\nchips=1\nblocks=512\nplanes=2\npages=64\n";

// The variant build has a code of its own for a run an exception ended.
const int kExceptionCode = CVariant::This().IsZet() ? 11 : 9;

using Thrower = std::function<void()>;

// The three kinds the standard library throws at run time.
const struct Kind {
  const char* name;
  Thrower raise;
} kKinds[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }},
    {"length_error", [] { throw std::length_error("vector too long"); }},
    {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
};

// Forwards to the simulated station; throws for one drive's path where armed.
class ThrowingBackend : public device::IStorageBackend {
 public:
  explicit ThrowingBackend(std::shared_ptr<device::IStorageBackend> inner) : m_inner(std::move(inner)) {}

  struct Arm {
    std::string path;       // the drive that throws
    bool open = false;      // on opening it
    uint8_t vendorSub = 0;  // on this vendor command (0 none)
    bool eject = false;     // on its eject request
    Thrower raise;
  };
  void Set(Arm arm) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_arm = std::move(arm);
  }
  void Clear() { Set(Arm{}); }

  std::string Describe() const override { return m_inner->Describe(); }
  std::vector<device::StorageInterface> Enumerate(device::InterfaceClass cls) override {
    return m_inner->Enumerate(cls);
  }
  std::unique_ptr<device::IStorageHandle> Open(const std::string& path) override {
    if (const Thrower t = Armed(path, [](const Arm& a) { return a.open; })) t();
    std::unique_ptr<device::IStorageHandle> inner = m_inner->Open(path);
    if (!inner) return nullptr;
    return std::make_unique<Handle>(this, std::move(inner), path);
  }
  device::StorageNumber NumberOf(const std::string& path) override { return m_inner->NumberOf(path); }
  std::string VolumeOf(std::uint32_t number) override { return m_inner->VolumeOf(number); }
  device::StorageNumber NumberOfVolume(const std::string& volume) override {
    return m_inner->NumberOfVolume(volume);
  }
  bool DismountVolume(const std::string& volume) override { return m_inner->DismountVolume(volume); }
  bool RequestEject(const std::string& path, std::uint64_t node) override {
    if (const Thrower t = Armed(path, [](const Arm& a) { return a.eject; })) t();
    return m_inner->RequestEject(path, node);
  }

 private:
  class Handle : public device::IStorageHandle {
   public:
    Handle(ThrowingBackend* owner, std::unique_ptr<device::IStorageHandle> inner, std::string path)
        : m_owner(owner), m_inner(std::move(inner)), m_path(std::move(path)) {}
    device::ScsiResult PassThrough(const device::ScsiRequest& r) override {
      const bool vendor = r.cdbLength == 16 && r.cdb[0] == 0xF1;
      const uint8_t sub = r.cdb[r.cdbLength - 1];
      if (const Thrower t =
              m_owner->Armed(m_path, [&](const Arm& a) { return vendor && a.vendorSub != 0 && a.vendorSub == sub; }))
        t();
      return m_inner->PassThrough(r);
    }
    device::StorageNumber Number() const override { return m_inner->Number(); }
    std::string Path() const override { return m_inner->Path(); }

   private:
    ThrowingBackend* m_owner;
    std::unique_ptr<device::IStorageHandle> m_inner;
    std::string m_path;
  };

  template <typename Pred>
  Thrower Armed(const std::string& path, Pred pred) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_arm.raise && m_arm.path == path && pred(m_arm)) return m_arm.raise;
    return nullptr;
  }

  std::shared_ptr<device::IStorageBackend> m_inner;
  std::mutex m_lock;
  Arm m_arm;
};

using jobtest::Event;
using jobtest::JobLog;

// The events of one kind (the log also holds the progress calls).
std::vector<Event> OfKind(const std::vector<Event>& events, char kind) {
  std::vector<Event> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](const Event& e) { return e.kind == kind; });
  return out;
}

class ExceptionTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    WriteFlashFile(kFlash);
    setting.ScanLevel = 4;  // "Clear": a whole run in a few commands
    UseDrives(kTwoDrives);
    backend = std::make_shared<ThrowingBackend>(device::ActiveBackend());
    device::SetActiveBackend(backend);
  }
  std::unique_ptr<CEntry> Ready(int drive) {
    std::unique_ptr<CEntry> entry = OpenEntry(drive);
    EXPECT_EQ(entry->Identify(), 1);
    entry->RegisterProc(JobLog::Progress, JobLog::MpEnd, JobLog::EjectEnd, JobLog::RefreshEnd);
    return entry;
  }
  std::shared_ptr<ThrowingBackend> backend;
};

TEST_F(ExceptionTest, DetectionThatThrowsFailsThatDriveAlone) {
  DetectionLog::DeleteInCallback(false);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    for (bool onOpen : {true, false}) {
      SCOPED_TRACE(onOpen ? "opening" : "identification");
      ThrowingBackend::Arm arm{PathOf(1), onOpen, 0, false, kind.raise};
      if (!onOpen) arm.vendorSub = 0xA1;  // the controller status read of identification
      backend->Set(arm);
      ASSERT_EQ(DetectDevice(7, PathOf(0).c_str(), DetectionLog::Callback), 1);
      ASSERT_EQ(DetectDevice(7, PathOf(1).c_str(), DetectionLog::Callback), 1);
      std::vector<Detection> got = DetectionLog::Take(2);
      ASSERT_EQ(got.size(), 2u);
      std::sort(got.begin(), got.end(), [](const Detection& x, const Detection& y) { return x.link < y.link; });
      EXPECT_EQ(got[0].link, PathOf(0));
      EXPECT_EQ(got[0].ok, 1);
      EXPECT_EQ(got[1].link, PathOf(1));
      EXPECT_EQ(got[1].ok, 0);  // handed over as a failed opening, for the receiver to delete
      EXPECT_EQ(got[1].port, -1);
      EXPECT_NE(got[1].entry, nullptr);
      for (const Detection& d : got) DelEntryObj(d.entry);
    }
  }
  backend->Clear();
}

TEST_F(ExceptionTest, RunThatThrowsEndsWithItsCodeAndTheOtherDrivePasses) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<CEntry> a = Ready(0), b = Ready(1);
    backend->Set({PathOf(0), false, 0xA5, false, kind.raise});  // the erase of the "Clear" run
    ASSERT_EQ(a->Start(), 1);
    ASSERT_EQ(b->Start(), 1);
    std::vector<Event> ends = OfKind(JobLog::Until('m', 2), 'm');
    std::sort(ends.begin(), ends.end(), [](const Event& x, const Event& y) { return x.a < y.a; });
    EXPECT_EQ(ends, (std::vector<Event>{{'m', -1, 0, 0, kExceptionCode}, {'m', -1, 2, 0, 0}}));
    ASSERT_NE(a->GetErrorEx(), nullptr);
    EXPECT_NE(a->GetErrorEx()->GetErrorList().find("Exception"), std::string::npos)
        << a->GetErrorEx()->GetErrorList();
    EXPECT_EQ(b->GetErrorEx()->GetLastError(), 0);

    // The failed drive's next run starts and passes: state and turnstile were given back.
    backend->Clear();
    while (a->GetState() != 0) std::this_thread::yield();  // the run gives its state up after its end callback
    ASSERT_EQ(a->Start(), 1);
    EXPECT_EQ(JobLog::Until('m').back(), (Event{'m', -1, 2, 0, 0}));
  }
}

TEST_F(ExceptionTest, RefreshAndEjectThatThrowReportAFailureAndFreeTheDrive) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    UseDrives(kTwoDrives);  // the drive ejected by the last round is back
    backend = std::make_shared<ThrowingBackend>(device::ActiveBackend());
    device::SetActiveBackend(backend);
    std::unique_ptr<CEntry> entry = Ready(0);
    backend->Set({PathOf(0), false, 0xA1, false, kind.raise});
    ASSERT_EQ(entry->Refresh(1), 1);
    EXPECT_EQ(JobLog::Until('r').back(), (Event{'r', -1, 0, 0, 0}));
    backend->Clear();
    ASSERT_EQ(entry->Refresh(1), 1);
    EXPECT_EQ(JobLog::Until('r').back(), (Event{'r', -1, 1, 1, 0}));

    backend->Set({PathOf(0), false, 0, true, kind.raise});
    entry->Eject();
    EXPECT_EQ(JobLog::Until('e').back(), (Event{'e', -1, 0, 0, 0}));
    EXPECT_EQ(entry->GetState(), 0u);
    backend->Clear();
    entry->Eject();  // a new eject is taken, and this one goes through
    EXPECT_EQ(JobLog::Until('e').back(), (Event{'e', -1, 1, 0, 0}));
    EXPECT_FALSE(station->IsPresent(0));
  }
}

}  // namespace
