// Texts, colours and flags of the port panel's records, one row per rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/settings/UserSetting.h"
#include "gui/ports/PortDisplayRecord.h"

namespace {

using namespace ports;
namespace c = ports::colour;

// The texts stand in for the panel's string table and are compared literally, so the spelling here
// and in the expectations must stay the same. An id without an entry gives an empty string, which
// the row for error code 11 in ResultRecords relies on.
std::string Strings(unsigned id) {
  switch (id) {
    case 10005: return "Scaning...";
    case 10006: return "Succeed, Times=";
    case 10007: return "Fail, ErrorCode=";
    case 20005: return "RB Abnormal!";
    case 20009: return "Wrong Tandrel Version";
    case 20013: return "Current IC not support";
    case 30005: return "Clear";
    case 40110: return "Flash write protected";
    case 40112: return "Version is too low";
    default: return "";
  }
}

// The baseline drive draws no complaint, so a row needs to state only what it changes. The two
// capacities differ on purpose: 4000 reaches the first bin of the fixture and 3900 only the
// second, so the bin in a text tells which capacity was used.
EntrySnapshot Named() {
  EntrySnapshot d;
  d.flashName = "TOSHIBA";
  d.flashId = "98DE98927672";
  d.chipCount = 1;
  d.capacityMb = 4000;
  d.realCapacityMb = 3900;
  d.icVersion = "8841";
  return d;
}

// The context keeps a pointer to the setting beside it, so a test may change the setting after
// construction and the next record sees it. A copied Fixture would still point into the original.
// The bins left at zero end the bin list.
struct Fixture {
  UserSetting setting{};
  RecordContext ctx;
  Fixture() {
    setting.Bins[0] = {4000, 0x112233};
    setting.Bins[1] = {2000, 0x445566};
    ctx.setting = &setting;
    ctx.buttonFace = 0xF0F0F0;
    ctx.text = Strings;
  }
};

TEST(DisplayRecord, PortTextsOfAttachedAndRefreshedDrives) {
  struct Row {
    const char* what;
    // A row may touch the drive, the settings or the context, because the text depends on all
    // three.
    std::function<void(EntrySnapshot&, UserSetting&, RecordContext&)> change;
    bool attach;
    const char* flashText;
    std::uint32_t colour;
  };
  // Faults such as a wrong version replace the bin and capacity, while the ready/busy flag is only
  // appended to the full text. Traced for four toggle chips: the count gives (4), the type gives
  // (Tog), and 4000 reaches the 4000 limit of the first bin, so Bin1 follows. The two negative
  // chip counts show attach and refresh differing: attach drops bin and capacity, refresh keeps
  // them.
  const Row rows[] = {
      {"chips, no name, no id", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.flashName = d.flashId = ""; },
       true, "UNKNOWN FLASH ID=FFFFFFFFFFFF", c::kRed},
      {"the same on refresh", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.flashName = d.flashId = ""; },
       false, "UNKNOWN FLASH ID=FFFFFFFFFFFF", c::kRed},
      {"no chips", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.flashName = d.flashId = ""; d.chipCount = 0; },
       true, "NO FLASH ID=", c::kGrey},
      {"id without name", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.flashName = ""; }, true,
       "UNKNOWN FLASH ID=98DE98927672", c::kRed},
      {"named, no chips, on attach", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.chipCount = 0; }, true,
       "TOSHIBA ID=98DE98927672, RB Abnormal!", c::kRed},
      {"several chips and toggle", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.chipCount = 4; d.toggleFlash = true; },
       true, "TOSHIBA(4)(Tog) Bin1, ID=98DE98927672, Cap=4000MB", c::kTeal},
      {"needs its own version", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.needSpecVer = true; }, true,
       "TOSHIBA ID=98DE98927672, Wrong Tandrel Version.", c::kRed},
      {"controller cannot produce", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.canProduct = false; }, true,
       "TOSHIBA ID=98DE98927672, Current IC not support.", c::kRed},
      {"no capacity yet: the default",
       [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.capacityMb = d.realCapacityMb = 0; d.defaultCapacityMb = 7600; },
       true, "TOSHIBA ID=98DE98927672, Cap=7600MB", c::kBlack},
      {"fixed capacity shown: the real one", [](EntrySnapshot&, UserSetting&, RecordContext& x) { x.showFixedCap = true; },
       true, "TOSHIBA Bin2, ID=98DE98927672, Cap=3900MB", c::kTeal},
      {"no bins", [](EntrySnapshot&, UserSetting& s, RecordContext&) { s.Bins[0].Capacity = 0; }, true,
       "TOSHIBA ID=98DE98927672, Cap=4000MB", c::kTeal},
      {"seed optimised, with MP mode", [](EntrySnapshot& d, UserSetting& s, RecordContext&) { d.seedOptimize = true; d.mpMode = 1; s.ShowMpMode = 1; },
       true, "TOSHIBA Bin1, ID=98DE98927672, Cap=4000MB [S][Page]", c::kBlue},
      {"MP modes sector and block", [](EntrySnapshot& d, UserSetting& s, RecordContext&) { d.mpMode = 2; s.ShowMpMode = 1; },
       true, "TOSHIBA Bin1, ID=98DE98927672, Cap=4000MB[Block]", c::kTeal},
      {"unknown MP mode adds nothing", [](EntrySnapshot& d, UserSetting& s, RecordContext&) { d.mpMode = 255; s.ShowMpMode = 1; },
       true, "TOSHIBA Bin1, ID=98DE98927672, Cap=4000MB", c::kTeal},
      {"ready/busy abnormal on attach", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.rbAbnormal = true; }, true,
       "TOSHIBA Bin1, ID=98DE98927672, Cap=4000MB, RB Abnormal!", c::kRed},
      {"refresh with a negative chip count", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.chipCount = -1; }, false,
       "TOSHIBA Bin1, ID=98DE98927672, Cap=4000MB, RB Abnormal!", c::kRed},
      {"attach with a negative chip count", [](EntrySnapshot& d, UserSetting&, RecordContext&) { d.chipCount = -1; }, true,
       "TOSHIBA ID=98DE98927672, RB Abnormal!", c::kRed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Fixture and drive are built anew for each row, so one row's change cannot leak into the
    // next.
    Fixture f;
    EntrySnapshot d = Named();
    row.change(d, f.setting, f.ctx);
    const PortDisplayRecord r = row.attach ? AttachedRecord(3, d, f.ctx, 3, 'F') : RefreshedRecord(3, d, f.ctx);
    EXPECT_EQ(r.flashText, row.flashText);
    EXPECT_EQ(r.flashColour, row.colour);
    EXPECT_EQ(r.kind, row.attach ? kAttached : kUpdate);
    EXPECT_TRUE(r.backgroundValid);
    // A refresh is given no drive letter, so its record must carry zero and not a made-up one.
    EXPECT_EQ(r.driveLetter, row.attach ? 'F' : 0);
  }
}

