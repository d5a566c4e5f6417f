// CEntryInterface: the exported handle of one drive's engine entry. It holds
// the CEntry that a DetectCallback brought and forwards every member to it;
// destroying the handle destroys the entry unless ClearEntryPtr let it go.
// Texts are UTF-8; every member that fills a caller's buffer takes the
// buffer's size and never writes past it (a text that does not fit is cut
// at a character boundary and terminated).
//
// A handle owns its entry, so it moves but does not copy: two handles of one
// entry would delete it twice. Every member other than the constructor,
// destructor, GetEntryPtr, ClearEntryPtr and the static GetLinkName needs an
// entry; calling one on a handle without an entry is the caller's error.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/entry/Entry.h"
#include "engine/support/RuncoreApi.h"

class RUNCORE_API CEntryInterface {
 public:
  explicit CEntryInterface(void* entry = nullptr);
  ~CEntryInterface();
  CEntryInterface(const CEntryInterface&) = delete;
  CEntryInterface& operator=(const CEntryInterface&) = delete;
  // Takes the other handle's entry; the other holds none afterwards.
  CEntryInterface(CEntryInterface&& other) noexcept;
  CEntryInterface& operator=(CEntryInterface&& other) noexcept;

  void* GetEntryPtr() const { return m_pEntry; }
  // Forgets the entry without deleting it.
  void ClearEntryPtr() { m_pEntry = nullptr; }

  // 1 and the interface path of the USB storage device behind the letter; 0
  // (and an empty text) when there is none.
  static int GetLinkName(unsigned char driveLetter, char* out, std::size_t outSize);
  // The entry's interface path; valid while the entry lives.
  const char* GetLinkName();
  // Valid until the next identification.
  const char* GetFlashId();
  const char* GetFlashName();

  void GetFullErrorMsg(char* out, std::size_t outSize);
  // Each returns the length of the whole text in bytes.
  int GetDetailInfo(char* out, std::size_t outSize);
  int GetMpInfoStr(char* out, std::size_t outSize);
  int GetSucceedText(char* out, std::size_t outSize);
  int GetIcVersionStr(char* out, std::size_t outSize);
  // 0 (buffer untouched) without an error object or warning; else 1 and the
  // warning's text.
  int GetWarning(char* out, std::size_t outSize);

  void SetDriver(unsigned char letter);
  unsigned char GetDriver();

  int Start();
  void Stop();
  void Eject();
  int Refresh(int mode);
  void RegisterProc(ProgressCallback progress, MpEndCallback mpEnd, EjectEndCallback ejectEnd,
                    RefreshEndCallback refreshEnd);
  unsigned long GetMpTime();

  // Copies a whole settings record (47,520 bytes) over the entry's copy.
  void ResetUserSetting(void* setting);
  void* GetUserSetting();
  // The flash setting of the entry's flash model; null before one exists.
  void* GetFlashSetting();
  int GetChipCount();
  // In MB.
  unsigned long GetCapacity();
  unsigned long GetDefaultCapacity();
  unsigned long GetRealCapacity();
  int IsRBAbNormal();
  int IsMPComplete();
  void SetMPComplete(int complete);
  int GetPortIndex();
  void SetIndex(int index);
  int IsLockPortOK();
  int GetNextPortIndex();
  unsigned char GetUsbSpeed();
  unsigned char GetMpMode();
  int IsNeed48PinIc();
  int IsToggleFlash();
  int IsNeedSpecVer();
  int IsCanProduct();
  int IsSeedOptimize();
  int WriteBadEfuse();
  // A 16-byte command block through the entry's controller, 20 s time-out;
  // direction 1 in, 0 out. 0 when the entry has no controller.
  int SendCommand(unsigned char* cdb, void* buffer, int length, int direction);
  void Test(int argc, char** argv, TestProgressCallback progress);

 private:
  CEntry* Entry() const { return static_cast<CEntry*>(m_pEntry); }

  void* m_pEntry;
};
