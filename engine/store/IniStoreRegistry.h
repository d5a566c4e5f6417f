// Stores reached through a 32-bit handle, as the settings record keeps its
// store (the record is copied with plain copies, so it cannot hold an owning
// pointer).
//
// Every registered store lives until the process ends: a record copied before
// its owner replaced or deleted the store still holds the old handle, and any
// engine thread may read through it at any time. Retiring a handle only marks
// that its owner let go; the store stays readable, so no copy can ever reach a
// freed store. Handle 0 is "no store"; handles are never reused. The
// registry's map has its lock, and each store locks its own lines (IniStore.h),
// so the program may save into a store that runs are reading.
#pragma once
#include "engine/store/SettingsApi.h"
#include <cstdint>
#include <memory>

class CIniStore;

using IniStoreHandle = uint32_t;

// Takes ownership; returns the new handle (0 only for a null store).
SETTINGS_API IniStoreHandle RegisterIniStore(std::unique_ptr<CIniStore> store);
// The store of a handle; null for 0 or a handle that was never given out.
SETTINGS_API CIniStore* ResolveIniStore(IniStoreHandle handle);
// The owner lets go of the store (it stays readable through old copies).
SETTINGS_API void RetireIniStore(IniStoreHandle handle);
// True while the handle is registered and not retired.
SETTINGS_API bool IsIniStoreLive(IniStoreHandle handle);
