// The pre-scan driver, its result file, the OTP decoder and read, and the
// read-retry sweep: pure decoding tables, and runs on a simulated drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/entry/Entry.h"
#include "engine/flash/OtpDecoder.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/ReadRetryTest.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/support/Archive.h"
#include "engine/tests/support/ScanFixture.h"
#include "flow/FlowControl.h"
#include "platform/paths/StationPaths.h"
#include "sim/CodeImage.h"

namespace {

// One row for each type whose value is chosen by vote. copyBytes is twice valueBytes because a
// copy holds the value in two halves.
struct VotedType {
  int type;
  uint8_t headA, headB;
  int copyBytes, valueBytes;
};
// Type 5 needs the most room: eight copies of 432 bytes after a 16-byte header end at byte 3472,
// which kPageBytes has to cover.
constexpr VotedType kVoted[] = {{1, 8, 4, 64, 32}, {4, 27, 1, 54, 27}, {5, 27, 8, 432, 216}};

// Gives repeatable bytes: seed 1 starts 37, 48, 59. The step 11 is odd, so no byte repeats within
// 256 and a shifted or swapped result shows up in the comparison.
std::vector<uint8_t> Value(int n, int seed) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 37 + i * 11);
  return v;
}

// An OTP page of a voted type whose copies 0..damaged-1 have every bit of
// the value's first half (and, with bothHalves, of the second) inverted.
std::vector<uint8_t> VotedPage(const VotedType& t, const std::vector<uint8_t>& value, int damaged, bool bothHalves) {
  std::vector<uint8_t> page(COtpDecoder::kPageBytes, 0);
  // Bytes 0 and 1 carry headA, bytes 8 and 9 carry headB, and the rest of the 16-byte header stays
  // 0.
  for (int i = 0; i < 8; ++i) page[static_cast<size_t>(i)] = i < 2 ? t.headA : 0;
  for (int i = 8; i < 16; ++i) page[static_cast<size_t>(i)] = i < 10 ? t.headB : 0;
  for (int m = 0; m < 8; ++m) {
    for (int i = 0; i < t.valueBytes; ++i) {
      const uint8_t flip = m < damaged ? 0xFF : 0x00;
      // Copy m starts at 16 + m * copyBytes and its second half valueBytes later. For type 1, copy
      // 2 has its halves at 144 and 176.
      page[static_cast<size_t>(16 + m * t.copyBytes + i)] = value[static_cast<size_t>(i)] ^ flip;
      page[static_cast<size_t>(16 + m * t.copyBytes + t.valueBytes + i)] =
          value[static_cast<size_t>(i)] ^ (bothHalves ? flip : 0);
    }
  }
  return page;
}

// Builds eight records of 128 bytes from offset 2, each the value followed by its bitwise inverse.
// A damaged record has one wrong bit in byte 5 of the inverse, enough to break the match while the
// value itself stays intact.
std::vector<uint8_t> ComplementPage(const std::vector<uint8_t>& value, int damaged) {
  std::vector<uint8_t> page(COtpDecoder::kPageBytes, 0xFF);
  for (int m = 0; m < 8; ++m)
    for (int i = 0; i < 64; ++i) {
      page[static_cast<size_t>(2 + 128 * m + i)] = value[static_cast<size_t>(i)];
      page[static_cast<size_t>(2 + 128 * m + 64 + i)] =
          static_cast<uint8_t>(~value[static_cast<size_t>(i)] ^ (m < damaged && i == 5 ? 1 : 0));
    }
  return page;
}

// An empty vector stands for a refused decode. The result is copied out because the decoder is
// local to this call.
std::vector<uint8_t> Decoded(int type, const std::vector<uint8_t>& page) {
  COtpDecoder d;
  d.Init(type);
  if (d.Decode(page.data(), static_cast<int>(page.size())) != 1) return {};
  int n = 0;
  const uint8_t* r = d.GetResult(&n);
  return std::vector<uint8_t>(r, r + n);
}

// With eight copies, three bad ones lose the vote 3 to 5. Four bad ones tie, and an intact second
// half settles it; with both halves damaged nothing can, so the decode fails.
TEST(OtpDecoder, VotesCopiesAndBreaksTiesWithTheSecondHalf) {
  for (const VotedType& t : kVoted) {
    SCOPED_TRACE(t.type);
    const auto value = Value(t.valueBytes, t.type);
    struct Case {
      int damaged;
      bool bothHalves;
      bool decodes;
    } cases[] = {{0, false, true}, {3, true, true}, {4, false, true}, {4, true, false}, {5, true, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.damaged);
      const auto got = Decoded(t.type, VotedPage(t, value, c.damaged, c.bothHalves));
      if (c.decodes) {
        EXPECT_EQ(got, value);
      } else if (c.damaged == 4) {
        EXPECT_TRUE(got.empty());
      } else {
        EXPECT_NE(got, value);  // a majority of bad copies outvotes the good ones
      }
    }
    auto page = VotedPage(t, value, 0, false);
    // Both headA bytes are cleared while all copies stay intact, so a refusal can only come from
    // the header.
    page[0] = page[1] = 0;  // the header no longer names the type
    EXPECT_TRUE(Decoded(t.type, page).empty());
  }
}

