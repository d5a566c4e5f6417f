/*
 * Checks three sides of the simulated station: the command trace, the device clock and the locking
 * between drives. Write10 builds a command block, Send hands it to the shared test helper, and the
 * tests then compare what Trace and DeviceTimeNs report. Records of all drives share one trace
 * ordered by sequence number, while clocks and locks belong to single drives.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sim/Station.h"
#include "sim/tests/support/SendCommand.h"

using namespace sim;

namespace {

using Cdb = std::array<std::uint8_t, 16>;

// READ(10) and WRITE(10) share this layout, so passing 0x28 as op turns the write into a read.
// Address and sector count go high byte first: 2048 sectors is 0x0800, giving c[7] = 8 and c[8] =
// 0.
Cdb Write10(std::uint32_t lba, std::uint16_t sectors, std::uint8_t op = 0x2A) {
  Cdb c{};
  c[0] = op;
  c[2] = static_cast<std::uint8_t>(lba >> 24), c[3] = static_cast<std::uint8_t>(lba >> 16);
  c[4] = static_cast<std::uint8_t>(lba >> 8), c[5] = static_cast<std::uint8_t>(lba);
  c[7] = static_cast<std::uint8_t>(sectors >> 8), c[8] = static_cast<std::uint8_t>(sectors);
  return c;
}

CommandResult Send(Station& station, int drive, const Cdb& cdb, std::vector<std::uint8_t>& data, bool in,
                   int cdbLength = 10) {
  return simtest::Send(station, drive, 0, cdb.data(), cdbLength, data, in);
}

}  // namespace

TEST(StationTrace, FieldsAlwaysDataPhasesOnlyOnRequestAndBounded) {
  auto station = simtest::PlainDiskStation();
  std::vector<std::uint8_t> sector(512, 0x5A);
  ASSERT_EQ(Send(*station, 0, Write10(0, 1), sector, false).status, 0);
  auto trace = station->Trace();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].cdb[0], 0x2A);
  EXPECT_EQ(trace[0].length, 512u);
  EXPECT_TRUE(trace[0].dataOut.empty());

  // Until this switch is on, a record keeps the command block and the length but no payload.
  station->SetTraceData(true);
  std::vector<std::uint8_t> back(512);
  ASSERT_EQ(Send(*station, 0, Write10(0, 1), sector, false).status, 0);
  ASSERT_EQ(Send(*station, 0, Write10(0, 1, 0x28), back, true).status, 0);
  trace = station->Trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[1].dataOut, sector);
  EXPECT_EQ(trace[2].dataReturned, sector);
  EXPECT_LT(trace[0].sequence, trace[1].sequence);

  // A long run with data tracing on keeps the drive's traced bytes within
  // the budget; the newest records keep theirs.
  std::vector<std::uint8_t> mib(1u << 20, 0x11);
  // 2048 sectors of 512 bytes match the 1 MiB buffer, so the loop offers the trace 24 MiB in all.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(Send(*station, 0, Write10(0, 2048), mib, false).status, 0);
  std::size_t kept = 0;
  for (const TraceRecord& r : station->Trace()) kept += r.dataOut.size() + r.dataReturned.size();
  EXPECT_LE(kept, Station::kTracedDataBudget);
  EXPECT_EQ(station->Trace().back().dataOut.size(), mib.size());
}

TEST(StationClock, EveryCommandCostsItsPhasesAndItsTransfer) {
  auto station = simtest::PlainDiskStation();
  const DeviceTiming t = DeviceTiming::ForCells(2);
  std::vector<std::uint8_t> none;
  ASSERT_EQ(Send(*station, 1, Cdb{}, none, false, 6).outcome, Outcome::Completed);  // TEST UNIT READY
  EXPECT_EQ(station->DeviceTimeNs(1), t.commandNs);
  std::vector<std::uint8_t> data(65536);
  ASSERT_EQ(Send(*station, 1, Write10(0, 128, 0x28), data, true).status, 0);
  // 64 KiB at about 38 MB/s: 1.7 ms on the wire besides the phases.
  EXPECT_EQ(station->DeviceTimeNs(1), 2 * t.commandNs + t.TransferNs(65536));
  EXPECT_NEAR(static_cast<double>(t.TransferNs(65536)), 1.72e6, 0.02e6);
  EXPECT_EQ(station->DeviceTimeNs(0), 0u);  // each drive has its own clock
  EXPECT_EQ(station->Trace().back().deviceNs, t.commandNs + t.TransferNs(65536));

  // Times are settable per drive in the station file.
  std::string why;
  auto custom = Station::FromText(
      "[hub usb1]\nports=2\n[drive a]\nusb=1-1\nplaindisks=1\ncells=1\ntcmd=100\nusbrate=1000000\n", &why);
  ASSERT_TRUE(custom) << why;
  std::vector<std::uint8_t> sector(512);
  ASSERT_EQ(Send(*custom, 0, Write10(0, 1, 0x28), sector, true).status, 0);
  // tcmd counts microseconds and usbrate bytes per second: 100 us for the command, plus 512 bytes
  // at 1,000,000 bytes/s, which is 512 us.
  EXPECT_EQ(custom->DeviceTimeNs(0), 100000u + 512000u);
  custom->WithDrive(0, [](SimDrive& d) { EXPECT_EQ(d.timing.readNs, 25000u); });  // SLC default
}

TEST(StationThreads, DrivesRunInParallelUnderTheirOwnLocks) {
  auto station = Station::Default();
  // While drive 0 is held, a command to drive 1 still completes: no
  // station-wide lock serialises the drives.
  std::future<CommandResult> other;
  // The future is declared outside the lambda because the destructor of a std::async future waits
  // for its task; inside, it would wait while drive 0 is still held. A failed ASSERT leaves only
  // the lambda, so drive 0 is released before get() waits.
  station->WithDrive(0, [&](SimDrive&) {
    other = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> none;
      return Send(*station, 1, Cdb{}, none, false, 6);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  });
  EXPECT_EQ(other.get().outcome, Outcome::Completed);

  // Many threads on many drives: every command is traced once, in order.
  std::vector<std::thread> threads;
  for (int d = 0; d < 4; ++d)
    threads.emplace_back([&, d] {
      std::vector<std::uint8_t> sector(512, static_cast<std::uint8_t>(d));
      for (int i = 0; i < 200; ++i) Send(*station, d, Write10(static_cast<std::uint32_t>(i), 1), sector, false);
    });
  for (auto& t : threads) t.join();
  const auto trace = station->Trace();
  // One TEST UNIT READY from the first half plus 4 x 200 writes. The threads ignore the answers,
  // so a refused write counts as well.
  EXPECT_EQ(trace.size(), 801u);
  for (std::size_t i = 1; i < trace.size(); ++i) EXPECT_LT(trace[i - 1].sequence, trace[i].sequence);
}
