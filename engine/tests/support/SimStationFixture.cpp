#include "SimStationFixture.h"

#include "platform/device/DriveLetters.h"
#include "platform/device/SimBackend.h"
#include "platform/device/StorageBackend.h"

void SimStationTest::UseStation(const std::string& stationText) {
  if (stationText.empty()) {
    station = sim::Station::Default();
  } else {
    std::string error;
    station = sim::Station::FromText(stationText, &error);
    ASSERT_TRUE(station) << error;
  }
  device::SetActiveBackend(device::MakeSimBackend(station));
  device::DriveLetters::Clear();
}

void SimStationTest::TearDown() {
  device::SetActiveBackend(nullptr);
  device::DriveLetters::Clear();
}

std::string SimStationTest::PathOf(int drive, int lun) const {
  for (const sim::StorageUnit& u : station->Units())
    if (u.drive == drive && u.lun == lun) return u.path;
  return {};
}
