// The e-fuse record on the simulated controller, whose e-fuse bits can be
// set but never cleared.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "engine/drive/Efuse.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "sim/Station.h"

namespace {

class EfuseTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    entry = OpenEntry(0);
    run = std::make_shared<CErrorEx>();
    entry->SetErrorEx(run);
  }
  std::array<uint8_t, 16> Burned() {
    std::array<uint8_t, 16> bits{};
    station->WithDrive(0, [&](sim::SimDrive& d) { bits = d.efuse; });
    return bits;
  }
  static int Bits(const std::array<uint8_t, 16>& r, int first, int count) {
    int v = 0;
    for (int i = 0; i < count; ++i) v |= ((r[(first + i) / 8] >> ((first + i) % 8)) & 1) << i;
    return v;
  }
  std::unique_ptr<CEntry> entry;
  std::shared_ptr<CErrorEx> run;
};

TEST_F(EfuseTest, RecordLayoutOnTheWire) {
  CEfuse efuse(entry.get());
  efuse.SetHeader(0x12);
  efuse.AddItem(11, 0x01020304);
  efuse.AddItem(3, 5);
  efuse.AddItem(3, 9);  // a code already present is ignored
  ASSERT_EQ(efuse.WriteRecord(), 1);
  const std::array<uint8_t, 16> r = Burned();
  EXPECT_EQ(r[0], 0x12);
  EXPECT_EQ(Bits(r, 8, 4), 3);
  EXPECT_EQ(Bits(r, 12, 4), 5);
  EXPECT_EQ(Bits(r, 16, 4), 11);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Bits(r, 20 + 8 * i, 8), i + 1);  // most significant byte first
  EXPECT_EQ(r[15] >> 4, CEfuse::CheckNibbleOf(r.data()));
  // The same record again is fine; another one over it is refused and
  // leaves the burned bits alone.
  EXPECT_EQ(efuse.WriteRecord(), 1);
  CEfuse other(entry.get());
  other.SetHeader(0x13);
  EXPECT_EQ(other.WriteRecord(), 0);
  EXPECT_EQ(Burned(), r);
  EXPECT_NE(run->GetErrorList().find("Efuse 已写过"), std::string::npos);
}

TEST_F(EfuseTest, ItemsMustFitAndBeKnown) {
  CEfuse full(entry.get());
  for (uint8_t code : {11, 12, 13}) full.AddItem(code, 0xFFFFFFFF);
  full.AddItem(3, 0xF);  // ends at bit 124: accepted
  CEfuse over(entry.get());
  for (uint8_t code : {11, 12, 13}) over.AddItem(code, 1);
  over.AddItem(3, 1);
  over.AddItem(4, 1);  // one more 4-bit item does not fit
  EXPECT_EQ(over.WriteRecord(), 0);
  CEfuse unknown(entry.get());
  unknown.AddItem(2, 1);
  EXPECT_EQ(unknown.WriteRecord(), 0);
  EXPECT_EQ(Burned(), (std::array<uint8_t, 16>{}));  // nothing burned by a refusal
  const std::string list = run->GetErrorList();
  EXPECT_NE(list.find("Efuse 参数设置长度超出"), std::string::npos);
  EXPECT_NE(list.find("Efuse 命令不识别"), std::string::npos);
  EXPECT_EQ(full.WriteRecord(), 1);
  EXPECT_EQ(Bits(Burned(), 112, 12), 0xFFF);  // the 4-bit item's value ends at bit 123
}

TEST_F(EfuseTest, MarkBadBurnsUntilTheCheckFails) {
  // A blank record: the highest free bits below the nibble, nibble 0 kept.
  ASSERT_EQ(entry->WriteBadEfuse(), 1);
  std::array<uint8_t, 16> r = Burned();
  EXPECT_TRUE(Bits(r, 123, 1));
  EXPECT_EQ(r[15] >> 4, 0);
  EXPECT_NE(CEfuse::CheckNibbleOf(r.data()), 0);
  for (int bit = 0; bit < 122; ++bit) EXPECT_EQ(Bits(r, bit, 1), 0) << bit;
  // Now neither blank nor valid: not touched again.
  EXPECT_EQ(entry->WriteBadEfuse(), 0);
  EXPECT_EQ(Burned(), r);

  // A valid record is marked too; a running job refuses the mark.
  UseDrives("");
  entry.reset();
  entry = OpenEntry(0);
  CEfuse efuse(entry.get());
  efuse.SetHeader(0x21);
  ASSERT_EQ(efuse.WriteRecord(), 1);
  entry->GetJobTurnstile().Take();
  ASSERT_EQ(entry->Refresh(1), 1);
  EXPECT_EQ(entry->WriteBadEfuse(), -1);
  entry->GetJobTurnstile().Release();
  while (entry->GetState() != 0) std::this_thread::yield();
  EXPECT_EQ(entry->WriteBadEfuse(), 1);
  r = Burned();
  EXPECT_EQ(r[0], 0x21);
  EXPECT_NE(r[15] >> 4, CEfuse::CheckNibbleOf(r.data()));

  // A command that fails is an I/O failure.
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xAB, sim::FaultKind::Fail, 0, -1});
  EXPECT_EQ(entry->WriteBadEfuse(), -1);
}

}  // namespace
