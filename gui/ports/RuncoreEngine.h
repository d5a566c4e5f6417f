// The device engine's exports and CEntryInterface behind the port manager's
// engine interface.
#pragma once
#include <memory>

#include "gui/ports/EngineApi.h"

namespace ports {

struct RuncoreEngineOptions {
  // The simulated station keeps device time of its own: the engine's waits
  // (the pause before a failure is reported, time-out waits) are not slept.
  bool skipWaits = false;
};

std::shared_ptr<IEngine> MakeRuncoreEngine(RuncoreEngineOptions options = {});

}  // namespace ports
