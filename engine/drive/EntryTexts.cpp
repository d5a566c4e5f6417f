// The texts the program shows per port: the drive's details, the production
// record on the flash, the success line, the controller version words and
// the run's error report.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "engine/device/IcControl.h"
#include "engine/drive/DriveTexts.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/TextHelpers.h"
#include "platform/faultbook/ErrorEx.h"

namespace {

// Offset in the controller's reply to command A1. A zero there makes GetMpInfoStr give up before
// it downloads code.
constexpr int kBootFlagByte = 144;
// Shorter records are refused. The readers below do not check bounds, and the highest byte
// GetMpInfoStr reads is 169, so this limit covers them.
constexpr size_t kRecordMinBytes = 674;
// Limit on the warning part of the success line, counted in bytes.
constexpr int kWarningChars = 256;

// Declared apart from its body to carry the attribute, which lets the compiler check the arguments
// against the format text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatText(format, args);
  va_end(args);
  return text;
}

// Low byte first: bytes 34 12 give 0x1234. The caller must make sure that at + 1 is inside the
// record.
unsigned Le16(const std::vector<uint8_t>& r, size_t at) { return r[at] | r[at + 1] << 8; }
// Low byte first as well. The top byte is widened to unsigned before the shift, because a shift by
// 24 as int would reach the sign bit.
uint32_t Le32(const std::vector<uint8_t>& r, size_t at) {
  return r[at] | r[at + 1] << 8 | r[at + 2] << 16 | static_cast<uint32_t>(r[at + 3]) << 24;
}

// Year, month, day, hour, minute at the five 16-bit fields of a time record.
std::string DateTime(const std::vector<uint8_t>& r, size_t at) {
  // The 16-bit field at offset 4 is not shown, so the day comes from offset 6. The record must
  // have 12 bytes from at on.
  return Format("%04u-%02u-%02u %02u:%02u", Le16(r, at), Le16(r, at + 2), Le16(r, at + 6), Le16(r, at + 8),
                Le16(r, at + 10));
}

