/*
 * Writes small Lua scripts through ScriptStation, opens them with InitScript and calls the
 * exported functions on the resulting host, which covers the way from C arguments into the script
 * and back. Output buffers are filled with marker bytes first, so a write beyond the answer or
 * after a failure shows. The station also collects the debug text, which holds the messages of
 * failed calls until ClearDebug empties it. Failure values differ: 0 for conversions, masks and
 * the URL buffer, -1 for page numbers and efuse parameters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pagescript/PageScriptExports.h"
#include "pagescript/tests/support/ScriptStation.h"

using pagescript::testing::KeyValueList;
using pagescript::testing::ScriptStation;

namespace {

// Shuts the host down even when an ASSERT leaves the test early.
struct HostDeleter {
  void operator()(ScriptHost* host) const { ShutDownScript(host); }
};
using Host = std::unique_ptr<ScriptHost, HostDeleter>;

class ExportsTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers may
  // therefore get null. The script is written to "s.lua" each time, so a later Init in the same
  // test replaces the file.
  Host Init(const std::string& text) {
    Host host(InitScript(station.WriteScript("s.lua", text).c_str()));
    EXPECT_NE(host, nullptr) << station.DebugText();
    return host;
  }
  ScriptStation station;
};

TEST_F(ExportsTest, InitScriptRefusesFilesThatDoNotLoad) {
  // The message comes from Lua's file loader, so this also shows that load errors reach the debug
  // output.
  EXPECT_EQ(InitScript("missing.lua"), nullptr);
  EXPECT_NE(station.DebugText().find("cannot open"), std::string::npos) << station.DebugText();
  station.ClearDebug();
  // The file exists but does not compile; Lua puts the file name in its message.
  EXPECT_EQ(InitScript(station.WriteScript("syntax.lua", "function (").c_str()), nullptr);
  EXPECT_NE(station.DebugText().find("syntax.lua"), std::string::npos) << station.DebugText();
  EXPECT_EQ(InitScript(nullptr), nullptr);
}

TEST_F(ExportsTest, ScriptNamesStayInsideTheBinFolder) {
  station.WriteScript("ok.lua", "");
  // Covers a step to the parent, an absolute path, a subfolder, a backslash, bare dots and an
  // empty name. ok.lua does exist, so "../bin/ok.lua" is turned down for its form and not because
  // the file is absent.
  for (const char* name : {"../bin/ok.lua", "/etc/passwd", "bin/ok.lua", "sub\\ok.lua", "..", ""}) {
    station.ClearDebug();
    EXPECT_EQ(InitScript(name), nullptr) << name;
    EXPECT_EQ(RunScript(name), 0) << name;
    EXPECT_NE(station.DebugText().find("refused"), std::string::npos) << name << ": " << station.DebugText();
  }
  // The same file under its plain name opens, which shows that the refusals above depend on the
  // name.
  Host host(InitScript("ok.lua"));
  EXPECT_NE(host, nullptr);
}

// A failing or yielding top level still gives a usable host, silently.
TEST_F(ExportsTest, TopLevelFailureStillGivesAUsableHost) {
  const char* const scripts[] = {
      "function OrderPage2ProgramPage(p, n) return p + n end\nerror('top level fails')",
      "function OrderPage2ProgramPage(p, n) return p + n end\ncoroutine.yield(1)",
  };
  for (const char* text : scripts) {
    station.ClearDebug();
    Host host = Init(text);
    ASSERT_NE(host, nullptr);
    // Unlike a load failure, a failing top level leaves no debug text.
    EXPECT_EQ(station.DebugText(), "") << text;
    // The function was defined before the statement that failed, so it is still a global of the
    // state: 3 + 4 = 7.
    EXPECT_EQ(OrderPage2ProgramPage(host.get(), 3, 4), 7) << text;
  }
}

// Here a failing top level does count: RunScript returns 0 and reports the message, where
// InitScript still gives a host.
TEST_F(ExportsTest, RunScriptRunsOnceAndReportsErrors) {
  EXPECT_EQ(RunScript(station.WriteScript("ok.lua", "Debug.trace('ran')").c_str()), 1);
  EXPECT_EQ(station.DebugText(), "ran\n");
  station.ClearDebug();
  EXPECT_EQ(RunScript(station.WriteScript("bad.lua", "error('no good')").c_str()), 0);
  EXPECT_NE(station.DebugText().find("no good\n"), std::string::npos);
  EXPECT_EQ(RunScript("absent.lua"), 0);
}

TEST_F(ExportsTest, SettingsAndPageMasksReachTheScript) {
  Host host = Init(R"(
    function GetUrlBuffer(a, text, b)
      local s = Param.getString('Name') .. ',' .. Param.getMask(a)
      return #s, ByteArray.toarray(s, 0)
    end)");
  const std::string settings = KeyValueList({"PhysicPageOfBlock=256", "ScanMaskGroup=2", "Name=flash"});
  // Only the first key contains "PageMask256_2", the prefix built from the settings; the mask for
  // 128 is left out.
  const std::string masks = KeyValueList({"PageMask256_2_1=0f", "PageMask128_2_1=ff"});
  // The first value of a key wins, so if this call loaded anything, "ignored" would stay and
  // appear in the answer below.
  EXPECT_EQ(LoadFlashSetting(host.get(), "Name=ignored\0\0", 0), 1);  // count 0 loads nothing
  EXPECT_EQ(LoadFlashSetting(host.get(), settings.data(), static_cast<int>(settings.size())), 1);
  // Comes after the settings, because the filter is built from PhysicPageOfBlock and
  // ScanMaskGroup.
  EXPECT_EQ(LoadPageMask(host.get(), masks.data(), static_cast<int>(masks.size())), 1);
  char out[32] = {};
  // Index 1 completes the key "PageMask256_2_1", so the script joins "flash" and "0f".
  const int n = GetUrlBuffer(host.get(), 1, "", 0, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? n : 0), "flash,0f");
}

// The script answers 3 with an array of 64 bytes; for 4 blocks just 3 * 4 = 12 bytes are copied.
// The tag tells which of the two script functions was called.
TEST_F(ExportsTest, PageConversionsCopyNTimesBlocks) {
  Host host = Init(R"(
    local function answer(tag, input, blocks, pages, valid)
      local a = ByteArray.new(64, tag)
      ByteArray.set(a, 0, ByteArray.get(input, 0) + pages + valid)
      return 3, a
    end
    function ConvertPageWordLineBuff(input, blocks, pages, valid) return answer(0xA1, input, blocks, pages, valid) end
    function ConvertSlcPage2WordLineBuff(input, blocks, pages, valid) return answer(0xB2, input, blocks, pages, valid) end)");
  const unsigned char in[2] = {10, 0};
  struct Case {
    int (*fn)(ScriptHost*, const void*, int, void*, int, int, int, int);
    unsigned char tag;
  };
  for (const Case& c : {Case{ConvertPageWordLineBuff, 0xA1}, Case{ConvertSlcPage2WordLineBuff, 0xB2}}) {
    std::vector<unsigned char> out(16, 0xEE);
    ASSERT_EQ(c.fn(host.get(), in, 2, out.data(), 16, 4, 5, 6), 3) << station.DebugText();
    // Input byte 10 plus 5 pages plus 6 valid, which shows that the input and both numbers arrive
    // in the right order.
    EXPECT_EQ(out[0], 10 + 5 + 6);
    for (int k = 1; k < 12; ++k) EXPECT_EQ(out[k], c.tag) << k;
    // Bytes 12 to 15 keep their marker although the script's array is longer.
    for (int k = 12; k < 16; ++k) EXPECT_EQ(out[k], 0xEE) << k;
    // The caller's buffer must hold 12 bytes: a smaller one fails untouched.
    std::vector<unsigned char> small(11, 0xEE);
    // One byte short of the 12 needed.
    EXPECT_EQ(c.fn(host.get(), in, 2, small.data(), 11, 4, 5, 6), 0);
    EXPECT_EQ(small, std::vector<unsigned char>(11, 0xEE));
  }
}

// The buffer of 64 bytes has room for the small answers, so those calls fail because of what the
// script returned. One shared buffer serves the four calls and is compared once at the end.
TEST_F(ExportsTest, ScriptAnswersThatDoNotFitFailAndCopyNothing) {
  Host host = Init(R"(
    function ConvertPageWordLineBuff(input, blocks) return 3, ByteArray.new(11, 1) end
    function ConvertSlcPage2WordLineBuff(input, blocks) return -2, ByteArray.new(64, 1) end
    function ConvertSectorWordLineBuff(input, blocks, p, v, frames) return 2147483647, ByteArray.new(8, 1) end
    function ConvertSlcSectorWordLineBuff(input, blocks) return 1, 'not an array' end)");
  std::vector<unsigned char> out(64, 0xEE);
  // 3 * 4 = 12 bytes are needed and the script's array has 11.
  EXPECT_EQ(ConvertPageWordLineBuff(host.get(), nullptr, 0, out.data(), 64, 4, 1, 1), 0);  // array too short
  EXPECT_EQ(ConvertSlcPage2WordLineBuff(host.get(), nullptr, 0, out.data(), 64, 4, 1, 1), 0);  // negative count
  // The product is (2^31 - 1) * 2^16 * 2^16, far beyond 32 bits. A wrapped product could look
  // small enough to pass the size checks.
  EXPECT_EQ(ConvertSectorWordLineBuff(host.get(), nullptr, 0, out.data(), 64, 65536, 1, 1, 65536), 0);
  // A string where a byte array is expected is a wrong result type, so the call fails before sizes
  // matter.
  EXPECT_EQ(ConvertSlcSectorWordLineBuff(host.get(), nullptr, 0, out.data(), 64, 1, 1, 1, 1), 0);
  EXPECT_EQ(out, std::vector<unsigned char>(64, 0xEE));
  EXPECT_NE(station.DebugText().find("script returned 11 bytes, 12 needed"), std::string::npos)
      << station.DebugText();
}

TEST_F(ExportsTest, SectorConversionsCopyNTimesBlocksTimesFrames) {
  Host host = Init(R"(
    function ConvertSectorWordLineBuff(input, blocks, pages, valid, frames)
      return 2, ByteArray.new(blocks * frames * 2, input == nil and 0x11 or ByteArray.get(input, 0))
    end
    function ConvertSlcSectorWordLineBuff(input, blocks, pages, valid, frames)
      return 1, ByteArray.new(blocks * frames, 0x22)
    end)");
  const unsigned char in[1] = {0x33};
  std::vector<unsigned char> out(32, 0);
  // 2 * 3 blocks * 4 frames = 24 bytes, each copied from input byte 0x33.
  EXPECT_EQ(ConvertSectorWordLineBuff(host.get(), in, 1, out.data(), 32, 3, 8, 8, 4), 2);
  EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 24), std::vector<unsigned char>(24, 0x33));
  // The first byte after the 24 is still clear.
  EXPECT_EQ(out[24], 0);
  EXPECT_EQ(ConvertSectorWordLineBuff(host.get(), nullptr, 0, out.data(), 32, 1, 8, 8, 1), 2);
  EXPECT_EQ(out[0], 0x11);  // inLen 0 hands the script nil
  std::fill(out.begin(), out.end(), 0);
  // 1 * 3 * 4 = 12 bytes, so index 11 is the last one written and 12 stays 0.
  EXPECT_EQ(ConvertSlcSectorWordLineBuff(host.get(), in, 1, out.data(), 32, 3, 8, 8, 4), 1);
  EXPECT_EQ(out[11], 0x22);
  EXPECT_EQ(out[12], 0);
}

// The script inverts four bytes, puts its tag in the last and returns 8 bytes; only the mask's own
// length is copied back.
TEST_F(ExportsTest, PageMasksReplaceTheMaskInPlace) {
  Host host = Init(R"(
    local function flip(mask, pages, tag)
      local out = ByteArray.new(8, 0)
      for i = 0, 3 do ByteArray.set(out, i, 255 - ByteArray.get(mask, i)) end
      ByteArray.set(out, 3, tag)
      return pages + tag, out
    end
    function GetWordlinePageMask(m, p) return flip(m, p, 1) end
    function GetNormalPageMask(m, p) return flip(m, p, 2) end
    function GetSlcNormalPageMask(m, p) return flip(m, p, 3) end
    function GetSlcWordlinePageMask(m, p) return 0, ByteArray.new(2, 0) end)");
  struct Case {
    int (*fn)(ScriptHost*, void*, int, int);
    int tag;
  };
  for (const Case& c : {Case{GetWordlinePageMask, 1}, Case{GetNormalPageMask, 2}, Case{GetSlcNormalPageMask, 3}}) {
    // The fifth byte lies outside the length of 4 passed below and must survive as 0x99.
    unsigned char mask[5] = {0x0F, 0xF0, 0x00, 0x55, 0x99};
    EXPECT_EQ(c.fn(host.get(), mask, 4, 100), 100 + c.tag);
    // 0x0F, 0xF0 and 0x00 inverted, then the tag in place of the inverted 0x55.
    const unsigned char expected[5] = {0xF0, 0x0F, 0xFF, static_cast<unsigned char>(c.tag), 0x99};
    EXPECT_EQ(std::memcmp(mask, expected, 5), 0) << c.tag;
  }
  // The script's mask of 2 bytes cannot cover 4: failure, mask untouched.
  unsigned char mask[4] = {1, 2, 3, 4};
  // The script itself returns 0 here, so the return value alone proves nothing; the unchanged
  // bytes do.
  EXPECT_EQ(GetSlcWordlinePageMask(host.get(), mask, 4, 100), 0);
  EXPECT_EQ(mask[0], 1);
  EXPECT_EQ(mask[3], 4);
}

TEST_F(ExportsTest, MissingGlobalFailsWithItsFailureValue) {
  Host host = Init("-- defines nothing");
  unsigned char mask[2] = {7, 7};
  EXPECT_EQ(GetNormalPageMask(host.get(), mask, 2, 64), 0);
  EXPECT_EQ(mask[0], 7);
  EXPECT_NE(station.DebugText().find("function:GetNormalPageMask, "), std::string::npos);
  // Page numbers fail with -1, which keeps 0 free as an answer.
  EXPECT_EQ(OrderPage2ProgramPage(host.get(), 1, 2), -1);
  EXPECT_EQ(ProgramPage2OrderPage(host.get(), 1, 2), -1);
  EXPECT_EQ(GetEfuseParams(host.get(), "x", nullptr, nullptr, nullptr, 0), -1);
  // 0 is also what an empty URL would give, so the caller cannot tell the two apart by the value.
  EXPECT_EQ(GetUrlBuffer(host.get(), 0, "", 0, nullptr, 0), 0);
}

TEST_F(ExportsTest, PageNumbersAreTruncatedScriptResults) {
  Host host = Init(R"(
    function OrderPage2ProgramPage(page, pages) if page == 0 then return 'abc' end return 5.9 end
    function ProgramPage2OrderPage(page, pages) return page * 2 + pages end)");
  // 5.9 is cut toward zero, not rounded.
  EXPECT_EQ(OrderPage2ProgramPage(host.get(), 1, 256), 5);
  // 'abc' does not read as a number, so the result has the wrong type.
  EXPECT_EQ(OrderPage2ProgramPage(host.get(), 0, 256), -1);
  // 10 * 2 + 256, which shows the order of the two arguments.
  EXPECT_EQ(ProgramPage2OrderPage(host.get(), 10, 256), 276);
}

// The size query and the data call run the script twice; a second answer
// larger than the caller's buffer must not overflow it.
TEST_F(ExportsTest, UrlBufferSizeQueryThenData) {
  Host host = Init(R"(
    calls = 0
    function GetUrlBuffer(a, text, b)
      calls = calls + 1
      local s = text .. string.rep('#', a + b * calls)
      return #s, ByteArray.toarray(s, 0)
    end)");
  // First call, calls = 1: "url" plus 2 + 1 * 1 marks is 6 bytes. A null buffer of length 0 asks
  // for the size only.
  const int n = GetUrlBuffer(host.get(), 2, "url", 1, nullptr, 0);
  EXPECT_EQ(n, 6);
  // Four spare bytes beyond the size told to the call make an overrun visible.
  std::vector<char> out(n + 4, '.');
  // The global counter lives on in the host, so now 2 + 1 * 2 = 4 marks make 7 bytes for a buffer
  // of 6.
  EXPECT_EQ(GetUrlBuffer(host.get(), 2, "url", 1, out.data(), n), 0);  // now 7 bytes
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string(n + 4, '.'));
  // With b = 0 the counter has no effect: 3 + 2 = 5 bytes, which fit.
  EXPECT_EQ(GetUrlBuffer(host.get(), 2, "url", 0, out.data(), n), 5);
  EXPECT_EQ(std::string(out.data(), 5), "url##");
}

// One script serves the cases, chosen by the text argument. Each item has one byte in items and
// four in values, so 3 items need 3 and 12 bytes.
TEST_F(ExportsTest, EfuseParams) {
  Host host = Init(R"(
    function GetEfuseParams(text)
      if text == 'none' then return 0, 7, ByteArray.new(1, 0), ByteArray.new(1, 0) end
      if text == 'short' then return 3, 7, ByteArray.new(3, 1), ByteArray.new(11, 2) end
      if text == 'fail' then error('efuse failed') end
      local items = ByteArray.toarray('\1\2\3', 0)
      local values = ByteArray.new(12, 0)
      for i = 0, 11 do ByteArray.set(values, i, 0x10 + i) end
      return 3, 0x1A5, items, values
    end)");
  unsigned char header = 0xEE;
  unsigned char items[32];
  unsigned char values[32 * 4];
  std::memset(items, 0xEE, sizeof items);
  std::memset(values, 0xEE, sizeof values);
  EXPECT_EQ(GetEfuseParams(host.get(), "full", &header, items, values, 32), 3);
  // Only the low byte of 0x1A5 fits the header.
  EXPECT_EQ(header, 0xA5);
  EXPECT_EQ(items[0], 1);
  EXPECT_EQ(items[2], 3);
  EXPECT_EQ(items[3], 0xEE);
  EXPECT_EQ(values[0], 0x10);
  EXPECT_EQ(values[11], 0x1B);
  // Index 12 is the first byte after 3 * 4 values and keeps its marker.
  EXPECT_EQ(values[12], 0xEE);

  header = 0xEE;
  EXPECT_EQ(GetEfuseParams(host.get(), "none", &header, items, values, 32), 0);
  // A count of 0 succeeds but leaves the header alone, although the script returned 7.
  EXPECT_EQ(header, 0xEE);
  EXPECT_EQ(GetEfuseParams(host.get(), "fail", &header, items, values, 32), -1);
  EXPECT_NE(station.DebugText().find("efuse failed"), std::string::npos);
  // Outputs too small for the count, or arrays too short: nothing copied.
  unsigned char two[2] = {0xEE, 0xEE};
  // Room for 2 items against a count of 3.
  EXPECT_EQ(GetEfuseParams(host.get(), "full", &header, two, nullptr, 2), -1);
  EXPECT_EQ(two[0], 0xEE);
  // The values array has 11 bytes where 12 are needed. The header keeping 0xEE shows that the
  // checks come before any copying.
  EXPECT_EQ(GetEfuseParams(host.get(), "short", &header, items, values, 32), -1);
  EXPECT_EQ(items[0], 1);
  EXPECT_EQ(header, 0xEE);
  // Null outputs are accepted.
  EXPECT_EQ(GetEfuseParams(host.get(), "full", nullptr, nullptr, nullptr, 0), 3);
}

// A null handle gets the same failure values as a failed script call, and shutting down null does
// nothing.
TEST(ExportsWithoutHost, NullHandleGivesFailureValues) {
  ShutDownScript(nullptr);
  unsigned char buf[4] = {};
  EXPECT_EQ(LoadFlashSetting(nullptr, "A=1\0", 4), 0);
  EXPECT_EQ(LoadPageMask(nullptr, "A=1\0", 4), 0);
  EXPECT_EQ(ConvertPageWordLineBuff(nullptr, buf, 4, buf, 4, 1, 1, 1), 0);
  EXPECT_EQ(ConvertSectorWordLineBuff(nullptr, buf, 4, buf, 4, 1, 1, 1, 1), 0);
  EXPECT_EQ(GetWordlinePageMask(nullptr, buf, 4, 1), 0);
  EXPECT_EQ(GetUrlBuffer(nullptr, 0, "", 0, buf, 4), 0);
  EXPECT_EQ(OrderPage2ProgramPage(nullptr, 0, 1), -1);
  EXPECT_EQ(GetEfuseParams(nullptr, "", buf, buf, buf, 1), -1);
}

}  // namespace
