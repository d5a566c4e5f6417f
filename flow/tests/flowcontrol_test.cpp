/*
 * Checks what CFlowControl answers for flow files of every kind the tests write: full, empty, for
 * another flash, malformed or missing. One table holds each query with three expected texts, and
 * small adapters turn queries of different signatures into functions that return such a text, so
 * one loop can compare a whole column. The other tests take the edge cases one by one: bind
 * triples, bitmap bounds, buffer capacity and the single read at construction. Each test writes
 * its file through the fixture first and then constructs the object from the returned path.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "flow/FlowControl.h"
#include "flow/FlowXml.h"
#include "tests/support/TempFolder.h"

using tandreltest::StationHome;

namespace {

constexpr const char* kFlashId = "98DE9892";

// Answers every query; the stored flash id differs from the drive's in case only.
constexpr const char* kAnswers = R"(<?xml version="1.0" encoding="UTF-8"?>
<flow flashid="98de9892" chipcount="2">
  <prescan descript="Pre-scan" run="1">
    <preblock id="1004" spec="1"><s>10,20,0x1E,</s></preblock>
    <pagemask id="1002" spec="1"><s>0,9,17,</s></pagemask>
    <sectormask id="1003" spec="1"><v>3</v><v>12</v></sectormask>
    <badcolumn id="1001" spec="1"><s>100,200,</s></badcolumn>
    <planemask id="1010" spec="1"><s>0,3,9,</s></planemask>
    <scanbind id="3000" spec="1"><s>1,2,0,</s></scanbind>
    <loadprescan id="2000" spec="1"><v>0</v></loadprescan>
    <specindexpage id="4000" spec="1"><v>0x40</v></specindexpage>
    <specindexpatten id="4001" spec="1"><v>0x1FF</v></specindexpatten>
    <specindex32SegPos id="4002" spec="1"><v>7</v></specindex32SegPos>
    <specindex32bitmask id="4003" spec="1"><v>0xFFFFFFF0</v></specindex32bitmask>
  </prescan>
  <scan descript="Scan" run="2">
    <specscanblock id="1005" spec="1"><s>4,5,6,7,</s></specscanblock>
    <goodblocks id="1006" spec="1"><s>1,2,</s></goodblocks>
    <goodpagemask id="1007" spec="1"><s>1,10,</s></goodpagemask>
    <goodsectormask id="1008" spec="1"><s>2,</s></goodsectormask>
    <loadscanresult id="2001" spec="1"><v>1</v></loadscanresult>
    <mpbind id="3001" spec="1"><v>2</v><v>1</v><v>1</v></mpbind>
    <collsetcount id="4004" spec="1"><v>4</v></collsetcount>
    <tableedit id="2002" spec="1"><v>0</v></tableedit>
    <loadmpinfo id="2003" spec="1"><v>0</v></loadmpinfo>
  </scan>
  <testretry descript="Retry" run="1">
    <onebyone id="2004" spec="1"><v>0</v></onebyone>
    <specretrypage id="1002" spec="1"><s>0,255,</s></specretrypage>
    <testmode id="4005" spec="1"><v>3</v></testmode>
  </testretry>
  <boottest descript="Boot" run="1"/>
</flow>
)";

// Two files of the right flash that answer nothing: every element present
// but empty (steps without "run"), and no elements at all.
constexpr const char* kEmptyElements = R"(<flow flashid="98DE9892" chipcount="2">
  <prescan><preblock/><pagemask/><sectormask/><badcolumn/><planemask/><scanbind spec="1"/>
    <loadprescan/><specindexpage/><specindexpatten/><specindex32SegPos/><specindex32bitmask/></prescan>
  <scan><specscanblock/><goodblocks/><goodpagemask/><goodsectormask/><loadscanresult/>
    <mpbind spec="1"/><collsetcount/><tableedit/><loadmpinfo/></scan>
  <testretry><onebyone/><specretrypage/><testmode/></testretry>
  <boottest/>
</flow>)";
constexpr const char* kNoElements = R"(<flow flashid="98DE9892" chipcount="2"/>)";

// Prints the values as unsigned decimals with commas between them and none at the end, unlike the
// list form of the flow file.
std::string Join(const std::uint32_t* v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

// A value-list query as text: the count, then the values when there are any.
// The count asked without a buffer and the count stored must agree.
using ListQuery = int (CFlowControl::*)(std::uint32_t*, std::size_t) const;
// Results of zero or less are printed bare, which keeps "-1" (no usable file) apart from "0"
// (nothing listed). Three values 10, 20 and 30 become "3:10,20,30".
std::function<std::string(const CFlowControl&)> List(ListQuery q) {
  return [q](const CFlowControl& f) {
    const int n = (f.*q)(nullptr, 0);
    if (n <= 0) return std::to_string(n);
    std::vector<std::uint32_t> v(static_cast<std::size_t>(n));
    const int stored = (f.*q)(v.data(), v.size());
    return std::to_string(n) + ":" + (stored == n ? Join(v.data(), n) : "count differs");
  };
}

std::string Hex(const unsigned char* b, std::size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf writes.
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

// A bitmap query over a cleared 4-byte bitmap: the result, then the bitmap
// when any bit got set.
using MaskQuery = int (CFlowControl::*)(unsigned char*, int, std::size_t) const;
// Asks once with a bitmap and once with a null one, and marks the text if the two counts differ.
// Bits that got set are shown even when the result is zero or negative, so an unexpected write
// makes the row fail.
std::function<std::string(const CFlowControl&)> Mask(MaskQuery q, int bitsPerRow) {
  return [q, bitsPerRow](const CFlowControl& f) {
    unsigned char bitmap[4] = {};
    const int n = (f.*q)(bitmap, bitsPerRow, sizeof bitmap);
    const int count = (f.*q)(nullptr, bitsPerRow, 0);
    std::string s = std::to_string(n) + (count != n ? " count differs" : "");
    if (Hex(bitmap, sizeof bitmap) != "00000000") s += ":" + Hex(bitmap, sizeof bitmap);
    return s;
  };
}

using BindQuery = int (CFlowControl::*)(int&, int&, int&) const;
std::function<std::string(const CFlowControl&)> Bind(BindQuery q) {
  return [q](const CFlowControl& f) {
    // The value -7 occurs in no expected answer, so it shows whether a query that fails has
    // written to its outputs.
    int a = -7, b = -7, c = -7;
    const int r = (f.*q)(a, b, c);
    if (r != 3) return std::to_string(r) + (a == -7 && b == -7 && c == -7 ? "" : " touched");
    return std::to_string(r) + ":" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
  };
}

template <class R>
std::function<std::string(const CFlowControl&)> Value(R (CFlowControl::*q)() const) {
  // to_string gives a number for every integer type, so queries with different return types share
  // this adapter.
  return [q](const CFlowControl& f) { return std::to_string((f.*q)()); };
}

// Prints the count, and for a positive count the four mask bytes: values 0, 3 and 9 set bits 0 and
// 3 of the first byte and bit 1 of the second, hence "3:09020000".
std::string PlaneMask(const CFlowControl& f) {
  unsigned char mask[4] = {};
  const int n = f.GetSpecPlaneMask(mask, sizeof mask);
  return std::to_string(n) + (n > 0 ? ":" + Hex(mask, sizeof mask) : "");
}

// One query with the texts expected from it: answer for kAnswers, noFile when the file cannot be
// used, and noAnswer when the file is usable but says nothing about the query.
struct Row {
  const char* query;
  std::function<std::string(const CFlowControl&)> ask;
  const char* answer;
  const char* noFile;
  const char* noAnswer;
};

// In the page mask rows the values are 0, 9 and 17. With 8 bits per row, 9 is bit 1 of row 1 and
// 17 is bit 1 of row 2, giving 01 02 02. With 10 bits a row takes two whole bytes: 9 is still in
// row 0, as bit 1 of its second byte, and 17 is column 7 of row 1, giving 01 02 80.
const std::vector<Row>& Rows() {
  // Some answers are not the stored number: IsOneByOne and the IsLoad queries expect 1 where the
  // file stores 0, and IsLoadScanResult expects 0 where it stores 1. GetSpecIndexPatten expects
  // 255 for the stored 0x1FF, which is 511.
  static const std::vector<Row> rows = {
      {"IsRunPreScan", Value(&CFlowControl::IsRunPreScan), "1", "1", "0"},
      {"IsRunScan", Value(&CFlowControl::IsRunScan), "2", "1", "0"},
      {"IsTestRetry", Value(&CFlowControl::IsTestRetry), "1", "0", "0"},
      {"IsBootTest", Value(&CFlowControl::IsBootTest), "1", "0", "0"},
      {"IsOneByOne", Value(&CFlowControl::IsOneByOne), "1", "0", "0"},
      {"IsLoadTable", Value(&CFlowControl::IsLoadTable), "1", "0", "0"},
      {"IsLoadPreScan", Value(&CFlowControl::IsLoadPreScan), "1", "0", "0"},
      {"IsLoadScanResult", Value(&CFlowControl::IsLoadScanResult), "0", "0", "0"},
      {"IsLoadMpInfo", Value(&CFlowControl::IsLoadMpInfo), "1", "0", "0"},
      {"GetPreBlocks", List(&CFlowControl::GetPreBlocks), "3:10,20,30", "-1", "0"},
      {"GetRetryPages", List(&CFlowControl::GetRetryPages), "2:0,255", "-1", "0"},
      {"GetScanBlocks", List(&CFlowControl::GetScanBlocks), "4:4,5,6,7", "-1", "0"},
      {"GetGoodBlocks", List(&CFlowControl::GetGoodBlocks), "2:1,2", "-1", "0"},
      {"GetBadColumn", List(&CFlowControl::GetBadColumn), "2:100,200", "-1", "0"},
      {"GetPageMask/8", Mask(&CFlowControl::GetPageMask, 8), "3:01020200", "-1", "0"},
      {"GetPageMask/10", Mask(&CFlowControl::GetPageMask, 10), "3:01028000", "-1", "0"},
      {"GetSectorMask", Mask(&CFlowControl::GetSectorMask, 8), "2:08100000", "-1", "0"},
      {"GetGoodPageMask", Mask(&CFlowControl::GetGoodPageMask, 8), "2:02040000", "-1", "0"},
      {"GetGoodSectorMask", Mask(&CFlowControl::GetGoodSectorMask, 4), "1:04000000", "-1", "0"},
      {"GetScanBindInfo", Bind(&CFlowControl::GetScanBindInfo), "3:1,2,0", "-1", "-1"},
      {"GetMpBindInfo", Bind(&CFlowControl::GetMpBindInfo), "3:2,1,1", "-1", "-1"},
      {"GetSpecIndexPage", Value(&CFlowControl::GetSpecIndexPage), "64", "-1", "-1"},
      {"GetMaxCollset", Value(&CFlowControl::GetMaxCollset), "4", "-1", "-1"},
      {"GetSpecIndexSegPos", Value(&CFlowControl::GetSpecIndexSegPos), "7", "-1", "-1"},
      {"GetSpecIndexPatten", Value(&CFlowControl::GetSpecIndexPatten), "255", "0", "0"},
      {"GetSpec32BitMask", Value(&CFlowControl::GetSpec32BitMask), "4294967280", "0", "0"},
      {"GetTestMode", Value(&CFlowControl::GetTestMode), "3", "0", "-1"},
      {"GetSpecPlaneMask", PlaneMask, "3:09020000", "-1", "-1"},
  };
  return rows;
}

// The member pointer selects the column. EXPECT_EQ does not stop at a mismatch, so one run reports
// every query that differs, by its name.
void ExpectColumn(const CFlowControl& flow, const char* Row::*column) {
  for (const Row& r : Rows()) EXPECT_EQ(r.ask(flow), r.*column) << r.query;
}

// Gives each test its own station folder object. WriteFlow uses the same file name each time, so a
// later call in a test replaces the earlier file.
class FlowControlTest : public ::testing::Test {
 protected:
  std::string WriteFlow(const std::string& bytes) { return station.Write("flow/flow1.xml", bytes); }
  StationHome station;
};

TEST_F(FlowControlTest, AFileThatAnswersGivesItsAnswers) {
  const CFlowControl flow(WriteFlow(kAnswers).c_str(), kFlashId, 2);
  ExpectColumn(flow, &Row::answer);
}

// Three of the files hold run="0", which would answer 0 if it were used. The expected 1 for
// IsRunPreScan therefore shows that the file was rejected as a whole, whether for its flash id or
// for its syntax.
TEST_F(FlowControlTest, AnUnusableFileGivesTheNoFileAnswers) {
  struct Case {
    const char* name;
    const char* bytes;  // null: no file at all
  } cases[] = {
      {"missing", nullptr},
      {"other flash", R"(<flow flashid="98DE9893" chipcount="2"><prescan run="0"/></flow>)"},
      {"no flash id", R"(<flow chipcount="2"><prescan run="0"/></flow>)"},
      {"malformed", R"(<flow flashid="98DE9892"><prescan run="0"></flow>)"},
      {"not xml", "\x01\x02garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No test writes none.xml, so this path names a file that does not exist.
    const std::string path = c.bytes ? WriteFlow(c.bytes) : station.Path() + "flow/none.xml";
    const CFlowControl flow(path.c_str(), kFlashId, 2);
    ExpectColumn(flow, &Row::noFile);
  }
  // A null path must behave like a missing file.
  const CFlowControl nullPath(nullptr, kFlashId, 2);
  ExpectColumn(nullPath, &Row::noFile);
}

// Files that are not well-formed XML, each otherwise a file of the drive's
// flash that would answer (its pre-scan does not run), must give the no-file
// answers like any file that does not parse.
TEST_F(FlowControlTest, AFileThatIsNotWellFormedXmlGivesTheNoFileAnswers) {
  const std::string step = R"(<prescan run="0"/>)";
  const std::string open = R"(<flow flashid="98DE9892">)";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"two root elements", open + step + "</flow><flow/>"},
      {"undefined entity", open + R"(<prescan run="0">&bogus;</prescan></flow>)"},
      {"undefined entity in an attribute", R"(<flow flashid="98DE9892" note="&bogus;">)" + step + "</flow>"},
      {"bare & in an attribute", R"(<flow flashid="98DE9892" note="a & b">)" + step + "</flow>"},
      {"duplicate attribute", R"(<flow flashid="98DE9892" flashid="98DE9892">)" + step + "</flow>"},
      {"text before the root element", "junk" + open + step + "</flow>"},
      {"text after the root element", open + step + "</flow>junk"},
      {"< inside an attribute value", R"(<flow flashid="98DE9892" note="a<b">)" + step + "</flow>"},
      {"no closing tag of the root", open + step},
      {"invalid UTF-8", open + "<prescan run=\"0\">\xC3\x28</prescan></flow>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFlow(c.bytes);
    CFlowXml xml;
    // The wrapper is checked directly as well: the load must fail, and no "flow" children may
    // remain from what the parser read before the error.
    EXPECT_EQ(xml.Create(path.c_str()), 0);
    EXPECT_EQ(xml.GetChildItems("flow"), 0);
    const CFlowControl flow(path.c_str(), kFlashId, 2);
    EXPECT_EQ(flow.IsRunPreScan(), 1);  // the file's own answer is 0
    // A usable file without preblock would give 0 here, so -1 confirms the rejection a second
    // time.
    EXPECT_EQ(flow.GetPreBlocks(nullptr, 0), -1);
  }
  // The same file well-formed answers, with the predefined entities, a
  // character reference and a DTD that declares what the file uses.
  const std::string good = R"(<!DOCTYPE flow [<!ENTITY co "x">]>)"
                           R"(<flow flashid="98DE9892" note="a &amp; &lt;b&gt; &#x41; &co;">)" +
                           step + "</flow>";
  // Guards against a check that is too strict: entities and a DTD are legal, so the file's own 0
  // must come through.
  const CFlowControl flow(WriteFlow(good).c_str(), kFlashId, 2);
  EXPECT_EQ(flow.IsRunPreScan(), 0);

  // The check reads the characters the document reads, in every encoding
  // the loader takes: the good file and one broken kind, with byte-order
  // mark, in UTF-16LE and UTF-32BE.
  auto encode = [](const std::string& ascii, int width, bool little) {
    std::string out;
    // Puts the byte-order mark in front as an ordinary character, so it is encoded with the same
    // width and byte order as the text.
    const std::u32string units = U"\uFEFF" + std::u32string(ascii.begin(), ascii.end());
    for (char32_t u : units)
      for (int b = 0; b < width; ++b) {
        // Little-endian writes the lowest byte first. The mark U+FEFF becomes FF FE with width 2,
        // and 00 00 FE FF with width 4 in big-endian order.
        const int shift = 8 * (little ? b : width - 1 - b);
        out += static_cast<char>((u >> shift) & 0xFF);
      }
    return out;
  };
  // cases[0] is the file with two root elements. The good file must answer 0 and the broken one 1,
  // so neither accepting nor rejecting everything in these encodings would pass.
  for (const auto& [width, little] : {std::pair{2, true}, std::pair{4, false}}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(CFlowControl(WriteFlow(encode(good, width, little)).c_str(), kFlashId, 2).IsRunPreScan(), 0);
    EXPECT_EQ(CFlowControl(WriteFlow(encode(cases[0].bytes, width, little)).c_str(), kFlashId, 2).IsRunPreScan(), 1);
  }
}

// An element that is present but empty must answer exactly as one that is absent, so both files
// are held to the same column.
TEST_F(FlowControlTest, AFileWithoutAnswersGivesTheNoAnswerResults) {
  for (const char* bytes : {kEmptyElements, kNoElements}) {
    SCOPED_TRACE(bytes);
    const CFlowControl flow(WriteFlow(bytes).c_str(), kFlashId, 2);
    ExpectColumn(flow, &Row::noAnswer);
  }
}

// The list form and single values are both accepted, and so is a spec of " 1" with a leading
// space. Other spec values, a missing spec, and two or four values give -1.
TEST_F(FlowControlTest, BindTriplesNeedSpecOneAndExactlyThreeValues) {
  struct Case {
    const char* element;
    int result;
  } cases[] = {
      {R"(<scanbind spec="1"><s>1,2,0,</s></scanbind>)", 3},
      {R"(<scanbind spec=" 1"><v>1</v><v>2</v><v>0</v></scanbind>)", 3},
      {R"(<scanbind spec="0"><s>1,2,0,</s></scanbind>)", -1},
      {R"(<scanbind spec="2"><s>1,2,0,</s></scanbind>)", -1},
      {R"(<scanbind><s>1,2,0,</s></scanbind>)", -1},
      {R"(<scanbind spec="1"><s>1,2,0,3,</s></scanbind>)", -1},
      {R"(<scanbind spec="1"><s>1,2,</s></scanbind>)", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    const CFlowControl flow(WriteFlow(std::string("<flow flashid=\"98DE9892\">") + c.element + "</flow>").c_str(),
                            kFlashId, 2);
    // Set to -7 first, so the check further down can show that a refused triple leaves all three
    // outputs alone.
    int a = -7, b = -7, d = -7;
    EXPECT_EQ(flow.GetScanBindInfo(a, b, d), c.result);
    if (c.result == 3) {
      EXPECT_EQ(a, 1);
      EXPECT_EQ(b, 2);
      EXPECT_EQ(d, 0);
    } else {
      EXPECT_TRUE(a == -7 && b == -7 && d == -7);
    }
  }
}

TEST_F(FlowControlTest, BitmapValuesOutsideTheCallersBitmapAreIgnored) {
  const CFlowControl flow(
      WriteFlow(R"(<flow flashid="98DE9892">
        <pagemask><s>0,17,23,24,4294967295,</s></pagemask>
        <planemask><s>1,15,16,4294967295,</s></planemask></flow>)")
          .c_str(),
      kFlashId, 2);
  // The bitmap holds three rows of one byte; a canary byte follows it.
  unsigned char bitmap[4] = {0, 0, 0, 0xA5};
  // With 8 bits per row, 0 sets bit 0 of the first byte, and 17 and 23 set bits 1 and 7 of the
  // third (0x82). The value 24 would fall on the canary and 4294967295 far beyond it, yet both
  // still count, hence 5.
  EXPECT_EQ(flow.GetPageMask(bitmap, 8, 3), 5);
  EXPECT_EQ(Hex(bitmap, sizeof bitmap), "010082a5");
  // Set bits stay set: the caller clears the bitmap.
  EXPECT_EQ(flow.GetPageMask(bitmap, 1, 3), 5);
  EXPECT_EQ(Hex(bitmap, sizeof bitmap), "010082a5");
  // No row width: nothing is set, the count still answers.
  unsigned char clear[2] = {};
  EXPECT_EQ(flow.GetPageMask(clear, 0, sizeof clear), 5);
  EXPECT_EQ(flow.GetPageMask(clear, -8, sizeof clear), 5);
  EXPECT_EQ(Hex(clear, sizeof clear), "0000");

  unsigned char mask[3] = {0, 0, 0xA5};
  // Values 1 and 15 give 0x02 and 0x80. Bit 16 would be the first bit of the canary byte, so it is
  // skipped but still counted among the 4.
  EXPECT_EQ(flow.GetSpecPlaneMask(mask, 2), 4);
  EXPECT_EQ(Hex(mask, sizeof mask), "0280a5");
}

TEST_F(FlowControlTest, ValueListsStopAtTheCallersCapacity) {
  const CFlowControl flow(WriteFlow(kAnswers).c_str(), kFlashId, 2);
  std::uint32_t out[3] = {0, 0, 77};
  // Four values are stored in the file but the capacity is 2, so the result is the number copied
  // and the 77 behind them must survive.
  EXPECT_EQ(flow.GetScanBlocks(out, 2), 2);
  EXPECT_EQ(Join(out, 3), "4,5,77");
}

TEST_F(FlowControlTest, PlaneMaskTakesTheFirst256Values) {
  std::string list;
  for (int i = 0; i < 300; ++i) list += std::to_string(i) + ",";
  const CFlowControl flow(
      WriteFlow("<flow flashid=\"98DE9892\"><planemask><s>" + list + "</s></planemask></flow>").c_str(), kFlashId, 2);
  unsigned char mask[40] = {};
  // The mask has room for 320 bits, so the limit of 256 comes from the query and not from the
  // buffer: 32 bytes are full and the last 8 stay zero. The result still counts all 300 values.
  EXPECT_EQ(flow.GetSpecPlaneMask(mask, sizeof mask), 300);
  EXPECT_EQ(Hex(mask, sizeof mask), std::string(64, 'f') + std::string(16, '0'));
}

TEST_F(FlowControlTest, TheFileIsReadOnceAtConstruction) {
  const std::string path = WriteFlow(kAnswers);
  const CFlowControl flow(path.c_str(), kFlashId, 2);
  // Replaces the file after construction. An object that read it again would find no collsetcount
  // and answer -1 instead of 4.
  WriteFlow(kNoElements);
  EXPECT_EQ(flow.GetMaxCollset(), 4);
}

}  // namespace
