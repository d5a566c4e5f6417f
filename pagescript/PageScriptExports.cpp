/*
 * Wraps ScriptHost in a C interface: it resolves script names to paths, passes numbers and buffers
 * to a named script function, and checks the results before they reach the caller's memory.
 * Exports of the same shape share a helper that tests the handle, makes the call and copies the
 * answer back, while the exports turn exceptions into a failure value. A host made by InitScript
 * serves the later calls until ShutDownScript deletes it. The table at the end offers the same
 * functions by ordinal.
 */
#include "pagescript/PageScriptExports.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "pagescript/ScriptHost.h"
#include "platform/paths/StationPaths.h"

namespace {

// Resolves a script name inside the station's bin/ folder.
bool ScriptPath(const char* export_, const char* name, std::string* path) {
  if (name == nullptr) {
    ScriptHost::DebugPrintf("%s: no script name\n", export_);
    return false;
  }
  const station::Resolved r = station::ResolveInside(station::FolderPath(station::Folder::Bin), name);
  if (!r.ok) {
    ScriptHost::DebugPrintf("%s: script name refused (%s)\n", export_, r.error.c_str());
    return false;
  }
  *path = r.path;
  return true;
}

// Copies `bytes` bytes of a script's result array into the caller's buffer
// of `capacity` bytes. Nothing is copied, and false returned, when either is
// too short.
bool CopyResult(const ScriptHost& host, const char* function, const void* array, long long bytes, void* out,
                long long capacity) {
  if (bytes < 0) {
    ScriptHost::DebugPrintf("function:%s, negative size %lld\n", function, bytes);
    return false;
  }
  // Zero bytes succeed before either pointer is looked at, so array and out may both be null here.
  if (bytes == 0) return true;
  const std::size_t have = host.ResultArraySize(array);
  if (static_cast<unsigned long long>(bytes) > have) {
    ScriptHost::DebugPrintf("function:%s, script returned %zu bytes, %lld needed\n", function, have, bytes);
    return false;
  }
  // A negative capacity is refused here as well, because bytes is at least 1 by now.
  if (out == nullptr || bytes > capacity) {
    ScriptHost::DebugPrintf("function:%s, %lld bytes do not fit the caller's %lld\n", function, bytes, capacity);
    return false;
  }
  std::memcpy(out, array, static_cast<std::size_t>(bytes));
  return true;
}

// Returns the script's n, which is a size per block and not the total: n = 100 with blocks = 2
// copies 200 bytes and returns 100. In the signature, letters left of '>' stand for the values
// passed in and those right of it for the result pointers, so the string and the argument list
// must change together.
int ConvertBuffer(ScriptHost* host, const char* function, const void* in, int inLen, void* out, int outBytes,
                  int blocks, int pagesPerBlock, int validPages) {
  if (host == nullptr) return 0;
  int n = 0;
  void* array = nullptr;
  if (!host->CallScriptFunction(function, "lpiii>ip", inLen, in, blocks, pagesPerBlock, validPages, &n, &array))
    return 0;
  // Widening first keeps the product of two ints from overflowing. The signs of n and blocks are
  // tested separately below, because -4 and -2 would multiply to a plausible 8.
  const long long bytes = static_cast<long long>(n) * blocks;
  if (n < 0 || blocks < 0 || !CopyResult(*host, function, array, bytes, out, outBytes)) return 0;
  return n;
}

// Works as ConvertBuffer does, with framesPerPage as one more script argument and one more factor
// of the size: n = 8, blocks = 2 and framesPerPage = 4 copy 64 bytes and return 8.
int ConvertSectors(ScriptHost* host, const char* function, const void* in, int inLen, void* out, int outBytes,
                   int blocks, int pagesPerBlock, int validPages, int framesPerPage) {
  if (host == nullptr) return 0;
  int n = 0;
  void* array = nullptr;
  if (!host->CallScriptFunction(function, "lpiiii>ip", inLen, in, blocks, pagesPerBlock, validPages,
                                framesPerPage, &n, &array))
    return 0;
  long long bytes = 0;
  // The product of two ints fits in a long long but a third factor may exceed it, hence the
  // checked multiplication. The sign tests come first, since two negative factors would cancel
  // out.
  if (n < 0 || blocks < 0 || framesPerPage < 0 ||
      __builtin_mul_overflow(static_cast<long long>(n) * blocks, framesPerPage, &bytes) ||
      !CopyResult(*host, function, array, bytes, out, outBytes))
    return 0;
  return n;
}

// The mask is input and output at once. The caller's bytes are replaced only after the script call
// has succeeded: a longer script array is cut to maskBytes, a shorter one fails and leaves mask as
// it was. The script's r is passed on unchanged.
int PageMask(ScriptHost* host, const char* function, void* mask, int maskBytes, int pagesPerBlock) {
  if (host == nullptr) return 0;
  // A null mask is accepted only together with a length of zero.
  if (maskBytes < 0 || (maskBytes > 0 && mask == nullptr)) return 0;
  int r = 0;
  void* array = nullptr;
  if (!host->CallScriptFunction(function, "lpi>ip", maskBytes, mask, pagesPerBlock, &r, &array)) return 0;
  if (!CopyResult(*host, function, array, maskBytes, mask, maskBytes)) return 0;
  return r;
}

// Failure is -1 here, which leaves 0 free as a result. No array comes back, so the script's number
// is returned as it is.
int PageNumber(ScriptHost* host, const char* function, int page, int pagesPerBlock) {
  if (host == nullptr) return -1;
  int r = 0;
  if (!host->CallScriptFunction(function, "ii>i", page, pagesPerBlock, &r)) return -1;
  return r;
}

}  // namespace

