// The exports of the page-order script host library (Pagewright), by name
// and by ordinal. Needs no Lua headers.
//
// Use: InitScript -> (LoadFlashSetting -> LoadPageMask) -> call exports ->
// ShutDownScript. One handle is used by one thread at a time; different
// handles may be used on different threads at once. No export throws.
//
// Text: every path, name, text and key=value list is UTF-8 (char). The
// key=value lists are UTF-8 too, not UTF-16: they come from the station's
// settings stores, not from a binary record, so nothing forces char16_t here.
// A list is a run of "key=value" items, each ended by a NUL; an empty item
// (two NULs in a row) ends it, and so does reaching `count` bytes.
//
// Script names: InitScript and RunScript take the script's file name as the
// flash setting BinScriptFileName (or "BootEfSpec.lua") gives it, and resolve
// it inside the station's bin/ folder. A name with a folder part, ".." or an
// absolute path is refused (null / 0, with the reason on the debug output).
//
// Buffers: a "p" input is copied into a new byte array for the script; the
// script's answer is copied back only after a successful call, and only when
// both the script's array and the caller's buffer (its given size) hold the
// bytes to copy; otherwise the export fails and copies nothing. A negative
// count returned by a script is a failure too.
#pragma once

class ScriptHost;  // opaque handle

// The library is built with hidden symbols; what this block declares is its
// export list.
#pragma GCC visibility push(default)
extern "C" {

int RunScript(const char* name);                                                            // 1
ScriptHost* InitScript(const char* name);                                                   // 2
void ShutDownScript(ScriptHost* host);                                                      // 3
int LoadFlashSetting(ScriptHost* host, const char* list, int count);                        // 4
int LoadPageMask(ScriptHost* host, const char* list, int count);                            // 5

// 6, 11: copies n * blocks bytes of the script's array to out (outBytes
// bytes long); returns n, 0 on failure.
int ConvertPageWordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes,
                            int blocks, int pagesPerBlock, int validPages);                 // 6
int ConvertSlcPage2WordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes,
                                int blocks, int pagesPerBlock, int validPages);             // 11
// 7, 16: copies n * blocks * framesPerPage bytes; returns n, 0 on failure.
int ConvertSectorWordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes,
                              int blocks, int pagesPerBlock, int validPages, int framesPerPage);  // 7
int ConvertSlcSectorWordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes,
                                 int blocks, int pagesPerBlock, int validPages, int framesPerPage);  // 16
// 8, 9, 12, 15: the script's mask replaces maskBytes bytes of mask in place;
// returns the script's r, 0 on failure.
int GetWordlinePageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock);     // 8
int GetNormalPageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock);       // 9
int GetSlcNormalPageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock);    // 12
int GetSlcWordlinePageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock);  // 15
// 10: returns the buffer size n (0 on failure); with out not null, copies n
// bytes when n <= outBytes. Ask with out null first, then with n bytes.
int GetUrlBuffer(ScriptHost* host, int a, const char* text, int b, void* out, int outBytes);  // 10
// 13, 14: the script's page number; -1 on failure.
int OrderPage2ProgramPage(ScriptHost* host, int page, int pagesPerBlock);                   // 13
int ProgramPage2OrderPage(ScriptHost* host, int page, int pagesPerBlock);                   // 14
// 17: -1 on failure, 0 when the script reports no items (nothing copied),
// else the item count: outByte = the header byte, count code bytes to
// outItems and count 32-bit values (4 bytes each, as the script laid them
// out) to outValues, each output only when not null. The outputs hold
// maxItems items; a larger count is a failure.
int GetEfuseParams(ScriptHost* host, const char* text, unsigned char* outByte, void* outItems,
                   void* outValues, int maxItems);                                          // 17

// The ordinal table: entry N is export N (entry 0 is null). Cast an entry
// back to its type with pagewright::Bind<N>.
typedef void (*PagewrightProc)(void);
enum { kPagewrightOrdinalCount = 18 };
extern const PagewrightProc PagewrightOrdinals[kPagewrightOrdinalCount];

}  // extern "C"
#pragma GCC visibility pop

