// Waits of the device layer go through a sleeper so that tests can replace
// the clock. Callers split long waits into short periods and test their stop
// flag between them.
#pragma once

namespace device {

class ISleeper {
 public:
  virtual ~ISleeper() = default;
  virtual void SleepMs(int milliseconds) = 0;
};

// The real sleeper of the process (std::this_thread::sleep_for).
ISleeper& SystemSleeper();

}  // namespace device
