/*
 * Maps 32-bit handles to stores in one process-wide table behind a single mutex. Registering moves
 * a store into a slot and no call erases a slot, so a pointer from ResolveIniStore stays usable
 * after the mutex is released, even once the handle is retired.
 */
#include "engine/store/IniStoreRegistry.h"

#include <mutex>
#include <unordered_map>

#include "engine/store/IniStore.h"

namespace {

struct Slot {
  std::unique_ptr<CIniStore> store;
  bool live = true;
};

struct Registry {
  std::mutex lock;
  IniStoreHandle last = 0;
  std::unordered_map<IniStoreHandle, Slot> slots;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

IniStoreHandle RegisterIniStore(std::unique_ptr<CIniStore> store) {
  if (!store) return 0;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  // Incremented first, so the first handle is 1 and 0 stays free to mean no store.
  const IniStoreHandle handle = ++r.last;
  r.slots.emplace(handle, Slot{std::move(store), true});
  return handle;
}

CIniStore* ResolveIniStore(IniStoreHandle handle) {
  if (handle == 0) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.slots.find(handle);
  return it != r.slots.end() ? it->second.store.get() : nullptr;
}

void RetireIniStore(IniStoreHandle handle) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.slots.find(handle);
  if (it != r.slots.end()) it->second.live = false;
}

bool IsIniStoreLive(IniStoreHandle handle) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.slots.find(handle);
  return it != r.slots.end() && it->second.live;
}
