/*
 * Sends standard SCSI and vendor command blocks to a simulated station and checks status, returned
 * data and sense bytes. Vendor builds the vendor blocks, the fixture's Send runs them on its
 * station, and ReadSeedWord fetches the changing status word from which a RAM write derives its
 * seed. Order matters in several tests: a new status read makes an older seed stale, REQUEST SENSE
 * reports on the command just before it, and fault rules are used up command by command.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "BuildSettings.h"
#include "sim/InterfacePathText.h"
#include "sim/KeyStream.h"
#include "sim/Station.h"
#include "sim/tests/support/SendCommand.h"

using namespace sim;

namespace {

using Cdb = std::array<std::uint8_t, 16>;

// Vendor blocks carry 0xF1 in byte 0 and the sub-opcode in byte 15. The index and value pairs are
// applied last, so a pair naming byte 0 or 15 would overwrite these; bytes not named stay zero.
Cdb Vendor(std::uint8_t sub, std::initializer_list<std::pair<int, std::uint8_t>> bytes = {}) {
  Cdb c{};
  c[0] = 0xF1;
  c[15] = sub;
  for (auto [at, v] : bytes) c[at] = v;
  return c;
}

// GoogleTest builds a new fixture object for each test, so written sectors, seed words and fault
// rules don't carry over from one test to the next.
class StationCommands : public ::testing::Test {
 protected:
  CommandResult Send(const Cdb& cdb, std::vector<std::uint8_t>& data, bool in, int drive = 0, int cdbLength = 16) {
    return simtest::Send(*station, drive, 0, cdb.data(), cdbLength, data, in);
  }
  // The word sits low byte first at offsets 16 and 17 of the 64-byte status reply: bytes 34 12
  // give 0x1234. Reading has a side effect, because the drive moves on to another word and seeds
  // made from the previous one no longer pass.
  std::uint16_t ReadSeedWord(int drive = 0) {
    std::vector<std::uint8_t> st(64);
    EXPECT_EQ(Send(Vendor(0xA0, {{4, 64}}), st, true, drive).status, 0);
    return static_cast<std::uint16_t>(st[16] | st[17] << 8);
  }
  std::unique_ptr<Station> station = simtest::PlainDiskStation();
};

}  // namespace

TEST_F(StationCommands, IdentityNamesTheControllerAndStatusWordChanges) {
  std::vector<std::uint8_t> id(1024);
  ASSERT_EQ(Send(Vendor(0xA0, {{4, 2}}), id, true, 2).outcome, Outcome::Completed);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 10), "chipY 2015");
  const std::uint16_t a = ReadSeedWord(), b = ReadSeedWord();
  EXPECT_NE(a, b);
  // The same seed gives the same words: the station is deterministic.
  auto again = Station::Default();
  // The request is built by hand because the fixture's Send is tied to its own station. The
  // identity read above went to drive 2, so a is the first word drive 0 gave, and it is compared
  // with the first word of drive 0 here.
  std::vector<std::uint8_t> st(64);
  CommandRequest r;
  const Cdb c = Vendor(0xA0, {{4, 64}});
  r.drive = 0, r.cdb = c.data(), r.cdbLength = 16, r.data = st.data(), r.length = 64, r.dataIn = true;
  again->Execute(r);
  EXPECT_EQ(static_cast<std::uint16_t>(st[16] | st[17] << 8), a);

  // Never the same word twice in a row, however long the drive runs.
  int repeats = 0;
  station->WithDrive(0, [&](SimDrive& d) {
    std::uint16_t last = d.seedWord;
    // A 16-bit word has 65536 values, so 300000 steps must come back to earlier words; only two
    // equal neighbours count as a repeat.
    for (int i = 0; i < 300000; ++i) {
      const std::uint16_t next = d.NextSeedWord();
      repeats += next == last;
      last = next;
    }
  });
  EXPECT_EQ(repeats, 0);
}

TEST_F(StationCommands, RamWriteChecksTheSeedAndStoresThePlainBytes) {
  const std::vector<std::uint8_t> plain = {1, 2, 3, 4, 5};
  const std::uint16_t seed = ReadSeedWord() ^ build_settings::kDeviceSeedGuard;
  // The data phase is a whole 512-byte sector, but only the first five bytes are payload and go
  // through the key stream. The 0xCC filler stays as it is.
  std::vector<std::uint8_t> wire(512, 0xCC);
  std::copy(plain.begin(), plain.end(), wire.begin());
  ApplyKeyStream(wire.data(), plain.size(), seed);
  // The two commands place the same address differently: A2 takes 0x1234 in bytes 3 and 4, while
  // the B1 read below takes it in bytes 1 and 2. Byte 6 holds the length 5 in both, and bytes 11
  // and 12 carry the seed, high byte first.
  const Cdb a2 = Vendor(0xA2, {{1, 0}, {3, 0x12}, {4, 0x34}, {6, 5}, {11, std::uint8_t(seed >> 8)}, {12, std::uint8_t(seed)}});
  ASSERT_EQ(Send(a2, wire, false).status, 0);
  std::vector<std::uint8_t> back(5);
  ASSERT_EQ(Send(Vendor(0xB1, {{1, 0x12}, {2, 0x34}, {6, 5}}), back, true).status, 0);
  EXPECT_EQ(back, plain);

  // A seed made from a stale status word is refused and changes nothing.
  ReadSeedWord();
  std::vector<std::uint8_t> other(512, 0xEE);
  // The 0xEE filler differs from the stored bytes, so the read that follows would show a write
  // that got through.
  EXPECT_EQ(Send(a2, other, false).status, 2);
  ASSERT_EQ(Send(Vendor(0xB1, {{1, 0x12}, {2, 0x34}, {6, 5}}), back, true).status, 0);
  EXPECT_EQ(back, plain);

  // A true length beyond the data phase is refused, never read past.
  const std::uint16_t s2 = ReadSeedWord() ^ build_settings::kDeviceSeedGuard;
  // Bytes 5 and 6 give a length of 0x0201, or 513, one more than the 512 bytes sent. The seed is
  // fresh, so the length is the only reason left to refuse.
  const Cdb big = Vendor(0xA2, {{5, 0x02}, {6, 0x01}, {11, std::uint8_t(s2 >> 8)}, {12, std::uint8_t(s2)}});
  std::vector<std::uint8_t> shortPhase(512);
  EXPECT_EQ(Send(big, shortPhase, false).status, 2);
}

TEST_F(StationCommands, StandardCommandsAnswerLikeADisk) {
  std::vector<std::uint8_t> none;
  Cdb tur{};
  EXPECT_EQ(Send(tur, none, false, 0, 6).status, 0);

  std::vector<std::uint8_t> inq(36);
  Cdb inquiry{0x12, 0, 0, 0, 36};
  ASSERT_EQ(Send(inquiry, inq, true, 0, 6).status, 0);
  EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 16), "Tandrel ");

  std::vector<std::uint8_t> cap(8);
  Cdb rc{0x25};
  ASSERT_EQ(Send(rc, cap, true, 0, 10).status, 0);
  // READ CAPACITY returns the last block address, not the count, high byte first. 15663104 sectors
  // give 15663103, which arrives as 00 EE FF FF.
  const std::uint32_t last = cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
  EXPECT_EQ(last, 15663104u - 1);

  std::vector<std::uint8_t> sector(512, 0x5A), readBack(512);
  Cdb w{0x2A, 0, 0, 0, 0, 9, 0, 0, 1};
  ASSERT_EQ(Send(w, sector, false, 0, 10).status, 0);
  Cdb r{0x28, 0, 0, 0, 0, 9, 0, 0, 1};
  ASSERT_EQ(Send(r, readBack, true, 0, 10).status, 0);
  EXPECT_EQ(readBack, sector);
  // Two sectors into a one-sector buffer: refused, buffer untouched.
  Cdb r2{0x28, 0, 0, 0, 0, 9, 0, 0, 2};
  std::vector<std::uint8_t> small(512, 0x11);
  EXPECT_EQ(Send(r2, small, true, 0, 10).status, 2);
  EXPECT_EQ(small, std::vector<std::uint8_t>(512, 0x11));
}

// A drive that never got its disks answers its disk unit's data commands
// as a blank controller: not ready, medium not present. It still answers
// INQUIRY and the vendor commands, so it can be detected and produced.
TEST_F(StationCommands, NeverProducedDriveHasNoMedium) {
  station = Station::Default();
  const struct {
    Cdb cdb;
    int cdbLength;
    std::size_t bytes;
    bool in;
  } commands[] = {{Cdb{}, 6, 0, false},                                     // TEST UNIT READY
                  {Cdb{0x25}, 10, 8, true},                                 // READ CAPACITY
                  {Cdb{0x28, 0, 0, 0, 0, 9, 0, 0, 1}, 10, 512, true},       // READ(10)
                  {Cdb{0x2A, 0, 0, 0, 0, 9, 0, 0, 1}, 10, 512, false}};    // WRITE(10)
  for (const auto& c : commands) {
    SCOPED_TRACE("opcode " + std::to_string(c.cdb[0]));
    // Sense is fetched after each refusal, inside the loop, so that bytes 2 (sense key) and 12
    // (additional code) describe this command and not an earlier one.
    std::vector<std::uint8_t> data(c.bytes, 0x5A), sense(18);
    EXPECT_EQ(Send(c.cdb, data, c.in, 0, c.cdbLength).status, 2);
    Cdb rs{0x03, 0, 0, 0, 18};
    ASSERT_EQ(Send(rs, sense, true, 0, 6).status, 0);
    EXPECT_EQ(sense[2], 0x02);
    EXPECT_EQ(sense[12], 0x3A);
  }
  std::vector<std::uint8_t> inq(36), id(1024);
  Cdb inquiry{0x12, 0, 0, 0, 36};
  EXPECT_EQ(Send(inquiry, inq, true, 0, 6).status, 0);
  ASSERT_EQ(Send(Vendor(0xA0, {{4, 2}}), id, true, 0).status, 0);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 5), "chipX");
}

TEST_F(StationCommands, UnknownCommandsAndWrongDirectionsAreRefused) {
  std::vector<std::uint8_t> buf(64);
  EXPECT_EQ(Send(Vendor(0xAD), buf, true).status, 2);          // not a known sub-opcode
  EXPECT_EQ(Send(Vendor(0xA1), buf, false).status, 2);         // A1 sends data in only
  Cdb tooShort = Vendor(0xA0, {{4, 64}});
  EXPECT_EQ(Send(tooShort, buf, true, 0, 10).status, 2);       // vendor blocks are 16 bytes
  std::vector<std::uint8_t> sense(18);
  Cdb rs{0x03, 0, 0, 0, 18};
  ASSERT_EQ(Send(rs, sense, true, 0, 6).status, 0);
  // Sense key 5 is an illegal request. With only 10 bytes sent, the sub-opcode in byte 15 lies
  // outside the block.
  EXPECT_EQ(sense[2], 0x05);
  EXPECT_EQ(sense[12], 0x24);  // invalid field: the short vendor block
}

TEST_F(StationCommands, FaultsTimeOutFailAnswerStatusAndVanish) {
  FaultRule timeout;
  ASSERT_TRUE(ParseFaultRule("vendor:A0:timeout:2", &timeout, nullptr));
  station->AddFault(1, timeout);
  std::vector<std::uint8_t> st(64);
  EXPECT_EQ(Send(Vendor(0xA0, {{4, 64}}), st, true, 1).outcome, Outcome::TimedOut);
  EXPECT_EQ(Send(Vendor(0xA0, {{4, 64}}), st, true, 1).outcome, Outcome::TimedOut);
  EXPECT_EQ(Send(Vendor(0xA0, {{4, 64}}), st, true, 1).outcome, Outcome::Completed);

  FaultRule status;
  ASSERT_TRUE(ParseFaultRule("scsi:00:status=02:1", &status, nullptr));
  station->AddFault(1, status);
  std::vector<std::uint8_t> none;
  Cdb tur{};
  EXPECT_EQ(Send(tur, none, false, 1, 6).status, 2);
  EXPECT_EQ(Send(tur, none, false, 1, 6).status, 0);

  FaultRule garbage;
  ASSERT_TRUE(ParseFaultRule("vendor:A1:garbage:1", &garbage, nullptr));
  station->AddFault(1, garbage);
  std::vector<std::uint8_t> info(2048);
  ASSERT_EQ(Send(Vendor(0xA1), info, true, 1).status, 0);
  EXPECT_NE(std::string(info.begin(), info.end()), std::string(2048, '\0'));

  FaultRule vanish;
  ASSERT_TRUE(ParseFaultRule("any:vanish:1:1", &vanish, nullptr));
  station->AddFault(1, vanish);
  // The rule's last two numbers are its count and the commands to skip first. The first command
  // passes, the second triggers the rule, and the third fails because the drive is already gone,
  // although the rule's count of one is used up.
  EXPECT_EQ(Send(tur, none, false, 1, 6).outcome, Outcome::Completed);  // skipped once
  EXPECT_EQ(Send(tur, none, false, 1, 6).outcome, Outcome::Failed);
  EXPECT_FALSE(station->IsPresent(1));
  EXPECT_EQ(Send(tur, none, false, 1, 6).outcome, Outcome::Failed);
  EXPECT_EQ(station->Units().size(), 3u);

  const auto trace = station->Trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().drive, 1);
  EXPECT_EQ(trace.back().outcome, Outcome::Failed);
  // Commands that time out are traced too: the oldest record is the first A0 command, which never
  // completed.
  EXPECT_EQ(trace.front().cdb[15], 0xA0);
}