extern "C" {

int RunScript(const char* name) {
  try {
    std::string path;
    if (!ScriptPath("RunScript", name, &path)) return 0;
    // The host lives only for this call, so nothing the script sets up in it outlasts the return.
    // An error in the script's top level counts as failure here, unlike in InitScript.
    ScriptHost host;
    std::string message;
    if (host.RunFile(path, &message) != ScriptHost::RunOutcome::Ran) {
      ScriptHost::DebugPrintf("%s\n", message.c_str());
      return 0;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

ScriptHost* InitScript(const char* name) {
  try {
    std::string path;
    if (!ScriptPath("InitScript", name, &path)) return nullptr;
    // The unique_ptr frees the host when the load is refused or something throws.
    auto host = std::make_unique<ScriptHost>();
    std::string message;
    // A failing top level still gives a host; only a file that does not load is refused.
    if (host->RunFile(path, &message) == ScriptHost::RunOutcome::LoadFailed) {
      ScriptHost::DebugPrintf("%s\n", message.c_str());
      return nullptr;
    }
    // Ownership passes to the caller, who ends it with one call of ShutDownScript.
    return host.release();
  } catch (...) {
    return nullptr;
  }
}

// Deleting null does nothing, so the result of a failed InitScript may be passed too. The handle
// must not be used afterwards.
void ShutDownScript(ScriptHost* host) { delete host; }

int LoadFlashSetting(ScriptHost* host, const char* list, int count) {
  if (host == nullptr) return 0;
  try {
    // A count of zero or less still returns 1: the list is not read and may be null, and the host
    // is left as it was.
    if (count > 0) host->LoadSettingList(list, count);
    return 1;
  } catch (...) {
    return 0;
  }
}

int LoadPageMask(ScriptHost* host, const char* list, int count) {
  if (host == nullptr) return 0;
  try {
    // Follows the same rule as LoadFlashSetting: without bytes to read, the host is not called and
    // the result is 1.
    if (count > 0) host->LoadPageMaskList(list, count);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Forms the whole body of an export, return included. Callers of a C interface cannot be expected
// to handle C++ exceptions, so one becomes the failure value, which has to match what the helper
// itself returns on failure. Commas inside the call's parentheses do not split the macro argument.
#define PAGEWRIGHT_GUARD(failure, call) \
  try {                                 \
    return call;                        \
  } catch (...) {                       \
    return failure;                     \
  }

int ConvertPageWordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes, int blocks,
                            int pagesPerBlock, int validPages) {
  // The string picks the script function, so renaming the export does not change which one is
  // called.
  PAGEWRIGHT_GUARD(0, ConvertBuffer(host, "ConvertPageWordLineBuff", in, inLen, out, outBytes, blocks,
                                    pagesPerBlock, validPages))
}

int ConvertSlcPage2WordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes, int blocks,
                                int pagesPerBlock, int validPages) {
  PAGEWRIGHT_GUARD(0, ConvertBuffer(host, "ConvertSlcPage2WordLineBuff", in, inLen, out, outBytes, blocks,
                                    pagesPerBlock, validPages))
}

int ConvertSectorWordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes, int blocks,
                              int pagesPerBlock, int validPages, int framesPerPage) {
  PAGEWRIGHT_GUARD(0, ConvertSectors(host, "ConvertSectorWordLineBuff", in, inLen, out, outBytes, blocks,
                                     pagesPerBlock, validPages, framesPerPage))
}

// Takes the same route as ConvertSectorWordLineBuff, size rule included; only the script function
// differs.
int ConvertSlcSectorWordLineBuff(ScriptHost* host, const void* in, int inLen, void* out, int outBytes,
                                 int blocks, int pagesPerBlock, int validPages, int framesPerPage) {
  PAGEWRIGHT_GUARD(0, ConvertSectors(host, "ConvertSlcSectorWordLineBuff", in, inLen, out, outBytes, blocks,
                                     pagesPerBlock, validPages, framesPerPage))
}

int GetWordlinePageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock) {
  PAGEWRIGHT_GUARD(0, PageMask(host, "GetWordlinePageMask", mask, maskBytes, pagesPerBlock))
}

int GetNormalPageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock) {
  PAGEWRIGHT_GUARD(0, PageMask(host, "GetNormalPageMask", mask, maskBytes, pagesPerBlock))
}

int GetSlcNormalPageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock) {
  PAGEWRIGHT_GUARD(0, PageMask(host, "GetSlcNormalPageMask", mask, maskBytes, pagesPerBlock))
}

