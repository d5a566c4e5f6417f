/*
 * Runs page scripts in one Lua state per host and carries values between C++ and Lua.
 * CallScriptFunctionV turns the signature and its varargs into plain vectors before Lua is
 * touched; CallProtected then pushes them, calls the global and writes the results through the
 * caller's pointers, all under lua_cpcall. Scripts read settings and masks through the Param
 * functions, which find their host from the lua_State in a locked process-wide map. Returned
 * strings and arrays are anchored in a registry table, so the collector leaves alone what the
 * caller points to. Settings must be loaded before page masks, whose filter is built from two of
 * them.
 */
#include "pagescript/ScriptHost.h"

#include <lua.hpp>
extern "C" {
#include <lua-bitop.h>
}

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "pagescript/ByteArray.h"
#include "pagescript/DebugOutput.h"
#include "platform/text/Ascii.h"

// Lua errors unwind by longjmp: every lua_CFunction below and every function
// run under lua_cpcall keeps no object with a destructor alive across a Lua
// call that may raise. C++ work that allocates happens in helpers that have
// returned before the next Lua call.

namespace {

// Keys of the Lua registry (their addresses are the keys).
char kMainStateKey;
// Names the registry table that holds call results; an address cannot clash with a string key set
// by a script or library.
char kAnchorKey;

// Guards the map alone. The hosts and their Lua states are used outside this lock.
std::mutex g_hostsLock;
std::map<lua_State*, ScriptHost*> g_hosts;

ScriptHost* LookUpHost(lua_State* L) {
  std::lock_guard<std::mutex> lock(g_hostsLock);
  auto it = g_hosts.find(L);
  return it == g_hosts.end() ? nullptr : it->second;
}

// Truncation toward zero that stays defined for every double.
long long TruncateToInt64(double d) {
  // NaN fails both range tests below, so without this line it would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  // The constant rounds to 2^63, the first double too large for the type, so the test must be >=
  // and not >.
  if (d >= 9.2233720368547748e18) return LLONG_MAX;
  if (d <= -9.2233720368547758e18) return LLONG_MIN;
  return static_cast<long long>(d);
}

// Clamps in 64 bits before narrowing: 5.9 gives 5, -5.9 gives -5, 1e10 gives INT_MAX.
int TruncateToInt(double d) {
  const long long v = TruncateToInt64(d);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Never returns null: luaL_error unwinds out of the calling script function, so callers use the
// result unchecked.
ScriptHost* CheckHost(lua_State* L) {
  ScriptHost* host = ScriptHost::FromState(L);
  if (host == nullptr) luaL_error(L, "no script host for this state");
  return host;
}

// Map look-ups for the script functions: they must not throw through Lua.
const std::string* SettingOf(ScriptHost* host, const char* key) noexcept {
  // The key string and the map node may fail to allocate. The temporary is gone when this returns,
  // so the caller can raise a Lua error without skipping a destructor.
  try {
    return &host->Setting(key);
  } catch (...) {
    return nullptr;
  }
}

const std::string* MaskOf(ScriptHost* host, long long index) noexcept {
  try {
    return &host->PageMaskOfIndex(index);
  } catch (...) {
    return nullptr;
  }
}

// The returned pointer refers to a map node of the host. Map nodes do not move on later
// insertions, so it stays good while the caller pushes the value.
const std::string* CheckSetting(lua_State* L) {
  const char* key = luaL_checkstring(L, 1);
  const std::string* value = SettingOf(CheckHost(L), key);
  if (value == nullptr) luaL_error(L, "not enough memory");
  return value;
}

// The text goes in as an argument of "%s", so percent signs written by a script are printed as
// they are.
int DebugTrace(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  ScriptHost::DebugPrintf("%s\n", text);
  return 0;
}

// A key that was never loaded reaches the script as an empty string, not as nil.
int ParamGetString(lua_State* L) {
  const std::string* value = CheckSetting(L);
  lua_pushlstring(L, value->data(), value->size());
  return 1;
}

int ParamGetInt(lua_State* L) {
  const std::string* value = CheckSetting(L);
  lua_pushinteger(L, text::ParseDecimal(*value));
  return 1;
}

// Pushes a lua_Number, which as a double holds whole numbers exactly up to 2^53.
int ParamGetIntEx(lua_State* L) {
  const std::string* value = CheckSetting(L);
  lua_pushnumber(L, static_cast<lua_Number>(text::ParseHex(*value, text::HexSign::TwosComplement)));
  return 1;
}

// The index is only the last part of the key: with PhysicPageOfBlock=256 and ScanMaskGroup=2,
// getMask(1) reads "PageMask256_2_1".
int ParamGetMask(lua_State* L) {
  const lua_Integer index = luaL_checkinteger(L, 1);
  const std::string* value = MaskOf(CheckHost(L), index);
  if (value == nullptr) return luaL_error(L, "not enough memory");
  lua_pushlstring(L, value->data(), value->size());
  return 1;
}

// The null pair ends the list for luaL_register, here and in the table below.
const luaL_Reg kDebugFunctions[] = {{"trace", DebugTrace}, {nullptr, nullptr}};

const luaL_Reg kParamFunctions[] = {{"getString", ParamGetString},
                                    {"getInt", ParamGetInt},
                                    {"getIntEx", ParamGetIntEx},
                                    {"getMask", ParamGetMask},
                                    {nullptr, nullptr}};

// Runs under lua_cpcall in the constructor.
int SetUpHostTables(lua_State* L) {
  lua_settop(L, 0);
  // Records the main state, so that FromState can get from a coroutine back to the state entered
  // in the host map.
  lua_pushlightuserdata(L, &kMainStateKey);
  lua_pushlightuserdata(L, L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, &kAnchorKey);
  lua_newtable(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  luaL_register(L, "Debug", kDebugFunctions);
  luaL_register(L, "Param", kParamFunctions);
  lua_settop(L, 0);
  luaopen_bit(L);  // sets the global "bit" and leaves the table on top
  lua_setglobal(L, "Bit");
  return 0;
}

// Keeps the values at [first, first + count) reachable until the state closes.
void Anchor(lua_State* L, int first, int count) {
  // Two slots: the anchor table and the copy of one value.
  if (!lua_checkstack(L, 2)) luaL_error(L, "stack overflow");
  lua_pushlightuserdata(L, &kAnchorKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) luaL_error(L, "result anchor missing");
  // Appends after the current end. Nothing is taken out again, so memory grows with the results of
  // each call.
  int n = static_cast<int>(lua_objlen(L, -1));
  for (int i = 0; i < count; ++i) {
    lua_pushvalue(L, first + i);
    lua_rawseti(L, -2, ++n);
  }
  lua_pop(L, 1);
}

// One argument ready to push. The letter is 'n' for both d and i, else 's' or 'p', and selects the
// fields in use. Text and buffer stay the caller's and are only borrowed for the call.
struct CallArg {
  char letter;
  lua_Number number;
  const char* text;
  const void* buffer;
  std::size_t length;
};

// One expected result, with its letter as in the signature. The flag stays false when a wrong type
// or a script error came first, and then the target was not written.
struct CallResult {
  char letter;
  void* target;
  std::size_t arraySize;  // of a "p" result
  bool stored;
};

// Handed to CallProtected as light userdata. The vectors live in CallScriptFunctionV, outside the
// protected call, so a Lua error cannot jump past their destructors.
struct CallFrame {
  const char* name;
  const std::vector<CallArg>* args;
  std::vector<CallResult>* results;
  bool typeFailed;
};

// Stores result k (stack index k + 1) through its target; false on a wrong type.
bool StoreResult(lua_State* L, int index, CallResult& r) {
  switch (r.letter) {
    case 'd':
      // lua_isnumber also accepts text that reads as a number, so "12" passes and "abc" fails.
      if (!lua_isnumber(L, index)) return false;
      *static_cast<double*>(r.target) = lua_tonumber(L, index);
      break;
    case 'i':
      if (!lua_isnumber(L, index)) return false;
      *static_cast<int*>(r.target) = TruncateToInt(lua_tonumber(L, index));
      break;
    case 'x':
      if (!lua_isnumber(L, index)) return false;
      *static_cast<std::int64_t*>(r.target) = TruncateToInt64(lua_tonumber(L, index));
      break;
    case 's':
      if (lua_type(L, index) != LUA_TSTRING) return false;  // numbers were turned into strings
      *static_cast<const char**>(r.target) = lua_tostring(L, index);
      break;
    case 'p':
      if (!lua_isuserdata(L, index)) return false;
      *static_cast<void**>(r.target) = lua_touserdata(L, index);
      // Only full userdata has a size known to Lua; light userdata is a bare pointer and is
      // recorded as 0.
      r.arraySize = lua_type(L, index) == LUA_TUSERDATA ? lua_objlen(L, index) : 0;
      break;
    default:
      // An unknown result letter is noticed only here, after the script function has run.
      return false;
  }
  r.stored = true;
  return true;
}

int CallProtected(lua_State* L) {
  auto* f = static_cast<CallFrame*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  // A missing global gives nil; the call below then raises an error that lua_cpcall catches.
  lua_getglobal(L, f->name);
  const std::size_t argCount = f->args->size();
  for (std::size_t k = 0; k < argCount; ++k) {
    const CallArg& a = (*f->args)[k];
    if (!lua_checkstack(L, 1)) luaL_error(L, "too many arguments");
    switch (a.letter) {
      case 'n': lua_pushnumber(L, a.number); break;
      // lua_pushstring turns a null pointer into nil.
      case 's': lua_pushstring(L, a.text); break;
      default:
        if (a.length == 0)
          lua_pushnil(L);
        else
          pagescript::PushByteArray(L, a.buffer, a.length);
        break;
    }
  }
  const int resultCount = static_cast<int>(f->results->size());
  if (!lua_checkstack(L, resultCount + 1)) luaL_error(L, "too many results");
  // Missing results are filled with nil and extra ones dropped. Function and arguments leave the
  // stack, so result k sits at index k + 1.
  lua_call(L, static_cast<int>(argCount), resultCount);
  // A number asked for as text becomes a string first, so that the string
  // itself is what stays anchored.
  for (int k = 0; k < resultCount; ++k)
    if ((*f->results)[k].letter == 's' && lua_type(L, k + 1) == LUA_TNUMBER) lua_tolstring(L, k + 1, nullptr);
  // Anchoring comes before storing: if it raises, the caller has not yet been given a pointer.
  Anchor(L, 1, resultCount);
  for (int k = 0; k < resultCount; ++k) {
    if (!StoreResult(L, k + 1, (*f->results)[k])) {
      // Stops at the first wrong type. Results before it are already written: for "ip" with a good
      // number and a string, the int is set although the call returns 0.
      f->typeFailed = true;
      break;
    }
  }
  return 0;
}

// Both kinds of failure come back as a non-zero status; the flag tells a file that did not load
// from one that failed while running.
struct RunFrame {
  const char* path;
  bool loadFailed;
};

int RunProtected(lua_State* L) {
  auto* f = static_cast<RunFrame*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (luaL_loadfile(L, f->path) != 0) {
    // Set before raising again, since lua_error does not return. The message from luaL_loadfile is
    // still on top.
    f->loadFailed = true;
    return lua_error(L);
  }
  lua_call(L, 0, 0);
  return 0;
}

// Lua's message at the top of the stack (error objects need not be strings).
std::string ErrorText(lua_State* L) {
  const char* text = lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr;
  return text != nullptr ? text : "(error object is not a string)";
}

}  // namespace

ScriptHost::ScriptHost() : m_state(luaL_newstate()) {
  if (m_state == nullptr) return;
  const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_string, luaopen_math,
                                   luaopen_io,   luaopen_os,    luaopen_package};
  // Each library opens in its own protected call, so a failure drops one message and the others
  // still open.
  for (lua_CFunction open : openers)
    if (lua_cpcall(m_state, open, nullptr) != 0) lua_pop(m_state, 1);
  if (lua_cpcall(m_state, SetUpHostTables, nullptr) != 0) lua_pop(m_state, 1);
  pagescript::RegisterByteArray(m_state, "ByteArray", pagescript::ByteIndexBase::Zero);
  lua_settop(m_state, 0);
  // Entered last, when the tables that scripts use are in place.
  std::lock_guard<std::mutex> lock(g_hostsLock);
  g_hosts[m_state] = this;
}

ScriptHost::~ScriptHost() {
  if (m_state == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_hostsLock);
    // Must come before lua_close: once the state is freed, a new host may get the same address,
    // and a late erase would remove that host's entry.
    g_hosts.erase(m_state);
  }
  lua_close(m_state);
}

