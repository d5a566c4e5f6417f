// Test fixture: a simulated station installed as the process's storage
// backend, and a sleeper that records waits instead of waiting.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/device/Sleeper.h"
#include "sim/Station.h"

class RecordingSleeper : public device::ISleeper {
 public:
  void SleepMs(int milliseconds) override {
    ++calls;
    totalMs += milliseconds;
    if (onSleep) onSleep(calls);
  }
  int calls = 0;
  long totalMs = 0;
  std::function<void(int)> onSleep;  // called with the number of the wait
};

class SimStationTest : public ::testing::Test {
 protected:
  // The default station unless `stationText` is given.
  void UseStation(const std::string& stationText = "");
  void SetUp() override { UseStation(); }
  void TearDown() override;

  // Interface path of one unit of a drive (empty when absent).
  std::string PathOf(int drive, int lun = 0) const;

  std::shared_ptr<sim::Station> station;
  RecordingSleeper sleeper;
};
