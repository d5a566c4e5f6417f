/*
 * Provides the locks, claims and gates that the whole process shares, built together on first use
 * and handed out by reference. A claimed key is refused to others until it is released. The
 * detection gate admits one round at a time: Begin returns a ticket, HandedOver ends the round,
 * and WaitHandedOver blocks until the ticket's round has ended.
 */
#include "engine/device/ProcessObjects.h"

#include <algorithm>

#include "engine/device/FileHelpers.h"

bool ClaimList::Claim(const std::string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end()) return false;
  m_keys.push_back(key);
  return true;
}

bool ClaimList::Release(const std::string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto it = std::find(m_keys.begin(), m_keys.end(), key);
  if (it == m_keys.end()) return false;
  m_keys.erase(it);
  return true;
}

bool ClaimList::IsClaimed(const std::string& key) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end();
}

std::vector<std::string> ClaimList::Keys() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_keys;
}

void JobGate::Acquire() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_freed.wait(hold, [this] { return !m_held; });
  m_held = true;
}

bool JobGate::TryAcquire() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_held) return false;
  m_held = true;
  return true;
}

// The flag has no owner, so another thread than the one that acquired the gate may release it.
void JobGate::Release() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_held = false;
  }
  m_freed.notify_one();
}

bool JobGate::IsHeld() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_held;
}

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
    // Only one round runs at a time, so m_started is still the ending round's ticket: after round
    // 4, waiters with tickets up to 4 pass.
    m_done = m_started;
  }
  // Begin and WaitHandedOver wait on the same condition, so waking a single thread could pick one
  // that still cannot go on.
  m_changed.notify_all();
}

void DetectionGate::WaitHandedOver(uint64_t ticket) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [&] { return m_done >= ticket; });
}

namespace {

// Members are created in this order and destroyed in reverse.
struct ProcessObjects {
  ClaimList claims;
  std::mutex formatLock;
  DetectionGate detection;
  FastTestSemaphore fastTest{3};
  std::mutex portBindingLock;
  std::string stateFilePath = GetAppDirectory() + "bin.ini";
  std::mutex serialNumberLock;
};

ProcessObjects& Objects() {
  // A function-local static is built once even when several threads arrive together.
  static ProcessObjects objects;
  return objects;
}

}  // namespace

ClaimList& GetClaimList() { return Objects().claims; }
std::mutex& GetFormatLock() { return Objects().formatLock; }
DetectionGate& GetDetectionGate() { return Objects().detection; }
FastTestSemaphore& GetFastTestSemaphore() { return Objects().fastTest; }
std::mutex& GetPortBindingLock() { return Objects().portBindingLock; }
const std::string& GetStateFilePath() { return Objects().stateFilePath; }
std::mutex& GetSerialNumberLock() { return Objects().serialNumberLock; }
