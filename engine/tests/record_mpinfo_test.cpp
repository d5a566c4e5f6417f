/*
 * Checks that an entry's production record survives a trip through bytes: it is packed, unpacked
 * into a second entry, refused when damaged and updated over repeated productions. The fixture
 * supplies zeroed settings, a fake flash and a fake pre-scan, and its ProducedRecord makes the
 * byte vector that the fixture's tests start from. They then read header fields at fixed offsets
 * or patch the bytes before handing them to Unpack. The version-text test at the end needs no
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/record/MpInfoManager.h"
#include "engine/record/RecordLayer.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Archive.h"

namespace {

// The 64 blocks times 16 page-mask bytes give the 1024-byte good-page map that ProducedRecord
// fills and the first test expects back, so these sizes must change together.
struct FakeFlash : IFlashModelLink {
  CFlash* GetFlash() override { return nullptr; }
  int GetChipCount() const override { return 1; }
  int GetTotalBlocks() const override { return 64; }
  int GetPageMaskBytes() const override { return 16; }
  int GetSectorMaskBytes() const override { return 1; }
  bool IsBlockValid(int) const override { return true; }
  int GetPlaneIndex(int block) const override { return block % 2; }
  bool LoadPageMaskSetting(int, uint8_t*) const override { return false; }
};

// A pre-scan result of some bytes, stored with their count.
struct FakePreScan : IPreScanLink {
  CPreScan* GetPreScan() override { return nullptr; }
  int GetResultKind() const override { return 1; }
  bool IsWordLineMode() const override { return false; }
  int GetPlaneErrorLimit(int, int) const override { return 0; }
  // Remembers the version it is handed, which lets a test see the schema a record was loaded with.
  // The stored form is a 32-bit count followed by that many bytes.
  bool Serialize(CArchive& ar, uint16_t version) override {
    seenVersion = version;
    if (ar.IsStoring()) {
      ar << static_cast<int32_t>(bytes.size());
      ar.Write(bytes.data(), bytes.size());
      return true;
    }
    // The vector takes its size from the stored count before the read, and the archive's state
    // afterwards decides whether the load succeeded.
    const int32_t n = ar.ReadCount(1);
    bytes.resize(static_cast<size_t>(n));
    ar.Read(bytes.data(), bytes.size());
    return ar.Good();
  }
  std::vector<uint8_t> bytes;
  uint16_t seenVersion = 0;
};

// Only the top byte needs the unsigned cast: 0x80 or more shifted left by 24 does not fit a signed
// int. The bytes 44 33 22 11 give 0x11223344.
uint32_t Le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

class MpInfoRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    setting = std::make_unique<UserSetting>();
    // This must come before the assignments below, which it would otherwise wipe. Fields that a
    // test does not set are zero.
    std::memset(static_cast<void*>(setting.get()), 0, sizeof(UserSetting));
    // Level 1 makes AddHistory treat the run as a first production. The three values come back in
    // header bytes 8, 9 and 10.
    setting->ScanLevel = 1;
    setting->EccLevel = 7;
    setting->OptimizeType = 3;
    // MakeEntry sets no pre-scan, so the one a reading entry holds after Unpack comes from this
    // builder. The casts to FakePreScan rely on that.
    GetEntryLayerBuilders().newPreScan = [](CEntry&) { return std::make_unique<FakePreScan>(); };
  }
  void TearDown() override { GetEntryLayerBuilders().newPreScan = nullptr; }

  std::unique_ptr<CEntry> MakeEntry() {
    auto entry = std::make_unique<CEntry>(setting.get(), nullptr);
    FlashSetting fs{};
    fs.NandFlashFlag = 0x1234;
    fs.NandEnableInfo = 0x0042;
    fs.ExtFlag = 0x00080001;
    entry->SetFlashSetting(fs);
    entry->SetFlash(std::make_unique<FakeFlash>());
    entry->SetMpInfoManager(MakeProductionRecordLink(*entry));
    return entry;
  }

  // A produced entry's record: a pre-scan of `scanBytes` bytes and a good-page map.
  std::vector<uint8_t> ProducedRecord(size_t scanBytes = 3000) {
    auto entry = MakeEntry();
    auto scan = std::make_unique<FakePreScan>();
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and shifted data shows.
    // Byte 2999 is 20993 mod 256, which is 1.
    for (size_t i = 0; i < scanBytes; ++i) scan->bytes.push_back(static_cast<uint8_t>(i * 7));
    entry->SetPreScan(std::move(scan));
    std::vector<uint8_t> map(64 * 16, 0xFF);
    // One byte that is not 0xFF tells a restored map from one reset to 0xFF.
    map[5] = 0x3C;
    entry->SetGoodPageMap(map);
    entry->SetTablePlane(3);
    CMpInfoManager* record = entry->GetMpInfoManager();
    EXPECT_EQ(record->Pack(), 1);
    record->SetHeaderValue(0, 0x11223344);
    record->SetHeaderValue(1, 0x55667788);
    // A third table copy has no word: the settings bytes and time stay.
    EXPECT_EQ(record->SetHeaderValue(2, 0xDEADBEEF), 0);
    record->SetMultiBind(1);
    record->AddHistory(123456);
    return std::vector<uint8_t>(record->GetBuffer(), record->GetBuffer() + record->GetLength());
  }

  std::unique_ptr<UserSetting> setting;
};

TEST_F(MpInfoRecord, PacksTheHeaderAndUnpacksTheStateIntoAnotherEntry) {
  const std::vector<uint8_t> bytes = ProducedRecord();
  ASSERT_GT(bytes.size(), static_cast<size_t>(CMpInfoManager::kHeaderBytes));
  const uint8_t* h = bytes.data();
  EXPECT_EQ(Le32(h + 0), 0x11223344u);
  EXPECT_EQ(Le32(h + 4), 0x55667788u);
  EXPECT_EQ(h[8], 1);
  EXPECT_EQ(h[9], 7);
  EXPECT_EQ(h[10], 3);
  EXPECT_GE(h[11] | h[12] << 8, 2020);  // the year of the local time
  EXPECT_EQ(Le32(h + 27), ParseVersion(GetModuleFileVersion()));
  EXPECT_EQ(h[31] | h[32] << 8, 12);
  EXPECT_EQ(Le32(h + 33), 123456u);
  // The length word counts the payload alone, without the header.
  EXPECT_EQ(Le32(h + 158), bytes.size() - CMpInfoManager::kHeaderBytes);
  EXPECT_EQ(h[162] | h[163] << 8, 0x1234);
  EXPECT_EQ(h[164] | h[165] << 8, 0x0042);
  EXPECT_EQ(h[166] | h[167] << 8, 3);
  EXPECT_EQ(h[236], 1);
  EXPECT_EQ(Le32(h + 237), 0x00080001u);
  for (int i = 168; i < 236; ++i) ASSERT_EQ(h[i], 0) << i;

  auto other = MakeEntry();
  CMpInfoManager* record = other->GetMpInfoManager();
  ASSERT_EQ(record->Unpack(bytes.data(), static_cast<int>(bytes.size())), 1);
  EXPECT_EQ(record->GetLength(), static_cast<int>(bytes.size()));
  EXPECT_EQ(record->GetHeaderValue(0), 0x11223344u);
  auto* scan = static_cast<FakePreScan*>(other->GetPreScanLink());
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->seenVersion, 12);
  ASSERT_EQ(scan->bytes.size(), 3000u);
  EXPECT_EQ(scan->bytes[2999], static_cast<uint8_t>(2999 * 7));
  ASSERT_EQ(other->GetGoodPageMap().size(), 64u * 16u);
  EXPECT_EQ(other->GetGoodPageMap()[5], 0x3C);
}

TEST_F(MpInfoRecord, LoadsWithTheStoredSchemaAndResetsTheMapBelowTwo) {
  for (uint16_t schema : {1, 2, 6, 12}) {
    std::vector<uint8_t> bytes = ProducedRecord(10);
    // The schema word is low byte first. Only this word changes, so the payload still holds a map
    // with 0x3C; below schema 2 the entry must show 0xFF there regardless.
    bytes[31] = static_cast<uint8_t>(schema);
    bytes[32] = 0;
    auto entry = MakeEntry();
    ASSERT_EQ(entry->GetMpInfoManager()->Unpack(bytes.data(), static_cast<int>(bytes.size())), 1) << schema;
    EXPECT_EQ(static_cast<FakePreScan*>(entry->GetPreScanLink())->seenVersion, schema);
    EXPECT_EQ(entry->GetGoodPageMap()[5], schema < 2 ? 0xFF : 0x3C) << schema;
  }
}

TEST_F(MpInfoRecord, RefusesTruncatedAndLyingRecordsWithoutReadingPastThem) {
  const std::vector<uint8_t> good = ProducedRecord();
  const uint32_t payload = static_cast<uint32_t>(good.size() - CMpInfoManager::kHeaderBytes);
  struct Case {
    const char* name;
    size_t keep;          // bytes of the record handed over
    // Being 64 bits wide, it can hold 0xFFFFFFFF as a positive number, distinct from the -1 that
    // keeps the stored word.
    int64_t lengthWord;   // word at 158, -1 as stored
    int flipAt;           // payload byte flipped, -1 none
  };
  const Case cases[] = {
      {"shorter than the header", 673, -1, -1},
      {"header only", 674, -1, -1},
      {"payload cut short", good.size() - 1, -1, -1},
      {"length one past the record", good.size(), payload + 1, -1},
      {"length far past the record", good.size(), 0xFFFFFFFF, -1},
      {"length short of the stream", good.size(), payload - 1, -1},
      {"corrupt payload", good.size(), -1, 40},
  };
  for (const Case& c : cases) {
    // An exact-size heap copy, so that a read past it shows under the sanitizer.
    std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<long>(c.keep));
    if (c.lengthWord >= 0) {
      const uint32_t w = static_cast<uint32_t>(c.lengthWord);
      for (int i = 0; i < 4; ++i) bytes[158 + i] = static_cast<uint8_t>(w >> (8 * i));
    }
    if (c.flipAt >= 0) bytes[CMpInfoManager::kHeaderBytes + c.flipAt] ^= 0x55;
    auto entry = MakeEntry();
    CMpInfoManager* manager = entry->GetMpInfoManager();
    // A refused record leaves the manager with the record it held before.
    ASSERT_EQ(manager->Unpack(good.data(), static_cast<int>(good.size())), 1);
    const std::vector<uint8_t> header(manager->GetHeader(), manager->GetHeader() + CMpInfoManager::kHeaderBytes);
    EXPECT_EQ(manager->Unpack(bytes.data(), static_cast<int>(bytes.size())), 0) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(manager->GetHeader(), manager->GetHeader() + CMpInfoManager::kHeaderBytes), header)
        << c.name;
    // Compared with ASSERT because the std::equal below reads good.size() bytes from the manager's
    // buffer.
    ASSERT_EQ(manager->GetLength(), static_cast<int>(good.size())) << c.name;
    EXPECT_TRUE(std::equal(good.begin(), good.end(), manager->GetBuffer())) << c.name;
  }
}

TEST_F(MpInfoRecord, HistoryKeepsTheLastFiveReproductionsAndAFirstProductionClearsIt) {
  const std::vector<uint8_t> first = ProducedRecord(10);
  // Any re-production needs a level other than the fixture's 1, at which AddHistory would clear
  // the entries instead of adding one.
  setting->ScanLevel = 2;
  auto entry = MakeEntry();
  CMpInfoManager* record = entry->GetMpInfoManager();
  ASSERT_EQ(record->Unpack(first.data(), static_cast<int>(first.size())), 1);
  // Entries are 24 bytes long, start at 38 and hold their capacity at offset 20. Five of them end
  // at 158, where the payload length begins.
  const auto history = [&](int k) { return Le32(record->GetBuffer() + 38 + 24 * k + 20); };
  // Six runs store 1001 to 1006; the oldest drops out and leaves 1002 to 1006, oldest first.
  for (uint32_t run = 1; run <= 6; ++run) record->AddHistory(1000 + run);
  EXPECT_EQ(record->GetBuffer()[37], 6);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(history(k), 1002u + static_cast<uint32_t>(k)) << k;
  EXPECT_EQ(Le32(record->GetBuffer() + 33), 123456u);  // the first production's capacity stays
  EXPECT_EQ(Le32(record->GetBuffer() + 38 + 16), ParseVersion(GetModuleFileVersion()));
  EXPECT_EQ(record->GetLength(), static_cast<int>(first.size()));  // the payload stays as it was

  // Past 255 re-productions the count stays and the entries still rotate.
  for (uint32_t run = 7; run <= 300; ++run) record->AddHistory(1000 + run);
  EXPECT_EQ(record->GetBuffer()[37], 255);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(history(k), 1296u + static_cast<uint32_t>(k)) << k;

  setting->ScanLevel = 1;  // a first production over a record read before
  auto fresh = MakeEntry();
  CMpInfoManager* again = fresh->GetMpInfoManager();
  std::vector<uint8_t> read(record->GetBuffer(), record->GetBuffer() + record->GetLength());
  ASSERT_EQ(again->Unpack(read.data(), static_cast<int>(read.size())), 1);
  again->AddHistory(777);
  EXPECT_EQ(again->GetBuffer()[37], 0);
  for (int i = 38; i < 158; ++i) ASSERT_EQ(again->GetBuffer()[i], 0) << i;
  EXPECT_EQ(again->GetHeaderValue(0), 0x11223344u);  // boot pages and multi-bind kept
  EXPECT_EQ(again->GetBuffer()[236], 1);
  EXPECT_EQ(Le32(again->GetBuffer() + 33), 777u);
}

// A part takes one byte, filled from the top, except that the last part goes to the lowest byte:
// 1.2.3 gives 01 02 00 03. A part above 255 keeps its low byte, so 300 (0x12C) becomes 2C, and a
// part that is no number counts as 0.
TEST(MpInfoVersion, PacksDottedVersionTexts) {
  const struct {
    const char* text;
    uint32_t packed;
  } cases[] = {{"1.0.2.3", 0x01000203}, {"2.1", 0x02000001}, {"1.2.3", 0x01020003},
               {"", 0},                 {"7", 0x00000007},  {"300.1.x.4", 0x2C010004}};
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.packed) << c.text;
}

}  // namespace
