// Loading and saving the settings record through its protected file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/settings/BinHelpers.h"
#include "engine/store/IniStore.h"
#include "engine/tests/support/StoreTestFiles.h"
#include "tests/support/TempFolder.h"
#include "engine/settings/UserSetting.h"
#include "platform/text/Utf.h"

namespace {

using tandreltest::TempFolder;

// A record whose every stored field holds a value of its own.
UserSetting FilledRecord() {
  UserSetting r{};
  // The record is filled through a view of 32-bit words so that new fields get a value without
  // being listed here. This also writes into the padding, and puts junk in text fields, which is
  // why the fields with a special form are set by name below.
  auto* words = reinterpret_cast<int32_t*>(&r);
  // The values run from 1 to 97 and start over, so word 96 holds 97 and word 97 holds 1. None is
  // zero and neighbours differ, so a dropped key or two swapped adjacent fields show up.
  for (size_t i = 0; i < offsetof(UserSetting, Store) / 4; ++i) words[i] = static_cast<int32_t>(i % 97 + 1);
  r.CycleIndex = 7;
  r.HigSetting = 1;
  r.BadInfoBlock = 3;
  r.VDD = 0x1c;
  r.VID = 0x0A3B;
  r.PID = 0x1234;
  r.BCD = 0x0100;
  r.UsePubCycle = 1;
  text::ToField("AD3A", r.SpecFlashId);
  std::memset(r.FlashIdInUse, 0, sizeof r.FlashIdInUse);
  text::ToField("Tandrel", r.VendorCode);
  text::ToField("Disk 中文", r.ProductCode);
  text::ToField("Vendor string", r.VendorString);
  text::ToField("Product string", r.ProductString);
  text::ToField("SN", r.SnHeader);
  text::ToField("0001", r.SnValue);
  text::ToField("/opt/h2testw", r.H2TestPath);
  text::ToField("extra", r.ExtTitle);
  for (int d = 0; d < 3; ++d) {
    text::ToField("VOL" + std::to_string(d), r.Disk[d].Volume);
    text::ToField("copy/" + std::to_string(d) + "/", r.Disk[d].CopyPath);
    text::ToField("pass=" + std::to_string(d), r.Disk[d].DiskPass);
    // Runs 2, 1, 0, against the default where each disk's Lun is its own index, so a load that
    // ignored the key would fail on disks 0 and 2.
    r.Disk[d].Lun = 2 - d;
  }
  for (int n = 0; n < 80; ++n) {
    r.Bins[n].Capacity = static_cast<uint32_t>(80 - n) * 1000;
    // Each byte is a different multiple of n and none carries into the next: n = 79 gives
    // 0x4F9EED. Swapped colour bytes would therefore be noticed.
    r.Bins[n].Color = static_cast<uint32_t>(n * 0x010203);
    // The two halves differ, 5000 + n above and 100 + n below, so entry 79 holds 5079 and 179.
    // Losing or swapping a half changes the value.
    r.CapacityRange[n] = (uint64_t{5000u + n} << 32) | (100u + n);
  }
  r.WebKeyCount = 3;
  for (int n = 0; n < 80; ++n) {
    WebKeySetting& w = r.WebKeys[n];
    std::memset(&w, 0, sizeof w);
    // Entries from 3 on stay all zero. Loading leaves entries past the first empty URL alone, so
    // they match a record that began zeroed.
    if (n < 3) {
      w.Keyboard = n + 1;
      w.DoubleReturn = n % 2;
      // The URL carries a '=' and a non-ASCII letter, so the value must be split from its key at
      // the first '=' and keep its encoding.
      text::ToField("http://example.test/" + std::to_string(n) + "?q=ä", w.Url);
    }
  }
  // Zero means no store is attached, which LoadUserSetting requires of the record it is given.
  r.Store = 0;
  return r;
}

// The record's padding bytes, which no key touches.
void ZeroPadding(UserSetting& r) {
  auto* p = reinterpret_cast<uint8_t*>(&r);
  // Pairs of offset and byte count. Entries with "- 2" are located from the field that follows the
  // gap. The list mirrors the struct layout and must change with it.
  const std::pair<size_t, size_t> gaps[] = {
      {offsetof(UserSetting, CycleIndex) + 1, 3}, {offsetof(UserSetting, HigSetting) + 1, 1},
      {offsetof(UserSetting, IsSpecFlash) - 2, 2}, {offsetof(UserSetting, SnStyle) - 2, 2},
      {offsetof(UserSetting, BadInfoBlock) + 1, 3}, {offsetof(UserSetting, VDD) + 1, 3}};
  for (const auto& [at, size] : gaps) std::memset(p + at, 0, size);
}

// Compares byte by byte up to Store, since handles differ between records. Both records are taken
// by value, so clearing the padding leaves the caller's copies as they were. Only the first
// difference is reported, and the test carries on after it.
void ExpectSameFields(UserSetting a, UserSetting b) {
  ZeroPadding(a);
  ZeroPadding(b);
  const auto* pa = reinterpret_cast<const uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < offsetof(UserSetting, Store); ++i) {
    if (pa[i] != pb[i]) {
      ADD_FAILURE() << "first difference at offset " << i;
      return;
    }
  }
}

