/*
 * Drives CIcControl against a simulated station and checks both what goes out and what comes back.
 * A table pairs each sender with the command block, direction, timeout and length it must produce,
 * and the station's trace is compared with it row by row. Other tests read the simulator's
 * replies, inject a failing command to see when an error is recorded, map controller types to code
 * folders, and remount a drive letter. In the station tests a CDevice must be opened by path
 * before its CIcControl can send anything.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/device/Device.h"
#include "engine/entry/Entry.h"
#include "engine/device/IcControl.h"
#include "engine/tests/support/SimStationFixture.h"
#include "platform/device/DriveLetters.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/StationFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One expected transfer. The send function receives the control object, a buffer and its length,
// so senders with different parameters fit into one loop.
struct SenderCase {
  const char* name;
  std::function<int(CIcControl&, std::uint8_t*, int)> send;
  // The vendor commands and READ(10) or WRITE(10) are compared as 16 bytes, padded with zeros;
  // TEST UNIT READY is compared as 6.
  Bytes cdb;
  // True when data comes from the drive. It is false for writes and also for TEST UNIT READY,
  // which moves no data.
  bool dataIn;
  int timeout;
  // Given explicitly only where the size matters: 0 for no data, 512 for one sector, and 0x1234
  // for AD, whose last command byte is the low byte of the length (0x34) instead of an opcode.
  int length = 64;
};

// One row per sender: the command block it must put on the wire.
const std::vector<SenderCase>& SenderCases() {
  using C = CIcControl;
  // Arguments have distinct bytes so that a swapped or misplaced field shows up. Fields go highest
  // byte first, except the 0x5556 of A8, which goes out as 56 55. Wide arguments may be cut: A2
  // sends only the upper half of 0x44454647, A6 the low three bytes of 0x66676869, and AC and
  // READ(10) the low 16 bits of 0x7A2223 and 0x7F0001. The last two arguments of A8 are flags
  // where any non-zero value counts: 5 and 9 give 0x03, and 0 and -1 give 0x02. A9 does not send
  // its 0x77 at all.
  static const std::vector<SenderCase> cases = {
      {"A0", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA0(0x1112, 0x2223, b, n); },
       {0xF1, 0x11, 0x12, 0x22, 0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}, true, 5},
      {"A1", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA1(0x11, 0x22, 0x33, b, n); },
       {0xF1, 0x11, 0x22, 0, 0, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA1}, true, 20},
      {"A2", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA2(0x11, 0x2223, 0x3334, 0x44454647, 0x5556, 0x66, b, n); },
       {0xF1, 0x11, 0x00, 0x22, 0x23, 0x33, 0x34, 0, 0, 0x44, 0x45, 0x55, 0x56, 0x66, 0, 0xA2}, false, 20},
      {"A3", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA3(0x11121314, 0x22, 0x33, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0, 0, 0x22, 0x33, 0, 0, 0, 0, 0, 0, 0xA3}, true, 20},
      {"A4", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA4(0x11121314, 0x22, 0x33, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0, 0, 0x22, 0x33, 0, 0, 0, 0, 0, 0, 0xA4}, false, 20},
      {"A5", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA5(0x11, 0x22, b, n); },
       {0xF1, 0x11, 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5}, false, 20},
      {"A6", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA6(0x1112, 0x22, 0x33, 0x44, 0x55565758, 0x66676869, 0x7778, 0x88, b, n); },
       {0xF1, 0x11, 0x12, 0xA2, 0x44, 0x55, 0x56, 0x57, 0x58, 0x67, 0x68, 0x69, 0x77, 0x78, 0x88, 0xA6}, true, 20},
      {"A7", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA7(0x11121314, 0x22, 0x33, 0x44, 0x55, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0, 0, 0, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 0xA7}, false, 20},
      {"A8", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA8(0x1112, 0x22, 0x33, 0x4445, 0x5556, 0x6667, 0x7778, 5, 9, b, n); },
       {0xF1, 0x11, 0x12, 0x22, 0x33, 0x44, 0x45, 0x56, 0x55, 0x66, 0x67, 0x77, 0x78, 0x03, 0, 0xA8}, true, 60},
      {"A8 f2 only", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA8(0, 0, 0, 0, 0, 0, 0, 0, -1, b, n); },
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0xA8}, true, 60},
      {"A9", [](C& c, std::uint8_t* b, int n) { return c.SendCmdA9(0x77, b, n); },
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA9}, true, 20},
      {"AA", [](C& c, std::uint8_t* b, int n) { return c.SendCmdAA(0x11, 0x22232425, b, n); },
       {0xF1, 0x11, 0, 0, 0, 0x22, 0x23, 0x24, 0x25, 0, 0, 0, 0, 0, 0, 0xAA}, true, 20},
      {"AB", [](C& c, std::uint8_t* b, int n) { return c.SendCmdAB(0x11121314, 0x22, 0x33, 0xFF, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0x22, 0x33, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xAB}, true, 20},
      {"AC read", [](C& c, std::uint8_t* b, int n) { return c.SendCmdAC(0x11121314, 0x7A2223, 0x3334, 0, b, n); },
       {0xF1, 0, 0x11, 0x12, 0x13, 0x14, 0, 0x22, 0x23, 0, 0, 0x33, 0x34, 0, 0, 0xAC}, true, 20},
      {"AC write", [](C& c, std::uint8_t* b, int n) { return c.SendCmdAC(0, 0, 0, 1, b, n); },
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xAC}, false, 20},
      {"AD", [](C& c, std::uint8_t* b, int n) { return c.SendCmdAD(0x11, b, n); },
       {0xF1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34}, true, 20, 0x1234},
      {"B0", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB0(b, n); },
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB0}, false, 20},
      {"B1", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB1(0x4200, 0x0040, b, n); },
       {0xF1, 0x42, 0x00, 0, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0xB1}, true, 20},
      {"B2", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB2(b, n); },
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB2}, true, 20},
      {"B3", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB3(0x1112, 0x22, b, n); },
       {0xF1, 0x11, 0x12, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB3}, false, 20},
      {"B4", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB4(0x11, b, n); },
       {0xF1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB4}, true, 20},
      {"B5", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB5(0x11121314, 0x2223, 0x33, 0x4445, 0x55, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0x22, 0x23, 0x44, 0x45, 0x33, 0, 0, 0, 0, 0x55, 0xB5}, true, 20},
      {"B6", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB6(0x11121314, 0x2223, 0x33, 0x4445, 0x55, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0x22, 0x23, 0x44, 0x45, 0x33, 0, 0, 0, 0, 0x55, 0xB6}, false, 20},
      {"B7", [](C& c, std::uint8_t* b, int n) { return c.SendCmdB7(0x11121314, 0x2223, 0x33, 0x4445, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0x22, 0x23, 0x44, 0x45, 0x33, 0, 0, 0, 0, 0, 0xB7}, true, 20},
      {"BE", [](C& c, std::uint8_t* b, int n) { return c.SendCmdBE(0x11121314, 0x2223, 0x33, 0x44, 0x5556, 0x66, 0x7778, 0x88, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0x22, 0x23, 0x33, 0x44, 0x55, 0x56, 0x66, 0x77, 0x78, 0x88, 0xBE}, false, 20},
      {"BF", [](C& c, std::uint8_t* b, int n) { return c.SendCmdBF(0x11121314, 0x2223, 0x33, 0x44, 0x5556, 0x66, 0x7778, 0x88, b, n); },
       {0xF1, 0x11, 0x12, 0x13, 0x14, 0x22, 0x23, 0x33, 0x44, 0x55, 0x56, 0x66, 0x77, 0x78, 0x88, 0xBF}, true, 20},
      {"00 TEST UNIT READY", [](C& c, std::uint8_t*, int) { return c.SendCmd00(); }, {0, 0, 0, 0, 0, 0}, false, 20, 0},
      {"28 READ(10)", [](C& c, std::uint8_t* b, int n) { return c.SendCmd28(0x00001234, 0x7F0001, b, n); },
       {0x28, 0, 0x00, 0x00, 0x12, 0x34, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}, true, 20, 512},
      {"2A WRITE(10)", [](C& c, std::uint8_t* b, int n) { return c.SendCmd2A(0x00000009, 1, b, n); },
       {0x2A, 0, 0, 0, 0, 0x09, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}, false, 20, 512},
  };
  return cases;
}

}  // namespace

TEST_F(SimStationTest, EverySenderPutsItsFieldsInPlace) {
  CDevice dev;
  ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
  CIcControl ic(&dev, 0);
  for (const SenderCase& c : SenderCases()) {
    // Drops whatever was recorded before, so that the trace holds this sender's command alone.
    station->ClearTrace();
    Bytes buffer(static_cast<std::size_t>(c.length));
    // An empty vector's data() need not be null, so a transfer without data passes nullptr
    // explicitly.
    EXPECT_EQ(c.send(ic, buffer.empty() ? nullptr : buffer.data(), c.length), 1) << c.name;
    const auto trace = station->Trace();
    // This has to stop the test on failure, because the lines below index trace[0].
    ASSERT_EQ(trace.size(), 1u) << c.name;
    EXPECT_EQ(trace[0].cdb, c.cdb) << c.name;
    EXPECT_EQ(trace[0].dataIn, c.dataIn) << c.name;
    EXPECT_EQ(trace[0].timeoutSeconds, c.timeout) << c.name;
    EXPECT_EQ(trace[0].length, static_cast<std::uint32_t>(c.length)) << c.name;
  }
}

TEST_F(SimStationTest, TheSimulatedControllerAnswersTheSenders) {
  UseStation(sim::PlainDiskStationText());  // a disk unit that is ready without a production
  CDevice dev;
  ASSERT_EQ(dev.OpenByPath(PathOf(2).c_str()), 1);
  CIcControl ic(&dev, 2);
  std::uint8_t status[64], chip[2048], b2[512];
  ASSERT_EQ(ic.SendCmdA0(0, 64, status, 64), 1);
  // The return value tells whether the command was carried out at all; the status tells how the
  // drive answered. Both are checked, since one can succeed without the other.
  EXPECT_EQ(ic.GetLastStatus(), 0);
  ASSERT_EQ(ic.SendCmdA1(0, 0, 0, chip, sizeof chip), 1);
  EXPECT_EQ(chip[8], 0x0F);  // four chip enables
  EXPECT_EQ(chip[16], 0x45);
  ASSERT_EQ(ic.SendCmdB2(b2, sizeof b2), 1);
  EXPECT_EQ(b2[0], 1);  // boot-code status of this drive
  EXPECT_EQ(ic.SendCmd00(), 1);
  EXPECT_EQ(ic.GetLastStatus(), 0);
  // A sub-opcode the controller does not know is sent but refused.
  std::uint8_t reply[16];
  // The call still returns 1 because the command reached the drive. The refusal appears only in
  // the status, so callers that look at the result alone would miss it.
  EXPECT_EQ(ic.SendCmdB4(0, reply, sizeof reply), 1);
  EXPECT_EQ(ic.GetLastStatus(), 2);
}

TEST_F(SimStationTest, FailedCommandRecordsErrorTwoOnlyDuringARun) {
  sim::FaultRule rule;
  // The rule makes only vendor command A0 fail on drive 0; B2 keeps working and serves as the
  // successful command further down.
  ASSERT_TRUE(sim::ParseFaultRule("vendor:A0:fail", &rule, nullptr));
  station->AddFault(0, rule);
  CDevice dev;
  ASSERT_EQ(dev.OpenByPath(PathOf(0).c_str()), 1);
  CIcControl ic(&dev, 0);
  std::uint8_t status[64];

  // Without an entry, and with an entry outside a run: only the result.
  EXPECT_EQ(ic.SendCmdA0(0, 64, status, 64), 0);
  CEntry entry;
  // The entry has no error object yet, which is the state outside a run, so the failure has
  // nowhere to be recorded.
  ic.SetEntry(&entry);
  EXPECT_EQ(ic.SendCmdA0(0, 64, status, 64), 0);

  auto run = std::make_shared<CErrorEx>();
  // Attaching an error object puts the entry into a run; from here on, a failed command is
  // recorded.
  entry.SetErrorEx(run);
  // A successful command must leave the last error at 0, so the 2 seen later can come only from
  // the failing A0.
  EXPECT_EQ(ic.SendCmdB2(status, 64), 1);
  EXPECT_EQ(run->GetLastError(), 0);
  EXPECT_EQ(ic.SendCmdA0(0, 64, status, 64), 0);
  EXPECT_EQ(run->GetLastError(), 2);
  EXPECT_EQ(run->GetErrorCount(), 0);  // callers add their own entries
  // Detaching the error object ends the run, so the check below concerns the result alone.
  entry.SetErrorEx(nullptr);

  // Without a device the sender reports failure through its result instead of using the null
  // pointer.
  CIcControl noDevice(nullptr, 0);
  noDevice.SetEntry(&entry);
  EXPECT_EQ(noDevice.SendCmd00(), 0);
}

TEST(IcControlCodePath, FamilyFolderOfEachControllerType) {
  // Types 2, 3 and 4 share one folder. Types outside 0 to 4 give an empty path, yet GetIcVersion
  // still returns them unchanged.
  const std::pair<int, const char*> cases[] = {{0, "8841"}, {1, "8841B"}, {2, "8851"}, {3, "8851"},
                                               {4, "8851"}, {5, ""},      {-1, ""}};
  for (auto [type, folder] : cases) {
    CIcControl ic(nullptr, type);
    EXPECT_EQ(ic.GetCodePath(), folder) << type;
    EXPECT_EQ(ic.GetIcVersion(), type);
  }
}

TEST_F(SimStationTest, ReadLoadDiskRemountsTheLetterAndWaits) {
  CDevice dev;
  // The fixture's sleeper adds up the requested waits, which the total further down relies on.
  dev.SetSleeper(&sleeper);
  ASSERT_EQ(dev.OpenByPath(PathOf(1).c_str()), 1);
  CIcControl ic(&dev, 3);
  // With no mount point on the letter the call gives up with 0 and without waiting; a wait here
  // would push the total past two.
  EXPECT_EQ(ic.ReadLoadDisk('K'), 0);  // no mount point to remove
  // Binds the letter to this drive, so that Refresh and the second ReadLoadDisk have a mount point
  // to work on.
  ASSERT_EQ(dev.RestoreMountPoint('K'), 1);
  EXPECT_EQ(ic.Refresh('K'), 1);
  EXPECT_EQ(ic.ReadLoadDisk('K'), 1);
  // The successful reload waits exactly twice, and neither the failed attempt nor Refresh adds to
  // it.
  EXPECT_EQ(sleeper.totalMs, 2 * CIcControl::kLoadDiskWaitMs);
  // After the reload the letter must point to the same drive again.
  EXPECT_EQ(GetLinkNameOfDrive('K'), PathOf(1));
  int dismounts = 0;
  // The drive's state is reached through a callback, so the counter is copied out to be checked
  // afterwards.
  station->WithDrive(1, [&](sim::SimDrive& d) { dismounts = d.dismounts; });
  EXPECT_EQ(dismounts, 2);  // Refresh, then the final dismount (the first ran while unbound)
  // The control object must report the device's current handle after the remount, not one it kept
  // from before.
  EXPECT_EQ(ic.GetDeviceHandle(), dev.GetHandle());
}
