// The simulated-station backend: the storage contract over a sim::Station.
// This adapter (SimStationBackend.cpp) is the only file of platform/ that
// includes the simulator.
#pragma once
#include <memory>
#include <string>

#include "platform/device/StorageBackend.h"

namespace sim {
class Station;
}

namespace device {

// A backend over `station`, which it shares with the caller (tests keep it to
// inject faults and read the trace). Volume names are "sim-volume-<number>".
std::shared_ptr<IStorageBackend> MakeSimBackend(std::shared_ptr<sim::Station> station);
// The station behind a simulated backend; null for any other backend.
std::shared_ptr<sim::Station> SimStationOf(const std::shared_ptr<IStorageBackend>& backend);

// The backend of a `TANDREL_STATION` choice that names the simulated station:
// "sim" (the built-in station) or "sim:<station file>". A file that does not
// load, or any other text, gives an empty station and the reason in `error`.
std::shared_ptr<IStorageBackend> MakeSimBackendFor(const std::string& choice, std::string* error);

}  // namespace device