ScriptHost* ScriptHost::FromState(lua_State* L) {
  if (L == nullptr) return nullptr;
  if (ScriptHost* host = LookUpHost(L)) return host;
  // A coroutine shares the registry of the state that created it.
  lua_pushlightuserdata(L, &kMainStateKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* main = static_cast<lua_State*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  // When main equals L the first look-up has already failed, so a second would find nothing.
  return main != nullptr && main != L ? LookUpHost(main) : nullptr;
}

void ScriptHost::DebugPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (size > 0) {
    // One byte more for the terminator vsnprintf writes, cut off again below: "abc" needs 4 bytes
    // and ends as 3.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(size));
    pagescript::DebugOutput(text);
  }
  va_end(again);
}

ScriptHost::RunOutcome ScriptHost::RunFile(const std::string& path, std::string* message) {
  if (m_state == nullptr) {
    if (message) *message = "no Lua state";
    return RunOutcome::LoadFailed;
  }
  RunFrame frame{path.c_str(), false};
  const int status = lua_cpcall(m_state, RunProtected, &frame);
  RunOutcome outcome = RunOutcome::Ran;
  if (status != 0) {
    // Copies the message before lua_settop drops it from the stack.
    if (message) *message = ErrorText(m_state);
    outcome = frame.loadFailed ? RunOutcome::LoadFailed : RunOutcome::RunFailed;
  }
  lua_settop(m_state, 0);
  return outcome;
}

