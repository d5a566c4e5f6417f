// The simulated-station backend: the storage contract over a sim::Station.
#pragma once
#include <memory>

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

}  // namespace device