// Saves a record into a fresh store and writes it as a protected file.
std::string SaveToFile(UserSetting record, const std::string& path) {
  auto store = std::make_unique<CIniStore>();
  // Only this by-value copy receives the handle, so the caller's record stays without a store. The
  // store must be registered before saving, because the save writes into it.
  record.Store = RegisterIniStore(std::move(store));
  SaveUserSetting(record);
  // EXPECT is used because ASSERT macros need a function returning void.
  EXPECT_TRUE(GetUserSettingStore(&record)->SaveFile(path));
  DeleteIniStore(record);
  return storetest::ReadProtectedText(path);
}

TEST(SettingsLoad, EmptyFileGivesEveryDefault) {
  TempFolder dir;
  storetest::WriteProtected(dir.File("config.bin"), "");
  UserSetting r{};
  // Starting from junk proves that defaults of zero are really written by the load, not left over
  // from a cleared record.
  std::memset(&r, 0x5A, offsetof(UserSetting, Store));
  r.Store = 0;
  ASSERT_TRUE(LoadUserSetting(r, dir.File("config.bin")));
  ASSERT_NE(GetUserSettingStore(&r), nullptr);

  // Fields not set below stay zero, which states that their default is zero.
  UserSetting expect{};
  expect.BackupCount = 2;
  expect.BadColPageMaskDiff = 12;
  expect.LockPort = 1;
  expect.LockType = 2;
  expect.RandBlockScan = 1;
  expect.BBTHValue = 95;
  expect.BBTLValue = 5;
  expect.BBTPercent = 5;
  expect.GoodHValue = 80;
  expect.GoodLValue = 20;
  expect.GoodPercent = 20;
  expect.BadColPercent = 5;
  expect.ScanRetryEccLimitPercent = 80;
  expect.EraseBeforeWrite = 1;
  expect.ScanRetryCount = 4;
  expect.AvgEccPercent = 300;
  expect.PageBadColDiffPercent = 10;
  expect.TickBadColPercent = 10;
  expect.Pass360 = 1;
  expect.CheckRB = expect.CheckBadColumn = expect.CheckOTP = 1;
  expect.TestBlockCount = 16;
  expect.AllowBadBlock = 80;
  expect.ShowBinLevel = expect.ShowCapacity = expect.ShowMpTime = 1;
  for (int d = 0; d < 3; ++d) expect.Disk[d].Lun = d;
  // Web-key entries are not touched past the first empty URL.
  std::memcpy(expect.WebKeys, r.WebKeys, sizeof expect.WebKeys);
  // The web keys were copied from r itself, so the comparison below says nothing about them; the
  // count is checked here instead.
  EXPECT_EQ(r.WebKeyCount, 0);
  ExpectSameFields(r, expect);
  DeleteIniStore(r);
}

