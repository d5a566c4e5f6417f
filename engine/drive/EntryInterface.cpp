/*
 * Forwards the exported handle's calls to the entry it owns, copying texts into the caller's
 * buffer and turning object states into 0 or 1. Start, Eject and Refresh launch a thread of the
 * entry and return; their outcome arrives through the callbacks given to RegisterProc, so those go
 * in first. Several flash queries answer 0 or null until a flash model exists.
 */
#include "engine/drive/EntryInterface.h"

#include <utility>

#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/text/Utf.h"

namespace {

constexpr int kReadyBusyByte = 11;
constexpr int kSendCommandTimeout = 20;

// Returns the length of the whole text without its terminator, not the length copied: a result of
// outSize or more means the text was cut.
int CopyOut(const std::string& text, char* out, std::size_t outSize) {
  text::CopyToBuffer(text, out, outSize);
  return static_cast<int>(text.size());
}

// Nothing to report leaves the caller's buffer as it was.
int CopyOut(const std::optional<std::string>& text, char* out, std::size_t outSize) {
  // An empty text also gives 0, so the result alone does not tell whether the buffer was written.
  return text ? CopyOut(*text, out, outSize) : 0;
}

}  // namespace

CEntryInterface::CEntryInterface(void* entry) : m_pEntry(entry) {}

CEntryInterface::~CEntryInterface() {
  if (m_pEntry != nullptr) DelEntryObj(Entry());
}

CEntryInterface::CEntryInterface(CEntryInterface&& other) noexcept : m_pEntry(std::exchange(other.m_pEntry, nullptr)) {}

CEntryInterface& CEntryInterface::operator=(CEntryInterface&& other) noexcept {
  // Without this test a self-move would delete the entry and then keep the pointer to it.
  if (this != &other) {
    if (m_pEntry != nullptr) DelEntryObj(Entry());
    m_pEntry = std::exchange(other.m_pEntry, nullptr);
  }
  return *this;
}

int CEntryInterface::GetLinkName(unsigned char driveLetter, char* out, std::size_t outSize) {
  const std::string path = GetLinkNameOfDrive(driveLetter);
  if (path.empty()) {
    text::CopyToBuffer("", out, outSize);
    return 0;
  }
  // A path cut to the buffer names another device: better none at all.
  if (!text::CopyToBuffer(path, out, outSize)) {
    text::CopyToBuffer("", out, outSize);
    return 0;
  }
  return 1;
}

const char* CEntryInterface::GetLinkName() {
  CDevice* device = Entry()->GetDevice();
  return device != nullptr ? device->GetLinkNameText() : "";
}

const char* CEntryInterface::GetFlashId() { return Entry()->GetFlashIdText(); }
const char* CEntryInterface::GetFlashName() { return Entry()->GetFlashNameText(); }

void CEntryInterface::GetFullErrorMsg(char* out, std::size_t outSize) {
  CopyOut(Entry()->GetFullErrorMsg(), out, outSize);
}

int CEntryInterface::GetDetailInfo(char* out, std::size_t outSize) {
  return CopyOut(Entry()->GetDetailInfo(), out, outSize);
}
int CEntryInterface::GetMpInfoStr(char* out, std::size_t outSize) {
  return CopyOut(Entry()->GetMpInfoStr(), out, outSize);
}
int CEntryInterface::GetSucceedText(char* out, std::size_t outSize) {
  return CopyOut(Entry()->GetSucceedText(), out, outSize);
}
int CEntryInterface::GetIcVersionStr(char* out, std::size_t outSize) {
  return CopyOut(Entry()->GetIcVersionStr(), out, outSize);
}

int CEntryInterface::GetWarning(char* out, std::size_t outSize) {
  // A share keeps the object alive while its text is read, even when a new
  // run replaces it meanwhile.
  const std::shared_ptr<CErrorEx> error = Entry()->ShareErrorEx();
  if (!error || !error->HasWarning()) return 0;
  CopyOut(error->GetWarningMsg(), out, outSize);
  return 1;
}

void CEntryInterface::SetDriver(unsigned char letter) { Entry()->SetDriver(letter); }
unsigned char CEntryInterface::GetDriver() { return Entry()->GetDriver(); }

// 0 means refused: another job holds the entry, no flash name is known, IsCanProduct gives 0, or
// the launch failed. 1 says that the run was launched, not that it passed.
int CEntryInterface::Start() { return Entry()->Start(); }
void CEntryInterface::Stop() { Entry()->Stop(); }
void CEntryInterface::Eject() { Entry()->Eject(); }
int CEntryInterface::Refresh(int mode) { return Entry()->Refresh(mode); }

