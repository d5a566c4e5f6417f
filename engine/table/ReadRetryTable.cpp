/*
 * Builds the read-retry data by layering sources over a loaded definition: a second definition,
 * OTP values per chip or die, the controller's table, stored parameters and raw OTP bytes.
 * BuildRetryData does this for each user: AllocTable takes only the length, UpdateTable writes the
 * bytes to pages, and BuildEntryRetryData returns them for a download. Later layers overwrite
 * earlier ones, so their order is part of the result. SetOtpInput must come before the build for
 * OTP values to take part.
 */
#include "engine/table/ReadRetryTable.h"

#include <algorithm>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/flash/PreScan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/ReadRetryDef.h"
#include "engine/settings/UserSetting.h"

namespace {

constexpr const char* kUnit = "ReadRetryTable";
constexpr int kStepsEnd = kReadRetryStepsOffset + kReadRetryStepBytes;         // 341
constexpr int kSlcStepsEnd = kReadRetryStepsOffset + kReadRetrySlcStepBytes;  // 68

// Size of one retry step: the low four bits of byte 3 times bits 4 to 6 of byte 2. With 0x20 in
// byte 2 and 0x17 in byte 3 a step has 7 x 2 = 14 bytes; bit 0x10 of byte 3, changed further down,
// does not count.
int StepBytes(const uint8_t* record) {
  const int regNum = record[3] & 0x0F;
  const int dataBytes = (record[2] >> 4) & 0x07;
  return regNum * dataBytes;
}

// Writes bytes into a record's value area at `at`; false when they would
// pass the area's end.
bool PutValues(uint8_t* record, int at, const std::vector<uint8_t>& bytes, int end) {
  if (at < kReadRetryStepsOffset || at + static_cast<int>(bytes.size()) > end) return false;
  std::copy(bytes.begin(), bytes.end(), record + at);
  return true;
}

}  // namespace

// The setting is kept as a pointer and read again at each build, so it must outlive the table.
CReadRetryTable::CReadRetryTable(CEntry* entry, ITableSite* site, const FlashSetting* setting, int variant)
    : CTableObject(entry, site, variant), m_setting(setting) {
  m_kind = variant == 1 ? READRETRY_NEW_TABLE : READRETRY_TABLE;
}

CReadRetryTable::~CReadRetryTable() = default;

int CReadRetryTable::GetScanRetryCount() const {
  // Any negative m_scanRetryCount means not set, and the entry's user setting decides.
  if (m_scanRetryCount >= 0) return m_scanRetryCount;
  const UserSetting* user = m_entry != nullptr ? m_entry->GetUserSetting() : nullptr;
  return user != nullptr ? user->ScanRetryCount : 0;
}

