// The engine's process-wide state that InitializeRuncore sets and every
// entry reads, and the count of detections that still use it.
#pragma once
#include "engine/drive/RuncoreExports.h"

struct EngineSetup {
  int portCount = 0;
  UserSetting* setting = nullptr;
  CFlashList* flashList = nullptr;
  MessageCallback message = nullptr;
  InputCallback input = nullptr;
  int productType = 0;
};

// A copy of the values of the last InitializeRuncore.
EngineSetup GetEngineSetup();
int GetEnginePortCount();

// Replaces the setup once no detection holds the old one.
void ReplaceEngineSetup(const EngineSetup& setup);

// Held by a detection from its start until it no longer reads the setup it
// took (before its callback runs, so a callback may call InitializeRuncore).
class EngineSetupUse {
 public:
  EngineSetupUse();
  ~EngineSetupUse() { Release(); }
  EngineSetupUse(const EngineSetupUse&) = delete;
  EngineSetupUse& operator=(const EngineSetupUse&) = delete;
  const EngineSetup& Setup() const { return m_setup; }
  void Release();

 private:
  EngineSetup m_setup;
  bool m_held = true;
};