int ScriptHost::CallScriptFunction(const char* name, const char* signature, ...) {
  va_list args;
  va_start(args, signature);
  const int result = CallScriptFunctionV(name, signature, args);
  va_end(args);
  return result;
}

int ScriptHost::CallScriptFunctionV(const char* name, const char* signature, va_list ap) {
  if (m_state == nullptr || name == nullptr) return 0;
  std::vector<CallArg> args;
  std::vector<CallResult> results;
  // Lengths wait in arrival order, so "llpp" pairs the first l with the first p. A p with no
  // length waiting fails the call.
  std::deque<int> lengths;
  const char* p = signature != nullptr ? signature : "";
  for (; *p != '\0' && *p != '>'; ++p) {
    switch (*p) {
      case 'd': args.push_back({'n', va_arg(ap, double), nullptr, nullptr, 0}); break;
      case 'i': args.push_back({'n', static_cast<lua_Number>(va_arg(ap, int)), nullptr, nullptr, 0}); break;
      case 's': args.push_back({'s', 0, va_arg(ap, const char*), nullptr, 0}); break;
      case 'l': lengths.push_back(va_arg(ap, int)); break;
      case 'p': {
        const void* buffer = va_arg(ap, const void*);
        if (lengths.empty()) return 0;
        const int length = lengths.front();
        lengths.pop_front();
        // The sign is tested first, because a negative length cast to size_t would become huge. A
        // null buffer passes only with length 0.
        if (length < 0 || static_cast<std::size_t>(length) > pagescript::kMaxByteArraySize ||
            (length > 0 && buffer == nullptr)) {
          DebugPrintf("function:%s, buffer of %d bytes refused\n", name, length);
          return 0;
        }
        args.push_back({'p', 0, nullptr, buffer, static_cast<std::size_t>(length)});
        break;
      }
      // Without a known letter the type of the next vararg is unknown, so reading cannot go on.
      default: return 0;
    }
  }
  if (*p == '>') ++p;
  for (; *p != '\0'; ++p) {
    void* target = va_arg(ap, void*);
    if (target == nullptr) return 0;
    results.push_back({*p, target, 0, false});
  }

  CallFrame frame{name, &args, &results, false};
  const int status = lua_cpcall(m_state, CallProtected, &frame);
  if (status != 0) {
    DebugPrintf("function:%s, %s\n", name, ErrorText(m_state).c_str());
    lua_settop(m_state, 0);
    return 0;
  }
  lua_settop(m_state, 0);
  // Done after the protected call because the map may allocate. It also covers arrays stored
  // before a later result had the wrong type.
  for (const CallResult& r : results)
    if (r.stored && r.letter == 'p') m_resultArrays[*static_cast<void**>(r.target)] = r.arraySize;
  return frame.typeFailed ? 0 : 1;
}