// The job threads read these pointers without a lock, so set them while no job runs. A null
// callback is skipped.
void CEntryInterface::RegisterProc(ProgressCallback progress, MpEndCallback mpEnd, EjectEndCallback ejectEnd,
                                   RefreshEndCallback refreshEnd) {
  Entry()->RegisterProc(progress, mpEnd, ejectEnd, refreshEnd);
}

// In milliseconds. The end tick is taken only when a run passes, so the value has meaning only
// after a pass.
unsigned long CEntryInterface::GetMpTime() { return Entry()->GetMpTime(); }

void CEntryInterface::ResetUserSetting(void* setting) {
  // The pointer is untyped: it must lead to a whole UserSetting, since the entry copies
  // sizeof(UserSetting) bytes from it.
  if (setting != nullptr) Entry()->ResetUserSetting(*static_cast<const UserSetting*>(setting));
}

void* CEntryInterface::GetUserSetting() { return Entry()->GetUserSetting(); }

// An accepted Start or Refresh resets the entry's flash model and flash setting, so do not keep
// this pointer across one.
void* CEntryInterface::GetFlashSetting() {
  return Entry()->GetFlash() != nullptr ? Entry()->GetFlashSetting() : nullptr;
}

int CEntryInterface::GetChipCount() { return Entry()->GetChipCount(); }
unsigned long CEntryInterface::GetCapacity() { return Entry()->GetCapacity(); }
unsigned long CEntryInterface::GetDefaultCapacity() { return Entry()->GetDefaultCapacity(); }
unsigned long CEntryInterface::GetRealCapacity() { return Entry()->GetRealCapacity(); }

int CEntryInterface::IsRBAbNormal() {
  // 0 also stands for "no flash model yet"; the chip info is not read in that case.
  return Entry()->GetFlash() != nullptr && Entry()->GetChipInfo()[kReadyBusyByte] != 0 ? 1 : 0;
}

int CEntryInterface::IsMPComplete() { return Entry()->IsMPComplete(); }
void CEntryInterface::SetMPComplete(int complete) { Entry()->SetMPComplete(complete); }
int CEntryInterface::GetPortIndex() { return Entry()->GetPortIndex(); }
void CEntryInterface::SetIndex(int index) { Entry()->SetIndex(index); }
int CEntryInterface::IsLockPortOK() { return Entry()->IsLockPortOK(); }
int CEntryInterface::GetNextPortIndex() { return Entry()->GetNextPortIndex(); }
unsigned char CEntryInterface::GetUsbSpeed() { return Entry()->GetUsbSpeed(); }
unsigned char CEntryInterface::GetMpMode() { return Entry()->GetMpMode(0); }

int CEntryInterface::IsNeed48PinIc() {
  const FlashSetting* fs = Entry()->GetFlashSetting();
  if (Entry()->GetFlash() == nullptr || fs == nullptr) return 0;
  const uint16_t flags = fs->NandFlashFlag;
  // The conditional covers the whole OR: the toggle flag or a second chip is enough for 1. The
  // flag comes from the flash setting, whereas IsToggleFlash asks the flash model.
  return (flags & kNandFlagToggle) != 0 || Entry()->GetChipCount() > 1 ? 1 : 0;
}

int CEntryInterface::IsToggleFlash() {
  CFlash* flash = Entry()->GetFlash();
  return flash != nullptr && flash->IsToggleFlash() ? 1 : 0;
}

int CEntryInterface::IsNeedSpecVer() {
  const FlashSetting* fs = Entry()->GetFlashSetting();
  if (Entry()->GetFlash() == nullptr || fs == nullptr) return 0;
  // Both must hold: the setting asks for an e-fuse write, and the version the entry reports is 0.
  return fs->WriteEfuse != 0 && Entry()->GetIcVersion() == 0 ? 1 : 0;
}

int CEntryInterface::IsCanProduct() { return Entry()->IsCanProduct(); }
int CEntryInterface::IsSeedOptimize() { return Entry()->IsSeedOptimize(); }
// Irreversible. Gives -1 while a job's state bit is set, otherwise the result of CEfuse::MarkBad:
// 1 marked, 0 refused, -1 failed.
int CEntryInterface::WriteBadEfuse() { return Entry()->WriteBadEfuse(); }

int CEntryInterface::SendCommand(unsigned char* cdb, void* buffer, int length, int direction) {
  CIcControl* ic = Entry()->GetIcControl();
  if (ic == nullptr || cdb == nullptr) return 0;
  // The block length is fixed at 16, so cdb must point to 16 bytes even for a shorter command.
  return ic->SendCommand(cdb, buffer, length, direction, kSendCommandTimeout, 16);
}

void CEntryInterface::Test(int argc, char** argv, TestProgressCallback progress) {
  Entry()->Test(argc, argv, progress);
}
