// The scan engine seen from the controller's side: buffers written straight
// into controller RAM, A8 command blocks built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "sim/Station.h"

using namespace sim;

namespace {

constexpr std::uint32_t kParams = 0x37DC;  // controller type 3
constexpr std::uint32_t kTable = 0x2000;

// Scan code, parameter block, one group record, page mask (16 pages) and a
// block list in controller RAM.
void PrepareScan(Station& station, const std::vector<std::uint8_t>& list, std::uint8_t bind = 1) {
  station.WithDrive(0, [&](SimDrive& d) {
    d.loadedCode = "scan";
    RamSpace& ram = d.ram[0];
    auto put = [&](std::uint32_t at, std::vector<std::uint8_t> bytes) { ram.Write(at, bytes.data(), bytes.size()); };
    put(kParams + 384, {0x21, 0xC0, 0x00, 0x00, 0, 42, bind, 0, 0, 0, 0, 0, kTable >> 8, kTable & 0xFF});
    // One group a member: the whole shape, 8 frames of 1 KiB, its entries at
    // table offset 2, the member's plane.
    for (std::uint8_t m = 0; m < bind; ++m)
      put(kParams + 398 + 14u * m, {0, 0, 0x21, 0xC0, 0x21, 0xC0, 0x00, 0x02, 0xFF, 0xFF, 8, 0,
                                    static_cast<std::uint8_t>(0x80 | m), 0});
    put(kTable, {0xFF, 0xFF, 0xFF, 0xFF});  // header, then an empty list
    put(0x379C + 19, {bind});
    put(0x3E88, {0xFF, 0xFF});
    put(0x385C, list);
  });
}

CommandResult SendScan(Station& station, std::uint16_t flags, int type, std::vector<std::uint8_t>& reply, int groups,
                       int bind = 1) {
  std::array<std::uint8_t, 16> cdb{};
  cdb[0] = 0xF1, cdb[15] = 0xA8;
  cdb[3] = static_cast<std::uint8_t>(bind), cdb[4] = static_cast<std::uint8_t>(type),
  cdb[6] = static_cast<std::uint8_t>(groups);
  cdb[7] = static_cast<std::uint8_t>(flags), cdb[8] = static_cast<std::uint8_t>(flags >> 8);
  cdb[12] = 16;
  CommandRequest r;
  r.drive = 0, r.cdb = cdb.data(), r.cdbLength = 16, r.dataIn = true;
  r.data = reply.empty() ? nullptr : reply.data();
  r.length = static_cast<std::uint32_t>(reply.size());
  return station.Execute(r);
}

class ScanEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    station = Station::FromText(
        "[hub usb1]\nports=2\n[drive a]\nusb=1-1\ncontroller=chipY 2016\nblocks=16\npages=16\n"
        "stuckcolumns=0:100:1,0:3000:0\n",
        &why);
    ASSERT_TRUE(station) << why;
    PrepareScan(*station, {0, 0, 0, 2});  // blocks 0 and 2 (both plane 0)
  }
  CommandResult Scan(std::uint16_t flags, int type, std::vector<std::uint8_t>& reply, int groups = 2) {
    return SendScan(*station, flags, type, reply, groups);
  }
  std::unique_ptr<Station> station;
};

}  // namespace

TEST_F(ScanEngine, ListedColumnsStopCountingAndTimeFollowsTheArray) {
  std::vector<std::uint8_t> none;
  ASSERT_EQ(Scan(0x4004, 1, none).status, 0);  // program both blocks
  const DeviceTiming t = DeviceTiming::ForCells(2);
  // Two groups on one chip: the array works one after the other, and every
  // page crosses the flash bus.
  const std::uint64_t bus = t.BusNs(2 * 16ull * 8640);
  EXPECT_EQ(station->Trace().back().deviceNs, t.commandNs + 2 * 16ull * t.programNs + bus);

  std::vector<std::uint8_t> reply(2048);
  ASSERT_EQ(Scan(0x4010, 1, reply).status, 0);
  EXPECT_EQ(station->Trace().back().deviceNs, t.commandNs + t.TransferNs(2048) + 2 * 16ull * t.readNs + bus);
  int failing = 0;
  for (int g = 0; g < 2; ++g)
    for (int p = 0; p < 16; ++p) {
      const std::uint8_t v = reply[static_cast<std::size_t>(g * 1024 + p)];
      EXPECT_LE(v, 2);
      failing += v;
      EXPECT_EQ(reply[static_cast<std::size_t>(g * 1024 + 512 + p)], 0);  // SLC half: mode not measured
    }
  EXPECT_GT(failing, 0);

  // Both columns listed (byte 12 bit 4; byte 375 bit 0): nothing counts.
  station->WithDrive(0, [](SimDrive& d) {
    const std::uint8_t list[] = {0x0C, 0x40, 0x77, 0x01, 0xFF, 0xFF};
    d.ram[0].Write(kTable + 2, list, sizeof list);
  });
  ASSERT_EQ(Scan(0x4010, 1, reply).status, 0);
  for (int g = 0; g < 2; ++g)
    for (int p = 0; p < 16; ++p) EXPECT_EQ(reply[static_cast<std::size_t>(g * 1024 + p)], 0);
}

