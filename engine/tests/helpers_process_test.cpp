// The engine's process-wide objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/support/FileHelpers.h"
#include "engine/support/ProcessObjects.h"

namespace {

TEST(ProcessObjects, StateFileInTheStationFolder) {
  EXPECT_EQ(GetStateFilePath(), GetAppDirectory() + "bin.ini");
  // Equal addresses show that one shared string is returned, not a new one per call. The locks
  // below must differ, or holding one would block work guarded by another.
  EXPECT_EQ(&GetStateFilePath(), &GetStateFilePath());
  EXPECT_NE(&GetFormatLock(), &GetPortBindingLock());
  EXPECT_NE(&GetPortBindingLock(), &GetSerialNumberLock());
}

TEST(ProcessObjectsThreads, FastTestLetsThreeDrivesReadAtOnce) {
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> drives;
  for (int d = 0; d < 8; ++d) {
    drives.emplace_back([&] {
      GetFastTestSemaphore().acquire();
      const int now = inside.fetch_add(1) + 1;
      int seen = most.load();
      // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop
      // ends once this thread has stored its count or another has stored one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The count must drop before the permit is returned; otherwise a newly admitted thread could
      // be counted as a fourth.
      inside.fetch_sub(1);
      GetFastTestSemaphore().release();
      done.fetch_add(1);
    });
  }
  for (auto& t : drives) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  // All three permits are back.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(GetFastTestSemaphore().try_acquire());
  EXPECT_FALSE(GetFastTestSemaphore().try_acquire());
  // The semaphore is shared by the whole process, so the permits taken above must be given back
  // for later users.
  GetFastTestSemaphore().release(3);
}

TEST(ProcessObjectsThreads, DetectionHandOversNeverOverlap) {
  DetectionGate& gate = GetDetectionGate();
  std::atomic<int> handing{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> callers;
  // Each caller appends only to its own list, so the lists need no lock.
  std::vector<std::thread> detections[6];
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        const uint64_t ticket = gate.Begin();
        // A non-zero count means another caller's hand-over has not finished, although Begin let
        // this one through.
        if (handing.fetch_add(1) != 0) overlap = true;
        // The detection thread copies its path, then lets the next caller in.
        detections[c].emplace_back([&] {
          // Decrement first: HandedOver may admit the next caller at once, and it would then see a
          // false overlap.
          handing.fetch_sub(1);
          gate.HandedOver();
        });
        gate.WaitHandedOver(ticket);
      }
    });
  }
  // The callers are joined first because they are still adding detection threads to the lists.
  for (auto& t : callers) t.join();
  for (auto& list : detections)
    for (auto& t : list) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(handing.load(), 0);
}

}  // namespace
