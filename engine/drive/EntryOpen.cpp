// Opening a drive (identity, controller type, controller preparation, port
// binding, USB speed) and identifying it (flash ids, flash setting, flash
// model, production code, the production record's capacity and modes).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/support/BitHelpers.h"
#include "engine/device/Device.h"
#include "engine/entry/Entry.h"
#include "engine/support/FileHelpers.h"
#include "engine/device/IcControl.h"
#include "engine/support/TextHelpers.h"
#include "engine/drive/PortBinding.h"
#include "engine/entry/Location.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "platform/paths/StationPaths.h"
#include "platform/text/Utf.h"

namespace {

constexpr int kIdentityBytes = 1024;
constexpr int kChipReplyBytes = 2048;
constexpr int kBootFlagByte = 144;
constexpr int kChipMapByte = 8;
// The A1 reply holds eight ids of 16 bytes from offset 16, so they end at 16 + 8 * 16 = 144, right
// where the boot flag byte follows.
constexpr int kFlashIdOffset = 16;
constexpr int kFlashIdBytes = 16;
constexpr int kChipEnables = 8;
// Counted in hex digits, so a short id covers the first six bytes.
constexpr int kShortIdLength = 12;

// Production-record header fields that identification takes.
constexpr size_t kRecordMinBytes = 674;  // a record must be longer to be used
constexpr int kRecordSchemaAt = 31;
constexpr int kRecordCapacityAt = 33;
constexpr int kRecordMultiBindAt = 236;
constexpr int kRecordMpModeAt = 241;

// The text is compared over exactly 10 bytes, without its terminator, so an entry must be 10
// characters long.
struct IdentityKind {
  const char* text;  // the first 10 bytes of the identity block
  int type;          // -1: told apart by the boot code's status
};
// Compared in this order.
constexpr IdentityKind kIdentityKinds[] = {
    {"chipX 2014", 0},
    {"chipY 2016", 3},
    {"chipY 2015", -1},
};
// B2 byte 0 of a "chipY 2015" after its boot code: index -> controller type.
constexpr int kBootStatusTypes[] = {1, 2, 4};

std::string ExtMpPath(const std::string& family) { return station::CodeFolder(family) + "extmp.bin"; }

uint32_t ReadLe32(const uint8_t* p) {
  // The bytes are widened before the shift so that a high bit in the last one does not reach the
  // sign of an int. 00 00 10 00 gives 0x00100000.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string CEntry::GetLinkName() const { return m_pDevice ? m_pDevice->GetLinkName() : std::string(); }

void CEntry::SetIndex(int index) {
  // Compared with the old index, so it has to come before the assignment.
  m_lockPortOk = index == m_portIndex ? 1 : 0;
  m_portIndex = index;
}

int CEntry::GetNextPortIndex() {
  int lockFlag = 0;
  // The lock flag goes into a local, as the caller wants just the index.
  return BindLockPort(this, &lockFlag);
}

// Opens by path if one is given, otherwise by drive letter, and returns 1 or 0. The order is fixed
// by what each step needs: the identity gives the controller type, the type creates the controller
// object, and that object must be prepared before the port is bound and the speed is read.
int CEntry::Open(uint8_t driveLetter, const char* path) {
  if (path == nullptr) {
    m_driveLetter = driveLetter;
    if (m_pDevice->OpenByDrive(driveLetter) == 0) return 0;
  } else if (m_pDevice->OpenByPath(path) == 0) {
    return 0;
  }
  uint8_t identity[kIdentityBytes] = {};
  if (m_pDevice->ReadIdentity(identity, sizeof identity) == 0) return 0;
  const int type = IdentifyIc(identity);
  if (type < 0) return 0;
  m_pIcControl = std::make_unique<CIcControl>(m_pDevice.get(), type);
  if (PrepareController() == 0) {
    // Other methods take a null m_pIcControl as a drive that is not open, so a controller that
    // failed to prepare is not kept.
    m_pIcControl.reset();
    return 0;
  }
  // Type 0 clears the index, 1 and 2 bind it, and other values leave the index as it was.
  switch (m_pUserSetting->LockType) {
    case 0: m_portIndex = -1; break;
    case 1: m_portIndex = BindHubPort(this, &m_lockPortOk); break;
    case 2: m_portIndex = BindLockPort(this, &m_lockPortOk); break;
    default: break;
  }
  m_usbSpeed = ReadUsbSpeed(this);
  m_pIcControl->SetEntry(this);
  return 1;
}

// Returns the controller type, or -1 for an unknown identity or a failed probe. The identity must
// hold at least 10 bytes.
int CEntry::IdentifyIc(const uint8_t* identity) {
  if (identity == nullptr) return -1;
  const IdentityKind* kind = nullptr;
  for (const IdentityKind& k : kIdentityKinds)
    if (std::memcmp(identity, k.text, 10) == 0) {
      kind = &k;
      break;
    }
  if (kind == nullptr) return -1;
  if (kind->type >= 0) return kind->type;

  // Both kinds of "chipY 2015" report the same identity: their boot code
  // tells them apart once it runs.
  CIcControl probe(m_pDevice.get(), 2);
  std::vector<uint8_t> code;
  if (!ReadWholeFile(ExtMpPath("8851"), code) || code.empty()) return -1;
  // Open has not created m_pIcControl for this drive yet, so the download is given the temporary
  // probe object.
  if (DownloadBufferToRam(2, 0x0000, code.data(), static_cast<int>(code.size()), 0, &probe) != 1) return -1;
  uint8_t status[512] = {};
  if (probe.SendCmdB2(status, sizeof status) == 0) return -1;
  // Status bytes beyond the table are refused before they are used as an index. A status of 1
  // gives type 2, and 3 gives -1.
  if (status[0] >= std::size(kBootStatusTypes)) return -1;
  return kBootStatusTypes[status[0]];
}

// Returns 1 when the controller is ready. If the boot flag is already set, no code is loaded;
// otherwise the boot code is downloaded first. Either way the answer to the final AB command
// decides.
int CEntry::PrepareController() {
  if (!m_pIcControl) return 0;
  std::vector<uint8_t> reply(kChipReplyBytes);
  if (m_pIcControl->SendCmdA1(0, 0, 0, reply.data(), kChipReplyBytes) == 0) return 0;
  if (reply[kBootFlagByte] != 0) {
    SetNoMedia(1, 1);
  } else {
    SetNoMedia(1, 0);
    if (DownloadCodeFile(ExtMpPath(m_pIcControl->GetCodePath())) != 1) return 0;
  }
  uint8_t info[64] = {};
  return m_pIcControl->SendCmdAB(0, 0, 0, 255, info, sizeof info) != 0 ? 1 : 0;
}

// Returns -1 if a command fails, 0 if the chip map is empty, and otherwise a chip count. The first
// id found in the flash list goes into idText; if none is listed, it is the id of chip enable 0.
int CEntry::ReadFlashIds(std::string& idText, uint8_t* chipInfo, int reRead) {
  idText.clear();
  if (!m_pIcControl) return -1;
  std::vector<uint8_t> reply(kChipReplyBytes);
  if (m_pIcControl->SendCmdA1(0, 0, 0, reply.data(), kChipReplyBytes) == 0) return -1;
  if (chipInfo != nullptr) std::memcpy(chipInfo, reply.data(), kChipInfoBytes);

  bool matched = false;
  for (int ce = 0; ce < kChipEnables && !matched; ++ce) {
    const std::string text = FormatHexBytes(reply.data() + kFlashIdOffset + kFlashIdBytes * ce, kFlashIdBytes, "");
    const std::string listed = m_pFlashList != nullptr ? m_pFlashList->FindFlashId(text) : std::string();
    if (!listed.empty()) {
      idText = listed;
      matched = true;
    } else if (ce == 0) {
      idText = text;
    }
  }

  // The second command overwrites the reply, so the ids and the chip info have to be taken out
  // beforehand. The boot flag and the chip map below then come from the newer reply.
  if (reRead != 0 && m_pIcControl->SendCmdA1(1, 0, 0, reply.data(), kChipReplyBytes) == 0) return -1;
  m_bootTableFound = reply[kBootFlagByte] != 0 ? 1 : 0;

  const uint8_t map = reply[kChipMapByte];
  if (map == 0) return 0;
  int highest = 0;
  for (int bit = 0; bit < kChipEnables; ++bit)
    if ((map >> bit) & 1) highest = bit;
  // The highest set bit counts, not the number of bits. A map of 0x05 has bit 2 as its highest, so
  // 3 is rounded up to 4.
  return NextPowerOfTwo(highest + 1);
}

// Returns 1 when identification is finished and 0 or -1 when it is not. The old flash, id and name
// are cleared before the ids are read, so an early return does not show those of an earlier drive.
int CEntry::Identify() {
  if (!m_pIcControl) return 0;
  if (DownloadCodeFile(ExtMpPath(m_pIcControl->GetCodePath())) != 1) return 0;

  m_pFlash.reset();
  m_flashId.clear();
  m_flashName.clear();
  std::memset(m_chipInfo, 0, sizeof m_chipInfo);
  std::string idText;
  m_flashIdCount = ReadFlashIds(idText, m_chipInfo, 0);
  // A1 did not answer: the command's own error stands (not an unlisted flash).
  if (m_flashIdCount < 0 && idText.empty()) {
    m_flashIdCount = 0;
    AddEntryError(this, Location(SourceUnit::Entry, "ReadFlashIds"), "Read flash id fail");
    return 0;
  }
  auto findListed = [&](const std::string& id) {
    return m_pFlashList != nullptr ? m_pFlashList->FindFlashId(id) : std::string();
  };
  // Loads a section of the flash list as the current setting and returns its name. Without a list
  // the zeroed setting is installed.
  auto loadSetting = [&](const std::string& section) {
    FlashSetting fs{};
    if (m_pFlashList != nullptr) m_pFlashList->LoadFlashSetting(section, &fs);
    SetFlashSetting(fs);
    return GetFlashText(*m_pFlashSetting, kNameText);
  };
  const std::string listed = findListed(idText);
  const std::string shortId = idText.substr(0, kShortIdLength);

  // The chip map reported no chip. A listed id is still shown with its name and a count of -1, and
  // an unlisted one by its short id, but both end as a failure. Six FF bytes mean that nothing
  // answered, and no error is added for them.
  if (m_flashIdCount < 1) {
    if (!listed.empty()) {
      m_flashIdCount = -1;
      m_flashId = listed;
      m_flashName = loadSetting(listed);
    } else if (shortId == "FFFFFFFFFFFF") {
      return 0;  // no chip answered
    } else {
      m_flashIdCount = 1;
      m_flashId = shortId;
    }
    SetError(FailureCode::FlashNotListed);
    AddEntryError(this, Location(SourceUnit::Entry, "Identify"), "Flash id %s reports no chip or is not in the flash list",
                  m_flashId.c_str());
    return 0;
  }

  // A forced flash takes its setting from the user's id, whatever was read from the chip. The star
  // marks the name as forced.
  if (m_pUserSetting->IsSpecFlash != 0) {
    m_flashId = text::FromField(m_pUserSetting->SpecFlashId);
    m_flashName = "*" + loadSetting(m_flashId);
  } else if (!listed.empty()) {
    m_flashId = idText;
    m_flashName = loadSetting(idText);
  } else {
    m_flashId = shortId;
    return 0;  // unknown flash, not forced: shown, never produced
  }
  // Must precede the choice of the name and the flash model, which both use the count.
  if (m_pUserSetting->IsSpecChipCount != 0) m_flashIdCount = m_pUserSetting->SpecChipCount;
  const FlashTextField byCount = m_flashIdCount == 2   ? kName2Text
                                 : m_flashIdCount == 4 ? kName4Text
                                 : m_flashIdCount == 8 ? kName8Text
                                                       : kNameText;
  if (byCount != kNameText) {
    // A forced flash stays marked as such under its name by chip count too.
    const std::string name = GetFlashText(*m_pFlashSetting, byCount);
    // An empty name for this chip count keeps the general one.
    if (!name.empty()) m_flashName = (m_pUserSetting->IsSpecFlash != 0 ? "*" : "") + name;
  }
  // Without a name no flash model is built, yet the drive still counts as identified.
  if (m_flashName.empty()) return 1;

  auto flash = std::make_unique<CFlash>(m_flashIdCount, m_pFlashSetting.get(), m_pUserSetting.get());
  if (!flash->IsUsable()) {
    // A geometry the model cannot divide by never reaches a run.
    AddEntryError(this, Location(SourceUnit::Entry, "Identify"), "%s", flash->GetSettingError().c_str());
    m_flashName.clear();
    return 0;
  }
  flash->SetChipInfo(m_chipInfo, GetIcVersion(), true);
  // The model is installed after the geometry check, so m_pFlash stays empty for an unusable
  // setting.
  SetFlash(MakeFlashModelLink(std::move(flash)));

  if (DownloadCode(CODE_MP) != 1) return 0;
  std::vector<uint8_t> reply(kChipReplyBytes);
  if (m_pIcControl->SendCmdA1(1, 0, 0, reply.data(), kChipReplyBytes) == 0) return -1;
  m_bootTableFound = reply[kBootFlagByte] != 0 ? 1 : 0;
  if (m_bootTableFound != 0) {
    std::vector<uint8_t> record;
    const EntryLayerBuilders& builders = GetEntryLayerBuilders();
    // A missing reader gives -1 and is reported like a failed read. Neither stops identification,
    // which still returns 1.
    const int read = builders.readMpInfo ? builders.readMpInfo(*this, record) : -1;
    if (read <= 0) {
      // Reported as what it is: the record is there but could not be read.
      SetError(FailureCode::RecordUnreadable);
      AddEntryError(this, Location(SourceUnit::Entry, "Identify"), "Read MP information fail");
    } else if (record.size() > kRecordMinBytes) {
      // Stored low byte first: 0C 00 is schema 12. The two fields below are taken from schema 6
      // and 12 on; for older records the members keep their values.
      const uint16_t schema = static_cast<uint16_t>(record[kRecordSchemaAt] | record[kRecordSchemaAt + 1] << 8);
      m_capacity = ReadLe32(record.data() + kRecordCapacityAt);
      if (schema >= 6) m_seedOptimize = record[kRecordMultiBindAt];
      if (schema >= 12) m_mpMode = record[kRecordMpModeAt];
    }
  }
  return 1;
}