// Seven damaged records leave just the last one whole, which shows that the decoder looks through
// all eight. With eight damaged there is nothing to take.
TEST(OtpDecoder, ComplementTypesTakeTheFirstWholeRecord) {
  const auto value = Value(64, 2);
  for (int type : {2, 3}) {
    EXPECT_EQ(Decoded(type, ComplementPage(value, 0)), value);
    EXPECT_EQ(Decoded(type, ComplementPage(value, 7)), value);
    EXPECT_TRUE(Decoded(type, ComplementPage(value, 8)).empty());
  }
  // The page is intact here, so it is the type number 6 that is refused.
  EXPECT_TRUE(Decoded(6, ComplementPage(value, 0)).empty());
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Two digits and the terminating zero. The padding in the format matters: 0x05 must become 05,
  // or the digits that follow would pair up wrongly.
  char hex[3];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  return text;
}

// BuildDrive comes first in each test, since the other helpers work on the entry it creates. A
// test then sets its flow or OTP keys and runs a CPreScan attached to that entry.
class PreScanDriveTest : public ScanDriveTest {
 protected:
  void BuildDrive(const std::string& extraKeys = "", int scanBlockCount = 2) {
    Build(ScanGeometry{}, "chipY 2016", extraKeys);
    entry->GetUserSetting()->ScanBlockCount = scanBlockCount;
    entry->GetUserSetting()->ScanLevel = 1;
    // The stored page mask the write check programs: every page.
    auto store = std::make_unique<CIniStore>();
    store->SetString("PageMask", std::string_view("PageMask16_0_0"), std::string_view("[S]FFFF"));
    entry->GetUserSetting()->Store = RegisterIniStore(std::move(store));
    entry->GetFlashSetting()->ScanMaskGroup = 0;
  }
  void UseFlow(const std::string& prescanBody, const std::string& testRetry = "") {
    // The flash id TEST and the chip count 1 are the same values that are passed to CFlowControl
    // below.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<flow flashid=\"TEST\" chipcount=\"1\">\n" +
                             prescanBody + testRetry + "</flow>\n";
    // Every call overwrites the same file, so the entry also gets a new CFlowControl that reads
    // the new text.
    home.Write("flow/flow1.xml", text);
    entry->SetFlowControl(
        std::make_unique<CFlowControl>((station::AppDirectory() + "flow/flow1.xml").c_str(), "TEST", 1));
  }
  CPreScan* NewPreScan() {
    auto owned = std::make_unique<CPreScan>(entry.get(), nullptr);
    // The raw pointer is taken before the move and ownership goes to the entry's link. A pointer
    // from an earlier call should not be used once a new object has been attached.
    CPreScan* pre = owned.get();
    entry->SetPreScan(MakePreScanLink(std::move(owned)));
    return pre;
  }
  // Reads run rather than asking the entry, so a test that replaces the error list has to replace
  // both.
  std::string Errors() { return run->GetErrorList(); }
  // The retry definitions and the flash's OTP keys (type 1 at row 0x1000).
  FlashSetting* UseOtp(int readOtp, const char* definitions) {
    // Writes the definitions to the configuration file and returns the flash setting, so that a
    // test can alter single keys before it calls ReadOTP.
    home.WriteProtectedFile("config/ReadRetry.bin", definitions);
    FlashSetting* fs = entry->GetFlashSetting();
    fs->ReadOTP = static_cast<uint8_t>(readOtp);
    fs->RetryType = 1;
    fs->RetryRowAddr = 0x1000;
    fs->ReadRetryNum = 1;
    return fs;
  }
  std::string ReadLog() {
    std::ifstream in(station::DebugPortFolder(0) + "RetryTest.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps failure messages short. A log that does not exist gives an empty string.
    return text.substr(0, 3000);
  }
};

TEST_F(PreScanDriveTest, FlowFileRunGivesSampleBlocksMasksBindingAndAResultFileThatReloads) {
  BuildDrive();
  UseFlow(
      "<prescan run=\"1\">\n"
      "<preblock id=\"1004\" spec=\"1\"><s>5,9,</s></preblock>\n"  // plane 1 only; plane 0 from the built-in choice
      "<pagemask id=\"1002\" spec=\"1\"><s>0,1,2,16,</s></pagemask>\n"
      "<scanbind id=\"3000\" spec=\"1\"><s>1,0,0,</s></scanbind>\n"
      "</prescan>\n");
  entry->GetFlashSetting()->FullPagePercent = 0;  // the flow's few pages are the result
  entry->GetUserSetting()->EraseBeforeWrite = 1;  // the steps program the samples again
  CPreScan* pre = NewPreScan();
  ASSERT_EQ(pre->Run(0), 0) << Errors();
  const std::vector<int>& samples = pre->GetSampleBlocks();
  // Two planes with two sample blocks each.
  ASSERT_EQ(samples.size(), 4u);
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  // Samples are grouped by plane: entries 0 and 1 belong to plane 0, entries 2 and 3 to plane 1.
  // The last two are the 5 and 9 of the flow file.
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(mapper.GetPlaneIndex(samples[i]), static_cast<int>(i / 2));
  EXPECT_EQ(samples[2], 5);
  EXPECT_EQ(samples[3], 9);
  // The flow numbers pages across the planes, 16 to each. Pages 0, 1 and 2 set bits 0 to 2 of
  // plane 0, giving 0x07, and page 16 is page 0 of plane 1, giving 0x01.
  EXPECT_EQ(pre->GetPageMask(0, 0)[0], 0x07);
  EXPECT_EQ(pre->GetPageMask(0, 0)[1], 0x00);
  EXPECT_EQ(pre->GetPageMask(1, 0)[0], 0x01);
  EXPECT_EQ(pre->GetMultiPlane(), 1);
  EXPECT_EQ(pre->GetResultKind(), 1);

  // The saved result loads into a fresh object; a cut or foreign file does not.
  const std::string path = station::DebugPortFolder(0) + "PreScan.bin";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  // This object is not attached to the entry, so what it holds after the load must have come from
  // the file.
  CPreScan loaded(entry.get(), nullptr);
  ASSERT_EQ(loaded.LoadResult(""), 1);
  EXPECT_EQ(std::vector<uint8_t>(loaded.GetPageMask(1, 0), loaded.GetPageMask(1, 0) + 2),
            std::vector<uint8_t>(pre->GetPageMask(1, 0), pre->GetPageMask(1, 0) + 2));
  EXPECT_EQ(loaded.GetMultiPlane(), 1);
  // Cuts near the head, in the middle and one byte short of the end, so a truncation at any of
  // these depths has to be noticed.
  for (size_t cut : {size_t{10}, bytes.size() / 2, bytes.size() - 1}) {
    home.Write("debug/01/cut.bin", bytes.substr(0, cut));
    EXPECT_EQ(loaded.LoadResult(station::DebugPortFolder(0) + "cut.bin"), 0) << cut;
  }
  std::string foreign = bytes;
  // One bit changes and the length stays the same, so the refusal rests on the stored value and
  // not on the size.
  foreign[foreign.size() - 8] ^= 1;  // the trailer's pages a block
  home.Write("debug/01/foreign.bin", foreign);
  EXPECT_EQ(loaded.LoadResult(station::DebugPortFolder(0) + "foreign.bin"), 0);
}

TEST_F(PreScanDriveTest, FlowSectorMasksKeepOnlyWholePairsWithKiBFrames) {
  // The flow file's sector masks reach the result as the operator wrote them,
  // except that 1 KiB frames cannot use a pair with one bad half.
  BuildDrive();
  entry->GetUserSetting()->EraseBeforeWrite = 1;
  // Lists the sectors 0 to 15 without the given ones, in rising order, which is also the order in
  // which the kept sectors are collected below.
  const auto allBut = [](std::vector<int> skip) {
    std::vector<int> out;
    for (int s = 0; s < 16; ++s)
      if (std::find(skip.begin(), skip.end(), s) == skip.end()) out.push_back(s);
    return out;
  };
  struct Row {
    int specSectorMode;  // 0: the analyser's capacity picks the frame size
    std::vector<int> flow[2];
    int readMode;
    // In the first row plane 0 has sectors 0, 1 and 3: pair 0 and 1 is whole, while 3 lacks its
    // partner 2 and is dropped.
    std::vector<int> kept[2];
  } rows[] = {
      // Plane 0 has a pair whose low half is bad, plane 1 one whose high half is.
      {2, {{0, 1, 3}, {0, 2, 3}}, 2, {{0, 1}, {2, 3}}},
      // Seven whole pairs of 1 KiB frames outweigh fifteen 512-byte sectors.
      {0, {allBut({15}), allBut({0})}, 2, {allBut({14, 15}), allBut({0, 1})}},
      // Three 512-byte sectors outweigh one pair: single sectors stay.
      {0, {{0, 1, 3}, {0, 2, 3}}, 1, {{0, 1, 3}, {0, 2, 3}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "SpecSectorMode " << r.specSectorMode << ", read mode " << r.readMode);
    // Set anew for each row before the run; the rows share one drive, but each gets its own flow
    // file and CPreScan.
    entry->GetUserSetting()->SpecSectorMode = r.specSectorMode;
    std::string pages, sectors;
    // Pages 0 to 31 are all 16 pages of both planes, so only the sector masks differ between rows.
    for (int v = 0; v < 32; ++v) pages += std::to_string(v) + ",";
    for (int p = 0; p < 2; ++p)
      for (int s : r.flow[p]) sectors += std::to_string(16 * p + s) + ",";
    // Sector numbers run on across planes as page numbers do: sector 3 of plane 1 is written as
    // 19.
    UseFlow("<prescan run=\"1\">\n<pagemask id=\"1002\" spec=\"1\"><s>" + pages +
            "</s></pagemask>\n<sectormask id=\"1003\" spec=\"1\"><s>" + sectors + "</s></sectormask>\n</prescan>\n");
    CPreScan* pre = NewPreScan();
    ASSERT_EQ(pre->Run(0), 0) << Errors();
    EXPECT_EQ(pre->GetReadMode(), r.readMode);
    for (int p = 0; p < 2; ++p) {
      std::vector<int> kept;
      for (int s = 0; s < 16; ++s)
        if ((pre->GetSectorMask(p)[s / 8] >> (s % 8)) & 1) kept.push_back(s);
      // The two planes are compared separately because their bad halves lie in different pairs.
      EXPECT_EQ(kept, r.kept[p]) << "plane " << p;
    }
  }
}

TEST_F(PreScanDriveTest, FlowOnlyRunTakesDefaultsAndMarksProductionModeZero) {
  BuildDrive();
  // With the scan level at 0 and run set to 0 in the flow, the result comes from defaults: all 16
  // pages of a block allowed, and kind 2 where the scanning run above gave 1.
  entry->GetUserSetting()->ScanLevel = 0;
  UseFlow("<prescan run=\"0\"/>\n");
  CPreScan* pre = NewPreScan();
  ASSERT_EQ(pre->Run(0), 0) << Errors();
  EXPECT_EQ(pre->GetResultKind(), 2);
  EXPECT_EQ(pre->GetPageMask(0, 0)[0], 0xFF);
  EXPECT_EQ(pre->GetPageMask(0, 0)[1], 0xFF);
  // One bit for each of the two planes; higher bits are ignored.
  EXPECT_EQ(pre->GetPlaneBitmap()[0] & 3, 3);
  EXPECT_TRUE(A8Blocks().empty());
}

TEST_F(PreScanDriveTest, LoadPreScanTakesTheSavedResultAndFailsWithoutOne) {
  BuildDrive();
  UseFlow("<prescan run=\"1\"><loadprescan id=\"2000\" spec=\"1\"><v>0</v></loadprescan></prescan>\n");
  // No result has been saved yet, so the load fails the run instead of falling back to a scan.
  EXPECT_EQ(NewPreScan()->Run(0), -1);
  EXPECT_NE(Errors().find("Load PreScan Result fail"), std::string::npos);

  CPreScan saved(entry.get(), nullptr);
  ASSERT_EQ(saved.UseFlowResult(0), 0) << Errors();
  // The bank shift 1 is a marker: finding it after the second run shows that the value came from
  // the saved file.
  saved.SetBindShifts(0, 1, 0);
  ASSERT_EQ(saved.SaveResult(""), 1);
  // Cleared so that the A8 check at the end sees only the commands of the run that loads.
  station->ClearTrace();
  CPreScan* pre = NewPreScan();
  ASSERT_EQ(pre->Run(0), 0) << Errors();
  EXPECT_EQ(pre->GetInterLeave(), 1);
  EXPECT_TRUE(A8Blocks().empty());
}

TEST_F(PreScanDriveTest, SampleCountsTheStepsCannotUseFailAtTheStart) {
  for (int count : {0, 1}) {
    BuildDrive("", count);
    CPreScan* pre = NewPreScan();
    EXPECT_EQ(pre->Run(0), -1);
    EXPECT_NE(Errors().find("GetPreScanBlocks fail"), std::string::npos);
    EXPECT_TRUE(A8Blocks().empty());
    // Called by hand so that the next round can build a fresh drive. The framework calls it once
    // more at the end, so TearDown has to bear being run twice.
    TearDown();
  }
}

TEST_F(PreScanDriveTest, BuiltInSampleChoiceKeepsEveryBlockInItsPlane) {
  for (bool contiguous : {false, true}) {
    SCOPED_TRACE(contiguous);
    BuildDrive();
    // Set before the scan object and the mapper are created, so that both work with the same block
    // layout.
    if (contiguous) entry->GetFlashSetting()->NandFlashFlag |= kNandFlagContiguousPlanes;
    CPreScan pre(entry.get(), nullptr);
    CPlaneAddressMapper mapper(flash, 0, 0, 0);
    std::vector<int> out;
    ASSERT_EQ(pre.SelectSampleBlocks(out, 7, 2), 0);  // the start goes down to 6, a plane-0 block
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(mapper.GetPlaneIndex(out[i]), static_cast<int>(i / 2)) << out[i];
    // With alternating planes the start 7 goes down to block 6; with contiguous planes the
    // expected first block is 3.
    EXPECT_EQ(out[0], contiguous ? 3 : 6);
    out.clear();
    EXPECT_EQ(pre.SelectSampleBlocks(out, 60, 8), -1);  // 4 blocks left for 16: never below the start
    TearDown();
  }
}

// Block 2 is usable and 4000 is far beyond the planes. One bad number fails the run at the start;
// it is not skipped in favour of the good one.
TEST_F(PreScanDriveTest, FlowBlocksOutsideThePlanesAreRefused) {
  BuildDrive();
  UseFlow("<prescan run=\"1\"><preblock id=\"1004\" spec=\"1\"><s>2,4000,</s></preblock></prescan>\n");
  CPreScan* pre = NewPreScan();
  EXPECT_EQ(pre->Run(0), -1);
  EXPECT_NE(Errors().find("GetPreScanBlocks fail"), std::string::npos);
}

// A step takes RegNum x DataByteNum values. The first section has two bytes a step, so its six
// values are three steps: 00 00, 05 FA and 0A F5. The second has two steps of one byte.
constexpr char kRetryDefinitions[] =
    "[ReadRetry_1]\r\nRegNum=2\r\nDataByteNum=1\r\nRegValue=00,00,05,FA,0A,F5\r\n"
    "[ReadRetry_2]\r\nRegNum=1\r\nDataByteNum=1\r\nRegValue=00,11\r\n";

// A null pointer from GetOtpData becomes an empty vector, so the tests can compare contents
// directly.
std::vector<uint8_t> OtpOf(const CPreScan& pre, int die, int slc) {
  int n = 0;
  const uint8_t* got = pre.GetOtpData(die, slc, &n);
  return got != nullptr ? std::vector<uint8_t>(got, got + n) : std::vector<uint8_t>{};
}

TEST_F(PreScanDriveTest, ReadOtpDecodesEachChipAndFallsBackToTheDefinition) {
  const auto value = Value(32, 9);
  // Three of eight copies damaged still decode; four (a tie in both halves) do not.
  BuildDrive("codecheck=0\notpcopies=0:1000:1:3:" + HexOf(value) + "\notpcopies1=0:3000:1:4:" + HexOf(value) + "\n");
  FlashSetting* fs = UseOtp(1, kRetryDefinitions);
  CPreScan* pre = NewPreScan();
  const std::vector<uint8_t> definition{0x00, 0x00, 0x05, 0xFA, 0x0A, 0xF5};
  // Row 0x1000 has three damaged copies and decodes, row 0x3000 has four and does not, and at row
  // 0x2000 no OTP data was set up. The last two give the bytes of the first definition section.
  for (auto [row, expected] : {std::pair{0x1000u, value}, {0x3000u, definition}, {0x2000u, definition}}) {
    fs->RetryRowAddr = row;
    // Falling back to the definition still counts as success, so all three rows return 0.
    ASSERT_EQ(pre->ReadOTP(), 0) << Errors();
    EXPECT_EQ(OtpOf(*pre, 0, 0), expected) << std::hex << row;
  }
}

TEST_F(PreScanDriveTest, RefusedOtpReadFailsInsteadOfFallingBack) {
  BuildDrive("otpcopies=0:1000:1:0:" + HexOf(Value(32, 1)) + "\n");  // the AB needs MP code, none is loaded
  UseOtp(1, kRetryDefinitions);
  // A command the drive refuses is kept apart from data that cannot be decoded: here the result is
  // -1 although definitions are present.
  EXPECT_EQ(NewPreScan()->ReadOTP(), -1);
}

TEST_F(PreScanDriveTest, TwoBankOtpIsKeptAndArchivedPerDie) {
  ScanGeometry g;
  g.banks = 2;
  g.blocks = 32;
  // The lengths 27 and 216 are the value sizes of the voted types 4 and 5, which the drive keys
  // below name.
  const auto slc = Value(27, 4), normal = Value(216, 5);
  Build(g, "chipY 2016",
        "codecheck=0\notpcopies=0:200220:4:2:" + HexOf(slc) + "\notpcopies1=0:200:5:1:" + HexOf(normal) + "\n");
  entry->GetUserSetting()->ScanBlockCount = 2;
  // The second section serves as the fallback for SLC, so a mix-up between the two kinds would
  // show in the bytes.
  UseOtp(2, kRetryDefinitions)->SLCReadRetryNum = 2;
  CPreScan* pre = NewPreScan();
  ASSERT_EQ(pre->ReadOTP(), 0) << Errors();
  EXPECT_EQ(OtpOf(*pre, 1, 1), slc);  // bank 1's SLC page lies at 0x200220
  // Die 0 has no SLC data in OTP and gets the second section; die 1 has no normal data and gets
  // the first. Each die thus mixes one decoded and one fallback set.
  EXPECT_EQ(OtpOf(*pre, 0, 1), (std::vector<uint8_t>{0x00, 0x11}));
  EXPECT_EQ(OtpOf(*pre, 0, 0), normal);
  EXPECT_EQ(OtpOf(*pre, 1, 0), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0xFA, 0x0A, 0xF5}));

