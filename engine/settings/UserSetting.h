// The operator's settings record: one fixed-layout block of 47,520 bytes,
// shared by the program and the engine (which reads fields directly and
// copies the block with plain copies). Texts are fixed UTF-16 fields, always
// terminated. The block ends with `Store`, a handle of the settings store the
// record was loaded from (engine/store/IniStoreRegistry.h), so that every
// plain copy can still reach a live store.
//
// No toolkit types here: this folder is compiled into the engine libraries
// and the program alike.
#pragma once
#include "engine/store/SettingsApi.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/store/IniStoreRegistry.h"

class CIniStore;

struct DiskSetting {
  int32_t DiskCapType;  // 0 automatic, 1 size of the copied files, 2 given capacity
  int32_t DiskValue;    // MB
  int32_t DiskType;     // DiskKind 0-5
  int32_t ReadOnly;
  char16_t Volume[32];
  int32_t FatFormat;    // 0 automatic, 1 FAT32, 2 exFAT, 3 NTFS
  char16_t CopyPath[260];
  char16_t DiskPass[32];
  int32_t BootType;     // 0 HDD, 1 ZIP63
  int32_t OsType;       // 0 MS-DOS, 1 Windows XP, 2 Windows 7
  int32_t Lun;
};

struct CapacityBin {
  uint32_t Capacity;  // MB; 0 = empty bin
  uint32_t Color;     // 0x00BBGGRR
};

struct WebKeySetting {
  int32_t Keyboard;
  char16_t Url[260];
  int32_t DoubleReturn;
};

struct alignas(8) UserSetting {
  int32_t ColorIndex;
  int32_t ScanLevel;  // MpMode 0-4
  int32_t EccLevel;
  uint8_t CycleIndex;
  int32_t OptimizeType;
  int32_t CapLostPercent;
  int32_t UsePubCycle;
  uint8_t HigSetting;
  char16_t SpecFlashId[32];
  char16_t FlashIdInUse[32];  // never stored in a file
  int32_t IsSpecFlash;
  int32_t IsSpecChipCount;
  int32_t SpecChipCount;
  uint16_t VID;
  uint16_t PID;
  uint16_t BCD;
  char16_t VendorCode[32];
  char16_t ProductCode[32];
  char16_t VendorString[64];
  char16_t ProductString[64];
  int32_t SnStyle;
  int32_t SnCharType;
  char16_t SnHeader[16];
  char16_t SnValue[32];
  int32_t MpLedStatus;
  int32_t MpLedFreq;
  int32_t WorkLedStatus;
  int32_t WorkLedFreq;
  int32_t MpFailLedStatus;
  int32_t MpFailLedFreq;
  int32_t DiskNum;
  DiskSetting Disk[3];
  int32_t IsFixCap;
  int32_t IsShowColor;
  int32_t FixType;
  int32_t FixCap;
  int32_t FixCapMax;
  CapacityBin Bins[80];
  int32_t UpgradeCap;
  int32_t Pass360;
  int32_t IsRWTest;
  int32_t RWTestType;
  int32_t RWPercent;
  int32_t IsRecordSpeed;
  char16_t H2TestPath[260];
  int32_t ScanBlockCount;
  int32_t StartBlockAddr;
  int32_t BackupCount;
  int32_t BadColPageMaskDiff;
  int32_t LockPort;
  int32_t LockType;  // PortLockMode 0-2
  int32_t PreBlockPercent;
  int32_t RandBlockScan;
  int32_t SpecSectorMode;
  int32_t BBTHValue;
  int32_t BBTLValue;
  int32_t BBTPercent;
  int32_t GoodHValue;
  int32_t GoodLValue;
  int32_t GoodPercent;
  uint8_t BadInfoBlock;
  int32_t CompareMode;
  int32_t BadColPercent;
  int32_t ScanRetryEccLimitPercent;
  int32_t TickPageCheck;
  int32_t EraseBeforeWrite;
  int32_t EraseAfterRead;
  char16_t ExtTitle[256];
  int32_t ScanRetryCount;
  int32_t SlcInvScan;
  int32_t AvgEccPercent;
  uint8_t VDD;
  int32_t PageBadColDiffPercent;
  int32_t TickBadColPercent;
  int32_t Fat0EccErrZero;
  uint64_t CapacityRange[80];  // low 32 bits lowest, high 32 bits highest MB
  int32_t DieSortingLevel;
  int32_t CheckRB;
  int32_t CheckBadColumn;
  int32_t CheckOTP;
  int32_t TestBlockCount;
  int32_t AllowBadBlock;
  int32_t EnableWebKey;
  int32_t WebKeyCount;  // entries of WebKeys in use, 0-80
  WebKeySetting WebKeys[80];
  int32_t ShowFlashID;
  int32_t ShowFlashName;
  int32_t ShowBinLevel;
  int32_t ShowCapacity;
  int32_t ShowMPCap;
  int32_t ShowSN;
  int32_t ShowMpTime;
  int32_t ShowSupportIC;
  int32_t ShowMpMode;
  IniStoreHandle Store;  // the record's settings store; 0 = none
};

