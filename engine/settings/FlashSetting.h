// The flash-parameter record: one section of the flash file, read into a
// packed record whose layout the engine and the program share (the program
// reads the engine's copy). Fields follow the flash file's keys in order; the
// field names are the key names. Texts are fixed UTF-16 fields, always
// terminated.
#pragma once
#include "engine/store/SettingsApi.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#pragma pack(push, 1)
struct FlashSetting {
  char16_t FlashId[32];  // the section name itself
  char16_t Name[64];
  char16_t Name2[64];    // replaces Name for drives of 2 chips when not empty
  char16_t Name4[64];
  char16_t Name8[64];
  uint8_t CellNum;       // pages per word line (bits per cell)
  uint8_t BankOfChip;
  uint16_t ValidBlockOfBank;
  uint16_t PhysicBlockOfBank;
  uint8_t PlaneOfBank;
  uint16_t ErasePageOfBlock;   // pages in program (erase) numbering
  uint16_t PhysicPageOfBlock;  // computed: pages of a block rounded up to a power of two
  uint16_t ValidPageOfBlock;
  uint8_t RowCycle;
  uint8_t SectorOfPage;
  uint8_t EraseConfirmCmd;
  uint8_t CacheProgramCmd;
  uint8_t ThirdMultiPlaneCmd;
  uint8_t CopyBackReadCmd;
  uint8_t CopyBack1stCmd;
  uint8_t CopyBack2ndCmd;
  uint8_t ESLCAccessCmd;
  uint8_t ESLCAbortCmd;
  uint8_t NandType;
  uint8_t MultiPlaneReadType;
  uint8_t ReadSelPlaneType;
  uint8_t RWCycleIndex;
  uint8_t SyncTimingMode;
  uint8_t EraseCnt;
  uint8_t CmdTimeOut;
  uint32_t PageBytes;          // data and spare bytes of a page
  uint8_t ShapeCount;
  uint16_t Factory_Column;
  uint16_t Factory_DataLen;
  int16_t Factory_Page[4];     // pages of the factory bad-block mark; -1 ends the list
  uint16_t NandFlashFlag;
  uint16_t NandEnableInfo;
  uint8_t MultiInOne;
  uint8_t ReadBankStatus;
  uint8_t SLCReadRetryNum;
  uint8_t ReadRetryNum;
  uint32_t RetryRowAddr;
  uint8_t RetryType;
  uint8_t ReadOTP;
  uint8_t ScanRetry;
  uint8_t ScanMaskGroup;
  uint8_t ReplaceBlockCount;
  uint8_t FillBlockType;
  char16_t ScanCodeFileName[64];
  char16_t MpCodeFileName[64];
  char16_t ExtCodeFileName[64];
  char16_t RandSeedFileName[64];
  char16_t BinScriptFileName[64];
  uint8_t PreTickBadPage;
  uint8_t PageBitmapMode;
  uint8_t SparePerFrame;
  uint8_t SortBlockByEcc;
  uint8_t IngoreImmReadData;
  uint8_t SlcEccPercent;
  uint8_t Bit01BlancePercent;
  uint16_t PageBlockTickPercent;
  uint8_t TickBlockByAddrLine;
  uint16_t FullPagePercent;
  uint8_t WriteEfuse;
  uint8_t AutoRetry;
  uint8_t ExtRetry;
  uint32_t ExtFlag;
  uint16_t AvgEccDiv;
};
#pragma pack(pop)

static_assert(sizeof(FlashSetting) == 1302, "FlashSetting layout is shared with the program");
static_assert(offsetof(FlashSetting, CellNum) == 576);
static_assert(offsetof(FlashSetting, PhysicPageOfBlock) == 585);
static_assert(offsetof(FlashSetting, PageBytes) == 606);
static_assert(offsetof(FlashSetting, Factory_Page) == 615);
static_assert(offsetof(FlashSetting, NandFlashFlag) == 623);
static_assert(offsetof(FlashSetting, RetryRowAddr) == 631);
static_assert(offsetof(FlashSetting, ScanCodeFileName) == 641);
static_assert(offsetof(FlashSetting, PreTickBadPage) == 1281);
static_assert(offsetof(FlashSetting, ExtFlag) == 1296);
static_assert(offsetof(FlashSetting, AvgEccDiv) == 1300);

// Bits of NandFlashFlag and ExtFlag that several layers test.
inline constexpr uint16_t kNandFlagToggle = 0x0002;
inline constexpr uint16_t kNandFlagWordLine = 0x0008;
inline constexpr uint16_t kNandFlagChipType2 = 0x0010;
inline constexpr uint16_t kNandFlagOrderPages = 0x0020;
inline constexpr uint16_t kNandFlagContiguousPlanes = 0x0040;
inline constexpr uint16_t kNandFlagScanRetry = 0x0800;

// The record's texts, some of which lie at odd offsets: read and write them
// only through these, never through a char16_t pointer into the record
// (which would be misaligned).
enum FlashTextField : int {
  kFlashIdText,
  kNameText,
  kName2Text,
  kName4Text,
  kName8Text,
  kScanCodeFileNameText,
  kMpCodeFileNameText,
  kExtCodeFileNameText,
  kRandSeedFileNameText,
  kBinScriptFileNameText,
};
// The field's text (UTF-8), up to its terminator or the field's end.
SETTINGS_API std::string GetFlashText(const FlashSetting& setting, FlashTextField field);
// Stores text in the field, cut to the field and terminated; false when cut.
SETTINGS_API bool SetFlashText(FlashSetting& setting, FlashTextField field, std::string_view text);

class CIniStore;

// Fills `target` from the section `section` of a flash file's store: the
// flash-ID field gets the section name, every other field its key's value or
// its default. A missing section leaves every field at its default. Texts
// longer than their field are cut to it. Never fails.
SETTINGS_API void ReadFlashSetting(const CIniStore& store, std::string_view section, FlashSetting* target);

// A record holding every field's default and `section` as its flash ID (what
// ReadFlashSetting gives for a section that does not exist).
SETTINGS_API FlashSetting DefaultFlashSetting(std::string_view section = {});