  ASSERT_EQ(pre->SaveResult(""), 1);
  CPreScan loaded(entry.get(), nullptr);
  ASSERT_EQ(loaded.LoadResult(""), 1);
  // Both the decoded bytes and the fallback bytes must survive the archive, each under its own
  // die.
  EXPECT_EQ(OtpOf(loaded, 0, 0), normal);
  EXPECT_EQ(OtpOf(loaded, 1, 0), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0xFA, 0x0A, 0xF5}));
}

TEST_F(PreScanDriveTest, OlderArchiveVersionsCarryNeitherMaskGroupNorPlaneCount) {
  BuildDrive();
  CPreScan* pre = NewPreScan();
  ASSERT_EQ(pre->UseFlowResult(0), 0) << Errors();
  // The plane shift 1 is the marker that every version has to bring back.
  pre->SetBindShifts(1, 0, 0);
  for (uint16_t version : {7, 8, 9, 12}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> bytes;
    CArchive out(bytes, CArchive::store);
    ASSERT_EQ(pre->Serialize(out, version), 1);
    std::vector<uint8_t> twelve;
    CArchive ref(twelve, CArchive::store);
    pre->Serialize(ref, 12);
    // Version 8 lacks the four-byte plane count, and version 7 also the mask-group byte, which
    // makes 5 bytes less than version 12. From version 9 on the sizes are equal.
    EXPECT_EQ(twelve.size() - bytes.size(), version >= 9 ? 0u : version == 8 ? 4u : 5u);
    CPreScan loaded(entry.get(), nullptr);
    CArchive in(bytes.data(), bytes.size());
    ASSERT_EQ(loaded.Serialize(in, version), 1);
    // No bytes may be left over: reading a version must take exactly what writing that version
    // produced.
    EXPECT_EQ(in.Remaining(), 0u);
    EXPECT_EQ(loaded.GetMultiPlane(), 1);
  }
  // Another plane count is refused at version 9 and later.
  std::vector<uint8_t> bytes;
  CArchive out(bytes, CArchive::store);
  pre->Serialize(out, 12);
  // Eight words of four bytes and one more byte put the count at offset 33. The drive has two
  // planes, so 3 does not match.
  bytes[33] = 3;  // the plane count after eight words and the mask-group byte
  CArchive in(bytes.data(), bytes.size());
  CPreScan loaded(entry.get(), nullptr);
  EXPECT_EQ(loaded.Serialize(in, 12), 0);
}

