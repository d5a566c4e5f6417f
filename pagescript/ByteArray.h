// The byte-array Lua module: fixed-size buffers of raw bytes held in Lua full
// userdata (no metatable), so that a userdata's address is the buffer's
// address. The page-order script host registers it as "ByteArray" with
// 0-based get/set; the program's Lua console registers the same functions as
// "Array" with 1-based get/set.
//
// Every index and length is checked against the array's real size: a bad
// access raises a Lua error and never touches memory outside the array.
#pragma once
#include <cstddef>

struct lua_State;

namespace pagescript {

enum class ByteIndexBase { Zero, One };

// Largest byte array a script may create; bigger (or negative) sizes raise a
// Lua error instead of asking the allocator.
inline constexpr std::size_t kMaxByteArraySize = std::size_t{256} << 20;

// Registers the functions new, get, set, tostring, toarray and arraycopy as
// the global table `tableName`. Runs in its own protected call: returns false
// (and leaves the state usable) when registering failed.
bool RegisterByteArray(lua_State* L, const char* tableName, ByteIndexBase base);

// Pushes a new byte array of `size` bytes, a copy of `data` (zero-filled when
// `data` is null), and returns its bytes. Raises a Lua error on a size above
// kMaxByteArraySize or when memory runs out: call it from a protected context.
unsigned char* PushByteArray(lua_State* L, const void* data, std::size_t size);

}  // namespace pagescript
