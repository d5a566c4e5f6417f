/*
 * Loads, saves and copies the settings record through an INI store that the record names by a
 * handle, not a pointer. One table lists the keys in save order; LoadAll and SaveUserSetting both
 * walk it, passing plain rows to record::LoadField or SaveField and treating cycle, disks, web
 * keys, ranges and bins in their own branches. LoadUserSetting has to come before a save, as it
 * registers the store that saving resolves; DeleteIniStore detaches it and makes the record
 * loadable again. FindBinIndex works on the loaded numbers alone.
 */
#include "engine/settings/UserSetting.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/settings/RecordFields.h"
#include "engine/store/IniStore.h"
#include "engine/support/TextHelpers.h"
#include "platform/text/Utf.h"

namespace {

using record::FieldKind;
using record::FieldPlace;

// How a key is read into and written from the record: a plain field (its
// place says how), or one of the keys that fill more than one field.
enum class Form {
  Plain,
  Cycle,   // the cycle rule (CycleIndex, or a key of section Cycle)
  Disks,   // the three DiskSetting records
  WebKeys, // WebKey entries
  Ranges,  // CapacityRange0-79
  Bins,    // Capacity%d / Color%d
};

// A row of a form other than Plain only marks the group's position in the walk; its key and place
// are blank, and the group's own branch names the keys.
struct Field {
  const char* section;
  const char* key;
  Form form;
  FieldPlace place;  // Form::Plain
};

// Decimal fields are int32 (BOOL too) or uint8, hexadecimal ones uint16 or
// uint8: the width is the field's own.
#define INT(s, f, d) {s, #f, Form::Plain, {FieldKind::Decimal, offsetof(UserSetting, f), sizeof(UserSetting::f), d}}
#define BYTE(s, f) INT(s, f, 0)
#define HEX16(s, f) {s, #f, Form::Plain, {FieldKind::Hex, offsetof(UserSetting, f), sizeof(UserSetting::f), 0}}
#define HEX8(s, f) HEX16(s, f)
#define TEXT(s, f) {s, #f, Form::Plain, {FieldKind::Text, offsetof(UserSetting, f), sizeof(UserSetting::f) / 2, 0}}
#define SPECIAL(s, form) {s, "", form, {FieldKind::Decimal, 0, 0, 0}}

// Every key in the order of a save; loading reads the same keys.
constexpr Field kFields[] = {
    INT("Config", ColorIndex, 0), INT("Config", ScanLevel, 0), INT("Config", EccLevel, 0),
    INT("Config", OptimizeType, 0), INT("Config", CapLostPercent, 0), INT("Config", UsePubCycle, 0),
    BYTE("Config", HigSetting), SPECIAL("Config", Form::Cycle), TEXT("Config", SpecFlashId),
    INT("Config", IsSpecFlash, 0), INT("Config", IsSpecChipCount, 0), INT("Config", SpecChipCount, 0),
    HEX16("Config", VID), HEX16("Config", PID), HEX16("Config", BCD), TEXT("Config", VendorCode),
    TEXT("Config", ProductCode), TEXT("Config", VendorString), TEXT("Config", ProductString),
    INT("Config", SnStyle, 0), INT("Config", SnCharType, 0), TEXT("Config", SnHeader),
    TEXT("Config", SnValue), INT("Config", MpLedStatus, 0), INT("Config", MpLedFreq, 0),
    INT("Config", WorkLedStatus, 0), INT("Config", WorkLedFreq, 0), INT("Config", MpFailLedStatus, 0),
    INT("Config", MpFailLedFreq, 0), INT("Config", DiskNum, 0), SPECIAL("Config", Form::Disks),
    INT("Config", IsRWTest, 0), INT("Config", RWTestType, 0), INT("Config", RWPercent, 0),
    INT("Config", IsRecordSpeed, 0), TEXT("Config", H2TestPath),

    INT("WebKey", EnableWebKey, 0), SPECIAL("WebKey", Form::WebKeys),

    INT("PreScan", ScanBlockCount, 0), INT("PreScan", StartBlockAddr, 0),

    INT("Advance", BackupCount, 2), INT("Advance", BadColPageMaskDiff, 12), INT("Advance", LockPort, 1),
    INT("Advance", LockType, 2), INT("Advance", PreBlockPercent, 0), INT("Advance", SpecSectorMode, 0),
    INT("Advance", RandBlockScan, 1), INT("Advance", BBTHValue, 95), INT("Advance", BBTLValue, 5),
    INT("Advance", BBTPercent, 5), INT("Advance", GoodHValue, 80), INT("Advance", GoodLValue, 20),
    INT("Advance", GoodPercent, 20), BYTE("Advance", BadInfoBlock), INT("Advance", CompareMode, 0),
    INT("Advance", BadColPercent, 5), INT("Advance", ScanRetryEccLimitPercent, 80),
    INT("Advance", TickPageCheck, 0), INT("Advance", EraseBeforeWrite, 1), INT("Advance", EraseAfterRead, 0),
    TEXT("Advance", ExtTitle), INT("Advance", ScanRetryCount, 4), INT("Advance", SlcInvScan, 0),
    INT("Advance", AvgEccPercent, 300), HEX8("Advance", VDD), INT("Advance", PageBadColDiffPercent, 10),
    INT("Advance", TickBadColPercent, 10), INT("Advance", Fat0EccErrZero, 0),

    SPECIAL("InternalBin", Form::Ranges),

    INT("Bin", IsFixCap, 0), INT("Bin", IsShowColor, 0), INT("Bin", FixType, 0), INT("Bin", FixCap, 0),
    INT("Bin", FixCapMax, 0), INT("Bin", UpgradeCap, 0), INT("Bin", Pass360, 1), SPECIAL("Bin", Form::Bins),

    INT("DieSorting", DieSortingLevel, 0), INT("DieSorting", CheckRB, 1), INT("DieSorting", CheckBadColumn, 1),
    INT("DieSorting", TestBlockCount, 16), INT("DieSorting", AllowBadBlock, 80), INT("DieSorting", CheckOTP, 1),

    INT("UISetting", ShowFlashID, 0), INT("UISetting", ShowFlashName, 0), INT("UISetting", ShowBinLevel, 1),
    INT("UISetting", ShowCapacity, 1), INT("UISetting", ShowMPCap, 0), INT("UISetting", ShowSN, 0),
    INT("UISetting", ShowMpTime, 1), INT("UISetting", ShowSupportIC, 0), INT("UISetting", ShowMpMode, 0),
};

// Offsets here count from the start of a DiskSetting, not of the UserSetting, so these rows work
// only with a pointer to one disk entry as base.
#define DISK_INT(f) {"Config", #f, Form::Plain, {FieldKind::Decimal, offsetof(DiskSetting, f), sizeof(DiskSetting::f), 0}}
#define DISK_TEXT(f) {"Config", #f, Form::Plain, {FieldKind::Text, offsetof(DiskSetting, f), sizeof(DiskSetting::f) / 2, 0}}

// The keys of one disk, suffixed with its number; Lun defaults to that number.
constexpr Field kDiskFields[] = {
    DISK_INT(DiskCapType), DISK_INT(DiskValue), DISK_INT(DiskType), DISK_INT(ReadOnly),
    DISK_TEXT(Volume), DISK_INT(FatFormat), DISK_TEXT(CopyPath), DISK_TEXT(DiskPass),
    DISK_INT(BootType), DISK_INT(OsType), DISK_INT(Lun),
};

#undef INT
#undef BYTE
#undef HEX16
#undef HEX8
#undef TEXT
#undef SPECIAL
#undef DISK_INT
#undef DISK_TEXT

constexpr int kBinCount = 80;
constexpr int kWebKeyCount = 80;
constexpr int kDiskCount = 3;

std::string Numbered(const char* key, int n) { return std::string(key) + std::to_string(n); }

// Skips leading blanks and stops at the first character that is not a digit: "12x" gives 12, while
// an empty text or a minus sign gives 0.
uint64_t ParseUnsigned64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tested before multiplying, as the product would wrap. After 1844674407370955161 a digit 5
    // still gives UINT64_MAX exactly, while a 6 fails the test and returns that maximum.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

void LoadWebKeys(const CIniStore& store, UserSetting& r) {
  r.WebKeyCount = 0;
  for (int n = 0; n < kWebKeyCount; ++n) {
    const std::string url = store.GetString("WebKey", Numbered("Url_", n), "");
    // The first empty URL ends the list: with Url_0, Url_1 and Url_3 filled the count is 2 and
    // Url_3 is not read. Entries from the count on keep their old contents.
    if (url.empty()) break;
    WebKeySetting& entry = r.WebKeys[n];
    text::ToField(DecodeWebKeyUrl(url), entry.Url);
    entry.Keyboard = store.GetInt("WebKey", Numbered("Keyboard_", n), 0);
    entry.DoubleReturn = store.GetInt("WebKey", Numbered("DoubleReturn_", n), 0);
    ++r.WebKeyCount;
  }
}

void SaveWebKeys(CIniStore& store, const UserSetting& r) {
  for (int n = 0; n < kWebKeyCount; ++n) {
    const std::string url = Numbered("Url_", n), keyboard = Numbered("Keyboard_", n),
                      doubleReturn = Numbered("DoubleReturn_", n);
    if (n < r.WebKeyCount) {
      const WebKeySetting& entry = r.WebKeys[n];
      store.SetString("WebKey", url, std::string_view(EncodeWebKeyUrl(text::FromField(entry.Url))));
      store.SetInt("WebKey", keyboard, entry.Keyboard);
      store.SetInt("WebKey", doubleReturn, entry.DoubleReturn);
    } else {
      // Slots past the count are written too, otherwise URLs of an earlier, longer list would come
      // back on the next load.
      store.SetString("WebKey", url, std::string_view());
      store.SetString("WebKey", keyboard, std::string_view());
      store.SetString("WebKey", doubleReturn, std::string_view());
    }
  }
}

// A shared cycle goes to section Config. Otherwise the value is filed in section Cycle under the
// specified flash ID or, if IsSpecFlash is 0, the ID in use. With an empty ID there is no key to
// write and the value is not saved.
void SaveCycle(CIniStore& store, const UserSetting& r) {
  if (r.UsePubCycle != 0) {
    store.SetInt("Config", "CycleIndex", r.CycleIndex);
    return;
  }
  const std::string name = text::FromField(r.IsSpecFlash != 0 ? r.SpecFlashId : r.FlashIdInUse);
  if (!name.empty()) store.SetInt("Cycle", name, r.CycleIndex);
}

void LoadAll(const CIniStore& store, UserSetting& r) {
  auto* base = reinterpret_cast<uint8_t*>(&r);
  for (const Field& f : kFields) {
    switch (f.form) {
      case Form::Cycle:
        // Loading takes the Config value whatever UsePubCycle says; a value filed in section Cycle
        // is not read here. The cast keeps only the low byte.
        r.CycleIndex = static_cast<uint8_t>(store.GetInt("Config", "CycleIndex", 0));
        break;
      case Form::Disks:
        for (int d = 0; d < kDiskCount; ++d) {
          auto* disk = reinterpret_cast<uint8_t*>(&r.Disk[d]);
          for (const Field& df : kDiskFields) {
            // Lun falls back to the disk's own number, so a file without Lun keys gives the three
            // disks 0, 1 and 2.
            const bool lun = std::strcmp(df.key, "Lun") == 0;
            record::LoadField(store, df.section, Numbered(df.key, d), df.place, lun ? d : df.place.fallback, disk);
          }
        }
        break;
      case Form::WebKeys:
        LoadWebKeys(store, r);
        break;
      case Form::Ranges:
        for (int n = 0; n < kBinCount; ++n)
          r.CapacityRange[n] = ParseUnsigned64(store.GetString("InternalBin", Numbered("CapacityRange", n), ""));
        break;
      case Form::Bins:
        for (int n = 0; n < kBinCount; ++n) {
          r.Bins[n].Capacity = static_cast<uint32_t>(store.GetInt("Bin", Numbered("Capacity", n), 0));
          r.Bins[n].Color = static_cast<uint32_t>(store.GetInt("Bin", Numbered("Color", n), 0));
        }
        break;
      default:
        record::LoadField(store, f.section, f.key, f.place, base);
        break;
    }
  }
}

}  // namespace