// Checks the limits on both ways in, the archive and the flow file. The row 8, 0, 0 is accepted,
// while 3, 3, 3, which adds up to 9, is not; -1 covers negative input.
TEST_F(PreScanDriveTest, BindShiftsFromOutsideAreTakenOnlyInRange) {
  BuildDrive();
  CPreScan* pre = NewPreScan();
  ASSERT_EQ(pre->UseFlowResult(0), 0) << Errors();
  struct Row {
    int plane, bank, chip;
    bool taken;
  } rows[] = {
      {2, 1, 1, true}, {8, 0, 0, true}, {40, 0, 0, false}, {-1, 0, 0, false}, {0, 0, 9, false}, {3, 3, 3, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.plane << " " << r.bank << " " << r.chip);
    // A saved result (PreScan.bin, the record's engine state): the three words after the read mode.
    ASSERT_TRUE(pre->SetBindShifts(0, 0, 0));
    std::vector<uint8_t> bytes;
    CArchive out(bytes, CArchive::store);
    ASSERT_EQ(pre->Serialize(out, 12), 1);
    // The words replace bytes 4 to 15, low byte first, right after the four-byte read mode. A
    // shift of -1 is stored as four 0xFF bytes.
    const int32_t words[3] = {r.plane, r.bank, r.chip};
    for (int w = 0; w < 3; ++w)
      for (int b = 0; b < 4; ++b) bytes[4 + 4 * w + b] = static_cast<uint8_t>(static_cast<uint32_t>(words[w]) >> (8 * b));
    CPreScan loaded(entry.get(), nullptr);
    // Starts with a bank shift of 1, unlike any refused row with bank 0, so a partly applied file
    // would show.
    ASSERT_TRUE(loaded.SetBindShifts(0, 1, 0));
    CArchive in(bytes.data(), bytes.size());
    EXPECT_EQ(loaded.Serialize(in, 12), r.taken ? 1 : 0);
    EXPECT_EQ(loaded.GetMultiPlane(), r.taken ? r.plane : 0);
    EXPECT_EQ(loaded.GetInterLeave(), r.taken ? r.bank : 1);  // a refused file changes nothing

    // The flow file's scanbind values.
    UseFlow("<prescan run=\"0\"><scanbind id=\"3000\" spec=\"1\"><s>" + std::to_string(static_cast<uint32_t>(r.plane)) +
            "," + std::to_string(r.bank) + "," + std::to_string(r.chip) + ",</s></scanbind></prescan>\n");
    // Returns 0 for refused values too; the refusal shows in the error list and in the plane
    // shift, which is then 0. The -1 row reaches the flow file as 4294967295.
    ASSERT_EQ(pre->CheckBind(), 0);
    EXPECT_EQ(pre->GetMultiPlane(), r.taken ? r.plane : 0);
    EXPECT_EQ(Errors().find("out of range") != std::string::npos, !r.taken) << Errors();
    // Each row needs an empty list, or the message of a refused row would still be found in the
    // next one.
    run = std::make_shared<CErrorEx>();
    entry->SetErrorEx(run);
  }
}