namespace pagewright {

enum Ordinal : int {
  kRunScript = 1,
  kInitScript = 2,
  kShutDownScript = 3,
  kLoadFlashSetting = 4,
  kLoadPageMask = 5,
  kConvertPageWordLineBuff = 6,
  kConvertSectorWordLineBuff = 7,
  kGetWordlinePageMask = 8,
  kGetNormalPageMask = 9,
  kGetUrlBuffer = 10,
  kConvertSlcPage2WordLineBuff = 11,
  kGetSlcNormalPageMask = 12,
  kOrderPage2ProgramPage = 13,
  kProgramPage2OrderPage = 14,
  kGetSlcWordlinePageMask = 15,
  kConvertSlcSectorWordLineBuff = 16,
  kGetEfuseParams = 17,
};

using RunScriptFn = int (*)(const char* name);
using InitScriptFn = ScriptHost* (*)(const char* name);
using ShutDownScriptFn = void (*)(ScriptHost* host);
using LoadListFn = int (*)(ScriptHost* host, const char* list, int count);
using ConvertPageFn = int (*)(ScriptHost* host, const void* in, int inLen, void* out, int outBytes, int blocks,
                              int pagesPerBlock, int validPages);
using ConvertSectorFn = int (*)(ScriptHost* host, const void* in, int inLen, void* out, int outBytes, int blocks,
                                int pagesPerBlock, int validPages, int framesPerPage);
using PageMaskFn = int (*)(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock);
using UrlBufferFn = int (*)(ScriptHost* host, int a, const char* text, int b, void* out, int outBytes);
using PageNumberFn = int (*)(ScriptHost* host, int page, int pagesPerBlock);
using EfuseParamsFn = int (*)(ScriptHost* host, const char* text, unsigned char* outByte, void* outItems,
                              void* outValues, int maxItems);

template <int N> struct OrdinalType;
template <> struct OrdinalType<kRunScript> { using type = RunScriptFn; };
template <> struct OrdinalType<kInitScript> { using type = InitScriptFn; };
template <> struct OrdinalType<kShutDownScript> { using type = ShutDownScriptFn; };
template <> struct OrdinalType<kLoadFlashSetting> { using type = LoadListFn; };
template <> struct OrdinalType<kLoadPageMask> { using type = LoadListFn; };
template <> struct OrdinalType<kConvertPageWordLineBuff> { using type = ConvertPageFn; };
template <> struct OrdinalType<kConvertSectorWordLineBuff> { using type = ConvertSectorFn; };
template <> struct OrdinalType<kGetWordlinePageMask> { using type = PageMaskFn; };
template <> struct OrdinalType<kGetNormalPageMask> { using type = PageMaskFn; };
template <> struct OrdinalType<kGetUrlBuffer> { using type = UrlBufferFn; };
template <> struct OrdinalType<kConvertSlcPage2WordLineBuff> { using type = ConvertPageFn; };
template <> struct OrdinalType<kGetSlcNormalPageMask> { using type = PageMaskFn; };
template <> struct OrdinalType<kOrderPage2ProgramPage> { using type = PageNumberFn; };
template <> struct OrdinalType<kProgramPage2OrderPage> { using type = PageNumberFn; };
template <> struct OrdinalType<kGetSlcWordlinePageMask> { using type = PageMaskFn; };
template <> struct OrdinalType<kConvertSlcSectorWordLineBuff> { using type = ConvertSectorFn; };
template <> struct OrdinalType<kGetEfuseParams> { using type = EfuseParamsFn; };

// Export N of an ordinal table (PagewrightOrdinals, or the same table found
// with dlsym), with its own function type.
template <int N>
typename OrdinalType<N>::type Bind(const PagewrightProc* table) {
  static_assert(N >= 1 && N < kPagewrightOrdinalCount);
  return reinterpret_cast<typename OrdinalType<N>::type>(table[N]);
}

}  // namespace pagewright
