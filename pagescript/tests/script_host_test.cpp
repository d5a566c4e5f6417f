/*
 * Drives the script host from C++ and checks what scripts see and give back. A fixture writes a
 * Lua file into a temporary station, runs it in the host and calls its global functions with a
 * format string, whose letters name the arguments and, after ">", the results. Settings and page
 * masks go in as NUL-separated lists and are read back through the host's maps or through Param in
 * a script. Globals live on between runs of one host, so a test can load several scripts and still
 * read earlier counters.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pagescript/ScriptHost.h"
#include "pagescript/tests/support/ScriptStation.h"

using pagescript::testing::KeyValueList;
using pagescript::testing::ScriptStation;

namespace {

class ScriptHostTest : public ::testing::Test {
 protected:
  // Runs `text` as the host's script; fails the test when it does not run.
  void Run(const std::string& text) {
    // Each call overwrites the same t.lua, but what earlier scripts defined stays in the host's
    // state.
    station.WriteScript("t.lua", text);
    std::string message;
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller's next
    // lines still run.
    ASSERT_EQ(host.RunFile(station.Path() + "bin/t.lua", &message), ScriptHost::RunOutcome::Ran) << message;
  }
  // Evaluates a Lua expression through a script global and returns it as text.
  std::string Eval(const std::string& expression) {
    // tostring uses just its first argument, so an expression with several results is judged by
    // the first: pcall(...) giving false and a message reads "false".
    Run("function Probe() return tostring(" + expression + ") end");
    const char* text = nullptr;
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value; the
    // null check below covers a call that delivered no text.
    EXPECT_EQ(host.CallScriptFunction("Probe", ">s", &text), 1) << station.DebugText();
    return text != nullptr ? text : "<none>";
  }
  void LoadSettings(const std::vector<std::string>& items) {
    const std::string list = KeyValueList(items);
    // The length is passed explicitly because the list holds NULs, and it counts the closing empty
    // item too.
    host.LoadSettingList(list.data(), static_cast<int>(list.size()));
  }

  // Declared before the host, so it is built first and destroyed last: the debug sink is in place
  // for the host's whole life.
  ScriptStation station;
  ScriptHost host;
};

TEST_F(ScriptHostTest, SettingListSplitsAtFirstEqualsAndKeepsFirstValue) {
  const char first[] = "A=1\0B=x=y\0\0";
  // The literal has 11 written bytes and sizeof gives 12, so the minus one leaves out the NUL the
  // compiler adds. One new key is not the result here: the call reports success as 1 while storing
  // two.
  EXPECT_EQ(host.LoadSettingList(first, sizeof first - 1), 1);
  const char second[] = "A=2\0\0";
  // "A" is already stored as "1", so this later "2" must lose; the first value wins across calls,
  // not just within one list.
  host.LoadSettingList(second, sizeof second - 1);
  EXPECT_EQ(host.Settings(), (ScriptHost::TextMap{{"A", "1"}, {"B", "x=y"}}));
}

TEST_F(ScriptHostTest, SettingListEndsAtCountAndAtEmptyItem) {
  // The count cuts "C=3" off before its NUL: an unterminated item is dropped.
  const char cut[] = "A=1\0C=3\0";
  // Six bytes cover "A=1", its NUL and "C=".
  host.LoadSettingList(cut, 6);
  // An empty item ends the walk; items without "=" are ignored.
  const char ended[] = "D=4\0junk\0\0E=5\0\0";
  // The walk stores D, skips "junk" and stops at the empty item, so E is not reached even though
  // the count includes it.
  host.LoadSettingList(ended, sizeof ended - 1);
  EXPECT_EQ(host.Settings(), (ScriptHost::TextMap{{"A", "1"}, {"D", "4"}}));
  // Neither a null list nor a zero count may add or clear anything: A and D remain, hence the size
  // of 2.
  host.LoadSettingList(nullptr, 10);
  host.LoadSettingList("F=6\0", 0);
  EXPECT_EQ(host.Settings().size(), 2u);
}

TEST_F(ScriptHostTest, PageMaskListKeepsKeysHoldingTheFilter) {
  // These must be loaded before the masks, since the filter takes 256 and 2 from them. Both keys
  // kept below contain "PageMask256_2"; the one with a leading X shows that the match may start
  // anywhere in the key, while "PageMask128_2_0" lacks the text and is dropped.
  LoadSettings({"PhysicPageOfBlock=256", "ScanMaskGroup=2"});
  const std::string masks = KeyValueList({"PageMask256_2_0=ff", "XPageMask256_2=1", "PageMask128_2_0=ff"});
  EXPECT_EQ(host.LoadPageMaskList(masks.data(), static_cast<int>(masks.size())), 1);
  EXPECT_EQ(host.PageMasks(), (ScriptHost::TextMap{{"PageMask256_2_0", "ff"}, {"XPageMask256_2", "1"}}));
  // The group index completes the key, so 0 looks up "PageMask256_2_0".
  EXPECT_EQ(Eval("Param.getMask(0)"), "ff");
  EXPECT_EQ(Eval("Param.getMask(1) == ''"), "true");
  EXPECT_EQ(host.PageMasks().count("PageMask256_2_1"), 1u);  // inserted empty by the look-up
}

TEST_F(ScriptHostTest, ParamConversions) {
  // Each value aims at one parsing edge: leading blanks, trailing text, a hex prefix, a sign, or a
  // size beyond 32 bits.
  LoadSettings({"Dec= -42abc", "Hex=1F", "Hex0x=0x1F", "Word=FFFFFFFF", "Text=h=i", "Big=99999999999",
                "NegHex=-2", "NegHugeHex=-1FFFFFFFF", "HugeHex=0x1FFFFFFFFFFFFFFFF", "SignSign=--2"});
  EXPECT_EQ(Eval("Param.getString('Text')"), "h=i");
  // The leading blank is skipped and reading stops at the first non-digit, so " -42abc" gives -42.
  EXPECT_EQ(Eval("Param.getInt('Dec')"), "-42");
  EXPECT_EQ(Eval("Param.getInt('Text')"), "0");
  // 99999999999 does not fit in 32 signed bits and is held at the largest value, 2^31 - 1.
  EXPECT_EQ(Eval("Param.getInt('Big')"), "2147483647");
  // getIntEx reads hex with or without the 0x prefix: 1F is 16 + 15 = 31 both times.
  EXPECT_EQ(Eval("Param.getIntEx('Hex')"), "31");
  EXPECT_EQ(Eval("Param.getIntEx('Hex0x')"), "31");
  EXPECT_EQ(Eval("Param.getIntEx('Word')"), "4294967295");
  // A negative magnitude is its two's complement; only a magnitude beyond
  // 32 bits saturates.
  EXPECT_EQ(Eval("Param.getIntEx('NegHex')"), "4294967294");
  EXPECT_EQ(Eval("Param.getIntEx('NegHugeHex')"), "4294967295");
  EXPECT_EQ(Eval("Param.getIntEx('HugeHex')"), "4294967295");
  // A second sign is not a digit, so nothing is parsed and the result is 0.
  EXPECT_EQ(Eval("Param.getIntEx('SignSign')"), "0");
  // A missing key reads empty (and 0) and is inserted empty.
  EXPECT_EQ(Eval("Param.getString('Missing') == ''"), "true");
  EXPECT_EQ(Eval("Param.getInt('Missing2')"), "0");
  EXPECT_EQ(host.Settings().at("Missing"), "");
  EXPECT_EQ(host.Settings().count("Missing2"), 1u);
  // A wrong argument type is a script error.
  EXPECT_EQ(Eval("pcall(Param.getString, {})"), "false");
}

TEST_F(ScriptHostTest, DebugTraceGoesToTheSink) {
  Run("Debug.trace('hello')");
  // The trace call passes no line end; the newline is added on the way to the sink.
  EXPECT_EQ(station.DebugText(), "hello\n");
}

TEST_F(ScriptHostTest, BitLibraryUnderBothNames) {
  // 0xF0 and 0x3C share the bits 0x30, which is 48.
  EXPECT_EQ(Eval("Bit.band(0xF0, 0x3C)"), "48");
  EXPECT_EQ(Eval("bit.bor(1, 6)"), "7");
  EXPECT_EQ(Eval("Bit.tohex(Bit.lshift(1, 12))"), "00001000");
  // The operand is taken as 32 bits, all set for -1; a logical shift by 28 leaves the top four,
  // 15. An arithmetic shift would give -1.
  EXPECT_EQ(Eval("Bit.rshift(-1, 28)"), "15");
  // The swapped value has its top bit clear, so the comparison holds for signed and unsigned
  // results alike.
  EXPECT_EQ(Eval("Bit.bswap(0x12345678) == 0x78563412"), "true");
}

// Arguments of every letter reach the script in order, and results of every
// letter come back.
TEST_F(ScriptHostTest, CallPassesEveryArgumentAndResultLetter) {
  // Five parameters receive seven C arguments, because each "l" only gives the length of the "p"
  // after it and does not reach the script itself.
  Run(R"(
    function Echo(d, i, s, a, b)
      return d * 2, i + 1, i * 1000000000, s .. '!', ByteArray.tostring(a, 3), b
    end)");
  const unsigned char bytes[3] = {'x', 'y', 'z'};
  const unsigned char second[2] = {7, 9};
  double d = 0;
  int i = 0;
  std::int64_t x = 0;
  const char* s = nullptr;
  const char* t = nullptr;
  void* p = nullptr;
  // The variadic arguments must match the letters in type and order, as the compiler can't check
  // them: first the values, then one pointer for each result letter.
  ASSERT_EQ(host.CallScriptFunction("Echo", "dislplp>dixssp", 1.25, 41, "hi", 3, bytes, 2, second, &d, &i, &x, &s,
                                    &t, &p),
            1)
      << station.DebugText();
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(i, 42);
  // 41 times 1000000000 exceeds 32 bits, which shows that "x" stores a full 64-bit integer.
  EXPECT_EQ(x, 41000000000);
  EXPECT_STREQ(s, "hi!");
  EXPECT_STREQ(t, "xyz");
  ASSERT_NE(p, nullptr);
  // A "p" result is a bare pointer, so its length has to be asked of the host.
  EXPECT_EQ(host.ResultArraySize(p), 2u);
  EXPECT_EQ(std::memcmp(p, second, 2), 0);
}

TEST_F(ScriptHostTest, BufferArgumentIsACopyAndLengthZeroIsNil) {
  Run(R"(
    function Touch(a) if a == nil then return -1 end ByteArray.set(a, 0, 99) return ByteArray.get(a, 0) end)");
  unsigned char buffer[2] = {1, 2};
  int r = 0;
  ASSERT_EQ(host.CallScriptFunction("Touch", "lp>i", 2, buffer, &r), 1);
  EXPECT_EQ(r, 99);
  EXPECT_EQ(buffer[0], 1);  // the caller's buffer is never written through the copy
  // The pointer is still valid here; the zero length alone makes the argument nil, and the script
  // answers -1.
  ASSERT_EQ(host.CallScriptFunction("Touch", "lp>i", 0, buffer, &r), 1);
  EXPECT_EQ(r, -1);
}

TEST_F(ScriptHostTest, ResultConversions) {
  Run(R"(
    function Num() return 5.9, -5.9, '7', 12 end
    function Bad() return 'abc' end
    function NoArray() return 1 end)");
  int a = 0, b = 0, c = 0;
  const char* d = nullptr;
  // Fractions are cut toward zero (5.9 to 5, -5.9 to -5), a numeric string is accepted as an int,
  // and a number asked for as "s" comes back as text.
  ASSERT_EQ(host.CallScriptFunction("Num", ">iiis", &a, &b, &c, &d), 1);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, -5);
  EXPECT_EQ(c, 7);
  EXPECT_STREQ(d, "12");
  int bad = 123;
  // 'abc' is no number, so the call fails and the caller's variable keeps its 123.
  EXPECT_EQ(host.CallScriptFunction("Bad", ">i", &bad), 0);
  EXPECT_EQ(bad, 123);
  void* p = nullptr;
  EXPECT_EQ(host.CallScriptFunction("NoArray", ">p", &p), 0);
  // The results stored before the bad one stay stored.
  int first = 0;
  double second = 0;
  // "q" is no known result letter. It is met only after "i" has been stored, so the call returns 0
  // with first already 5.
  EXPECT_EQ(host.CallScriptFunction("Num", ">iq", &first, &second), 0);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(station.DebugText(), "");  // type failures are silent
}

TEST_F(ScriptHostTest, FailuresOfTheCallItself) {
  Run(R"(
    calls = 0
    function Count() calls = calls + 1 end
    function Boom() error('exploded') end
    function Table() error({}) end)");
  // An unknown argument letter fails before anything is called.
  EXPECT_EQ(host.CallScriptFunction("Count", "q", 1), 0);
  // A null format means no arguments and no results. This is the one call that reaches Count,
  // which the counter checks before and after the refused calls rely on.
  EXPECT_EQ(host.CallScriptFunction("Count", nullptr), 1);
  EXPECT_EQ(Eval("calls"), "1");
  // A "p" without its "l", or with a negative length, is refused.
  const char buf[1] = {0};
  EXPECT_EQ(host.CallScriptFunction("Count", "p", buf), 0);
  EXPECT_EQ(host.CallScriptFunction("Count", "lp", -1, buf), 0);
  EXPECT_EQ(Eval("calls"), "1");
  // Cleared before each failing call, so that the text found belongs to that call alone.
  station.ClearDebug();
  EXPECT_EQ(host.CallScriptFunction("Boom", nullptr), 0);
  EXPECT_NE(station.DebugText().find("function:Boom, "), std::string::npos);
  EXPECT_NE(station.DebugText().find("exploded"), std::string::npos);
  station.ClearDebug();
  EXPECT_EQ(host.CallScriptFunction("Missing", ">i", &buf), 0);
  // rfind with start 0 can match only at the beginning, so the message has to open with the
  // function's name.
  EXPECT_EQ(station.DebugText().rfind("function:Missing, ", 0), 0u);
  station.ClearDebug();
  // The error value is a table and not text; the failure must still be reported under the
  // function's name.
  EXPECT_EQ(host.CallScriptFunction("Table", nullptr), 0);
  EXPECT_NE(station.DebugText().find("function:Table, "), std::string::npos);
}

// Every result stays valid until the host goes, and many calls do not
// exhaust the Lua stack.
TEST_F(ScriptHostTest, ResultsStayValidOverManyCalls) {
  Run("n = 0 function Next() n = n + 1 return 'r' .. n, ByteArray.new(4, n) end");
  const char* first = nullptr;
  void* firstArray = nullptr;
  ASSERT_EQ(host.CallScriptFunction("Next", ">sp", &first, &firstArray), 1);
  // This produces 40000 further results, so results kept on the Lua stack would pile up there.
  for (int k = 0; k < 20000; ++k) {
    const char* s = nullptr;
    void* p = nullptr;
    ASSERT_EQ(host.CallScriptFunction("Next", ">sp", &s, &p), 1) << k << station.DebugText();
  }
  // A full collection frees whatever only the C++ pointers refer to; the checks below hold only if
  // the host keeps its results reachable.
  Run("collectgarbage('collect')");
  EXPECT_STREQ(first, "r1");
  EXPECT_EQ(static_cast<unsigned char*>(firstArray)[3], 1);
}

TEST_F(ScriptHostTest, ByteArrayFunctions) {
  // The fill value is cut to its low byte: 257 becomes 1, and -1 below becomes 255.
  EXPECT_EQ(Eval("ByteArray.get(ByteArray.new(4, 257), 3)"), "1");
  EXPECT_EQ(Eval("ByteArray.get(ByteArray.new(2, -1), 0)"), "255");
  EXPECT_EQ(Eval("ByteArray.tostring(ByteArray.toarray('abc', 99), 3)"), "abc");
  EXPECT_EQ(Eval("#ByteArray.tostring(ByteArray.new(0, 0), 0)"), "0");
  // arraycopy takes the destination first. "abcdef" becomes "Abcdef", since 0x141 is cut to 0x41;
  // then "bcd" from index 1 moves to index 2, giving "Abbcdf". A plain forward byte copy would
  // reread its own output and give "Abbbbf".
  Run(R"(
    function Check()
      local a = ByteArray.toarray('abcdef', 0)
      ByteArray.set(a, 0, 0x141)
      ByteArray.arraycopy(a, 2, a, 1, 3)   -- overlapping: a move
      return ByteArray.tostring(a, 6)
    end)");
  const char* s = nullptr;
  ASSERT_EQ(host.CallScriptFunction("Check", ">s", &s), 1);
  EXPECT_STREQ(s, "Abbcdf");
}

TEST(ByteArrayBounds, OutOfRangeAccessIsAScriptError) {
  ScriptStation station;
  ScriptHost host;
  // With a of 4 bytes and b of 8, the copies fail at either end: 1 + 4 passes the end of a, and 7
  // + 2 passes the end of b.
  const char* const bad[] = {
      "ByteArray.get(a, 4)",
      "ByteArray.get(a, -1)",
      "ByteArray.get(a, 0/0)",
      "ByteArray.set(a, 4, 0)",
      "ByteArray.tostring(a, 5)",
      "ByteArray.tostring(a, -1)",
      "ByteArray.arraycopy(a, 1, b, 0, 4)",
      "ByteArray.arraycopy(a, 0, b, 7, 2)",
      "ByteArray.arraycopy(a, -1, b, 0, 1)",
      "ByteArray.arraycopy(a, 0, b, 0, -1)",
      "ByteArray.new(-1, 0)",
      "ByteArray.new(1e12, 0)",
      "ByteArray.new(4)",
      "ByteArray.get('abcd', 0)",
      "ByteArray.toarray('abc')",
  };
  for (const char* expression : bad) {
    // The pcall sits inside the script, so the host's call itself succeeds and hands back the
    // message for checking.
    station.WriteScript("b.lua", std::string("a = ByteArray.new(4, 0) b = ByteArray.new(8, 0)\n"
                                             "function Try() local ok, m = pcall(function() return ") +
                                     expression + " end) return ok and 1 or 0, tostring(m) end");
    ASSERT_EQ(host.RunFile(station.Path() + "bin/b.lua", nullptr), ScriptHost::RunOutcome::Ran);
    int ok = -1;
    const char* message = nullptr;
    ASSERT_EQ(host.CallScriptFunction("Try", ">is", &ok, &message), 1) << expression;
    EXPECT_EQ(ok, 0) << expression;
    // This is the wording of Lua's argument errors, so an expression failing for another reason
    // does not pass.
    EXPECT_NE(std::string(message).find("bad argument"), std::string::npos) << expression << ": " << message;
  }
}

TEST(ScriptHostRegistry, StatesWithoutAHostHaveNone) {
  lua_State* L = luaL_newstate();
  EXPECT_EQ(ScriptHost::FromState(L), nullptr);
  EXPECT_EQ(ScriptHost::FromState(nullptr), nullptr);
  lua_close(L);
  ScriptHost host;
  EXPECT_EQ(ScriptHost::FromState(host.State()), &host);
}

TEST_F(ScriptHostTest, ParamWorksInsideACoroutine) {
  LoadSettings({"Name=co"});
  // A coroutine has a lua_State of its own, different from host.State(), and Param must still find
  // the host from it. select(2, ...) drops the true that resume puts first.
  EXPECT_EQ(Eval("select(2, coroutine.resume(coroutine.create(function() return Param.getString('Name') end)))"),
            "co");
}

// Hosts on different threads at once: each script sees its own host's
// settings while the other thread creates, calls and destroys hosts.
TEST(ScriptHostRegistry, TwoThreadsUseTheirOwnHosts) {
  ScriptStation station;
  station.WriteScript("r.lua", "function Who(k) return Param.getString('Name') .. k end");
  // The file is written before the threads start and is only read by them.
  const std::string path = station.Path() + "bin/r.lua";
  auto worker = [&path](const std::string& name, int* mismatches) {
    for (int round = 0; round < 20; ++round) {
      // A new host each round makes creation and destruction in one thread overlap with calls in
      // the other.
      ScriptHost host;
      const std::string list = KeyValueList({"Name=" + name});
      host.LoadSettingList(list.data(), static_cast<int>(list.size()));
      if (host.RunFile(path, nullptr) != ScriptHost::RunOutcome::Ran) ++*mismatches;
      for (int k = 0; k < 50; ++k) {
        const char* who = nullptr;
        // The order of the test matters: who is compared only after a successful call, as it may
        // still be null otherwise. For "alpha" and k = 7 the script must return "alpha7".
        if (host.CallScriptFunction("Who", "i>s", k, &who) != 1 || name + std::to_string(k) != who) ++*mismatches;
      }
    }
  };
  int mismatchesA = 0;
  int mismatchesB = 0;
  std::thread a(worker, "alpha", &mismatchesA);
  std::thread b(worker, "beta", &mismatchesB);
  // Each thread has its own counter, read only after the join, so the counters need no lock.
  a.join();
  b.join();
  EXPECT_EQ(mismatchesA, 0);
  EXPECT_EQ(mismatchesB, 0);
}

}  // namespace
