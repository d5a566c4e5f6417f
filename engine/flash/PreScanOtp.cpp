// The pre-scan's read-retry data: the OTP pages of every die (decoded, or
// the retry definition's values where a page does not decode), the table
// the controller builds itself, and the choice of the best retry values per
// plane with the read-retry test.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/device/ControllerRam.h"
#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/OtpDecoder.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/ReadRetryTest.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/ReadRetryDef.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/TextHelpers.h"
#include "platform/files/AtomicFile.h"
#include "platform/paths/StationPaths.h"

namespace {

// Gathers read-retry values for the dies and tests which suit each plane best. ReadOTP chooses the
// source: ReadOtpPages fills m_otp and m_slcOtp from OTP pages, or from the retry definition when
// a page does not decode, and ReadControllerRetryTable writes the controller's steps over the
// front of m_otp and refills m_otpBuffer. FindBestReadRetry stands apart: it works on the error
// counts DetectMask collected and appends to m_retryParams. The size of a step comes from the
// record's header: 0x20 and 0x04 at offsets 2 and 3 give 2 * 4 = 8 bytes.
int StepBytes(const uint8_t* record) { return ((record[2] >> 4) & 7) * (record[3] & 0x0F); }

// The steps of a loaded definition that lie inside its record: the step
// count may list more than the record's step area holds.
std::vector<uint8_t> DefinitionValues(const uint8_t* record, int stepArea) {
  const int e = StepBytes(record);
  if (e == 0) return {};
  // e is not 0 here, so the division holds. With 8-byte steps in an area of 60, 7 fit, so a count
  // of 10 in record[4] gives 7 steps, or 56 bytes.
  const int steps = std::min<int>(record[4], stepArea / e);
  return std::vector<uint8_t>(record + kReadRetryStepsOffset, record + kReadRetryStepsOffset + steps * e);
}

void DumpOtp(CEntry* entry, const char* name, const std::vector<uint8_t>& value) {
  const std::string folder = station::DebugPortFolder(entry->GetPortIndex());
  station::MakeFolders(folder);
  const std::string text = ByteArrayToText(value.data(), static_cast<int>(value.size()), 4, "%02x ");
  // The name is fixed per kind of page, so each decoded die replaces the dump of the one before.
  files::ReplaceFile(folder + name, text);
}

}  // namespace

int CPreScan::ReadOtpPages(int mode) {
  const FlashSetting* fs = Setting();
  CIcControl* ic = m_pEntry->GetIcControl();
  if (ic == nullptr) return -1;
  std::vector<uint8_t> page(COtpDecoder::kPageBytes);
  COtpDecoder decoder;
  // One page: read, decode, dump, store; the definition's values when it
  // does not decode.
  auto readDie = [&](uint32_t row, int chip, int type, const char* dump, std::vector<uint8_t>& out, bool slc) {
    // A refused read (CHECK CONDITION) carries no page: it fails like a lost one.
    if (ic->SendCmdAB(row, static_cast<uint8_t>(chip), static_cast<uint8_t>(type), 0, page.data(),
                      static_cast<int>(page.size())) != 1 ||
        ic->GetLastStatus() != 0)
      return false;
    decoder.Init(type);
    int length = 0;
    if (decoder.Decode(page.data(), static_cast<int>(page.size())) == 1) {
      const uint8_t* value = decoder.GetResult(&length);
      out.assign(value, value + length);
      DumpOtp(m_pEntry, dump, out);
      return true;
    }
    if (slc) {
      uint8_t record[kReadRetryDefSlcSize] = {};
      out = LoadReadRetryDefSlc(fs->SLCReadRetryNum, record, 0, 8, 0) == 0
                ? DefinitionValues(record, kReadRetrySlcStepBytes)
                : std::vector<uint8_t>{};
    } else {
      uint8_t record[kReadRetryDefSize] = {};
      out = LoadReadRetryDef(fs->ReadRetryNum, record, 0, 8, nullptr, nullptr, 0) == 0
                ? DefinitionValues(record, kReadRetryStepBytes)
                : std::vector<uint8_t>{};
    }
    return true;
  };
  const int banks = std::max<int>(1, fs->BankOfChip);
  m_otp.assign(static_cast<size_t>(OtpDies()), {});
  m_slcOtp.assign(static_cast<size_t>(OtpDies()), {});
  if (mode == 1) {
    // One page per chip, stored under the chip number; the other branch reads a page for each
    // bank.
    for (int c = 0; c < m_chips; ++c)
      if (!readDie(fs->RetryRowAddr, c, fs->RetryType, "Otp.txt", m_otp[static_cast<size_t>(c)], false)) return -1;
  } else {
    // The bank number goes in from bit 21 up: bank 1 is read at row 0x200220. With 2 banks, chip
    // 1's bank 1 is stored at index 3.
    for (int c = 0; c < m_chips; ++c)
      for (int k = 0; k < banks; ++k)
        if (!readDie(0x220u + (static_cast<uint32_t>(k) << 21), c, 4, "Otp_slc.txt",
                     m_slcOtp[static_cast<size_t>(c * banks + k)], true))
          return -1;
    for (int c = 0; c < m_chips; ++c)
      for (int k = 0; k < banks; ++k)
        if (!readDie(0x200u + (static_cast<uint32_t>(k) << 21), c, 5, "Otp_normal.txt",
                     m_otp[static_cast<size_t>(c * banks + k)], false))
          return -1;
  }
  return 0;
}

