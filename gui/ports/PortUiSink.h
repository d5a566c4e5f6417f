// The window side of the port manager: what it tells the main window. The
// main window marshals these to its own thread; tests record them.
#pragma once
#include <string>

namespace ports {

// The window messages these stand for.
inline constexpr int kWmPortIndexMissing = 1230;
inline constexpr int kWmPortStarted = 1231;
inline constexpr int kWmPortFinished = 1232;

class IPortUiSink {
 public:
  virtual ~IPortUiSink() = default;
  // 1231, by the thread that started the run, before the run's record.
  virtual void PortStarted(int port) = 0;
  // 1232, by the worker after a result; returns once the window handled it.
  virtual void PortFinished(int port) = 0;
  // 1230, once: a drive came without a port index.
  virtual void PortIndexMissing() = 0;
  // Once, at the first scan: a unit's node cannot be used, and what to do.
  virtual void DeviceAccessProblem(const std::string& message) = 0;
};

}  // namespace ports