// What runs at once: the bound planes of a chip share one array time,
// chips work in parallel, the flash bus moves one page at a time; the
// station keeps the serial sum beside the device time.
TEST(ScanEngineClock, PlanesOverlapChipsRunAtOnceTheBusDoesNot) {
  const DeviceTiming t = DeviceTiming::ForCells(2);
  const std::uint64_t page = t.BusNs(8640), program = t.programNs, read = t.readNs;
  struct Case {
    const char* name;
    int chips, bind, groups;
    std::vector<std::uint8_t> list;
    std::uint16_t flags;
    std::uint64_t array;   // device time less the command phase and the reply
    std::uint64_t serial;  // the same work one operation after another
    const char* timing = "";
  } cases[] = {
      // Blocks 0 and 1 lie in planes 0 and 1 of chip 0: one multi-plane program.
      {"two planes bound", 1, 2, 1, {0, 0, 0, 1}, 0x4004, 16 * program + 32 * page, 32 * (program + page)},
      // Blocks 0 and 16 on chips 0 and 1: both arrays at once, the bus for both.
      {"two chips", 2, 1, 2, {0, 0, 0, 16}, 0x4004, 16 * program + 16 * page, 32 * (program + page)},
      // Each chip reads and moves its own pages.
      {"two chips, reads", 2, 1, 2, {0, 0, 0, 16}, 0x4010, 16 * (read + page), 32 * (read + page)},
      // With a 10 us read the shared bus is the longer part.
      {"two chips, bus-bound reads", 2, 1, 2, {0, 0, 0, 16}, 0x4010, 32 * page, 32 * (10000 + page), "tread=10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto station = Station::FromText("[hub usb1]\nports=2\n[drive a]\nusb=1-1\ncontroller=chipY 2016\nchips=" +
                                         std::to_string(c.chips) + "\nblocks=16\npages=16\n" + c.timing,
                                     &why);
    ASSERT_TRUE(station) << why;
    PrepareScan(*station, c.list, static_cast<std::uint8_t>(c.bind));
    std::vector<std::uint8_t> none;
    ASSERT_EQ(SendScan(*station, 0x4004, 1, none, c.groups, c.bind).status, 0);  // programmed for the reads
    std::vector<std::uint8_t> reply(c.flags == 0x4004 ? 0 : 1024 * static_cast<std::size_t>(c.groups));
    const Station::DeviceWork before = station->Work(0);
    ASSERT_EQ(SendScan(*station, c.flags, 1, reply, c.groups, c.bind).status, 0);
    const Station::DeviceWork after = station->Work(0);
    EXPECT_EQ(station->Trace().back().deviceNs - t.commandNs - t.TransferNs(reply.size()), c.array);
    EXPECT_EQ(after.serialArrayNs - before.serialArrayNs, c.serial);
    EXPECT_EQ(after.units, 2 * c.chips);
  }
}

TEST_F(ScanEngine, RefusalsAreLogged) {
  std::vector<std::uint8_t> reply(1024);
  // Two groups need 2 x 1024 bytes.
  EXPECT_NE(Scan(0x4010, 1, reply).status, 0);
  // Without scan code the controller refuses the command.
  station->WithDrive(0, [](SimDrive& d) { d.loadedCode = "mp"; });
  std::vector<std::uint8_t> two(2048);
  EXPECT_NE(Scan(0x4010, 1, two).status, 0);
  std::vector<std::string> log;
  station->WithDrive(0, [&](SimDrive& d) { log = d.log; });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("reply=2048 refused: data phase 1024"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("scan code is not loaded"), std::string::npos) << log[1];
}

TEST_F(ScanEngine, NandCommandsRunOnTheMpCode) {
  auto send = [&](std::uint8_t op, std::initializer_list<std::pair<int, std::uint8_t>> bytes, std::size_t length) {
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = 0xF1, cdb[15] = op;
    for (auto [at, v] : bytes) cdb[static_cast<std::size_t>(at)] = v;
    std::vector<std::uint8_t> data(length);
    CommandRequest r;
    r.drive = 0, r.cdb = cdb.data(), r.cdbLength = 16, r.dataIn = true, r.data = data.data();
    r.length = static_cast<std::uint32_t>(length);
    const CommandResult c = station->Execute(r);
    return std::make_pair(c.status, data);
  };
  // The scan code is loaded: B7, A6 and OTP reads are refused.
  EXPECT_NE(send(0xB7, {{7, 0x21}, {8, 0xC0}}, 8704).first, 0);
  station->WithDrive(0, [](SimDrive& d) {
    d.loadedCode = "mp";
    d.config.nand.knownColumns = {5};
    d.config.nand.otp.push_back(OtpImage{0, 0x200, {1, 2, 3}});
  });
  station->WithDrive(0, [](SimDrive& d) { d.nandArray.Reset(d.config.nand, 1, 1, {}); });
  const auto [status, columns] = send(0xB7, {{7, 0x21}, {8, 0xC0}}, 8704);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(columns[5], 0x00);
  EXPECT_EQ(std::count(columns.begin(), columns.begin() + 8640, 0xFE), 8639);
  const auto [otpStatus, otp] = send(0xAB, {{3, 0x02}}, 4096);
  ASSERT_EQ(otpStatus, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(otp.begin(), otp.begin() + 4), (std::vector<std::uint8_t>{1, 2, 3, 0xFF}));
  EXPECT_EQ(send(0xAB, {{3, 0x04}}, 4096).second[0], 0xFF);  // a row without an image
}