int CPreScan::ReadOTP() {
  const FlashSetting* fs = Setting();
  CFlash* f = Flash();
  if (fs == nullptr || f == nullptr) return -1;
  // This flag is looked at first, so the controller's table is used even with ReadOTP at 0.
  if ((fs->ExtFlag & 0x00000008) != 0) return ReadControllerRetryTable(0);
  if (fs->ReadOTP == 0) return 0;
  if ((fs->ReadOTP == 1 || fs->ReadOTP == 2) && ReadOtpPages(fs->ReadOTP) < 0) return -1;
  if (f->IsRetryType23()) return ReadControllerRetryTable(1);
  return 0;
}

int CPreScan::ReadControllerRetryTable(int afterOtp) {
  const FlashSetting* fs = Setting();
  CIcControl* ic = m_pEntry->GetIcControl();
  if (fs == nullptr || ic == nullptr) return -1;
  if (m_pEntry->DownloadReadRetry(afterOtp != 0 ? 1 : 3, 1, 0) != 1) return -1;
  m_otpBuffer.clear();
  std::vector<uint8_t> buffer(2048);
  // Only the success of this command counts: the next one reads the definition into the same
  // buffer.
  if (ic->SendCmdA1(0, 1, 0, buffer.data(), 2048) != 1 || ic->GetLastStatus() != 0) return -1;
  if (ic->SendCmdB1(ctlram::kRetryDef, 0x800, buffer.data(), 2048) != 1 || ic->GetLastStatus() != 0) return -1;
  const int banks = static_cast<int>(m_otp.size()) / std::max(1, m_chips);
  // Each chip's block of steps, as far as it lies inside its record.
  auto chipValues = [&](int size, int c, std::vector<uint8_t>& out) {
    const int e = StepBytes(buffer.data());
    // Chip c's block starts after c blocks of buffer[4] steps: 8 steps of 4 bytes put chip 2 at 64
    // past the step offset. Just the first step, e bytes, is copied from it.
    const int at = kReadRetryStepsOffset + c * buffer[4] * e;
    if (e == 0 || at + e > size) return false;
    out.assign(buffer.begin() + at, buffer.begin() + at + e);
    return true;
  };
  for (int c = 0; c < m_chips; ++c) {
    std::vector<uint8_t> values;
    if (!chipValues(kReadRetryDefSize, c, values)) continue;
    for (int k = 0; k < banks; ++k) {
      auto& die = m_otp[static_cast<size_t>(c * banks + k)];
      // The entry grows if needed but is not cut: 4 table bytes over a 12-byte OTP value replace
      // bytes 0 to 3 and keep the rest.
      if (die.size() < values.size()) die.resize(values.size());
      std::copy(values.begin(), values.end(), die.begin());
    }
  }
  if (fs->SLCReadRetryNum == 0) return 0;
  if (ic->SendCmdB1(ctlram::kRetrySlcDef, 0x800, buffer.data(), 2048) != 1 || ic->GetLastStatus() != 0) return -1;
  for (int c = 0; c < m_chips; ++c) {
    std::vector<uint8_t> values;
    // Offsets do not fall as c rises, so once a chip's step lies past the record the later ones do
    // too. m_otpBuffer therefore holds the chips in order without a gap.
    if (!chipValues(kReadRetryDefSlcSize, c, values)) break;
    m_otpBuffer.insert(m_otpBuffer.end(), values.begin(), values.end());
  }
  return 0;
}