int GetSlcWordlinePageMask(ScriptHost* host, void* mask, int maskBytes, int pagesPerBlock) {
  PAGEWRIGHT_GUARD(0, PageMask(host, "GetSlcWordlinePageMask", mask, maskBytes, pagesPerBlock))
}

// Each call runs the script function, so asking for the size and then fetching the bytes runs it
// twice. If n is 300, a null out returns 300, a buffer of 200 bytes returns 0, and one of 300 is
// filled.
int GetUrlBuffer(ScriptHost* host, int a, const char* text, int b, void* out, int outBytes) {
  if (host == nullptr) return 0;
  try {
    int n = 0;
    void* array = nullptr;
    if (!host->CallScriptFunction("GetUrlBuffer", "isi>ip", a, text, b, &n, &array)) return 0;
    // Tested here because a null out skips CopyResult and its own test for negative sizes.
    if (n < 0) {
      ScriptHost::DebugPrintf("function:GetUrlBuffer, negative size %d\n", n);
      return 0;
    }
    if (out != nullptr && !CopyResult(*host, "GetUrlBuffer", array, n, out, outBytes)) return 0;
    return n;
  } catch (...) {
    return 0;
  }
}

int OrderPage2ProgramPage(ScriptHost* host, int page, int pagesPerBlock) {
  PAGEWRIGHT_GUARD(-1, PageNumber(host, "OrderPage2ProgramPage", page, pagesPerBlock))
}

int ProgramPage2OrderPage(ScriptHost* host, int page, int pagesPerBlock) {
  PAGEWRIGHT_GUARD(-1, PageNumber(host, "ProgramPage2OrderPage", page, pagesPerBlock))
}

