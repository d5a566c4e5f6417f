// One Lua state running one page-order script, with the flash's settings and
// page masks the script reads through "Param". Library-private: callers of
// the library only see the opaque handle of PageScriptExports.h.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

struct lua_State;

class ScriptHost {
 public:
  using TextMap = std::map<std::string, std::string>;

  // Creates the state, opens the standard libraries (base, table, string,
  // math, io, os, package), registers "Debug", "Param", "ByteArray", "Bit"
  // (and "bit"), and enters the state in the process-wide host registry.
  ScriptHost();
  // Leaves the registry, then closes the state: every address a call handed
  // out becomes invalid.
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // False when the state could not be created (out of memory).
  bool IsValid() const { return m_state != nullptr; }
  lua_State* State() const { return m_state; }

  enum class RunOutcome { Ran, LoadFailed, RunFailed };
  // Loads a script file and runs its top-level code once as a protected
  // call; `message` gets Lua's message on failure. A failed or yielding top
  // level leaves the state usable for later calls.
  RunOutcome RunFile(const std::string& path, std::string* message);

  // Key=value lists: items of UTF-8 text, each ended by a NUL; an empty item
  // ends the list, and so does reaching `count` bytes (an unterminated last
  // item is dropped). The key is the text before the first "=", the value
  // the rest; an item without "=" is ignored. A key already present keeps
  // its first value. Both return 1.
  int LoadSettingList(const char* list, int count);
  // Keeps only the items whose key contains "PageMask<PhysicPageOfBlock>_<ScanMaskGroup>".
  int LoadPageMaskList(const char* list, int count);

  // Calls the script's global `name`. The signature's letters before ">"
  // describe the arguments that follow: d double, i int, s const char*,
  // l int length queued for the next p, p const void* buffer (handed to the
  // script as a new byte array copy of its length, or nil for length 0).
  // The letters after ">" describe the results, each stored through the next
  // argument: d double*, i int*, x int64_t*, s const char** (Lua string),
  // p void** (byte array). A null signature calls with no arguments and no
  // results. Returns 1 on success, 0 on any failure; script errors go to the
  // debug output as "function:<name>, <message>". Every result stays valid
  // until the host is destroyed.
  int CallScriptFunction(const char* name, const char* signature, ...);
  int CallScriptFunctionV(const char* name, const char* signature, va_list args);

  // Size in bytes of a byte array that a call of this host returned as a
  // "p" result; 0 for any other address.
  std::size_t ResultArraySize(const void* address) const;

  // Looks a key up; a missing key is inserted with an empty value.
  const std::string& Setting(const std::string& key);
  const std::string& PageMask(const std::string& key);
  // The page mask "PageMask<PhysicPageOfBlock>_<ScanMaskGroup>_<index>".
  const std::string& PageMaskOfIndex(long long index);

  const TextMap& Settings() const { return m_settings; }
  const TextMap& PageMasks() const { return m_pageMasks; }

  // The host whose state (or a coroutine of it) is `L`; null when none.
  static ScriptHost* FromState(lua_State* L);

  // printf-style text to the debug output (see DebugOutput.h).
  static void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

 private:
  int LoadList(const char* list, int count, const std::string* filter, TextMap& map);
  static void LoadKeyValueItem(const std::string* filter, std::string_view item, TextMap& map);
  std::string PageMaskPrefix();

  lua_State* m_state = nullptr;
  TextMap m_settings;
  TextMap m_pageMasks;
  std::map<const void*, std::size_t> m_resultArrays;
};