TEST(DisplayRecord, BinColourAndStateText) {
  Fixture f;
  f.setting.IsShowColor = 1;
  EntrySnapshot d = Named();
  // The drive's 4000 reaches the first bin, so the background is that bin's colour, as long as
  // IsShowColor is set.
  PortDisplayRecord r = AttachedRecord(0, d, f.ctx, 0, 0);
  EXPECT_EQ(r.background, 0x112233u);
  EXPECT_EQ(r.stateText, "8841");
  f.setting.IsShowColor = 0;
  r = AttachedRecord(0, d, f.ctx, 0, 0);
  EXPECT_EQ(r.background, 0xF0F0F0u) << "button face";

  f.setting.LockPort = 1;
  // With LockPort set, a fourth argument of -1 is what turns the state text from the controller
  // version into the lock failure.
  r = AttachedRecord(0, d, f.ctx, -1, 0);
  EXPECT_EQ(r.stateText, "LockPort Fail");
  EXPECT_EQ(r.stateColour, c::kRed);
  d.usbSpeed = 1;
  r = AttachedRecord(0, d, f.ctx, -1, 0);
  EXPECT_EQ(r.stateText, "USB1.1") << "the speed test wins";
  // The refresh takes no lock argument, yet it applies the same speed test.
  r = RefreshedRecord(0, d, f.ctx);
  EXPECT_EQ(r.stateText, "USB1.1");
}

