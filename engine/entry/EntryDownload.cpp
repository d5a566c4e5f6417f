// Downloads into the controller: any buffer into controller memory (seeded
// and scrambled), code files, the NAND parameters, the read-retry tables, the
// no-medium switch and block erase.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BuildSettings.h"
#include "engine/entry/Entry.h"
#include "engine/support/FileHelpers.h"
#include "engine/device/ControllerRam.h"
#include "engine/device/IcControl.h"
#include "engine/entry/Location.h"
#include "engine/support/Randomizer.h"
#include "engine/settings/FlashSetting.h"
#include "platform/paths/StationPaths.h"

namespace {

constexpr int kRamUnit = 512;
constexpr uint8_t kRamPadding = 0xCC;
constexpr int kMaxRamLength = 0xFFFF;  // A2 carries the length in 16 bits
constexpr int kMaxBlockNumber = 0xFFFF;
constexpr int kEraseGroup = 128;
constexpr int kEraseListBytes = 256;

// Retry data built for the download: 4-byte head, SLC definition, definition.
constexpr int kRetrySlcOffset = 4;
constexpr int kRetryDefOffset = 72;
constexpr int kRetryExtraOffset = 416;
constexpr int kRetrySlcBytes = 68;
constexpr int kRetryDefBytes = 344;

}  // namespace

int CEntry::DownloadBufferToRam(int space, uint16_t address, const void* data, int length, uint8_t flag,
                                CIcControl* control) {
  CIcControl* ic = control != nullptr ? control : m_pIcControl.get();
  if (ic == nullptr) {
    SetError(FailureCode::VendorCommandFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "1456"), "DownloadBufferToRam at addr:0x%x fail, no controller", address);
    return 0;
  }
  // The length travels in 16 bits; cutting it would write a different
  // amount than asked for.
  if (length < 0 || length > kMaxRamLength || (data == nullptr && length > 0) || space < 0 || space > 0xFF) {
    SetError(FailureCode::VendorCommandFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "1456"), "DownloadBufferToRam at addr:0x%x refused, length %d space %d", address,
                  length, space);
    return 0;
  }
  // The controller refuses a write of nothing, and its refusal would read as
  // a wrong password.
  if (length == 0) {
    SetError(FailureCode::VendorCommandFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "1456"), "DownloadBufferToRam at addr:0x%x refused, nothing to write", address);
    return 0;
  }

  uint8_t status[64] = {};
  if (ic->SendCmdA0(0, 64, status, sizeof status) == 0) {
    // Without the status there is no seed the controller would take.
    SetError(FailureCode::VendorCommandFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "1432"), "SendCmdA0 fail");
    return 0;
  }
  const uint16_t seed = static_cast<uint16_t>((status[16] | status[17] << 8) ^ build_settings::kDeviceSeedGuard);

  const int padded = (length + kRamUnit - 1) / kRamUnit * kRamUnit;
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  std::vector<uint8_t> output(static_cast<size_t>(padded), kRamPadding);
  RandomizeBuffer(copy.data(), length, seed, output.data());

  if (ic->SendCmdA2(static_cast<uint8_t>(space), address, static_cast<uint16_t>(length), 0, seed, flag,
                    output.data(), padded) == 0) {
    // The status byte is not this command's when the transport gave up.
    SetError(FailureCode::VendorCommandFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "1456"), "DownloadBufferToRam at addr:0x%x fail", address);
    return 0;
  }
  if (ic->GetLastStatus() != 0) {
    SetError(FailureCode::DownloadRefused);
    AddEntryError(this, Location(SourceUnit::Entry, "1462"), "DownloadBufferToRam fail, wrong password");
    return -1;
  }
  return 1;
}