TEST(SettingsLoad, MissingFileLeavesRecordAndRecordWithStoreIsRefused) {
  TempFolder dir;
  UserSetting r = FilledRecord();
  const UserSetting before = r;
  EXPECT_FALSE(LoadUserSetting(r, dir.File("absent.bin")));
  // Store lies within the compared bytes, so a failed load must also leave the handle at zero.
  EXPECT_EQ(0, std::memcmp(&r, &before, sizeof r));

  storetest::WriteProtected(dir.File("config.bin"), "[Config]\r\nScanLevel=2\r\n");
  ASSERT_TRUE(LoadUserSetting(r, dir.File("config.bin")));
  const IniStoreHandle first = r.Store;
  EXPECT_FALSE(LoadUserSetting(r, dir.File("config.bin")));  // already holds a store
  EXPECT_EQ(r.Store, first);
  DeleteIniStore(r);
}

TEST(SettingsLoad, EveryKeyInOddCase) {
  TempFolder dir;
  const UserSetting filled = FilledRecord();
  const std::string plain = SaveToFile(filled, dir.File("plain.bin"));
  // Every letter of every section and key name in the other case.
  std::istringstream in(plain);
  std::string line, odd;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A section line is flipped whole, a key line only up to its '='. "[Config]" becomes
    // "[cONFIG]", while values stay as saved so the result can be compared with the filled record.
    const size_t end = line.front() == '[' ? line.size() : line.find('=');
    for (size_t i = 0; i < end; ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      line[i] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
    }
    odd += line + "\r\n";
  }
  // Shows that the flip took effect; otherwise the load below could pass on unchanged names.
  ASSERT_NE(odd.find("[cONFIG]"), std::string::npos);
  ASSERT_NE(odd.find("sCANlEVEL="), std::string::npos);
  storetest::WriteProtected(dir.File("odd.bin"), odd);
  UserSetting r{};
  ASSERT_TRUE(LoadUserSetting(r, dir.File("odd.bin")));
  ExpectSameFields(r, filled);
  DeleteIniStore(r);
}

TEST(SettingsSave, GoldenPlainText) {
  TempFolder dir;
  UserSetting r = FilledRecord();
  // Entry 2 still holds a URL while the count says two, so the golden text also pins how a save
  // treats an entry beyond the count.
  r.WebKeyCount = 2;
  const std::string text = SaveToFile(r, dir.File("golden.bin"));
  const auto golden = std::filesystem::path(ENGINE_GOLDEN_DIR) / "settings_save.txt";
  // Binary mode keeps the line endings exactly as stored, since the comparison is byte for byte.
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream expect;
  expect << in.rdbuf();
  EXPECT_EQ(text, expect.str());
}