TEST_F(PreScanDriveTest, MaskBinOfLargeFlashDoesNotWrap) {
  BuildDrive("", 1);
  CPreScan* pre = NewPreScan();
  FlashSetting* fs = entry->GetFlashSetting();
  fs->ValidBlockOfBank = 60000;
  fs->PlaneOfBank = 1;
  UserSetting* us = entry->GetUserSetting();
  // 60,000 x 100,000 is 6,000,000,000 sectors. Cut to 32 bits it would be 1,705,032,704, about
  // 832,535 MB, which misses this bin and would wrongly land in bin 1.
  us->Bins[0].Capacity = 2000000;  // MB
  us->Bins[1].Capacity = 1;
  // 60,000 blocks x 100,000 sectors of one sample block: 2,929,687 MB, past 2^32 sectors.
  EXPECT_EQ(pre->MaskBin(100000), 0);
  EXPECT_EQ(pre->MaskBin(60000), 1);  // 1,757,812 MB
}

// The simulated die reads best at 40 C0 11, but byte 2 is dead. The sweep must find the first two
// and report 255 for the third instead of a value that has no effect.
TEST_F(PreScanDriveTest, SweepFindsTheDiesOptimumAndGivesUpADeadByte) {
  BuildDrive("retryopt=0:40c011\nretrydead=2\n");
  home.WriteProtectedFile("config/ReadRetry.bin",
                          "[ReadRetry_1]\r\nRegNum=3\r\nDataByteNum=1\r\nRegValue=00,00,00\r\n");
  entry->GetFlashSetting()->ReadRetryNum = 1;
  // The flow result's analyzer gives the planes their ECC level.
  ASSERT_EQ(NewPreScan()->UseFlowResult(0), 0) << Errors();
  // Remembered because the sweep must leave this user setting as it found it.
  const int before = entry->GetUserSetting()->ScanRetryEccLimitPercent;
  CReadRetryTest test(entry.get());
  // Page 50 is page 2 of block 3, with 16 pages a block.
  ASSERT_EQ(test.RunOnPages({3 * 16 + 2}, 0), 0) << Errors();
  std::vector<uint8_t> best;
  test.GetBestRetries(best);
  EXPECT_EQ(best, (std::vector<uint8_t>{0x40, 0xC0, 255})) << ReadLog();
  EXPECT_EQ(entry->GetUserSetting()->ScanRetryEccLimitPercent, before);
}

