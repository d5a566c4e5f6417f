// What the port manager uses of the device engine, as two small interfaces:
// the engine's plain exports (IEngine) and one drive's handle (IEntryHandle,
// the surface of CEntryInterface). RuncoreEngine.h puts the real engine
// behind them; the tests put a scripted one.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/entry/Callbacks.h"

struct UserSetting;

namespace ports {

// What the display records read of a drive, taken in one go.
struct EntrySnapshot {
  std::string flashName;
  std::string flashId;
  int chipCount = 0;
  bool toggleFlash = false;
  bool needSpecVer = false;
  bool canProduct = true;
  std::uint32_t capacityMb = 0;
  std::uint32_t realCapacityMb = 0;
  std::uint32_t defaultCapacityMb = 0;
  bool seedOptimize = false;
  int mpMode = 255;  // 0 sector, 1 page, 2 block, 255 unknown
  bool rbAbnormal = false;
  std::string icVersion;
  int usbSpeed = 2;  // 2 high speed
  std::uint32_t mpTimeMs = 0;
  bool warning = false;
  std::string succeedText;
  bool need48PinIc = false;
};

class IEntryHandle {
 public:
  virtual ~IEntryHandle() = default;  // deletes the engine entry unless cleared
  virtual void* EntryPtr() const = 0;
  virtual void ClearEntryPtr() = 0;  // forgets the entry without deleting it
  virtual std::string LinkName() = 0;
  virtual unsigned char GetDriver() = 0;
  virtual void SetDriver(unsigned char letter) = 0;
  virtual void SetIndex(int index) = 0;
  virtual void RegisterProc(ProgressCallback progress, MpEndCallback mpEnd, EjectEndCallback ejectEnd,
                            RefreshEndCallback refreshEnd) = 0;
  virtual int IsLockPortOK() = 0;
  virtual int GetNextPortIndex() = 0;
  virtual int Start() = 0;  // 1 when the engine accepts
  virtual void Stop() = 0;
  virtual void Eject() = 0;
  virtual int Refresh(int mode) = 0;
  virtual void ResetUserSetting(const UserSetting& setting) = 0;
  virtual int IsMPComplete() = 0;
  virtual void SetMPComplete(int complete) = 0;
  virtual std::string GetFlashId() = 0;
  // The whole texts; the port manager cuts them to its limits.
  virtual std::string GetFullErrorMsg() = 0;
  virtual std::string GetDetailInfo() = 0;
  virtual std::string GetMpInfoStr() = 0;
  virtual EntrySnapshot Snapshot() = 0;
};

class IEngine {
 public:
  virtual ~IEngine() = default;
  // As the export: by path when `path` is not null, else by letter.
  virtual int DetectDevice(unsigned char letter, const char* path, DetectCallback callback) = 0;
  virtual void ResetLoadIndex() = 0;
  virtual void DelEntryObj(void* entry) = 0;
  // The interface path behind a drive letter; empty when none.
  virtual std::string LinkNameOfLetter(unsigned char letter) = 0;
  // A handle that owns `entry` from now on.
  virtual std::unique_ptr<IEntryHandle> Wrap(void* entry) = 0;
};

}  // namespace ports