// Passes one string in and takes four results back: the count, the header and two arrays. The
// outputs are written only after the checks have passed, so a failed check leaves them untouched.
int GetEfuseParams(ScriptHost* host, const char* text, unsigned char* outByte, void* outItems, void* outValues,
                   int maxItems) {
  if (host == nullptr) return -1;
  try {
    int count = 0;
    int header = 0;
    void* items = nullptr;
    void* values = nullptr;
    if (!host->CallScriptFunction("GetEfuseParams", "s>iipp", text, &count, &header, &items, &values)) return -1;
    // A negative count also ends here with 0, and outByte keeps its old value.
    if (count < 1) return 0;
    // maxItems matters only when an array is wanted; with both null, a caller can get the count
    // and header byte alone.
    if ((outItems != nullptr || outValues != nullptr) && count > maxItems) {
      ScriptHost::DebugPrintf("function:GetEfuseParams, %d items do not fit the caller's %d\n", count, maxItems);
      return -1;
    }
    const long long itemBytes = count;
    // The long long factor matters for large counts: 600 million items times 4 would overflow an
    // int.
    const long long valueBytes = 4LL * count;
    // Both arrays are checked before either is copied.
    if ((outItems != nullptr && host->ResultArraySize(items) < static_cast<std::size_t>(itemBytes)) ||
        (outValues != nullptr && host->ResultArraySize(values) < static_cast<std::size_t>(valueBytes))) {
      ScriptHost::DebugPrintf("function:GetEfuseParams, script arrays shorter than %d items\n", count);
      return -1;
    }
    // The capacity equals the size because maxItems was compared above, and the script's arrays
    // were measured too, so the results need no test. Three items copy 3 bytes here and 12 below.
    if (outItems != nullptr) CopyResult(*host, "GetEfuseParams", items, itemBytes, outItems, itemBytes);
    if (outValues != nullptr) CopyResult(*host, "GetEfuseParams", values, valueBytes, outValues, valueBytes);
    // Keeps the low 8 bits: a header of 0x1A5 stores 0xA5.
    if (outByte != nullptr) *outByte = static_cast<unsigned char>(header & 0xFF);
    return count;
  } catch (...) {
    return -1;
  }
}

#undef PAGEWRIGHT_GUARD

// Each entry is checked against its declared type before it is stored.
#define PAGEWRIGHT_ENTRY(ordinal, function)                                                                  \
  reinterpret_cast<PagewrightProc>(                                                                          \
      static_cast<pagewright::OrdinalType<pagewright::ordinal>::type>(&function))

// An entry's position is its ordinal, but the macro uses the ordinal only to check the function
// type. Swapping two entries of one type, such as GetWordlinePageMask and GetNormalPageMask, would
// still compile and make callers reach the wrong export, so keep the order of the Ordinal enum.
const PagewrightProc PagewrightOrdinals[kPagewrightOrdinalCount] = {
    nullptr,
    PAGEWRIGHT_ENTRY(kRunScript, RunScript),
    PAGEWRIGHT_ENTRY(kInitScript, InitScript),
    PAGEWRIGHT_ENTRY(kShutDownScript, ShutDownScript),
    PAGEWRIGHT_ENTRY(kLoadFlashSetting, LoadFlashSetting),
    PAGEWRIGHT_ENTRY(kLoadPageMask, LoadPageMask),
    PAGEWRIGHT_ENTRY(kConvertPageWordLineBuff, ConvertPageWordLineBuff),
    PAGEWRIGHT_ENTRY(kConvertSectorWordLineBuff, ConvertSectorWordLineBuff),
    PAGEWRIGHT_ENTRY(kGetWordlinePageMask, GetWordlinePageMask),
    PAGEWRIGHT_ENTRY(kGetNormalPageMask, GetNormalPageMask),
    PAGEWRIGHT_ENTRY(kGetUrlBuffer, GetUrlBuffer),
    PAGEWRIGHT_ENTRY(kConvertSlcPage2WordLineBuff, ConvertSlcPage2WordLineBuff),
    PAGEWRIGHT_ENTRY(kGetSlcNormalPageMask, GetSlcNormalPageMask),
    PAGEWRIGHT_ENTRY(kOrderPage2ProgramPage, OrderPage2ProgramPage),
    PAGEWRIGHT_ENTRY(kProgramPage2OrderPage, ProgramPage2OrderPage),
    PAGEWRIGHT_ENTRY(kGetSlcWordlinePageMask, GetSlcWordlinePageMask),
    PAGEWRIGHT_ENTRY(kConvertSlcSectorWordLineBuff, ConvertSlcSectorWordLineBuff),
    PAGEWRIGHT_ENTRY(kGetEfuseParams, GetEfuseParams),
};

#undef PAGEWRIGHT_ENTRY

}  // extern "C"