// The steps share one drive and one setting, and their changes add up: the emptied bin, the seed
// flag, the warning and the 48-pin flag all stay set for later steps. Moving a step changes what
// the following ones prove.
TEST(DisplayRecord, ResultRecords) {
  Fixture f;
  f.setting.IsShowColor = 1;
  EntrySnapshot d = Named();
  d.succeedText = "Succeed, Times=00:01:05";

  PortDisplayRecord r = PassRecord(1, d, 4100, false, f.ctx);
  EXPECT_EQ(r.flashText, "Succeed, Times=00:01:05");
  EXPECT_EQ(r.flashColour, c::kDarkGreen);
  EXPECT_TRUE(r.backgroundValid);
  EXPECT_EQ(r.background, 0x112233u);
  EXPECT_EQ(r.stateText, "8841");

  // The bin walk stops at the first empty bin.
  f.setting.Bins[1].Capacity = 0;
  f.setting.Bins[2] = {1000, 0x778899};
  // 1500 would reach the third bin's 1000, but the emptied second bin ends the walk first, so no
  // background is valid. It also shows that the capacity passed in decides: the drive's own 4000
  // would have matched the first bin.
  r = PassRecord(1, d, 1500, false, f.ctx);
  EXPECT_FALSE(r.backgroundValid);

  d.seedOptimize = true;
  r = PassRecord(1, d, 4100, false, f.ctx);
  EXPECT_EQ(r.flashText, "Succeed, Times=00:01:05 [S]");
  EXPECT_EQ(r.flashColour, c::kBlue);
  d.warning = true;
  d.need48PinIc = true;
  // The seed flag is still set here, so dark red has to win over its blue.
  r = PassRecord(1, d, 4100, false, f.ctx);
  EXPECT_EQ(r.flashColour, c::kDarkRed) << "a warning wins";
  EXPECT_EQ(r.stateText, "48Pin");
  EXPECT_EQ(r.stateColour, c::kViolet);
  // The 48-pin flag is still set, so this also proves that the SSD grade comes first in the state
  // text.
  r = PassRecord(1, d, 4100, true, f.ctx);
  EXPECT_EQ(r.stateText, "SSD");
  EXPECT_EQ(r.stateColour, c::kViolet);

  // 7,261,999 ms is two hours, one minute and one second with 999 ms left over, which are cut off
  // and not rounded up. The time comes from this field and not from succeedText, and the seed and
  // warning flags still set change neither text nor colour.
  d.mpTimeMs = 2 * 3600000 + 61 * 1000 + 999;
  r = ClearedRecord(1, d, f.ctx);
  EXPECT_EQ(r.flashText, "Clear Succeed, Times=02:01:01");
  EXPECT_EQ(r.flashColour, c::kDarkGreen);
  // Hours are neither wrapped at a day nor held to two digits.
  EXPECT_EQ(RunTimeText(100u * 3600000u), "100:00:00");

  struct Fail {
    int code;
    const char* text;
  };
  // Code 5 takes the general text with the number behind it, while 10 and 12 have texts of their
  // own. Code 11 does not fall back to the general text even though its own text is empty.
  for (const Fail& fail : {Fail{5, "Fail, ErrorCode=5"}, Fail{10, "Flash write protected"},
                           Fail{12, "Version is too low"}, Fail{11, ""}}) {
    r = FailRecord(2, fail.code, f.ctx);
    EXPECT_EQ(r.flashText, fail.text) << fail.code;
    EXPECT_EQ(r.stateText, "Fail");
    EXPECT_EQ(r.flashColour, c::kRed);
  }

  r = StartedRecord(4, f.ctx);
  EXPECT_EQ(r.flashText, "Scaning...");
  EXPECT_TRUE(r.percentValid);
  // IsShowColor is still on, so a started port drops any bin colour and goes back to the button
  // face.
  EXPECT_EQ(r.background, 0xF0F0F0u);
  r = RemovedRecord(4);
  EXPECT_EQ(r.kind, kRemoved);
  EXPECT_EQ(r.flashColour, c::kSilver);
  EXPECT_TRUE(r.flashText.empty());
}

TEST(DisplayRecord, TextsAreCutToThePanelsUnitsWithoutSplittingACharacter) {
  // The last character is four bytes in UTF-8 but two units in UTF-16, so the string has 65 bytes
  // and 63 units. A cut that counted bytes would fail here.
  const std::string wide = std::string(61, 'a') + "\xF0\x9F\x98\x80";  // 61 units and a pair
  EXPECT_EQ(CutToUnits(wide, 64), wide) << "63 units and the terminator fit";
  // One more letter makes 64 units, and the terminator needs another. Keeping 63 would leave half
  // of the pair, so the cut goes back to 62.
  EXPECT_EQ(CutToUnits("b" + wide, 64), "b" + std::string(61, 'a')) << "the pair does not fit whole";
  EXPECT_EQ(CutToUnits(std::string(70, 'x'), 64).size(), 63u);
}

}  // namespace