int CPreScan::FindBestReadRetry() {
  const FlashSetting* fs = Setting();
  CFlash* f = Flash();
  if (fs == nullptr || f == nullptr || fs->AutoRetry == 0 || !f->IsScanRetry()) return -1;
  const int pp = fs->PhysicPageOfBlock;
  const int n = m_planes > 0 ? static_cast<int>(m_sampleBlocks.size()) / m_planes : 0;
  const int frames = f->GetFrameCount((m_readMode & 2) != 0 ? 2 : 1);
  if (pp <= 0 || n <= 0 || frames <= 0) return 0;
  const bool wordLine = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  for (int p = 0; p < m_planes; ++p) {
    const std::vector<uint8_t>& data = m_planeErrorData[static_cast<size_t>(p)];
    // Empty data marks a plane that the first DetectMask pass skipped or got no error buffer for.
    if (data.empty()) continue;
    const int target = GetPlaneErrorLimit(p, 0) & 0xFF;
    const int pagesInData = std::min<int>(pp * n, static_cast<int>(data.size()) / frames);
    std::vector<unsigned long> pages;
    std::vector<int> bestOfCell(static_cast<size_t>(std::max<int>(1, fs->CellNum)), -1);
    for (int j = 0; j < fs->CellNum; ++j) {
      int best = -1, bestErr = 255;
      for (int k = 0; k < pagesInData; ++k) {
        const int page = k % pp;
        if (page >= fs->ValidPageOfBlock) continue;
        const bool inCell = wordLine ? page % 3 == j : f->IsPageInMaskSetting(static_cast<unsigned>(k), j);
        if (!inCell) continue;
        const uint8_t* errors = data.data() + static_cast<size_t>(k) * frames;
        const int e = *std::max_element(errors, errors + frames);
        // The page whose worst frame lies nearest the plane's limit is taken, not the one with the
        // fewest errors: limit 40 with worst frames of 35, 47 and 38 picks 38. The first of
        // equally near pages stays.
        if (std::abs(target - e) < std::abs(target - bestErr)) {
          // Pages are counted on from block 0: with pp = 256, k = 300 is page 44 of the plane's
          // second sample, and if that is block 10 the result is 44 + 2560 = 2604.
          best = page + pp * m_sampleBlocks[static_cast<size_t>(p) * n + k / pp];
          bestErr = e;
        }
      }
      bestOfCell[static_cast<size_t>(j)] = best;
    }
    // The highest cell goes first. A cell without a page is passed over, so the list can be
    // shorter than CellNum.
    for (int j = fs->CellNum - 1; j >= 0; --j) {
      const int best = bestOfCell[static_cast<size_t>(j)];
      if (best < 0) continue;
      LogMp(m_pEntry, 1, "Cell%d Page:0x%x", j, best);
      pages.push_back(static_cast<unsigned long>(best));
    }
    if (pages.empty()) continue;
    CReadRetryTest test(m_pEntry);
    if (test.RunOnPages(pages, 0) < 0) return -1;
    std::vector<uint8_t> values;
    test.GetBestRetries(values);
    LogMp(m_pEntry, 1, "Plane %d's best retry value is: %s", p,
          ByteArrayToText(values.data(), static_cast<int>(values.size()), 32, "%02x ").c_str());
    m_retryParams.insert(m_retryParams.end(), values.begin(), values.end());
  }
  return 0;
}
