// Choice of the process's storage backend.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/device/LinuxBackend.h"
#include "platform/device/SimBackend.h"
#include "platform/device/Sleeper.h"
#include "platform/device/StorageBackend.h"

namespace device {
namespace {

// Guards g_backend, both its creation on first use and its replacement.
std::mutex g_lock;
std::shared_ptr<IStorageBackend> g_backend;

class RealSleeper : public ISleeper {
 public:
  void SleepMs(int milliseconds) override {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

ISleeper& SystemSleeper() {
  // Created on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static RealSleeper sleeper;
  return sleeper;
}

std::shared_ptr<IStorageBackend> BackendFromEnvironment(std::string* error) {
  const char* env = std::getenv("TANDREL_STATION");
  // A std::string must not be built from a null pointer. A variable that is unset and one that is
  // empty both select the Linux backend.
  const std::string choice = env != nullptr ? env : "";
  if (choice.empty()) return MakeLinuxBackend();
  return MakeSimBackendFor(choice, error);
}

std::shared_ptr<IStorageBackend> ActiveBackend() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Created under the lock, so two first callers share one backend. While the pointer is null,
  // each call chooses again.
  if (!g_backend) g_backend = BackendFromEnvironment(nullptr);
  return g_backend;
}

void SetActiveBackend(std::shared_ptr<IStorageBackend> backend) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Callers that already hold the earlier backend keep it alive through their own shared_ptr.
  g_backend = std::move(backend);
}

}  // namespace device
