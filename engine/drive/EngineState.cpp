/*
 * Guards the one process-wide setup with a mutex, a use count and a replacing flag. A detection
 * counts itself in, works on its own copy and counts itself out; a replacement shuts new ones out,
 * then waits for the count to reach 0.
 */
#include "engine/drive/EngineState.h"

#include <condition_variable>
#include <mutex>

namespace {

struct State {
  std::mutex lock;
  std::condition_variable changed;
  EngineSetup setup;
  int uses = 0;
  bool replacing = false;
};

State& Engine() {
  static State state;
  return state;
}

}  // namespace

EngineSetup GetEngineSetup() {
  State& s = Engine();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.setup;
}

int GetEnginePortCount() { return GetEngineSetup().portCount; }

// A thread that still holds a use must release it first, or it waits here for itself.
void ReplaceEngineSetup(const EngineSetup& setup) {
  State& s = Engine();
  std::unique_lock<std::mutex> hold(s.lock);
  // One replacement at a time; new detections wait for it to end.
  s.changed.wait(hold, [&] { return !s.replacing; });
  // Set before the wait for the uses, or a steady flow of new ones could delay the replacement
  // forever.
  s.replacing = true;
  s.changed.wait(hold, [&] { return s.uses == 0; });
  s.setup = setup;
  s.replacing = false;
  s.changed.notify_all();
}

EngineSetupUse::EngineSetupUse() {
  State& s = Engine();
  std::unique_lock<std::mutex> hold(s.lock);
  s.changed.wait(hold, [&] { return !s.replacing; });
  ++s.uses;
  m_setup = s.setup;
}

void EngineSetupUse::Release() {
  if (!m_held) return;
  m_held = false;
  State& s = Engine();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    --s.uses;
  }
  s.changed.notify_all();
}