TEST(SettingsSave, RoundTripKeepsValuesUnknownKeysAndOrder) {
  TempFolder dir;
  const std::string path = dir.File("config.bin");
  storetest::WriteProtected(path,
                            "; operator notes\r\n"
                            "[Config]\r\n"
                            "ScanLevel=3\r\n"
                            "Custom=keep me\r\n"
                            "VID=0x1E3D\r\n"
                            "[PageMask]\r\n"
                            "AD3A=0xFF00\r\n");
  UserSetting r{};
  ASSERT_TRUE(LoadUserSetting(r, path));
  EXPECT_EQ(r.VID, 0x1E3D);
  SaveUserSetting(r);
  ASSERT_TRUE(GetUserSettingStore(&r)->SaveFile(""));
  const std::string saved = storetest::ReadProtectedText(path);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. VID
  // is rewritten in its own place, from 0x1E3D to 1e3d, while the note and the unknown key stay
  // put.
  EXPECT_EQ(saved.rfind("; operator notes\r\n[Config]\r\nScanLevel=3\r\nCustom=keep me\r\nVID=1e3d\r\n", 0), 0u);
  EXPECT_NE(saved.find("[PageMask]\r\nAD3A=0xFF00\r\n"), std::string::npos);
  EXPECT_LT(saved.find("[PageMask]"), saved.find("[WebKey]"));  // new sections go after
  // The loaded file had no such key: the load supplied the default and the save wrote it out.
  EXPECT_NE(saved.find("BackupCount=2\r\n"), std::string::npos);

  UserSetting again{};
  ASSERT_TRUE(LoadUserSetting(again, path));
  ExpectSameFields(again, r);

  // A full record survives load -> save -> load too.
  const UserSetting filled = FilledRecord();
  SaveToFile(filled, dir.File("filled.bin"));
  UserSetting loaded{};
  ASSERT_TRUE(LoadUserSetting(loaded, dir.File("filled.bin")));
  ExpectSameFields(loaded, filled);
  SaveUserSetting(loaded);
  ASSERT_TRUE(GetUserSettingStore(&loaded)->SaveFile(dir.File("filled2.bin")));
  // Saving what was loaded must reproduce the same text, so repeated saves don't drift.
  EXPECT_EQ(storetest::ReadProtectedText(dir.File("filled2.bin")), storetest::ReadProtectedText(dir.File("filled.bin")));
  UserSetting third{};
  ASSERT_TRUE(LoadUserSetting(third, dir.File("filled2.bin")));
  ExpectSameFields(third, filled);
  // Each successful load attached a store of its own. The filled record never held one, as
  // SaveToFile works on a copy.
  for (UserSetting* x : {&r, &again, &loaded, &third}) DeleteIniStore(*x);
}

TEST(SettingsLoad, LoneSurrogateInATextFieldSurvivesLoadAndSave) {
  TempFolder dir;
  // U+D800 alone, in the three-byte form the store keeps such a unit in.
  const std::string lone = "ab\xED\xA0\x80" "cd";
  // The literal above is split after \x80 because c and d are hex digits and would otherwise be
  // read as part of the escape.
  storetest::WriteProtected(dir.File("config.bin"), "[Config]\r\nVendorCode=" + lone + "\r\n");
  UserSetting r{};
  ASSERT_TRUE(LoadUserSetting(r, dir.File("config.bin")));
  // The three bytes ED A0 80 become one 16-bit unit, so the letter c follows at index 3.
  EXPECT_EQ(r.VendorCode[2], u'\xD800');
  EXPECT_EQ(r.VendorCode[3], u'c');
  SaveUserSetting(r);
  ASSERT_TRUE(GetUserSettingStore(&r)->SaveFile(dir.File("saved.bin")));
  const std::string saved = storetest::ReadProtectedText(dir.File("saved.bin"));
  EXPECT_NE(saved.find("\r\nVendorCode=" + lone + "\r\n"), std::string::npos) << saved.substr(0, 200);
  DeleteIniStore(r);
}

TEST(SettingsLoad, LongTextIsCutToItsField) {
  TempFolder dir;
  const std::string longText(500, 'v');
  // In 16-bit units this value is 2 letters, a surrogate pair and 20 x, 24 in all. Only 15 fit
  // before the terminator at index 15: the letters, the whole pair and 11 x.
  storetest::WriteProtected(dir.File("config.bin"), "[Config]\r\nVendorCode=" + longText + "\r\nSnHeader=ab\xF0\x9F\x98\x80" +
                                                        std::string(20, 'x') + "\r\n");
  UserSetting r{};
  ASSERT_TRUE(LoadUserSetting(r, dir.File("config.bin")));
  // The field keeps 31 of the 500 characters, leaving index 31 for the terminator.
  EXPECT_EQ(text::FromField(r.VendorCode), std::string(31, 'v'));
  EXPECT_EQ(r.VendorCode[31], 0);
  EXPECT_EQ(r.SnHeader[15], 0);
  EXPECT_EQ(text::FromField(r.SnHeader).substr(0, 6), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(r.VendorString[0], 0);  // the next field is untouched
  DeleteIniStore(r);
}

}  // namespace
