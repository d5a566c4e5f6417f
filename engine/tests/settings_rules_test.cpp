// The settings record's own rules: the cycle key, web keys, capacity ranges,
// bins and the hex text reader.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/settings/BinHelpers.h"
#include "engine/store/IniStore.h"
#include "engine/tests/support/StoreTestFiles.h"
#include "tests/support/TempFolder.h"
#include "engine/settings/UserSetting.h"
#include "platform/text/Utf.h"

namespace {

// A record with a fresh empty store of its own.
struct RecordWithStore {
  // The member initialiser of record runs before this body, so the handle assigned here is not
  // overwritten. The record holds a handle, not the store itself, and the destructor gives the
  // store back through the same record.
  RecordWithStore() { record.Store = RegisterIniStore(std::make_unique<CIniStore>()); }
  ~RecordWithStore() { DeleteIniStore(record); }
  CIniStore& Store() { return *GetUserSettingStore(&record); }
  UserSetting record{};
};

TEST(SettingsCycle, KeyRuleTable) {
  struct Case {
    int usePub;
    int isSpec;
    const char* spec;
    const char* inUse;
    const char* section;  // where the cycle goes; null: nowhere
    const char* key;
  };
  // UsePubCycle wins over everything else. Without it, IsSpecFlash picks SpecFlashId, else
  // FlashIdInUse, as the key in [Cycle]. An empty chosen id saves the cycle nowhere: the last row
  // has spec "" and does not fall back to "98DE".
  const Case cases[] = {
      {1, 0, "AD3A", "98DE", "Config", "CycleIndex"},
      {0, 1, "AD3A", "98DE", "Cycle", "AD3A"},
      {0, 0, "AD3A", "98DE", "Cycle", "98DE"},
      {0, 0, "AD3A", "", nullptr, nullptr},  // no drive attached
      {0, 1, "", "98DE", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    RecordWithStore r;
    // The store starts at 4 and the record holds 9, so the check below can tell a save that wrote
    // the public key from one that left it alone.
    r.Store().SetInt("Config", "CycleIndex", 4);
    r.record.UsePubCycle = c.usePub;
    r.record.IsSpecFlash = c.isSpec;
    r.record.CycleIndex = 9;
    text::ToField(c.spec, r.record.SpecFlashId);
    text::ToField(c.inUse, r.record.FlashIdInUse);
    SaveUserSetting(r.record);
    const std::string where = c.section ? c.section : "-";
    EXPECT_EQ(r.Store().GetInt("Config", "CycleIndex", -1), c.usePub ? 9 : 4) << where;
    if (c.section != nullptr && std::strcmp(c.section, "Cycle") == 0) {
      EXPECT_EQ(r.Store().GetInt("Cycle", c.key, -1), 9);
    } else {
      // Rows for [Config] and for nowhere both come here: neither may create a [Cycle] section.
      // The string is built from the returned length, so zeros between names do not end the search
      // early.
      std::vector<char> names(CIniStore::kSectionNamesBytes);
      const int n = r.Store().GetSectionNames(names.data());
      EXPECT_EQ(std::string(names.data(), static_cast<size_t>(n)).find("Cycle"), std::string::npos) << where;
    }
  }
}

TEST(SettingsWebKeys, LoadStopsAtFirstEmptyUrl) {
  tandreltest::TempFolder dir;
  storetest::WriteProtected(dir.File("c.bin"),
                            "[WebKey]\r\nUrl_0=616263\r\nKeyboard_0=5\r\nDoubleReturn_0=1\r\n"
                            "Url_1=\r\nUrl_2=646566\r\nKeyboard_2=7\r\n");
  UserSetting r{};
  ASSERT_TRUE(LoadUserSetting(r, dir.File("c.bin")));
  EXPECT_EQ(r.WebKeyCount, 1);
  EXPECT_EQ(text::FromField(r.WebKeys[0].Url), "abc");
  EXPECT_EQ(r.WebKeys[0].Keyboard, 5);
  EXPECT_EQ(r.WebKeys[0].DoubleReturn, 1);
  // Keyboard_2=7 is in the file, yet the field stays 0: the load ends at the empty Url_1 and does
  // not skip over gaps, so web keys must be numbered without holes.
  EXPECT_EQ(r.WebKeys[2].Keyboard, 0);
  DeleteIniStore(r);
}

TEST(SettingsWebKeys, UrlFormAndEntriesPastTheCount) {
  // Each byte becomes two hex digits, here 'a' = 61, 'b' = 62, 'c' = 63.
  EXPECT_EQ(EncodeWebKeyUrl("abc"), "616263");
  EXPECT_EQ(DecodeWebKeyUrl("616263"), "abc");
  EXPECT_EQ(DecodeWebKeyUrl(EncodeWebKeyUrl("http://x.test/ä?a=1")), "http://x.test/ä?a=1");
  EXPECT_EQ(DecodeWebKeyUrl("41424"), "AB");  // an odd last digit is dropped by the terminator

  RecordWithStore r;
  // Only entry 0 counts. Entry 1 still holds old text, which the save must not let through.
  r.record.WebKeyCount = 1;
  text::ToField("abc", r.record.WebKeys[0].Url);
  r.record.WebKeys[0].Keyboard = 3;
  text::ToField("stale", r.record.WebKeys[1].Url);
  SaveUserSetting(r.record);
  EXPECT_EQ(r.Store().GetString("WebKey", "Url_0", "-"), "616263");
  EXPECT_EQ(r.Store().GetString("WebKey", "Keyboard_0", "-"), "3");
  // The default "-" would mean a missing key. Getting "" shows that entries past the count are
  // written with empty values, up to number 79, so old ones in the store are cleared.
  EXPECT_EQ(r.Store().GetString("WebKey", "Url_1", "-"), "");
  EXPECT_EQ(r.Store().GetString("WebKey", "Keyboard_79", "-"), "");

  // A long stored URL is cut to the field.
  const std::string longUrl = EncodeWebKeyUrl(std::string(400, 'u'));
  tandreltest::TempFolder dir;
  storetest::WriteProtected(dir.File("c.bin"), "[WebKey]\r\nUrl_0=" + longUrl + "\r\n");
  UserSetting loaded{};
  ASSERT_TRUE(LoadUserSetting(loaded, dir.File("c.bin")));
  // The 400 characters are stored as 800 hex digits and come back as the first 259.
  EXPECT_EQ(text::FromField(loaded.WebKeys[0].Url), std::string(259, 'u'));
  DeleteIniStore(loaded);
}

TEST(SettingsRanges, SixtyFourBitDecimal) {
  tandreltest::TempFolder dir;
  storetest::WriteProtected(dir.File("c.bin"),
                            "[InternalBin]\r\nCapacityRange5=21474836480100\r\nCapacityRange6=\r\n"
                            "CapacityRange7=99999999999999999999999\r\nCapacityRange8=12x\r\n");
  UserSetting r{};
  ASSERT_TRUE(LoadUserSetting(r, dir.File("c.bin")));
  // The decimal text is one 64-bit number holding two halves: 5000 * 4294967296 + 100 =
  // 21474836480100.
  EXPECT_EQ(r.CapacityRange[5] >> 32, 5000u);
  EXPECT_EQ(r.CapacityRange[5] & 0xFFFFFFFFu, 100u);
  EXPECT_EQ(r.CapacityRange[6], 0u);
  // Too many digits give the largest value instead of wrapping round. On the next line, reading
  // stops at the first character that is no digit, so "12x" is 12.
  EXPECT_EQ(r.CapacityRange[7], UINT64_MAX);
  EXPECT_EQ(r.CapacityRange[8], 12u);
  SaveUserSetting(r);
  EXPECT_EQ(GetUserSettingStore(&r)->GetString("InternalBin", "CapacityRange5", ""), "21474836480100");
  DeleteIniStore(r);
}

TEST(SettingsBins, FindBinIndexTable) {
  UserSetting user{};
  user.Bins[0].Capacity = 8000;
  user.Bins[1].Capacity = 4000;
  UserSetting ranges{};
  // The larger capacity sits in the high half and the smaller in the low half: 7500 lies between
  // 7000 and 16000 and gives bin 0, while 4000 lies between 3500 and 7000 and gives bin 1.
  ranges.CapacityRange[0] = (uint64_t{16000} << 32) | 7000;
  ranges.CapacityRange[1] = (uint64_t{7000} << 32) | 3500;
  UserSetting full{};
  for (auto& b : full.Bins) b.Capacity = 9000;
  struct Case { const UserSetting* record; uint32_t capacity; int bin; };
  // With plain bins the first one whose capacity is not above the given one wins: 5000 misses 8000
  // and takes 4000, bin 1, while 3000 falls through to the unset bin 2. 255 means no bin. Capacity
  // 0 gets 255 although an unset bin would match it, so zero has to be ruled out before the
  // search.
  const Case cases[] = {
      {&user, 3000, 2},  {&user, 5000, 1}, {&user, 8000, 0}, {&user, 0, 255},
      {&ranges, 7500, 0}, {&ranges, 4000, 1}, {&ranges, 3000, 2} /* an empty range matches */, {&ranges, 0, 255},
      {&full, 100, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(FindBinIndex(c.capacity, *c.record), c.bin) << c.capacity;
}

TEST(SettingsHex, HexTextToBytesNeverPassesItsRoom) {
  uint8_t out[4];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(HexTextToBytes("01 AB", out, 4, " "), 2);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xAB);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(HexTextToBytes("ABC", out, 4, ""), 1);
  // The odd last digit is stored as a byte of its own, 0x0C, but not counted in the result of 1. A
  // caller may therefore find one byte changed beyond the returned count.
  EXPECT_EQ(out[1], 0x0C);

  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(HexTextToBytes("0102030405060708", out, 2, ""), 2);
  EXPECT_EQ(out[1], 0x02);
  // Eight bytes of text meet a room of two: the count stops at 2 and the third byte keeps its
  // fill.
  EXPECT_EQ(out[2], 0xEE);
  // "zz" has no digits and still yields a counted 0, so the result does not tell bad text from
  // real zeros.
  EXPECT_EQ(HexTextToBytes("zz1g", out, 2, ""), 2);  // digits up to the first other character
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(HexTextToBytes("0102", nullptr, 0, ""), 0);
}

}  // namespace
