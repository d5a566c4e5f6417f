// The engine library's process-wide objects. The Windows station used named
// events, semaphores and critical sections; here they are in-process objects,
// created together on first use and destroyed in reverse order at unload.
// No engine lock is taken while another one is held. The first of them, the
// claim list of opened devices with its own lock, lives with CDevice
// (engine/device/Device.cpp), its only user.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>

// Hands a device path to a detection thread: one hand-over at a time. The
// caller takes the gate with Begin (waiting for the gate and taking it are one
// atomic step, so two callers never both take it), starts the thread and
// waits in WaitHandedOver until that thread calls HandedOver after copying
// the path. The detections themselves then run concurrently.
class DetectionGate {
 public:
  // Waits for the previous hand-over to finish and starts a new one.
  uint64_t Begin();
  // The detection thread has copied its path: the gate is free again.
  void HandedOver();
  // Waits until the hand-over `ticket` (from Begin) is done.
  void WaitHandedOver(uint64_t ticket);

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_busy = false;
  uint64_t m_started = 0;
  uint64_t m_done = 0;
};

// At most three drives run the fast bad-column reads at once.
using FastTestSemaphore = std::counting_semaphore<3>;

// Held while a free drive letter is chosen and a mount point is restored.
std::mutex& GetFormatLock();
DetectionGate& GetDetectionGate();
FastTestSemaphore& GetFastTestSemaphore();
// Held while drives are bound to ports in "bin.ini".
std::mutex& GetPortBindingLock();
// The state file "bin.ini" in the station folder, fixed when the objects are
// created.
const std::string& GetStateFilePath();
// Held across the whole read-modify-write of the serial-number state.
std::mutex& GetSerialNumberLock();