TEST_F(ScanEngine, RetryTableBuiltPerChipWithinItsRecord) {
  station->WithDrive(0, [](SimDrive& d) {
    d.config.nand.retry = {RetryOptimum{0, {0x30, 0x31}}};
    d.nandArray.Reset(d.config.nand, 1, 1, {});
    std::vector<std::uint8_t> record(344, 0);
    record[2] = 1 << 4, record[3] = 2, record[4] = 3;  // 2 registers of 1 byte, 3 steps
    for (int i = 0; i < 6; ++i) record[static_cast<std::size_t>(21 + i)] = static_cast<std::uint8_t>(0xA0 + i);
    d.ram[0].Write(0x33EC, record.data(), record.size());
  });
  std::array<std::uint8_t, 16> cdb{};
  cdb[0] = 0xF1, cdb[15] = 0xA1, cdb[2] = 1;
  std::vector<std::uint8_t> info(2048);
  CommandRequest r;
  r.drive = 0, r.cdb = cdb.data(), r.cdbLength = 16, r.dataIn = true, r.data = info.data(), r.length = 2048;
  ASSERT_EQ(station->Execute(r).status, 0);
  std::vector<std::uint8_t> table(6);
  station->WithDrive(0, [&](SimDrive& d) { d.ram[0].Read(0x33EC + 21, table.data(), table.size()); });
  // Chip 0: its optimum as step 0, the definition's steps after it.
  EXPECT_EQ(table, (std::vector<std::uint8_t>{0x30, 0x31, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST_F(ScanEngine, RawReadsShowTheFactoryMarksWhateverAPageHolds) {
  // Block 4 factory-bad; block 2 programmed by a scan, block 6 holds a table
  // record at column 0 (both page 0, the factory page).
  station->WithDrive(0, [](SimDrive& d) {
    d.loadedCode = "mp";
    d.config.nand.factoryBad = {4};
    d.nandArray.Reset(d.config.nand, 1, 1, {});
    ASSERT_EQ(d.nandArray.Program(2, 0, 0x1234), NandArray::OpResult::Ok);
    std::vector<std::uint8_t> record(512, 0);
    record[3] = 0x80, record[8] = 0xFF, record[9] = 0xFF, record[10] = 0xFF, record[11] = 0xFF;
    std::fill(record.begin() + 20, record.begin() + 148, 0x5A);
    ASSERT_EQ(d.nandArray.ProgramBytes(6, 0, record.data(), record.size()), NandArray::OpResult::Ok);
  });
  auto read = [&](int block, int mode, std::uint32_t length) {
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = 0xF1, cdb[15] = 0xA6, cdb[14] = static_cast<std::uint8_t>(mode);
    cdb[9] = 0, cdb[10] = static_cast<std::uint8_t>(block * 16 >> 8), cdb[11] = static_cast<std::uint8_t>(block * 16);
    cdb[12] = static_cast<std::uint8_t>(length >> 8), cdb[13] = static_cast<std::uint8_t>(length);
    std::vector<std::uint8_t> data(512);
    CommandRequest r;
    r.drive = 0, r.cdb = cdb.data(), r.cdbLength = 16, r.dataIn = true, r.data = data.data();
    r.length = static_cast<std::uint32_t>(data.size());
    EXPECT_EQ(station->Execute(r).status, 0);
    return data;
  };
  struct Case {
    int block;
    std::uint8_t mark;  // bytes 0 and 1 of a raw read of page 0
  } cases[] = {{1, 0xFF}, {2, 0xFF}, {6, 0xFF}, {4, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const std::vector<std::uint8_t> raw = read(c.block, 4, 64);
    EXPECT_EQ(raw[0], c.mark);
    EXPECT_EQ(raw[1], c.mark);
  }
  // The programmed data is there beside the marks, and a decoded read of
  // the record gives its bytes.
  const std::vector<std::uint8_t> scanned = read(2, 4, 64);
  EXPECT_NE(std::count(scanned.begin() + 2, scanned.begin() + 64, 0xFF), 62);
  const std::vector<std::uint8_t> record = read(6, 2, 128);
  EXPECT_EQ(std::count(record.begin(), record.begin() + 128, 0x5A), 128);
}