static_assert(std::is_trivially_copyable_v<UserSetting>, "the engine copies the record with plain copies");
static_assert(std::is_standard_layout_v<UserSetting>);
static_assert(sizeof(DiskSetting) == 680);
static_assert(sizeof(WebKeySetting) == 528);
static_assert(sizeof(UserSetting) == 47520);
static_assert(offsetof(UserSetting, CycleIndex) == 12);
static_assert(offsetof(UserSetting, SpecFlashId) == 30);
static_assert(offsetof(UserSetting, IsSpecFlash) == 160);
static_assert(offsetof(UserSetting, VID) == 172);
static_assert(offsetof(UserSetting, VendorCode) == 178);
static_assert(offsetof(UserSetting, SnStyle) == 564);
static_assert(offsetof(UserSetting, Disk) == 696);
static_assert(offsetof(UserSetting, Bins) == 2756);
static_assert(offsetof(UserSetting, H2TestPath) == 3420);
static_assert(offsetof(UserSetting, BadInfoBlock) == 4000);
static_assert(offsetof(UserSetting, ExtTitle) == 4028);
static_assert(offsetof(UserSetting, CapacityRange) == 4568);
static_assert(offsetof(UserSetting, WebKeys) == 5240);
static_assert(offsetof(UserSetting, ShowFlashID) == 47480);
static_assert(offsetof(UserSetting, Store) == 47516);

// Loads a settings file into the record (missing keys take their defaults)
// and attaches a new store holding the file. The record must hold no store
// yet: one that does is refused (false) and left unchanged. False for a
// missing file or one the store cannot load (the new store stays attached
// then). Text values longer than their field are cut to the field.
SETTINGS_API bool LoadUserSetting(UserSetting& record, const std::string& path);
// Writes every field into the record's own store (not to disk); nothing
// happens when the record has no store.
SETTINGS_API void SaveUserSetting(UserSetting& record);
// `to` gets every field of `from` and a deep copy of its store of its own.
SETTINGS_API void CopyUserSetting(const UserSetting& from, UserSetting& to);
// The record lets go of its store and its `Store` becomes 0. Plain copies of
// the record made earlier can still read the store (see IniStoreRegistry.h).
SETTINGS_API void DeleteIniStore(UserSetting& record);

// The capacity grade of a capacity in MB: 0-79, or 255 for none.
SETTINGS_API int FindBinIndex(uint32_t capacityMB, const UserSetting& record);

// Reads the text two characters at a time as hexadecimal bytes after removing
// every separator (an odd last character is read alone). Writes at most
// `outSize` bytes; returns (length after removal) / 2, at most outSize.
SETTINGS_API int HexTextToBytes(std::string_view text, uint8_t* out, size_t outSize, std::string_view separator);

// The stored form of a web-key URL: its UTF-8 bytes as upper-case hex pairs.
SETTINGS_API std::string EncodeWebKeyUrl(std::string_view url);
// Back from the stored form (cut to the URL field by the caller).
SETTINGS_API std::string DecodeWebKeyUrl(std::string_view stored);