std::string CEntry::GetCodeFileName(CodeKind kind, const std::string& family) const {
  std::string fam = family;
  if (fam.empty() && m_pIcControl) fam = m_pIcControl->GetCodePath();
  // A family given by a caller is a folder name below Code/, nothing else.
  if (!fam.empty() && !station::ResolveInside(station::FolderPath(station::Folder::Code), fam).ok) return {};
  const std::string folder = station::CodeFolder(fam);

  const FlashSetting* fs = m_pFlash ? m_pFlashSetting.get() : nullptr;
  auto nameOf = [&](FlashTextField field) { return fs ? GetFlashText(*fs, field) : std::string(); };
  const bool wordLine = fs != nullptr && (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  // File names from the flash file stay inside the family folder.
  auto inFolder = [&](const std::string& name) {
    const station::Resolved r = station::ResolveInside(folder, name);
    return r.ok ? r.path : std::string();
  };

  switch (kind) {
    case CODE_SCAN: {
      const std::string name = nameOf(kScanCodeFileNameText);
      if (!name.empty()) return inFolder(name);
      return folder + (wordLine ? "extscan_ed3.bin" : "extscan_nml.bin");
    }
    case CODE_MP: {
      const std::string name = nameOf(kMpCodeFileNameText);
      return name.empty() ? folder + "extmp.bin" : inFolder(name);
    }
    case CODE_EXT: {
      const std::string name = nameOf(kExtCodeFileNameText);
      if (!name.empty()) return inFolder(name);
      if (wordLine && strcasecmp(fam.c_str(), "8841") == 0) return folder + "extcode_tlc.bin";
      return folder + "extcode.bin";
    }
    case CODE_EXT01: {
      const std::string name = nameOf(kExtCodeFileNameText);
      return name.empty() ? folder + "extcode.bin01" : inFolder(name + "01");
    }
    case CODE_BOOT: {
      if (fs == nullptr) return {};
      std::string name = nameOf(kMpCodeFileNameText);
      if (name.empty()) return folder + "extmp_boot.bin";
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos) name.resize(dot);
      return inFolder(name + "_boot.bin");
    }
  }
  return {};
}

int CEntry::DownloadCode(CodeKind kind) { return DownloadCodeFile(GetCodeFileName(kind, std::string())); }

int CEntry::DownloadCodeFile(const std::string& path) {
  uint8_t* data = nullptr;
  const int size = path.empty() ? 0 : ReadFileToBuffer(&data, path);
  if (size < 1) {
    if (data != nullptr) std::free(data);
    SetError(FailureCode::CodeFileOrNoChip);
    AddEntryError(this, Location(SourceUnit::Entry, "1483"), "GetCode buffer from file %s fail", path.c_str());
    return 0;
  }
  if (size > kMaxRamLength) {
    std::free(data);
    SetError(FailureCode::CodeFileOrNoChip);
    AddEntryError(this, Location(SourceUnit::Entry, "1483"), "Code file %s is larger than one download (%d bytes)", path.c_str(), size);
    return 0;
  }
  const int result = DownloadBufferToRam(ctlram::kCodeSpace, ctlram::kCodeImage, data, size, 0);
  std::free(data);
  if (result == 0) AddEntryError(this, Location(SourceUnit::Entry, "1492"), "Download Code fail!");
  return result;
}

int CEntry::DownloadInitParams() {
  if (!m_pConfigTable) {
    AddEntryError(this, Location(SourceUnit::Entry, "1390"), "Download PhyParams fail!");
    return 0;
  }
  uint8_t nand[IConfigRecordLink::kNandParamBytes] = {};
  m_pConfigTable->GetNandParam(nand);
  if (DownloadBufferToRam(ctlram::kDataSpace, ctlram::kNandParams, nand, sizeof nand, 0) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "1390"), "Download PhyParams fail!");
    return 0;
  }
  if (DownloadBufferToRam(ctlram::kRegisterSpace, ctlram::kNandProFlag, nand, 2, 1) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "1396"), "Download NandProflag fail!");
    return 0;
  }
  const uint8_t* tail = m_pConfigTable->GetTail();
  if (tail == nullptr || DownloadBufferToRam(ctlram::kDataSpace, ctlram::kPageBitTail, tail, IConfigRecordLink::kTailBytes, 0) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "1404"), "Download PageBit fail!");
    return 0;
  }
  uint8_t reply[64] = {};
  if (!m_pIcControl || m_pIcControl->SendCmdA9(0, reply, sizeof reply) == 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "1412"), "Send A9 command fail");
    return 0;
  }
  return 1;
}

