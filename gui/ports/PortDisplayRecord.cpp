/*
 * Builds the change record for each event of a drive. An attached or refreshed drive goes through
 * DriveRecord, which lets BuildPortTexts, and for a known capacity CapacityText, compose the flash
 * line and its colour; the other events fill a fresh record directly. A record carries only what
 * changes: an unset flag or an empty text leaves that part of the panel alone. Nothing is kept
 * between calls, and texts of open length pass through CutToUnits.
 */
#include "gui/ports/PortDisplayRecord.h"

#include <cstdio>

#include "engine/settings/UserSetting.h"
#include "platform/text/Utf.h"

namespace ports {
namespace {

// Formats in two passes, the first only to measure. The length leaves out the terminator, hence
// size() + 1 in the second pass; a failed measurement gives an empty string.
std::string Format(const char* format, auto... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

std::string Text(const RecordContext& ctx, unsigned id) { return ctx.text ? ctx.text(id) : std::string(); }

struct PortTexts {
  std::string flash;
  std::uint32_t colour = colour::kBlack;
  // Kept apart from the colour, because a bin may be coloured 0, which is black.
  bool backgroundFromBin = false;
  std::uint32_t background = 0;
};

// The capacity part of the id: bin, id, capacity, seed mark and MP mode.
void CapacityText(const EntrySnapshot& d, const RecordContext& ctx, PortTexts& t, std::string& id) {
  // capacityMb wins unless it is 0 or the fixed capacity is wanted. With 7600 and a real 8000 the
  // text says 7600, or 8000 under showFixedCap.
  const std::uint32_t value = !ctx.showFixedCap && d.capacityMb != 0 ? d.capacityMb : d.realCapacityMb;
  const UserSetting* s = ctx.setting;
  // A zero capacity in the first bin means that no bins are set. The 255 then fails the range test
  // below, which also keeps a null s out of that branch. Index 2 is shown as Bin3.
  const int bin = s != nullptr && s->Bins[0].Capacity != 0 ? FindBinIndex(value, *s) : 255;
  if (bin >= 0 && bin < 80) {
    id = Format("Bin%d, ID=%s, Cap=%dMB", bin + 1, d.flashId.c_str(), static_cast<int>(value));
    if (s->IsShowColor != 0) {
      t.backgroundFromBin = true;
      t.background = s->Bins[bin].Color;
    }
  } else {
    id = Format("ID=%s, Cap=%dMB", d.flashId.c_str(), static_cast<int>(value));
  }
  if (d.seedOptimize) id += " [S]";
  if (s != nullptr && s->ShowMpMode != 0) {
    if (d.mpMode == 0) id += "[Sector]";
    else if (d.mpMode == 1) id += "[Page]";
    else if (d.mpMode == 2) id += "[Block]";
  }
  t.colour = d.seedOptimize ? colour::kBlue : colour::kTeal;
}

// Composes the name and the id. The first matching branch decides the id's text, and a colour set
// later replaces an earlier one. Four chips of a toggle flash X read "X(4)(Tog)"; a drive with
// neither name, id nor chips reads "NO FLASH ID=".
PortTexts BuildPortTexts(const EntrySnapshot& d, const RecordContext& ctx, bool attach) {
  PortTexts t;
  std::string name;
  const bool named = !d.flashName.empty();
  const std::string tog = d.toggleFlash ? "(Tog)" : "";
  if (named && d.chipCount > 1) {
    name = Format("%s(%d)%s", d.flashName.c_str(), d.chipCount, tog.c_str());
  } else if (named) {
    name = d.flashName + tog;
  } else if (d.chipCount > 0) {
    name = "UNKNOWN FLASH";
    t.colour = colour::kRed;
  } else {
    name = "NO FLASH";
    t.colour = colour::kGrey;
  }
  std::string id;
  const bool hasId = !d.flashId.empty();
  if (!hasId && d.chipCount > 0) {
    id = "ID=FFFFFFFFFFFF";
    if (attach) t.colour = colour::kRed;
  } else if (!hasId) {
    id = "ID=";
  } else if (!named) {
    id = "ID=" + d.flashId;
    t.colour = colour::kRed;
  } else if (attach && d.chipCount <= 0) {
    id = Format("ID=%s, %s", d.flashId.c_str(), Text(ctx, 20005).c_str());
    t.colour = colour::kRed;
  } else if (d.needSpecVer) {
    id = Format("ID=%s, %s.", d.flashId.c_str(), Text(ctx, 20009).c_str());
    t.colour = colour::kRed;
  } else if (!d.canProduct) {
    id = Format("ID=%s, %s.", d.flashId.c_str(), Text(ctx, 20013).c_str());
    t.colour = colour::kRed;
  } else if (d.capacityMb == 0 && d.realCapacityMb == 0) {
    id = Format("ID=%s, Cap=%dMB", d.flashId.c_str(), static_cast<int>(d.defaultCapacityMb));
  } else {
    CapacityText(d, ctx, t, id);
  }
  // On attach a chip count of 0 or less does not count here, since a named drive with an id
  // already got text 20005 above. The test comes last so that its red wins over the capacity
  // colours.
  const bool rb = attach ? d.chipCount > 0 && d.rbAbnormal : d.chipCount < 0 || d.rbAbnormal;
  if (rb) {
    id += ", " + Text(ctx, 20005);
    t.colour = colour::kRed;
  }
  t.flash = name + " " + id;
  return t;
}

PortDisplayRecord DriveRecord(int port, const EntrySnapshot& d, const RecordContext& ctx, bool attach,
                              int engineIndex) {
  const PortTexts t = BuildPortTexts(d, ctx, attach);
  PortDisplayRecord r;
  r.port = port;
  r.kind = attach ? kAttached : kUpdate;
  r.flashText = CutToUnits(t.flash, kFlashTextUnits);
  r.flashColour = t.colour;
  // Set on attach and refresh alike, so a colour left by an earlier result goes back to the button
  // face.
  r.backgroundValid = true;
  r.background = t.backgroundFromBin ? t.background : ctx.buttonFace;
  r.stateText = CutToUnits(d.icVersion, kStateTextUnits);
  r.stateColour = colour::kBlack;
  if (attach && engineIndex < 0 && ctx.setting != nullptr && ctx.setting->LockPort != 0) {
    r.stateText = "LockPort Fail";
    r.stateColour = colour::kRed;
  }
  // Tested last, so "USB1.1" replaces both the version and a lock failure.
  if (d.usbSpeed != 2) {
    r.stateText = "USB1.1";
    r.stateColour = colour::kRed;
  }
  return r;
}

}  // namespace

// Keeps at most units - 1 units, leaving one for the terminator. With units 4, "abcd" becomes
// "abc"; with units 3, a letter followed by a surrogate pair keeps only the letter.
std::string CutToUnits(const std::string& utf8, std::size_t units) {
  if (units == 0) return {};
  if (utf8.size() < units) return utf8;  // every unit needs at least one byte
  std::u16string wide = text::ToUtf16(utf8);
  if (wide.size() < units) return utf8;
  std::size_t keep = units - 1;
  if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;  // a pair stays whole
  wide.resize(keep);
  return text::ToUtf8(wide);
}

// 3725999 ms gives 01:02:05, the fraction of a second being dropped. The hours can outgrow two
// digits: the largest value gives 1193:02:47.
std::string RunTimeText(std::uint32_t ms) {
  const std::uint32_t hours = ms / 3600000u;
  const std::uint32_t rest = (ms / 1000u) % 3600u;
  return Format("%02u:%02u:%02u", hours, rest / 60u, rest % 60u);
}

PortDisplayRecord AttachedRecord(int port, const EntrySnapshot& drive, const RecordContext& ctx, int engineIndex,
                                 unsigned char driveLetter) {
  PortDisplayRecord r = DriveRecord(port, drive, ctx, true, engineIndex);
  if (driveLetter != 0) r.driveLetter = driveLetter;
  return r;
}

PortDisplayRecord RefreshedRecord(int port, const EntrySnapshot& drive, const RecordContext& ctx) {
  // The index 0 has no effect, as the lock test applies to attaching only.
  return DriveRecord(port, drive, ctx, false, 0);
}

PortDisplayRecord LetterChangedRecord(int port, unsigned char driveLetter) {
  PortDisplayRecord r;
  r.port = port;
  r.kind = kLetterChanged;
  r.driveLetter = driveLetter;
  return r;
}

PortDisplayRecord StartedRecord(int port, const RecordContext& ctx) {
  PortDisplayRecord r;
  r.port = port;
  r.flashText = CutToUnits(Text(ctx, 10005), kFlashTextUnits);
  r.percentValid = true;
  r.percent = 0;
  r.backgroundValid = true;
  r.background = ctx.buttonFace;
  return r;
}

PortDisplayRecord ProgressRecord(int port, int percent) {
  PortDisplayRecord r;
  r.port = port;
  r.percentValid = true;
  r.percent = percent;
  return r;
}

PortDisplayRecord PassRecord(int port, const EntrySnapshot& drive, std::uint32_t capacityMb, bool ssd,
                             const RecordContext& ctx) {
  PortDisplayRecord r;
  r.port = port;
  if (const UserSetting* s = ctx.setting) {
    // The first bin that the capacity reaches wins, and a zero capacity ends the list. With bins
    // of 8000, 4000 and 2000, a drive of 5000 takes the second. Without a match the background
    // stays as it was.
    for (int bin = 0; bin < 80 && s->Bins[bin].Capacity != 0; ++bin)
      if (capacityMb >= s->Bins[bin].Capacity) {
        if (s->IsShowColor != 0) {
          r.backgroundValid = true;
          r.background = s->Bins[bin].Color;
        }
        break;
      }
  }
  // A warning outranks the seed mark; in the state text below, SSD likewise outranks 48Pin.
  r.flashColour = drive.warning ? colour::kDarkRed : drive.seedOptimize ? colour::kBlue : colour::kDarkGreen;
  r.flashText = CutToUnits(drive.succeedText + (drive.seedOptimize ? " [S]" : ""), kFlashTextUnits);
  if (ssd) {
    r.stateText = "SSD";
    r.stateColour = colour::kViolet;
  } else if (drive.need48PinIc) {
    r.stateText = "48Pin";
    r.stateColour = colour::kViolet;
  } else {
    r.stateText = CutToUnits(drive.icVersion, kStateTextUnits);
    r.stateColour = colour::kBlack;
  }
  return r;
}

PortDisplayRecord ClearedRecord(int port, const EntrySnapshot& drive, const RecordContext& ctx) {
  PortDisplayRecord r;
  r.port = port;
  r.flashText = CutToUnits(Text(ctx, 30005) + " " + Text(ctx, 10006) + RunTimeText(drive.mpTimeMs), kFlashTextUnits);
  r.flashColour = colour::kDarkGreen;
  return r;
}

PortDisplayRecord FailRecord(int port, int errorCode, const RecordContext& ctx) {
  PortDisplayRecord r;
  r.port = port;
  // Codes below 10 share one text with the number appended, so 7 gives text 10007 and "7". From 10
  // on each code has its own string id: 25 reads 40125.
  const std::string message =
      errorCode < 10 ? Text(ctx, 10007) + std::to_string(errorCode) : Text(ctx, 40100u + static_cast<unsigned>(errorCode));
  r.flashText = CutToUnits(message, kFlashTextUnits);
  r.flashColour = colour::kRed;
  r.stateText = "Fail";
  r.stateColour = colour::kRed;
  return r;
}

PortDisplayRecord RemovedRecord(int port) {
  PortDisplayRecord r;
  r.port = port;
  r.kind = kRemoved;
  r.flashColour = colour::kSilver;
  return r;
}

}  // namespace ports