// Needs a record with no store attached. The stat comes before the registration, so a missing file
// leaves the record unchanged. If LoadFile fails, the handle stays set and a further load is
// refused until DeleteIniStore clears it.
bool LoadUserSetting(UserSetting& record, const std::string& path) {
  if (record.Store != 0) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  record.Store = RegisterIniStore(std::make_unique<CIniStore>());
  CIniStore* store = ResolveIniStore(record.Store);
  if (!store->LoadFile(path)) return false;
  // No row of the table loads this field, so an ID from before the load would otherwise remain and
  // SaveCycle could file the cycle under it.
  std::memset(record.FlashIdInUse, 0, sizeof record.FlashIdInUse);
  LoadAll(*store, record);
  return true;
}

void SaveUserSetting(UserSetting& record) {
  CIniStore* store = ResolveIniStore(record.Store);
  // Without an attached store there is nowhere to put the values, and the caller is not told.
  if (store == nullptr) return;
  const auto* base = reinterpret_cast<const uint8_t*>(&record);
  for (const Field& f : kFields) {
    switch (f.form) {
      case Form::Cycle:
        SaveCycle(*store, record);
        break;
      case Form::Disks:
        for (int d = 0; d < kDiskCount; ++d) {
          const auto* disk = reinterpret_cast<const uint8_t*>(&record.Disk[d]);
          for (const Field& df : kDiskFields) record::SaveField(*store, df.section, Numbered(df.key, d), df.place, disk);
        }
        break;
      case Form::WebKeys:
        SaveWebKeys(*store, record);
        break;
      case Form::Ranges:
        for (int n = 0; n < kBinCount; ++n) {
          // Stored as text since the number may need 64 bits; its 20 digits at most and the
          // terminator fit in 24 characters.
          char value[24];
          std::snprintf(value, sizeof value, "%" PRIu64, record.CapacityRange[n]);
          store->SetString("InternalBin", Numbered("CapacityRange", n), std::string_view(value));
        }
        break;
      case Form::Bins:
        for (int n = 0; n < kBinCount; ++n) {
          store->SetInt("Bin", Numbered("Capacity", n), static_cast<int>(record.Bins[n].Capacity));
          store->SetInt("Bin", Numbered("Color", n), static_cast<int>(record.Bins[n].Color));
        }
        break;
      default:
        record::SaveField(*store, f.section, f.key, f.place, base);
        break;
    }
  }
}

