/*
 * Turns one section of a flash file into the packed FlashSetting record, driven by a table that
 * pairs a key with its field's offset, width and default. ReadFlashSetting clears the record,
 * stores the section name, walks the table through record::LoadField and last derives the rounded
 * page count from two loaded fields. DefaultFlashSetting walks the same table without a store, so
 * both agree on the defaults. A second table, indexed by FlashTextField, lets the text accessors
 * copy UTF-16 fields bytewise.
 */
#include "engine/settings/FlashSetting.h"

#include <cstring>
#include <string>

#include "engine/settings/RecordFields.h"
#include "engine/store/IniStore.h"
#include "platform/text/Utf.h"

namespace {

using record::FieldKind;

// One field of the record: its flash-file key and its place (how it is read,
// where it lies, its width and its default).
struct FieldRow {
  const char* key;
  record::FieldPlace place;
};

// The key text is the field name itself, so renaming a struct member also changes the key looked
// up in the file. Text widths count UTF-16 units, hence the division by 2; the integer rows use
// bytes.
#define FS_TEXT(field) {#field, {FieldKind::Text, offsetof(FlashSetting, field), sizeof(FlashSetting::field) / 2, 0}}
#define FS_DEC(field, def) {#field, {FieldKind::Decimal, offsetof(FlashSetting, field), sizeof(FlashSetting::field), def}}
#define FS_HEX(field, def) {#field, {FieldKind::Hex, offsetof(FlashSetting, field), sizeof(FlashSetting::field), def}}
// The elements are 2 bytes each, so Factory_Page3 lies 6 bytes after Factory_Page0. A default of
// -1 is stored as 0xFFFF, which the int16_t field reads as -1.
#define FS_PAGE(i, def) \
  {"Factory_Page" #i, {FieldKind::Decimal, offsetof(FlashSetting, Factory_Page) + 2 * (i), 2, def}}

// Every keyed field in record order; PhysicPageOfBlock is computed.
const FieldRow kFields[] = {
    FS_TEXT(Name), FS_TEXT(Name2), FS_TEXT(Name4), FS_TEXT(Name8),
    FS_DEC(CellNum, 2), FS_DEC(BankOfChip, 1), FS_DEC(ValidBlockOfBank, 0), FS_DEC(PhysicBlockOfBank, 0),
    FS_DEC(PlaneOfBank, 0), FS_DEC(ErasePageOfBlock, 0), FS_DEC(ValidPageOfBlock, 0),
    FS_DEC(RowCycle, 3), FS_DEC(SectorOfPage, 0),
    FS_HEX(EraseConfirmCmd, 0xD0), FS_HEX(CacheProgramCmd, 0x15), FS_HEX(ThirdMultiPlaneCmd, 0x80),
    FS_HEX(CopyBackReadCmd, 0x35), FS_HEX(CopyBack1stCmd, 0x85), FS_HEX(CopyBack2ndCmd, 0x85),
    FS_HEX(ESLCAccessCmd, 0), FS_HEX(ESLCAbortCmd, 0),
    FS_DEC(NandType, 0), FS_DEC(MultiPlaneReadType, 0), FS_DEC(ReadSelPlaneType, 0),
    FS_HEX(RWCycleIndex, 2), FS_HEX(SyncTimingMode, 0), FS_DEC(EraseCnt, 1), FS_DEC(CmdTimeOut, 30),
    FS_DEC(PageBytes, 0), FS_DEC(ShapeCount, 1), FS_DEC(Factory_Column, 0), FS_DEC(Factory_DataLen, 1),
    FS_PAGE(0, 0), FS_PAGE(1, -1), FS_PAGE(2, -1), FS_PAGE(3, -1),
    FS_HEX(NandFlashFlag, 0), FS_HEX(NandEnableInfo, 0),
    FS_DEC(MultiInOne, 0), FS_DEC(ReadBankStatus, 0), FS_DEC(SLCReadRetryNum, 0), FS_DEC(ReadRetryNum, 0),
    FS_HEX(RetryRowAddr, 0), FS_DEC(RetryType, 0), FS_DEC(ReadOTP, 0), FS_DEC(ScanRetry, 0),
    FS_DEC(ScanMaskGroup, 0), FS_DEC(ReplaceBlockCount, 0), FS_DEC(FillBlockType, 0),
    FS_TEXT(ScanCodeFileName), FS_TEXT(MpCodeFileName), FS_TEXT(ExtCodeFileName), FS_TEXT(RandSeedFileName),
    FS_TEXT(BinScriptFileName),
    FS_DEC(PreTickBadPage, 0), FS_DEC(PageBitmapMode, 0), FS_DEC(SparePerFrame, 0), FS_DEC(SortBlockByEcc, 0),
    FS_DEC(IngoreImmReadData, 1), FS_DEC(SlcEccPercent, 20), FS_DEC(Bit01BlancePercent, 10),
    FS_DEC(PageBlockTickPercent, 0), FS_DEC(TickBlockByAddrLine, 0), FS_DEC(FullPagePercent, 75),
    FS_DEC(WriteEfuse, 0), FS_DEC(AutoRetry, 0), FS_DEC(ExtRetry, 0), FS_HEX(ExtFlag, 0),
    FS_DEC(AvgEccDiv, 2),
};

#undef FS_TEXT
#undef FS_DEC
#undef FS_HEX
#undef FS_PAGE

struct TextPlace {
  size_t offset;
  size_t units;
};

#define FS_PLACE(field) {offsetof(FlashSetting, field), sizeof(FlashSetting::field) / 2}
// Must stay in the order of FlashTextField, whose values index this table without a range check; a
// new text field needs the same position in both.
const TextPlace kTextPlaces[] = {
    FS_PLACE(FlashId),          FS_PLACE(Name),           FS_PLACE(Name2),
    FS_PLACE(Name4),            FS_PLACE(Name8),          FS_PLACE(ScanCodeFileName),
    FS_PLACE(MpCodeFileName),   FS_PLACE(ExtCodeFileName), FS_PLACE(RandSeedFileName),
    FS_PLACE(BinScriptFileName),
};
#undef FS_PLACE

// Gives the smallest power of two that holds the larger count: 576 and 768 give 1024, 256 and 256
// give 256.
uint16_t PagesRoundedUp(unsigned erasePages, unsigned validPages) {
  const unsigned pages = erasePages > validPages ? erasePages : validPages;
  // With no page count known the result is 0, not the 1 that the loop would yield.
  if (pages == 0) return 0;
  unsigned p = 1;
  while (p < pages) p <<= 1;
  // Above 32,768 pages the power of two does not fit the field: it reads 0,
  // which every user of the field refuses as an unusable geometry.
  return static_cast<uint16_t>(p);
}

}  // namespace

std::string GetFlashText(const FlashSetting& setting, FlashTextField field) {
  const TextPlace& place = kTextPlaces[field];
  std::u16string units(place.units, u'\0');
  std::memcpy(units.data(), reinterpret_cast<const uint8_t*>(&setting) + place.offset, place.units * 2);
  return text::FromField(units.data(), place.units);
}

bool SetFlashText(FlashSetting& setting, FlashTextField field, std::string_view value) {
  const TextPlace& place = kTextPlaces[field];
  return record::PutText(reinterpret_cast<uint8_t*>(&setting) + place.offset, place.units, value);
}

FlashSetting DefaultFlashSetting(std::string_view section) {
  FlashSetting fs;
  std::memset(static_cast<void*>(&fs), 0, sizeof fs);
  uint8_t* base = reinterpret_cast<uint8_t*>(&fs);
  // Text fields keep the zeros of the memset and read as empty. PhysicPageOfBlock stays 0 too,
  // which matches ReadFlashSetting, since both page counts default to 0.
  for (const FieldRow& row : kFields)
    if (row.place.kind != FieldKind::Text)
      record::PutInteger(base + row.place.offset, row.place.width, static_cast<unsigned long long>(row.place.fallback));
  record::PutText(base + offsetof(FlashSetting, FlashId), sizeof fs.FlashId / 2, section);
  return fs;
}

void ReadFlashSetting(const CIniStore& store, std::string_view section, FlashSetting* target) {
  if (target == nullptr) return;
  std::memset(static_cast<void*>(target), 0, sizeof *target);
  uint8_t* base = reinterpret_cast<uint8_t*>(target);
  record::PutText(base + offsetof(FlashSetting, FlashId), sizeof target->FlashId / 2, section);
  for (const FieldRow& row : kFields) record::LoadField(store, section, row.key, row.place, base);
  // Has to follow the loop, since both inputs come from keys loaded there.
  target->PhysicPageOfBlock = PagesRoundedUp(target->ErasePageOfBlock, target->ValidPageOfBlock);
}