std::size_t ScriptHost::ResultArraySize(const void* address) const {
  auto it = m_resultArrays.find(address);
  return it == m_resultArrays.end() ? 0 : it->second;
}

const std::string& ScriptHost::Setting(const std::string& key) { return m_settings[key]; }

const std::string& ScriptHost::PageMask(const std::string& key) { return m_pageMasks[key]; }

// Reading a setting that is not loaded inserts it empty, and later loads keep that first value.
// Load both settings before anything calls this. With 256 and 2 it gives "PageMask256_2".
std::string ScriptHost::PageMaskPrefix() {
  return "PageMask" + Setting("PhysicPageOfBlock") + "_" + Setting("ScanMaskGroup");
}

const std::string& ScriptHost::PageMaskOfIndex(long long index) {
  return PageMask(PageMaskPrefix() + "_" + std::to_string(index));
}

int ScriptHost::LoadSettingList(const char* list, int count) { return LoadList(list, count, nullptr, m_settings); }

int ScriptHost::LoadPageMaskList(const char* list, int count) {
  const std::string filter = PageMaskPrefix();
  return LoadList(list, count, &filter, m_pageMasks);
}

int ScriptHost::LoadList(const char* list, int count, const std::string* filter, TextMap& map) {
  if (list == nullptr || count <= 0) return 1;
  std::string item;
  for (int i = 0; i < count; ++i) {
    if (list[i] != '\0') {
      item += list[i];
      continue;
    }
    LoadKeyValueItem(filter, item, map);
    item.clear();
    // A second NUL directly after an item ends the list; the bound keeps the look-ahead inside the
    // buffer. For "A=1", NUL, "B=2", NUL, NUL, two items load and the loop stops at the
    // fourth-to-last check needed.
    if (i + 1 < count && list[i + 1] == '\0') break;
  }
  return 1;
}

void ScriptHost::LoadKeyValueItem(const std::string* filter, std::string_view item, TextMap& map) {
  if (item.empty()) return;
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = item.substr(0, eq);
  // Matches anywhere in the key, so "PageMask256_20_1" also passes the filter "PageMask256_2".
  // PageMaskOfIndex looks up the exact key, so such an entry is not mistaken for another.
  if (filter != nullptr && key.find(*filter) == std::string_view::npos) return;
  // Splitting at the first "=" leaves later ones in the value: "A=b=c" stores "b=c" under "A".
  map.emplace(std::string(key), std::string(item.substr(eq + 1)));
}