int CEntry::DownloadReadRetry(int parts, int slcBit, int option) {
  const FlashSetting* fs = m_pFlashSetting.get();
  if (fs == nullptr) return 0;
  if (fs->ReadRetryNum == 0) return 1;
  const EntryLayerBuilders& builders = GetEntryLayerBuilders();
  if (!builders.buildRetryData) return 0;
  std::vector<uint8_t> data;
  const int built = builders.buildRetryData(*this, data, option);
  if (built < 0) return 0;
  // Never read past what the builder gave: short data reads as zeros.
  const size_t size = std::min(static_cast<size_t>(built), data.size());
  data.resize(std::max<size_t>(size, kRetryExtraOffset), 0);

  bool ok = true;
  if (fs->SLCReadRetryNum != 0 && (parts & 1) != 0) {
    if (slcBit >= 0) {
      uint8_t& flags = data[kRetrySlcOffset + 3];
      flags = static_cast<uint8_t>((flags & ~0x10) | (slcBit & 1) << 4);
    }
    ok = ok && DownloadBufferToRam(ctlram::kDataSpace, ctlram::kRetrySlcDef, data.data() + kRetrySlcOffset,
                                     kRetrySlcBytes, 0) == 1;
  }
  if (ok && (parts & 2) != 0)
    ok = DownloadBufferToRam(ctlram::kDataSpace, ctlram::kRetryDef, data.data() + kRetryDefOffset, kRetryDefBytes, 0) == 1;
  if (ok && size > static_cast<size_t>(kRetryExtraOffset))
    ok = DownloadBufferToRam(ctlram::kDataSpace, ctlram::kRetryExtra, data.data() + kRetryExtraOffset,
                             static_cast<int>(size) - kRetryExtraOffset, 0) == 1;
  return ok ? 1 : 0;
}

int CEntry::SetNoMedia(int noMedia, int mode) {
  uint8_t state = noMedia != 0 ? ctlram::kMediumStateAbsent : ctlram::kMediumStatePresent;
  if (mode == 0) state &= static_cast<uint8_t>(~ctlram::kMediumStateLatch);
  if (DownloadBufferToRam(ctlram::kRegisterSpace, ctlram::kMediumState, &state, 1, 0) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "5369"), "Set no media fail");
    return 0;
  }
  const uint8_t flag = noMedia != 0 ? ctlram::kNoMediumOn : ctlram::kNoMediumOff;
  if (DownloadBufferToRam(ctlram::kDataSpace, ctlram::kNoMediumFlag, &flag, 1, 0) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "5376"), "Set no media fail");
    return 0;
  }
  return 1;
}

int CEntry::EraseBlockList(const int* blocks, int count, int bindCount, int scanStyle) {
  if (count < 0 || (blocks == nullptr && count > 0) || !m_pIcControl) return 0;
  // Block numbers travel in 16 bits; a cut number would erase another block.
  for (int i = 0; i < count; ++i) {
    if (blocks[i] < 0 || blocks[i] > kMaxBlockNumber) {
      SetError(FailureCode::VendorCommandFailed);
      AddEntryError(this, Location(SourceUnit::Entry, "4155"), "Erase block %d refused: not a 16-bit block number", blocks[i]);
      return 0;
    }
  }
  const FlashSetting* fs = m_pFlashSetting.get();
  const uint16_t pagesOfBlock = fs != nullptr ? fs->PhysicPageOfBlock : 0;
  if (scanStyle != 0 && DownloadCode(CODE_SCAN) != 1) return 0;

  const uint16_t listAddress = GetIcVersion() >= 2 ? ctlram::kEraseList : ctlram::kEraseListBefore2;
  for (int first = 0; first < count; first += kEraseGroup) {
    const int n = std::min(kEraseGroup, count - first);
    uint8_t list[kEraseListBytes] = {};
    for (int i = 0; i < n; ++i) {
      list[2 * i] = static_cast<uint8_t>(blocks[first + i] >> 8);
      list[2 * i + 1] = static_cast<uint8_t>(blocks[first + i]);
    }
    if (scanStyle != 0) {
      if (DownloadBufferToRam(ctlram::kDataSpace, listAddress, list, sizeof list, 0) != 1) {
        AddEntryError(this, Location(SourceUnit::Entry, "4140"), "download blockinfo fail!");
        return 0;
      }
      if (m_pIcControl->SendCmdA8(0, static_cast<uint8_t>(bindCount), 2, static_cast<uint16_t>(n), 1, 0,
                                  pagesOfBlock, 0, 0, nullptr, 0) == 0 ||
          m_pIcControl->GetLastStatus() != 0) {
        SetError(FailureCode::VendorCommandFailed);
        AddEntryError(this, Location(SourceUnit::Entry, "4147"), "scan style erase block fail!");
        return 0;
      }
    } else if (m_pIcControl->SendCmdA5(1, static_cast<uint8_t>(n), list, sizeof list) == 0 ||
               m_pIcControl->GetLastStatus() != 0) {
      SetError(FailureCode::VendorCommandFailed);
      AddEntryError(this, Location(SourceUnit::Entry, "4155"), "Erase block fail!");
      return 0;
    }
  }
  if (scanStyle != 0 && DownloadCode(CODE_MP) != 1) return 0;
  return 1;
}
