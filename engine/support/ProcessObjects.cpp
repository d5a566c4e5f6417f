/*
 * Keeps one set of locks and state for the whole process, reached through the getters at the end.
 * DetectionGate works with ticket numbers: Begin issues one and HandedOver marks the newest as
 * done.
 */
#include "engine/support/ProcessObjects.h"

#include "engine/support/FileHelpers.h"

uint64_t DetectionGate::Begin() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [this] { return !m_busy; });
  m_busy = true;
  return ++m_started;
}

void DetectionGate::HandedOver() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_busy = false;
    // Begin lets no one in while the gate is busy, so m_started is still the ticket of the
    // hand-over ending here.
    m_done = m_started;
  }
  // Begin and WaitHandedOver wait on the same condition variable with different tests, so waking
  // just one thread could pick the wrong one.
  m_changed.notify_all();
}

void DetectionGate::WaitHandedOver(uint64_t ticket) {
  std::unique_lock<std::mutex> hold(m_lock);
  // A later hand-over may already be done when this thread wakes, hence >= and not ==.
  m_changed.wait(hold, [&] { return m_done >= ticket; });
}

namespace {

// Members are created in this order and destroyed in reverse.
struct ProcessObjects {
  std::mutex formatLock;
  DetectionGate detection;
  FastTestSemaphore fastTest{3};
  std::mutex portBindingLock;
  std::string stateFilePath = GetAppDirectory() + "bin.ini";
  std::mutex serialNumberLock;
};

ProcessObjects& Objects() {
  static ProcessObjects objects;
  return objects;
}

}  // namespace

std::mutex& GetFormatLock() { return Objects().formatLock; }
DetectionGate& GetDetectionGate() { return Objects().detection; }
FastTestSemaphore& GetFastTestSemaphore() { return Objects().fastTest; }
std::mutex& GetPortBindingLock() { return Objects().portBindingLock; }
const std::string& GetStateFilePath() { return Objects().stateFilePath; }
std::mutex& GetSerialNumberLock() { return Objects().serialNumberLock; }
