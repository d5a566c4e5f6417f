// The byte-array module as the program's Lua console registers it: "Array",
// with 1-based get and set.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "pagescript/ByteArray.h"

namespace {

// Gives each test a fresh Lua state, so arrays, globals and registered modules do not carry over.
class ArrayModule : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    ASSERT_TRUE(pagescript::RegisterByteArray(L, "Array", pagescript::ByteIndexBase::One));
  }
  void TearDown() override { lua_close(L); }
  // Runs a chunk that returns one value, as text ("error: ..." on failure).
  std::string Run(const std::string& chunk) {
    // Both paths clear the stack, so the next Run reads only its own result.
    if (luaL_dostring(L, chunk.c_str()) != 0) {
      std::string message = std::string("error: ") + lua_tostring(L, -1);
      lua_settop(L, 0);
      return message;
    }
    // Numbers count as strings here, so 120 comes back as "120". A boolean would give "?", which
    // is why some chunks wrap their result in tostring.
    std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_settop(L, 0);
    return value;
  }
  lua_State* L = nullptr;
};

// Byte 120 is 'x', the first of the array. For 4 bytes, index 4 is the last, and both 0 and 5
// raise an error.
TEST_F(ArrayModule, GetAndSetAreOneBased) {
  EXPECT_EQ(Run("local a = Array.toarray('xyz', 3) return Array.get(a, 1)"), "120");
  EXPECT_EQ(Run("local a = Array.new(4, 0) Array.set(a, 4, 9) return Array.tostring(a, 4):byte(4)"), "9");
  EXPECT_NE(Run("return Array.get(Array.new(4, 0), 0)").find("error: "), std::string::npos);
  EXPECT_NE(Run("Array.set(Array.new(4, 0), 5, 1)").find("error: "), std::string::npos);
}

TEST_F(ArrayModule, OtherFunctionsAreUnchanged) {
  // Only the low byte of the fill value is kept: 0x141 becomes 0x41, 'A'.
  EXPECT_EQ(Run("local a = Array.new(3, 0x141) return Array.tostring(a, 3)"), "AAA");
  // Offsets of arraycopy stay 0-based: "ab" lands on bytes 1 and 2 of "....".
  EXPECT_EQ(Run("local d = Array.new(4, 0x2E) Array.arraycopy(d, 1, Array.toarray('ab', 0), 0, 2) "
                "return Array.tostring(d, 4)"),
            ".ab.");
}

// An array made by one module is accepted by the other; index 0 there is index 1 here.
TEST_F(ArrayModule, BothIndexBasesSeeTheSameBytes) {
  ASSERT_TRUE(pagescript::RegisterByteArray(L, "ByteArray", pagescript::ByteIndexBase::Zero));
  EXPECT_EQ(Run("local a = Array.toarray('pq', 0) return tostring(ByteArray.get(a, 0) == Array.get(a, 1))"),
            "true");
  EXPECT_EQ(Run("local a = Array.toarray('pq', 0) return tostring(ByteArray.get(a, 1) == Array.get(a, 2))"),
            "true");
}

}  // namespace