// A version word, one byte per part, the first part in the top byte.
std::string Version(uint32_t v) { return Format("%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

// The words must be spelled as in the list of GetIcVersionStr, which looks for them there. An
// unknown type gives an empty word.
const char* VersionWord(int icType) {
  switch (icType) {
    case 0: return "6203E";
    case 1:
    case 4: return "6203S";
    case 2: return "6203AB";
    case 3: return "6203BC";
    default: return "";
  }
}

}  // namespace

// In m_chipInfo bytes 0 to 7 hold a status per chip enable, byte 8 the map, byte 9 the number of
// valid ones, and from byte 16 on there are 16 ID bytes for each.
std::string CEntry::GetDetailInfo() const {
  CFlash* flash = GetFlash();
  if (flash == nullptr) return LoadMainString(20004) + "\r\n";
  std::string text = Format("IDs: %d/8, CEMap:%X, ValidCE:%d\r\n", m_flashIdCount, m_chipInfo[8], m_chipInfo[9]);
  for (int ce = 0; ce < 8; ++ce) {
    text += FormatHexBytes(m_chipInfo + 16 + 16 * ce, 16, " ");
    // Bit ce of the map says whether the chip enable is present: map 05 marks 0 and 2 and shows X
    // for the other six. The status byte counts only for those present.
    if (((m_chipInfo[8] >> ce) & 1) != 0)
      text += m_chipInfo[ce] == 2 ? ", !!RB Abnormal\r\n" : ", OK\r\n";
    else
      text += ", X\r\n";
  }
  text += "Name:   " + m_flashName + (flash->IsToggleFlash() ? "(ToggleFlash)" : "") + "\r\n";
  const unsigned state = m_state.load();
  // Any state other than idle and running lands in the last text, the test state included.
  text += state == 0 ? "State:  Ready\r\n" : state == kStateRunning ? "State:  Running...\r\n" : "State:  Stoped\r\n";
  return text + m_h2TestText3;
}

// No value means there is no flash; a busy drive or a failed read returns a message text instead.
std::optional<std::string> CEntry::GetMpInfoStr() {
  if (GetFlash() == nullptr) return std::nullopt;
  if (m_state.load() != 0) return std::string("Device not ready!\r\n");
  std::vector<uint8_t> reply(2048);
  std::vector<uint8_t> record;
  const EntryLayerBuilders& builders = GetEntryLayerBuilders();
  // The order matters, as the first failure stops the chain: the reply is filled before its flag
  // byte is read, the code is downloaded before the record is read, and the size is checked last.
  // All failures give the same message.
  if (!m_pIcControl || m_pIcControl->SendCmdA1(1, 0, 0, reply.data(), static_cast<int>(reply.size())) == 0 ||
      reply[kBootFlagByte] == 0 || DownloadCode(CODE_MP) != 1 || !builders.readMpInfo ||
      builders.readMpInfo(*this, record) <= 0 || record.size() < kRecordMinBytes)
    return std::string("Read mptable fail!\r\n");

  const std::vector<uint8_t>& h = record;
  std::string text = "==============Low level information=============\r\n";
  // The text number is a base plus the stored byte: scan level 2 shows text 30003. The optimize
  // mode works the same way from 10009.
  text += "Scan level: " + LoadMainString(30001 + h[8]) + "\r\n";
  text += Format("Ecc level: %d\r\n", h[9]);
  text += "Optimize mode: " + LoadMainString(10009 + h[10]) + "\r\n";
  text += "MP datetime: " + DateTime(h, 11) + "\r\n";
  const unsigned schema = Le16(h, 31);
  text += "Version: " + Version(Le32(h, 27)) + Format("(H%04x), ", schema);
  // The word at offset 168 is read only for records with a schema above 4.
  if (schema > 4) {
    switch (Le16(h, 168)) {
      case 0xB001: text += "6TGL & 7THL only version\r\n"; break;
      case 0x0000: text += "stand version\r\n"; break;
      case 0xA001: text += "Sandisk 6TGL & 7THL only version\r\n"; break;
      case 0xC001: text += "HY 8M2M only version\r\n"; break;
      default: break;
    }
  }
  const int count = h[37];
  text += Format("High mp times: %d\r\n", count);
  if (count != 0) {
    text += "---------High level information---------\r\n";
    // The stored count can exceed 5, but at most five entries are shown, from the highest index
    // down. Labels are 5 - k, so the list always ends with 5: a count of 2 prints 4 and then 5.
    for (int k = std::min(count, 5) - 1; k >= 0; --k) {
      // Entries of 24 bytes start at offset 38, so entry 4 is at 134. The time is at the start of
      // an entry and the version 16 bytes in.
      const size_t entry = 38 + 24 * static_cast<size_t>(k);
      text += Format(" %d. ", 5 - k) + "MP datetime: " + DateTime(h, entry) + ", " + "Version: " +
              Version(Le32(h, entry + 16)) + "\r\n";
    }
  }
  return text;
}

// Each part the settings switch on brings its own separator, and the end is trimmed once at the
// bottom. A new part must therefore end in a comma and a space too.
std::string CEntry::GetSucceedText() const {
  const UserSetting& s = *m_pUserSetting;
  std::string text;
  if (s.ShowFlashID != 0) text += m_flashId + ", ";
  if (s.ShowFlashName != 0) text += m_flashName + ", ";
  // The shared pointer keeps the error object alive while its warning is read, even if the entry
  // lets go of it.
  if (const std::shared_ptr<CErrorEx> error = ShareErrorEx(); error && error->HasWarning())
    text += error->GetWarningMsg().substr(0, kWarningChars) + ", ";
  if (s.ShowBinLevel != 0) {
    // Bins count from 0 inside and from 1 in the text; 255 means no bin fits and nothing is shown.
    const int bin = FindBinOfCapacity(GetCapacity(), &s, nullptr, 0);
    if (bin != 255) text += Format("Bin%d, ", bin + 1);
  }
  // With both capacities on, the two parts read as one, such as 7800MB=>7680MB.
  if (s.ShowMPCap != 0) text += Format("%uMB=>", GetRealCapacity());
  if (s.ShowCapacity != 0) text += Format("%uMB, ", GetCapacity());
  if (s.ShowSN != 0) text += "SN=" + m_serialNumber + ", ";
  if (s.ShowSupportIC != 0) {
    CFlash* flash = GetFlash();
    text += flash != nullptr && flash->IsToggleFlash() ? "[6203E,6203AB], " : "[6203E,6203S,6203AB], ";
  }
  if (s.ShowMpTime != 0) {
    // The time comes in milliseconds: 3725000 gives 3725 seconds and shows as 01:02:05.
    const unsigned seconds = GetMpTime() / 1000;
    text += LoadMainString(10006) + Format("%02u:%02u:%02u, ", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  if (s.ShowMpMode != 0) {
    switch (GetMpMode(1)) {
      case 0: text += "[Sector], "; break;
      case 1: text += "[Page], "; break;
      case 2: text += "[Block], "; break;
      default: break;
    }
  }
  // Strips the blanks at the end, then a single comma, so the last part leaves no separator
  // behind.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  if (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

// Lists the controller versions and marks the connected one. No controller gives no value; without
// a flash the bare word is returned.
std::optional<std::string> CEntry::GetIcVersionStr() const {
  if (!m_pIcControl) return std::nullopt;
  const std::string word = VersionWord(m_pIcControl->GetIcVersion());
  CFlash* flash = GetFlash();
  if (flash == nullptr) return word;
  std::string text = "->6203E\n";
  // The minus sign depends on the flash: before 6203S for toggle flash, before 6203AB for other
  // flash with the chip information flag, otherwise before neither.
  text += flash->IsToggleFlash() ? "-6203S\n6203AB" : flash->HasChipInfoFlag() ? "6203S\n-6203AB" : "6203S\n6203AB";
  text += "\n6203BC";
  // Needed before the loop: an empty word would match at every position and at would never move
  // on.
  if (word.empty()) return text;
  // Every occurrence of the controller's own word is marked with '>'.
  std::string marked;
  for (size_t at = 0; at < text.size();) {
    // On a match the whole word is skipped; otherwise one character is copied. With 6203S on
    // toggle flash, "-6203S" becomes "->6203S".
    if (text.compare(at, word.size(), word) == 0) {
      marked += ">" + word;
      at += word.size();
    } else {
      marked += text[at++];
    }
  }
  return marked;
}

// No value means there is no error object. The port is shown counting from 1, the system error
// only when its code is not 0, and the error list comes last.
std::optional<std::string> CEntry::GetFullErrorMsg() const {
  const std::shared_ptr<CErrorEx> error = ShareErrorEx();
  if (!error) return std::nullopt;
  std::string text = Format("Device_%d, FlashId: %s\r\n", m_portIndex + 1, m_flashId.c_str());
  text += Format("ErroCode(%d), Descript: %s\r\n", error->GetLastError(), error->GetErrorMsg().c_str());
  if (error->GetLastSysError() != 0) text += error->GetSysErrorMsg() + "\r\n";
  return text + error->GetErrorList();
}