TEST_F(PreScanDriveTest, BestRetryOfAPlaneSweepsThePagesNearestItsLimit) {
  BuildDrive("retryopt=0:40c011\nretrydead=2\n");
  home.WriteProtectedFile("config/ReadRetry.bin",
                          "[ReadRetry_1]\r\nRegNum=3\r\nDataByteNum=1\r\nRegValue=00,00,00\r\n");
  FlashSetting* fs = entry->GetFlashSetting();
  fs->ReadRetryNum = 1;
  fs->AutoRetry = 1;
  fs->ScanRetry = 1;
  fs->NandFlashFlag |= kNandFlagScanRetry | kNandFlagWordLine;  // cells by page % 3
  const auto code = sim::MakeCodeImage("scan", "8851", 2048);
  home.Write("Code/8851/extscan_ed3.bin", std::string(code.begin(), code.end()));  // word-line scan code
  CPreScan* pre = NewPreScan();
  ASSERT_EQ(pre->UseFlowResult(0), 0) << Errors();
  // Bit 1 of the read mode selects the frame size, and the error buffer below has to be sized with
  // the same frame count.
  const int frames = flash->GetFrameCount((pre->GetReadMode() & 2) != 0 ? 2 : 1);
  const int limit = pre->GetPlaneErrorLimit(0, 0) & 0xFF;
  // Two sample blocks, every page, every frame, all filled with 0x7F so that only page 4, set
  // below, sits exactly at the limit.
  std::vector<uint8_t> errors(static_cast<size_t>(2 * geo.pages * frames), 0x7F);
  // Frames are stored page by page, so page 4 of the first sample block begins 4 * frames bytes
  // in. Its cell is 1 because 4 % 3 = 1.
  std::fill_n(errors.begin() + 4 * frames, frames, static_cast<uint8_t>(limit));  // page 4: cell 1
  pre->SetPlaneErrorData(0, errors);
  ASSERT_EQ(pre->FindBestReadRetry(), 0) << Errors() << ReadLog();
  // CopyRetryParams gets only a pointer, so the buffer must already have the full length.
  std::vector<uint8_t> params(static_cast<size_t>(pre->GetRetryParamsLength()));
  pre->CopyRetryParams(params.data());
  EXPECT_EQ(params, (std::vector<uint8_t>{0x40, 0xC0, 255}));  // plane 1 has no error data
  std::ifstream log(station::DebugPortFolder(0) + "RetryTest.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The log gives the page across blocks as four hex digits. For a sample block 6 that would be 6
  // * 16 + 4 = 100, written 0064.
  EXPECT_NE(text.find("Test page " + [&] {
              char hex[8];
              std::snprintf(hex, sizeof hex, "%04x", pre->GetSampleBlocks()[0] * geo.pages + 4);
              return std::string(hex);
            }()),
            std::string::npos);
}

TEST_F(PreScanDriveTest, OneByOneReadsEveryStoredStepAndRestoresTheSettings) {
  BuildDrive("retryopt=0:30\n");
  // One register of one byte makes three steps, 00, 30 and 60, with the die's optimum 30 in the
  // middle.
  home.WriteProtectedFile("config/ReadRetry.bin",
                          "[ReadRetry_1]\r\nRegNum=1\r\nDataByteNum=1\r\nRegValue=00,30,60\r\n");
  entry->GetFlashSetting()->ReadRetryNum = 1;
  UseFlow("<prescan run=\"1\"/>\n",
          "<testretry run=\"1\"><onebyone id=\"2004\" spec=\"1\"><v>0</v></onebyone>"
          "<specretrypage id=\"1002\" spec=\"1\"><s>50,</s></specretrypage></testretry>\n");
  ASSERT_EQ(NewPreScan()->UseFlowResult(0), 0) << Errors();
  // Set to 1 so that the last check can tell whether the run put the setting back.
  entry->GetUserSetting()->EraseAfterRead = 1;
  CReadRetryTest test(entry.get());
  ASSERT_EQ(test.Run(), 0) << Errors() << ReadLog();
  const std::string log = ReadLog();
  // Returns the two characters that follow the heading. A heading that is not in the log gives a
  // word that cannot equal a two-digit count.
  auto countOf = [&](const std::string& head) {
    const size_t at = log.find(head);
    return at == std::string::npos ? std::string("missing") : log.substr(at + head.size(), 2);
  };
  // Step 1 is the optimum; steps 0 and 2 lie equally far from it.
  EXPECT_EQ(countOf("1: 30, Ecc:"), "00") << log;
  // 00 and 60 are both 0x30 away from the optimum, so the simulated die shows the same error count
  // for them.
  EXPECT_EQ(countOf("0: 00, Ecc:"), countOf("2: 60, Ecc:")) << log;
  EXPECT_NE(countOf("0: 00, Ecc:"), "00") << log;
  EXPECT_EQ(entry->GetUserSetting()->EraseAfterRead, 1);
}

// ChooseBest looks for a page on which a register byte varies by more than 32 and takes the lowest
// value there; 255 means that no page was clear enough.
TEST(ReadRetryChoice, FirstLowestValueOfAClearPageWins) {
  // Two register bytes, two pages: byte 0 varies clearly on page 1 only,
  // with equal minima at 7 and 9; byte 1 never varies by more than 32.
  std::vector<uint8_t> results(2 * 2 * 256, 40);
  // There are 256 results for each register byte of each page. Page 1, byte 0, value 9 is at (1 *
  // 2 + 0) * 256 + 9 = 521.
  auto at = [&](int page, int reg, int v) -> uint8_t& { return results[static_cast<size_t>((page * 2 + reg) * 256 + v)]; };
  // A drop from 40 to 30 is only 10, so page 0 must not decide byte 0 although 3 is its lowest
  // point.
  at(0, 0, 3) = 30;
  at(1, 0, 9) = 2;
  at(1, 0, 7) = 2;
  // 40 - 8 is exactly 32, which is not above the threshold, so byte 1 ends as 255.
  at(1, 1, 5) = 8;
  EXPECT_EQ(CReadRetryTest::ChooseBest(results, 2, 2), (std::vector<uint8_t>{7, 255}));
}

}  // namespace