void CopyUserSetting(const UserSetting& from, UserSetting& to) {
  to = from;
  // The assignment also copied the handle; left so, both records would share one store and
  // deleting it through one would take it from the other. `to` must not own a store on entry, as
  // its handle has just been overwritten, and must not be `from` itself.
  to.Store = 0;
  if (const CIniStore* source = ResolveIniStore(from.Store)) {
    auto copy = std::make_unique<CIniStore>();
    copy->CopyFrom(*source);
    to.Store = RegisterIniStore(std::move(copy));
  }
}

void DeleteIniStore(UserSetting& record) {
  if (record.Store == 0) return;
  RetireIniStore(record.Store);
  // Zeroing the handle makes a second call return at once and lets LoadUserSetting accept the
  // record again.
  record.Store = 0;
}

// Returns the first slot whose threshold does not exceed the capacity, or 255 for none, so the
// thresholds have to fall from slot to slot. With bins of 64000, 32000 and 16000, a capacity of
// 40000 gives 1. An unset slot holds 0, matches whatever capacity reaches it and ends the search.
int FindBinIndex(uint32_t capacityMB, const UserSetting& record) {
  if (capacityMB == 0) return 255;
  // The first bin alone decides which list counts; with 0 there the capacity ranges are searched
  // instead.
  if (record.Bins[0].Capacity != 0) {
    for (int n = 0; n < kBinCount; ++n)
      if (record.Bins[n].Capacity <= capacityMB) return n;
    return 255;
  }
  for (int n = 0; n < kBinCount; ++n)
    if (static_cast<uint32_t>(record.CapacityRange[n]) <= capacityMB) return n;
  return 255;
}

int HexTextToBytes(std::string_view text, uint8_t* out, size_t outSize, std::string_view separator) {
  return HexStringToBytes(text, out, outSize, separator);
}

std::string EncodeWebKeyUrl(std::string_view url) {
  return FormatHexBytes(reinterpret_cast<const uint8_t*>(url.data()), static_cast<int>(url.size()), "");
}

std::string DecodeWebKeyUrl(std::string_view stored) {
  std::vector<uint8_t> bytes(stored.size() / 2 + 2, 0);
  // One byte is held back for the terminator set below. "6162" gets a buffer of 4 bytes, of which
  // 3 are offered; 2 are filled and byte 2 becomes 0, giving "ab".
  const int n = HexTextToBytes(stored, bytes.data(), bytes.size() - 1, "");
  bytes[static_cast<size_t>(n)] = 0;
  // Built from a C string, so the text ends at the first zero byte, even one decoded from the
  // input.
  return std::string(reinterpret_cast<const char*>(bytes.data()));
}
