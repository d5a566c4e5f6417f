// The exports of the formatting library (Format), by name and by ordinal.
// No export throws; each call concerns one drive, and calls for different
// drives may run on different threads at once.
//
// Text: labels, file-system names and paths are UTF-8. Drive letters are one
// byte 'C' to 'Z' of the process's virtual drive-letter table; a destination
// root is "<letter>:\\" (only its letter counts). A device handle is the
// drive's open storage handle (the unit the controller shows as LUN 0).
//
// File-system names: "FAT12", "FAT16", "FAT32", "ExFat", "NTFS" (any case);
// null is FAT32; "" chooses by size (see platform/format/Layout.h, which also
// fixes the layout flag's meaning and the floppy's 2,879 sectors).
#pragma once
#include <cstdint>

namespace device {
class IStorageHandle;
}

extern "C" {

// The read/write check's result: (context, text 1, text 2, result text).
typedef void (*FormatCheckCallback)(void* context, const char* text1, const char* text2, const char* result);

// 1: formats the drive's unit NTFS (the whole unit, layout flag 0). The
// unit is `handle` when given, else the one bound to `letter`, so
// formatting never depends on a letter that is still unset. `quick` is the
// callers' 1; every format here is quick (only the metadata is written).
// Non-zero on success.
int FormatNtfsVolume(int portIndex, unsigned char letter, const char* label, const char* fsName, int quick,
                     device::IStorageHandle* handle);                                                    // 1
// 3: above 0 ready (a known file system with this label), 0 not yet (unit
// not ready, or another label), below 0 error (no file system, I/O failure).
int IsFileSystemReady(unsigned char letter, const char* label);                                          // 3
// 4: copies the contents of `source` into the volume's root; non-zero when
// every file was copied. FAT and NTFS merge a folder already there and
// replace a file; exFAT refuses a name already in the root.
int CopyFolderToVolume(const char* destinationRoot, const char* source);                                 // 4
// 5: non-zero when every file and folder of `source` is on the volume with
// the same bytes.
int CompareFolderWithVolume(const char* destinationRoot, const char* source);                            // 5
// 6: the sectors by which to shorten a disk so that its data area is a whole
// number of blocks (`blockSectors`, else `pageSectors`), 16-bit. The caller
// compares it with its spare (`unit`), which does not change the answer.
int GetAlignmentCut(std::uint32_t sectors, int layoutFlag, std::uint32_t unit, std::uint32_t blockSectors,
                    std::uint32_t pageSectors, const char* fsName, int reserved);                        // 6
// 7: starts the read/write check of the volume on `letter` on a thread of
// its own and returns non-zero when it started: a pattern written to the
// free data area (flag 1; flag 0 reads it only) and read back. The amount
// is SetReadWriteCheckPercent's share of the free area. `programPath` (the
// configured external test program) is never executed. The callback, when
// given, gets the result on the check's thread.
int StartReadWriteCheck(void* context, int portIndex, const char* programPath, unsigned char letter, int flag,
                        FormatCheckCallback callback);                                                   // 7
// 8: the first sector of the data area of the layout for (sectors, flag,
// name); the same as ordinal 9 writes. `unit` does not change it. 0 for a
// size or name that has no layout.
std::uint32_t GetDataStartSector(std::uint32_t sectors, int layoutFlag, std::uint32_t unit, const char* fsName,
                                 int reserved1, int reserved2, int reserved3);                           // 8
// 9: lays out and formats the unit of `handle` (else of `letter`) with
// `sectors` of it; `formatHint` is the layout flag. The boot image number
// and boot style are accepted and leave the standard boot sector of the
// tool in place. On failure `systemError` (when not null) gets an errno
// value, 0 when none applies.
int FormatByImage(device::IStorageHandle* handle, unsigned char letter, const char* label, std::uint32_t sectors,
                  int formatHint, const char* fsName, int bootImage, const char* bootStyle,
                  int* systemError);                                                                     // 9

// Named only: the tested share of the free area for a port's checks (percent,
// 1 to 500, default 100; above 100 the area is passed again with another
// pattern), the last failure text of this thread's calls, and a wait for
// every check that is still running.
void SetReadWriteCheckPercent(int portIndex, int percent);
const char* FormatLastError(void);
void WaitReadWriteChecks(void);

// Named only: how the calls that take a drive letter (3, 4, 5, 7, and 1 and
// 9 without a handle) reach its unit. A process whose letters live in
// another module's table (the engine keeps its own) gives an opener that
// returns a new handle of the letter's unit (the library deletes it), or
// null when the letter has none; null as the opener goes back to this
// library's own table.
typedef device::IStorageHandle* (*FormatUnitOpener)(unsigned char letter);
void FormatSetUnitOpener(FormatUnitOpener opener);

typedef void (*FormatProc)(void);
enum { kFormatOrdinalCount = 10 };
// Entry N is ordinal N; entries 0 and 2 are null.
extern const FormatProc FormatOrdinals[kFormatOrdinalCount];

}  // extern "C"

namespace formatlib {

enum Ordinal : int {
  kFormatNtfs = 1,
  kIsFileSystemReady = 3,
  kCopyFolder = 4,
  kCompareFolder = 5,
  kGetAlignmentCut = 6,
  kStartReadWriteCheck = 7,
  kGetDataStart = 8,
  kFormatByImage = 9,
};

using FormatNtfsFn = int (*)(int, unsigned char, const char*, const char*, int, device::IStorageHandle*);
using IsReadyFn = int (*)(unsigned char, const char*);
using FolderFn = int (*)(const char*, const char*);
using AlignmentCutFn = int (*)(std::uint32_t, int, std::uint32_t, std::uint32_t, std::uint32_t, const char*, int);
using ReadWriteCheckFn = int (*)(void*, int, const char*, unsigned char, int, FormatCheckCallback);
using DataStartFn = std::uint32_t (*)(std::uint32_t, int, std::uint32_t, const char*, int, int, int);
using FormatByImageFn = int (*)(device::IStorageHandle*, unsigned char, const char*, std::uint32_t, int, const char*,
                                int, const char*, int*);

template <int N> struct OrdinalType;
template <> struct OrdinalType<kFormatNtfs> { using type = FormatNtfsFn; };
template <> struct OrdinalType<kIsFileSystemReady> { using type = IsReadyFn; };
template <> struct OrdinalType<kCopyFolder> { using type = FolderFn; };
template <> struct OrdinalType<kCompareFolder> { using type = FolderFn; };
template <> struct OrdinalType<kGetAlignmentCut> { using type = AlignmentCutFn; };
template <> struct OrdinalType<kStartReadWriteCheck> { using type = ReadWriteCheckFn; };
template <> struct OrdinalType<kGetDataStart> { using type = DataStartFn; };
template <> struct OrdinalType<kFormatByImage> { using type = FormatByImageFn; };

// Export N of an ordinal table (FormatOrdinals, or the same table found with
// dlsym), with its own function type.
template <int N>
typename OrdinalType<N>::type Bind(const FormatProc* table) {
  static_assert(N >= 1 && N < kFormatOrdinalCount && N != 2);
  return reinterpret_cast<typename OrdinalType<N>::type>(table[N]);
}

}  // namespace formatlib
