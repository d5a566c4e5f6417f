/*
 * Adapts the engine's global functions and CEntryInterface to the interfaces IEngine and
 * IEntryHandle. An entry pointer is passed to Wrap, which returns a handle that forwards each call
 * to the engine. On the way back, C strings and caller-filled buffers become std::string, and
 * integer flags become bool in the snapshot. The adapter takes no lock of its own, so callers must
 * keep a handle alive and serialize its use themselves.
 */
#include "gui/ports/RuncoreEngine.h"

#include <vector>

#include "engine/device/Device.h"
#include "engine/drive/EntryInterface.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/entry/Entry.h"
#include "platform/device/Sleeper.h"

namespace ports {
namespace {

// Returns at once and holds no state, so one object can serve several devices at the same time.
class NoWaitSleeper : public device::ISleeper {
 public:
  void SleepMs(int) override {}
};
NoWaitSleeper g_noWait;  // outlives every entry

// A text member that returns its whole length: called again with room enough.
template <typename Fill>
std::string WholeText(Fill fill) {
  // The returned length excludes the terminator, so a text fits only when the length is below the
  // buffer size. For example, 5000 against 4096 bytes grows the buffer to 5001, and the second
  // call then fits. The size is checked again after each call because the text may have grown in
  // between.
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int length = fill(buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data());
    buffer.assign(static_cast<std::size_t>(length) + 1, '\0');
  }
  return std::string(buffer.data());
}

class RuncoreHandle : public IEntryHandle {
 public:
  explicit RuncoreHandle(void* entry) : m_handle(entry) {}
  void* EntryPtr() const override { return m_handle.GetEntryPtr(); }
  void ClearEntryPtr() override { m_handle.ClearEntryPtr(); }
  std::string LinkName() override {
    const char* link = m_handle.GetLinkName();
    // A std::string must not be built from a null pointer, so a missing name becomes an empty
    // string.
    return link != nullptr ? link : "";
  }
  unsigned char GetDriver() override { return m_handle.GetDriver(); }
  void SetDriver(unsigned char letter) override { m_handle.SetDriver(letter); }
  void SetIndex(int index) override { m_handle.SetIndex(index); }
  void RegisterProc(ProgressCallback p, MpEndCallback m, EjectEndCallback e, RefreshEndCallback r) override {
    m_handle.RegisterProc(p, m, e, r);
  }
  int IsLockPortOK() override { return m_handle.IsLockPortOK(); }
  int GetNextPortIndex() override { return m_handle.GetNextPortIndex(); }
  int Start() override { return m_handle.Start(); }
  void Stop() override { m_handle.Stop(); }
  void Eject() override { m_handle.Eject(); }
  int Refresh(int mode) override { return m_handle.Refresh(mode); }
  void ResetUserSetting(const UserSetting& setting) override {
    m_handle.ResetUserSetting(const_cast<UserSetting*>(&setting));
  }
  int IsMPComplete() override { return m_handle.IsMPComplete(); }
  void SetMPComplete(int complete) override { m_handle.SetMPComplete(complete); }
  std::string GetFlashId() override {
    const char* id = m_handle.GetFlashId();
    return id != nullptr ? id : "";
  }
  std::string GetFullErrorMsg() override {
    // Unlike the WholeText getters, this call gets one fixed buffer of 32768 bytes and its result
    // is not used to grow it. The zero fill makes an untouched buffer read as empty text.
    std::vector<char> buffer(8192 * 4, '\0');
    m_handle.GetFullErrorMsg(buffer.data(), buffer.size());
    return std::string(buffer.data());
  }
  std::string GetDetailInfo() override {
    return WholeText([this](char* out, std::size_t size) { return m_handle.GetDetailInfo(out, size); });
  }
  std::string GetMpInfoStr() override {
    return WholeText([this](char* out, std::size_t size) { return m_handle.GetMpInfoStr(out, size); });
  }
  EntrySnapshot Snapshot() override {
    // Gathers the values through separate engine calls into a record that owns its strings, so it
    // stays usable after the handle is gone.
    EntrySnapshot s;
    const char* name = m_handle.GetFlashName();
    s.flashName = name != nullptr ? name : "";
    s.flashId = GetFlashId();
    s.chipCount = m_handle.GetChipCount();
    s.toggleFlash = m_handle.IsToggleFlash() != 0;
    s.needSpecVer = m_handle.IsNeedSpecVer() != 0;
    s.canProduct = m_handle.IsCanProduct() != 0;
    s.capacityMb = static_cast<std::uint32_t>(m_handle.GetCapacity());
    s.realCapacityMb = static_cast<std::uint32_t>(m_handle.GetRealCapacity());
    s.defaultCapacityMb = static_cast<std::uint32_t>(m_handle.GetDefaultCapacity());
    s.seedOptimize = m_handle.IsSeedOptimize() != 0;
    s.mpMode = m_handle.GetMpMode();
    s.rbAbnormal = m_handle.IsRBAbNormal() != 0;
    s.icVersion = WholeText([this](char* out, std::size_t size) { return m_handle.GetIcVersionStr(out, size); });
    s.usbSpeed = m_handle.GetUsbSpeed();
    s.mpTimeMs = static_cast<std::uint32_t>(m_handle.GetMpTime());
    char warning[1024] = {};
    // Only whether there is a warning is kept; the text in the buffer is dropped.
    s.warning = m_handle.GetWarning(warning, sizeof warning) != 0;
    s.succeedText = WholeText([this](char* out, std::size_t size) { return m_handle.GetSucceedText(out, size); });
    s.need48PinIc = m_handle.IsNeed48PinIc() != 0;
    return s;
  }

 private:
  CEntryInterface m_handle;
};

class RuncoreEngine : public IEngine {
 public:
  explicit RuncoreEngine(RuncoreEngineOptions options) : m_options(options) {}
  int DetectDevice(unsigned char letter, const char* path, DetectCallback callback) override {
    // The leading `::` picks the engine's global function; without it the name would find this
    // member and call itself without end. ResetLoadIndex and DelEntryObj need it for the same
    // reason.
    return ::DetectDevice(letter, path, callback);
  }
  void ResetLoadIndex() override { ::ResetLoadIndex(); }
  void DelEntryObj(void* entry) override { ::DelEntryObj(static_cast<CEntry*>(entry)); }
  std::string LinkNameOfLetter(unsigned char letter) override {
    char buffer[1024] = {};
    return CEntryInterface::GetLinkName(letter, buffer, sizeof buffer) != 0 ? buffer : "";
  }
  std::unique_ptr<IEntryHandle> Wrap(void* entry) override {
    // The sleeper is replaced before the handle is given out, so calls made through the handle
    // already find it in place. A null entry, or one without a device, skips this step and is
    // still wrapped.
    if (m_options.skipWaits && entry != nullptr)
      if (CDevice* device = static_cast<CEntry*>(entry)->GetDevice()) device->SetSleeper(&g_noWait);
    return std::make_unique<RuncoreHandle>(entry);
  }

 private:
  RuncoreEngineOptions m_options;
};

}  // namespace

std::shared_ptr<IEngine> MakeRuncoreEngine(RuncoreEngineOptions options) {
  return std::make_shared<RuncoreEngine>(options);
}

}  // namespace ports
