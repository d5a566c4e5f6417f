// The plain exports: the engine's setup, detection threads and the binding
// reset.
//
// A detection thread builds its entry, opens and identifies it, and then
// hands it to the callback; from the moment the callback is called the
// entry is the receiver's (which may delete it inside the callback), so the
// thread touches nothing of it afterwards, and it has stopped reading the
// engine's setup before that (InitializeRuncore waits only for that part).
#include "engine/drive/RuncoreExports.h"

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "engine/entry/Entry.h"
#include "engine/support/ProcessObjects.h"
#include "engine/drive/EngineState.h"
#include "engine/drive/PortBinding.h"
#include "engine/drive/RunSteps.h"
#include "engine/package/PackageLayer.h"
#include "engine/record/RecordLayer.h"
#include "engine/table/TableLayer.h"
#include "platform/device/SimBackend.h"
#include "platform/device/StorageBackend.h"
#include "portlatch/sim/SimTreeBuilder.h"

namespace {

std::mutex g_callbackLock;
DetectCallback g_detectCallback = nullptr;

DetectCallback CurrentDetectCallback() {
  std::lock_guard<std::mutex> hold(g_callbackLock);
  return g_detectCallback;
}

// On the simulated station the port topology reads the station's USB tree,
// never the host's.
void InstallStationTopology() {
  if (std::shared_ptr<sim::Station> station = device::SimStationOf(device::ActiveBackend()))
    portlatch::SetTreeBuilder(portlatch::MakeSimTreeBuilder(station));
}

// One detection: by letter when path is null. `handedOver` runs once the
// path is no longer needed from the caller. Nothing leaves the thread: an
// exception while opening or identifying counts as a failed opening, and
// the entry still goes to the callback (or is deleted without one).
void Detect(uint8_t letter, const std::string* path, void (*handedOver)()) noexcept {
  std::string pathCopy;
  try {
    if (path != nullptr) pathCopy = *path;
  } catch (...) {
    if (handedOver != nullptr) handedOver();
    return;
  }
  const bool byPath = path != nullptr;
  if (handedOver != nullptr) handedOver();

  try {
    std::unique_ptr<CEntry> entry;
    int ok = 0;
    int port = -1;
    std::string linkName;
    {
      EngineSetupUse use;
      entry = std::make_unique<CEntry>(use.Setup().setting, use.Setup().flashList);
      try {
        ok = entry->Open(byPath ? 255 : letter, byPath ? pathCopy.c_str() : nullptr);
        if (ok != 0) {
          port = entry->GetPortIndex();
          entry->Identify();  // its result is not passed on: a failed one leaves no flash name
        }
      } catch (...) {
        ok = 0;
        port = -1;
      }
      linkName = byPath ? pathCopy : entry->GetLinkName();
    }

    const DetectCallback callback = CurrentDetectCallback();
    // From the call on the entry is the receiver's.
    if (callback != nullptr) callback(byPath ? 255 : letter, linkName.c_str(), ok, entry.release(), port);
  } catch (...) {
    // No entry could be made, or the receiver's callback threw: the
    // detection ends here and the station goes on.
  }
}

void PathHandedOver() { GetDetectionGate().HandedOver(); }

}  // namespace

// The entry points never let an exception reach their caller: a failure is
// their documented result (nothing set up, no detection started).
extern "C" {

void InitializeRuncore(int portCount, UserSetting* setting, CFlashList* flashList, MessageCallback message,
                       InputCallback input, int productType) {
  try {
    ReplaceEngineSetup(EngineSetup{portCount, setting, flashList, message, input, productType});
    // The layers' builders are read by every entry: filled once, before the
    // first detection can start.
    static std::once_flag layers;
    std::call_once(layers, [] {
      InstallRecordLayer(GetEntryLayerBuilders());
      InstallTableLayer(GetEntryLayerBuilders());
      InstallPackageLayer(GetEntryLayerBuilders());
      InstallRunLayers(GetEntryLayerBuilders(), GetRunSteps());
    });
    InstallStationTopology();
  } catch (...) {
  }
}

int DetectDevice(unsigned char driveLetter, const char* devicePath, DetectCallback callback) {
  try {
    {
      std::lock_guard<std::mutex> hold(g_callbackLock);
      g_detectCallback = callback;
    }
    if (devicePath == nullptr) {
      try {
        std::thread(Detect, driveLetter, nullptr, nullptr).detach();
      } catch (...) {
      }
      return 1;
    }
    // One path hand-over at a time; the caller's text is read only until the
    // thread has its own copy.
    const std::string path = devicePath;
    DetectionGate& gate = GetDetectionGate();
    const uint64_t ticket = gate.Begin();
    try {
      std::thread(Detect, driveLetter, &path, PathHandedOver).detach();
    } catch (...) {
      gate.HandedOver();
    }
    gate.WaitHandedOver(ticket);
  } catch (...) {
  }
  return 1;
}

void ResetLoadIndex() {
  try {
    ResetBindingSlots();
  } catch (...) {
  }
}

void DelEntryObj(CEntry* entry) {
  try {
    delete entry;
  } catch (...) {
  }
}

}  // extern "C"
