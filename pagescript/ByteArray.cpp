/*
 * Gives Lua scripts fixed-size byte buffers whose storage is the userdata block itself, so Lua's
 * collector owns the memory. The script-facing functions first turn their stack arguments into a
 * checked pointer, size and offset, and only then touch bytes. The zero-based and one-based
 * variants share one body that takes the index base. Buffers are made in PushByteArray, for
 * scripts and C++ callers alike.
 */
#include "pagescript/ByteArray.h"

#include <lua.hpp>

#include <cmath>
#include <cstring>

// Lua errors unwind by longjmp: the functions below keep no object with a
// destructor alive across a call that may raise.

namespace pagescript {
namespace {

// Integer value of a number argument, truncated toward zero; refuses NaN,
// infinities and values beyond what a size can mean.
long long CheckInteger(lua_State* L, int arg) {
  const lua_Number d = luaL_checknumber(L, arg);
  // The test precedes the cast because converting a NaN or an oversized double to long long is
  // undefined. The limit lies just below 2^53, so whole numbers within it are exact; 3.9 becomes
  // 3.
  if (!std::isfinite(d) || std::fabs(d) > 9.0e15) luaL_argerror(L, arg, "number out of range");
  return static_cast<long long>(d);
}

// Low 8 bits of a number truncated to an integer (-1 gives 0xFF).
unsigned char ByteValue(lua_State* L, int arg) {
  const lua_Number d = luaL_checknumber(L, arg);
  if (!std::isfinite(d)) return 0;
  const lua_Number t = std::trunc(d);
  const lua_Number m = std::fmod(t, 256.0);  // exact, keeps the sign of t
  // The remainder lies between -255 and 255, so this cast fits however large the number was; -257
  // leaves -1, which the mask turns into 0xFF.
  const long long v = static_cast<long long>(m);
  return static_cast<unsigned char>(v & 0xFF);
}

// Light userdata is a different Lua type and is refused. The returned pointer holds as long as the
// argument stays on the stack.
unsigned char* CheckArray(lua_State* L, int arg, std::size_t* size) {
  luaL_checktype(L, arg, LUA_TUSERDATA);
  *size = lua_objlen(L, arg);
  return static_cast<unsigned char*>(lua_touserdata(L, arg));
}

// Checks [offset, offset + count) against an array of `size` bytes.
void CheckRange(lua_State* L, int arg, long long offset, long long count, std::size_t size) {
  // Subtracting after proving offset <= size avoids overflowing offset + count. With size 10,
  // offset 8 accepts count 2 but not 3, and offset 10 accepts count 0.
  if (offset < 0 || count < 0 || static_cast<unsigned long long>(offset) > size ||
      static_cast<unsigned long long>(count) > size - static_cast<std::size_t>(offset))
    luaL_argerror(L, arg, "range outside the array");
}

// With base 1 and size 4, indexes 1 to 4 become 0 to 3, while 0 becomes -1 and raises. An empty
// array has no valid index.
std::size_t CheckIndex(lua_State* L, int arg, std::size_t size, int base) {
  const long long i = CheckInteger(L, arg) - base;
  if (i < 0 || static_cast<unsigned long long>(i) >= size) luaL_argerror(L, arg, "index outside the array");
  return static_cast<std::size_t>(i);
}

int ArrayNew(lua_State* L) {
  const long long size = CheckInteger(L, 1);
  const unsigned char fill = ByteValue(L, 2);
  if (size < 0 || static_cast<unsigned long long>(size) > kMaxByteArraySize)
    luaL_argerror(L, 1, "size out of range");
  unsigned char* bytes = PushByteArray(L, nullptr, static_cast<std::size_t>(size));
  if (size > 0) std::memset(bytes, fill, static_cast<std::size_t>(size));
  return 1;
}

int Get(lua_State* L, int base) {
  std::size_t size = 0;
  const unsigned char* bytes = CheckArray(L, 1, &size);
  const std::size_t i = CheckIndex(L, 2, size, base);
  lua_pushinteger(L, bytes[i]);
  return 1;
}

int Set(lua_State* L, int base) {
  std::size_t size = 0;
  unsigned char* bytes = CheckArray(L, 1, &size);
  const std::size_t i = CheckIndex(L, 2, size, base);
  // The index is checked before the value is read; a value of 256 stores 0 instead of raising.
  bytes[i] = ByteValue(L, 3);
  return 0;
}

int ArrayGet0(lua_State* L) { return Get(L, 0); }
int ArrayGet1(lua_State* L) { return Get(L, 1); }
int ArraySet0(lua_State* L) { return Set(L, 0); }
int ArraySet1(lua_State* L) { return Set(L, 1); }

int ArrayToString(lua_State* L) {
  std::size_t size = 0;
  const unsigned char* bytes = CheckArray(L, 1, &size);
  const long long n = CheckInteger(L, 2);
  CheckRange(L, 2, 0, n, size);
  lua_pushlstring(L, reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  return 1;
}

// The string stays at stack index 1 while the array is allocated, which keeps text valid for the
// copy.
int ArrayToArray(lua_State* L) {
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  luaL_checknumber(L, 2);  // required, though the copy always takes the whole string
  PushByteArray(L, text, length);
  return 1;
}

int ArrayCopy(lua_State* L) {
  std::size_t dstSize = 0;
  std::size_t srcSize = 0;
  unsigned char* dst = CheckArray(L, 1, &dstSize);
  const long long dstOffset = CheckInteger(L, 2);
  const unsigned char* src = CheckArray(L, 3, &srcSize);
  const long long srcOffset = CheckInteger(L, 4);
  const long long n = CheckInteger(L, 5);
  // Both ranges are checked before a byte moves, so a refused copy leaves dst unchanged.
  CheckRange(L, 2, dstOffset, n, dstSize);
  CheckRange(L, 4, srcOffset, n, srcSize);
  // Source and destination may be the same array with overlapping ranges, which memmove handles
  // and memcpy does not.
  if (n > 0) std::memmove(dst + dstOffset, src + srcOffset, static_cast<std::size_t>(n));
  return 0;
}

const luaL_Reg kZeroBased[] = {
    {"new", ArrayNew},           {"get", ArrayGet0},         {"set", ArraySet0},
    {"tostring", ArrayToString}, {"toarray", ArrayToArray}, {"arraycopy", ArrayCopy},
    {nullptr, nullptr}};

// Only get and set differ from the zero-based table; arraycopy offsets count from 0 here too.
const luaL_Reg kOneBased[] = {
    {"new", ArrayNew},           {"get", ArrayGet1},         {"set", ArraySet1},
    {"tostring", ArrayToString}, {"toarray", ArrayToArray}, {"arraycopy", ArrayCopy},
    {nullptr, nullptr}};

struct Registration {
  const char* name;
  const luaL_Reg* functions;
};

int RegisterProtected(lua_State* L) {
  const auto* r = static_cast<const Registration*>(lua_touserdata(L, 1));
  luaL_register(L, r->name, r->functions);
  return 0;
}

}  // namespace

unsigned char* PushByteArray(lua_State* L, const void* data, std::size_t size) {
  if (size > kMaxByteArraySize) luaL_error(L, "byte array too large");
  // Lua does not clear a new userdata block, so its bytes are set below in either case.
  auto* bytes = static_cast<unsigned char*>(lua_newuserdata(L, size));
  if (size > 0) {
    if (data != nullptr)
      std::memcpy(bytes, data, size);
    else
      std::memset(bytes, 0, size);
  }
  return bytes;
}

bool RegisterByteArray(lua_State* L, const char* tableName, ByteIndexBase base) {
  if (L == nullptr || tableName == nullptr) return false;
  Registration r{tableName, base == ByteIndexBase::One ? kOneBased : kZeroBased};
  if (lua_cpcall(L, RegisterProtected, &r) == 0) return true;
  // A failed lua_cpcall leaves one value on the stack; popping it restores the caller's stack
  // height.
  lua_pop(L, 1);  // the error message
  return false;
}

}  // namespace pagescript