int CReadRetryTable::BuildRetryData(std::vector<uint8_t>& out, int scanMode) {
  if (m_setting == nullptr) return -1;
  const FlashSetting& f = *m_setting;
  // Scan mode: the steps the device scans try, in the order they try them.
  const bool scan = scanMode != 0;
  const int c = std::max(GetScanRetryCount(), 0);
  uint8_t def[kReadRetryDefSize] = {};
  std::vector<uint8_t> extra(kReadRetryValueBytes, 0);
  int extraLength = 0;
  const int loaded = scan ? LoadReadRetryDef(f.ReadRetryNum, def, 1, c, nullptr, nullptr, 0)
                          : LoadReadRetryDef(f.ReadRetryNum, def, 0, 0, extra.data(), &extraLength,
                                             f.ExtRetry != 0 ? 1 : 0);
  if (loaded != 0) return -1;
  extra.resize(static_cast<size_t>(extraLength));
  const int s = StepBytes(def);
  // The step size divides the value area below, so a definition with empty steps is refused here.
  if (s <= 0) return -1;

  if (f.ExtRetry != 0) {
    uint8_t ext[kReadRetryDefSize] = {};
    std::vector<uint8_t> extExtra(kReadRetryValueBytes, 0);
    int extExtraLength = 0;
    const int extLoaded = scan ? LoadReadRetryDef(f.ExtRetry, ext, 1, c - 2, nullptr, nullptr, 0)
                               : LoadReadRetryDef(f.ExtRetry, ext, 0, 0, extExtra.data(), &extExtraLength, 0);
    if (extLoaded != 0) return -1;
    // Table mode: steps 1 .. n - 1 of the second definition at positions
    // 8 .. n + 6. Scan mode: its steps 1 .. m - 1 at positions 3 .. m + 1.
    const int first = scan ? 3 : 8;
    // With c = 6 and ten steps in ext this gives min(10, 4) - 1 = 3, which fills positions 3 to 5
    // and so ends at the sixth step. With c of 2 or less the count is negative and nothing is
    // copied.
    const int steps = scan ? std::min<int>(ext[4], std::max(c - 2, 0)) - 1
                           : std::min<int>((kReadRetryStepBytes - 7 * s) / s - 1, std::max(ext[4] - 1, 0));
    for (int k = 0; k < steps; ++k) {
      // Step 0 of the second definition is never copied: k = 0 takes its step 1.
      const int from = kReadRetryStepsOffset + (k + 1) * s;
      const int to = kReadRetryStepsOffset + (k + first) * s;
      if (to + s > kStepsEnd || from + s > kStepsEnd) break;
      std::memcpy(def + to, ext + from, s);
    }
    if (!scan) {
      // Byte 4 is the step count, held to 255 because it is one byte. The kind-5 table keeps the
      // count of the first definition.
      if (m_variant == 1) def[4] = static_cast<uint8_t>(std::min(ext[4] + 8, 255));
      extExtra.resize(static_cast<size_t>(extExtraLength));
      // The extra bytes of the second definition replace those of the first; the two are not
      // joined.
      extra = std::move(extExtra);
    }
  }

  // Without an SLC type the record stays zero; variant 0 still writes it out, variant 1 leaves it
  // out.
  uint8_t slc[kReadRetryDefSlcSize] = {};
  const bool haveSlc = f.SLCReadRetryNum != 0;
  if (haveSlc && LoadReadRetryDefSlc(f.SLCReadRetryNum, slc, scan ? 1 : 0, scan ? c : 0, 0) != 0) return -1;
  const int sSlc = haveSlc ? StepBytes(slc) : 0;

  // OTP values, each chip's (or die's) right behind the one before, never
  // past the record's value area.
  // In scan mode the record keeps at most c steps and each chip gives at
  // most the record's current steps.
  const auto merge = [scan, c](uint8_t* record, int stepBytes, int end, const std::vector<std::vector<uint8_t>>& lists) {
    if (scan) record[4] = static_cast<uint8_t>(std::min<int>(record[4], c));
    int at = kReadRetryStepsOffset;
    for (const auto& list : lists) {
      std::vector<uint8_t> values = list;
      // With c = 6, 4-byte steps and a record of ten steps, the first chip gives at most 24 bytes.
      // If it has only 16, the count drops to 4 and the next chip is cut to 16 as well.
      if (scan && stepBytes > 0) values.resize(std::min<size_t>(values.size(), size_t{record[4]} * stepBytes));
      if (values.empty()) continue;
      if (!PutValues(record, at, values, end)) return false;
      at += static_cast<int>(values.size());
      // The count is per chip, not the sum: two chips with 28 bytes each at 4 bytes a step leave 7
      // here.
      if (stepBytes > 0) record[4] = static_cast<uint8_t>(values.size() / stepBytes);
    }
    return true;
  };
  // Variant 1 takes the per-chip values for any non-zero ReadOTP, so the per-die lists and the SLC
  // merge serve variant 0 only.
  if (f.ReadOTP == 1 || (m_variant == 1 && f.ReadOTP != 0)) {
    if (!merge(def, s, kStepsEnd, m_otp.chipNormal)) return -1;
  } else if (f.ReadOTP == 2) {
    if (haveSlc && !merge(slc, sSlc, kSlcStepsEnd, m_otp.dieSlc)) return -1;
    if (!merge(def, s, kStepsEnd, m_otp.dieNormal)) return -1;
  }
  if (m_variant == 0) {
    if (haveSlc && (f.ExtFlag & 0x08) == 0) slc[3] |= 0x10;
    if ((f.ExtFlag & 0x08) && !m_otp.controllerTable.empty()) {
      // Starts at step 0 and so overwrites what the merge above put there.
      if (!PutValues(def, kReadRetryStepsOffset, m_otp.controllerTable, kStepsEnd)) return -1;
    }
  }
  // Starts one step in: step 0 keeps its values and the later ones are overwritten, also those of
  // the controller's table.
  if (!m_otp.retryParams.empty() && !PutValues(def, kReadRetryStepsOffset + s, m_otp.retryParams, kStepsEnd)) {
    return -1;
  }
  if (haveSlc && sSlc > 0 && !m_otp.rawOtp.empty()) {
    const int steps = slc[4];
    // Here c is the chip and hides the step limit above. Each chip owns steps x sSlc bytes: with 4
    // steps of 2 bytes, chip 1 takes raw bytes 2 and 3 into its step 0 at +8, and its step 1 at
    // +10 is copied from chip 0's step 1 at +2.
    for (int c = 0; c < m_otp.chips; ++c) {
      const int from = sSlc * c;
      const int to = kReadRetryStepsOffset + c * steps * sSlc;
      if (from + sSlc > static_cast<int>(m_otp.rawOtp.size()) || to + sSlc > kSlcStepsEnd) return -1;
      std::memcpy(slc + to, m_otp.rawOtp.data() + from, sSlc);
      if (c > 0) {
        if (to + 2 * sSlc > kSlcStepsEnd) return -1;
        std::memmove(slc + to + sSlc, slc + kReadRetryStepsOffset + sSlc, sSlc);
      }
    }
    if (m_variant == 0 && (f.ExtFlag & 0x08)) slc[3] &= static_cast<uint8_t>(~0x10);
  }

  out.clear();
  // The head words go out low byte first: 0x5801 becomes 01 58.
  const auto put16 = [&out](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  if (m_variant == 0) {
    put16(0x4400);
    put16(0x4400);
    out.insert(out.end(), slc, slc + kReadRetryDefSlcSize);
  } else {
    put16(haveSlc ? 0x4400 : 0);
    put16(0x5801);
    if (haveSlc) out.insert(out.end(), slc, slc + kReadRetryDefSlcSize);
  }
  out.insert(out.end(), def, def + kReadRetryDefSize);
  if (scan) {
    out.resize(kTableBytes, 0);
  } else {
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return static_cast<int>(out.size());
}

int CReadRetryTable::AllocTable() {
  if (m_setting == nullptr || m_setting->ReadRetryNum == 0) return 1;  // no pages: the manager drops it
  if (m_site->GetSlotCount() <= 0) {
    m_site->AddError("ReadRetryTable no validbyte", kUnit, __LINE__);
    return 0;
  }
  std::vector<uint8_t> data;
  // Built here for its length. OTP values overwrite bytes inside the records and do not change
  // that length, but they can make the build fail.
  const int length = BuildRetryData(data, 0);
  if (length < 0) return 0;
  return AllocPages(length, "ReadRetryTable no validbyte", kUnit);
}

int CReadRetryTable::UpdateTable() {
  // AllocTable succeeds without pages when there is no retry type, so this must succeed too.
  if (GetPageCount() == 0) return 1;
  std::vector<uint8_t> data;
  const int length = BuildRetryData(data, 0);
  if (length < 0) return 0;
  if (length > GetDataCapacity()) {
    m_site->AddError("ReadRetryTable data longer than its pages", kUnit, __LINE__);
    return 0;
  }
  // The SLC record follows the 4-byte head, so data[7] is its byte 3. The test for an SLC type
  // matters in variant 1, where the other definition would otherwise stand there.
  if (m_otp.retryType23 && m_setting->SLCReadRetryNum != 0 && m_otp.pageMaskWithinDefault2 && data.size() > 7) {
    data[7] &= static_cast<uint8_t>(~0x10);
  }
  data.resize(m_dataLength, 0);
  return BuildPages(data.data());
}

namespace {

// Missing data becomes an empty list, which the merges skip.
std::vector<uint8_t> OtpOf(const CPreScan& pre, int index, int slc) {
  int length = 0;
  const uint8_t* data = pre.GetOtpData(index, slc, &length);
  return data != nullptr ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{};
}

}  // namespace

RetryOtpInput RetryOtpInputFrom(CEntry& entry) {
  RetryOtpInput in;
  in.chips = std::max(entry.GetChipCount(), 1);
  const FlashSetting* f = entry.GetFlashSetting();
  const CPreScan* pre = entry.GetPreScan();
  if (f == nullptr || pre == nullptr) return in;
  const int dies = in.chips * std::max<int>(f->BankOfChip, 1);
  // Chips and dies index the same pre-scan slots: with two chips of two banks, chipNormal holds
  // slots 0 and 1 and dieNormal slots 0 to 3.
  for (int chip = 0; chip < in.chips; ++chip) in.chipNormal.push_back(OtpOf(*pre, chip, 0));
  for (int die = 0; die < dies; ++die) {
    in.dieSlc.push_back(OtpOf(*pre, die, 1));
    in.dieNormal.push_back(OtpOf(*pre, die, 0));
  }
  in.controllerTable = OtpOf(*pre, 0, 0);
  // The first resize makes room for the reported length, the second cuts the list to the count
  // that was copied.
  in.retryParams.resize(static_cast<size_t>(std::max(pre->GetRetryParamsLength(), 0)));
  in.retryParams.resize(static_cast<size_t>(pre->CopyRetryParams(in.retryParams.data())));
  if (pre->GetOtpBuffer() != nullptr) {
    in.rawOtp.assign(pre->GetOtpBuffer(), pre->GetOtpBuffer() + pre->GetOtpBufferLength());
  }
  return in;
}

int BuildEntryRetryData(CEntry& entry, std::vector<uint8_t>& data, int scanMode) {
  // The table has no site, which is enough for BuildRetryData; AllocTable and UpdateTable use the
  // site and must not be called on it.
  CReadRetryTable table(&entry, nullptr, entry.GetFlashSetting(), 0);
  table.SetOtpInput(RetryOtpInputFrom(entry));
  return table.BuildRetryData(data, scanMode);
}
