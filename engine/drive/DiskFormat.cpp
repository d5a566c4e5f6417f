// The drive's disks after its system tables: for each disk of the settings
// LUN 0 is pointed at it, a file system is laid out (or an ISO image written
// to a CD-ROM disk), the drive gets a letter, the file system is waited for
// and the operator's files are copied; an encrypted disk gets its login
// block. Also the read/write check after production. File systems, copies,
// readiness and the check are the formatting library's (by ordinal).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "BuildSettings.h"
#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/drive/DriveTexts.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Md5.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/format/FormatExports.h"
#include "platform/paths/StationPaths.h"
#include "platform/text/Utf.h"

namespace {

constexpr uint32_t kLoginSector = 0xFFFFFFFF;
constexpr int kSector = 512;
constexpr int kFilePiece = 64 * 1024;
constexpr int kMoreReadyQuestions = 6;
constexpr uint8_t kNoLetter = 255;

enum DiskKind { kRemovable = 0, kLocal = 1, kCdRom = 2, kLogin = 3, kBoot = 4, kFloppy = 5 };
enum FileSystem { kFsNtfs = 3, kFsNone = 4, kFsFat12 = 5 };

// The warnings a disk can end with.
constexpr int kWarnCopy = 2, kWarnNotReady = 3, kWarnLogin = 4;

// The choice of a free letter and its binding, across all drives.
std::mutex& LetterLock() {
  static std::mutex lock;
  return lock;
}

// The library's calls that take a letter reach the unit through this
// module's letter table (the library links a table of its own).
const FormatProc* FormatLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { FormatSetUnitOpener(&OpenUnitOfDriveLetter); });
  return FormatOrdinals;
}

void Warn(CEntry* entry, int code) {
  if (CErrorEx* error = entry->GetErrorEx()) error->SetWarningCode(code);
}

std::string RootOf(uint8_t letter) { return std::string(1, static_cast<char>(letter)) + ":\\"; }

const char* BootStyleText(int style) { return style == 1 ? "XP" : style == 2 ? "WIN7" : "DOS"; }

// A vendor command that completed with a good status.
bool Done(CIcControl* ic, int sent) { return sent == 1 && ic->GetLastStatus() == 0; }

// The status word of a fresh controller status, combined with the guard.
bool StatusValue(CIcControl* ic, uint16_t* value) {
  uint8_t status[64] = {};
  if (!Done(ic, ic->SendCmdA0(0, 64, status, sizeof status))) return false;
  *value = static_cast<uint16_t>((status[16] | status[17] << 8) ^ build_settings::kDeviceSeedGuard);
  return true;
}

// A LUN change (LUN 0 shows disk `disk`); false after an error entry.
bool ChangeLun(CEntry* entry, int disk, int clearProtection, int withRefresh) {
  IDataPackageLink* package = entry->GetDataPackageLink();
  const int r = package != nullptr ? package->DownloadDiskInfo(0, disk, clearProtection, withRefresh) : 0;
  if (r > 0) return true;
  AddEntryError(entry, Location(SourceUnit::Entry, "4720"), "Change Lun 0 for disk %d fail", disk);
  return false;
}

// A free letter bound to the drive's volume, kept by the entry; false when
// there is none or the binding failed.
bool TakeDriveLetter(CEntry* entry) {
  if (entry->GetDriver() != kNoLetter) return true;
  std::lock_guard<std::mutex> hold(LetterLock());
  const uint8_t letter = GetFreeDriveLetter();
  if (letter == kNoLetter || entry->GetDevice() == nullptr || entry->GetDevice()->RestoreMountPoint(letter) != 1)
    return false;
  entry->SetDriver(letter);
  return true;
}

// Copies a folder to the drive's root; never to an unset letter.
bool CopyToDrive(CEntry* entry, const std::string& source) {
  if (entry->GetDriver() == kNoLetter) return false;
  const auto copy = formatlib::Bind<formatlib::kCopyFolder>(FormatLibrary());
  return copy(RootOf(entry->GetDriver()).c_str(), source.c_str()) != 0;
}

}  // namespace

int CEntry::FormatDisks() {
  CIcControl* ic = GetIcControl();
  if (ic == nullptr) return -1;
  if (SetNoMedia(1, -1) != 1) return -1;
  std::vector<uint8_t> info(2048, 0);
  if (ic->SendCmdA1(2, 0, 0, info.data(), static_cast<int>(info.size())) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "4601"), "SendCmdA1 fail");
    return -1;
  }
  if (info[144] == 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "4606"), "Scan boot table fail");
    return -1;
  }
  if (GetIcVersion() > 0 && DownloadCode(CODE_EXT01) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "4612"), "DownloadCode fail");
    return -1;
  }
  const UserSetting* us = GetUserSetting();
  IDataPackageLink* package = GetDataPackageLink();
  // The settings hold three disk records at most.
  const int disks = std::clamp<int>(us->DiskNum, 0, static_cast<int>(std::size(us->Disk)));
  for (int d = 0; d < disks; ++d) {
    const uint32_t sectors = package != nullptr ? package->GetUsbInfo(d) : 0;
    if (FormatDisk(d, sectors, us->Disk[d]) < 0) return -1;
  }
  return 0;
}

int CEntry::FormatDisk(int disk, uint32_t sectors, const DiskSetting& record) {
  const std::string copyPath = text::FromField(record.CopyPath);
  const std::string label = text::FromField(record.Volume);
  const bool copyRequired = !copyPath.empty();
  if (disk == 0 && record.DiskType == kCdRom) {
    if (!copyRequired) return 1;
    if (!ChangeLun(this, disk, 1, 0)) return -1;
    if (WriteFileToFlash(copyPath, 0) == 1) return 1;
    AddEntryError(this, Location(SourceUnit::Entry, "4651"), "Write Iso file fail");
    return -1;
  }
  const int bootImage = record.DiskType == kBoot ? record.BootType + 1 : -1;
  const int result = record.DiskType == kFloppy
                         ? FormatVolume(disk, 2880, label, kFsFat12, bootImage, record.OsType, copyRequired)
                         : FormatVolume(disk, sectors, label, record.FatFormat, bootImage, record.OsType, copyRequired);
  if (disk == 0 && record.DiskType == kLogin) {
    // An encrypted disk never passes without its login block: it is
    // written also when the file system did not become ready or the login
    // files could not be copied, and a block that does not verify fails.
    if (result < 0) return -1;
    bool copied = CopyToDrive(this, station::AppDirectory() + "Login/");
    if (!copied) Warn(this, kWarnCopy);
    const int login = SetLoginPassword(text::FromField(record.DiskPass));
    if (login < 0) return -1;
    if (login == 0) {
      Warn(this, kWarnLogin);
      AddEntryError(this, Location(SourceUnit::Entry, "4688"), "Login password verify fail at disk %d", disk);
      return -1;
    }
    return result > 0 && copied ? 1 : 0;
  }
  if (result <= 0) return result;
  if (record.DiskType == kCdRom) return 1;
  if (copyRequired && !CopyToDrive(this, copyPath)) {
    Warn(this, kWarnCopy);
    return 0;
  }
  return 1;
}

int CEntry::FormatVolume(int disk, uint32_t sectors, const std::string& label, int fileSystem, int bootImage,
                         int bootStyle, int copyRequired) {
  if (fileSystem == kFsNone) return ChangeLun(this, disk, 0, 1) ? 1 : -1;
  CIcControl* ic = GetIcControl();
  if (ic == nullptr) return -1;
  const FormatProc* library = FormatLibrary();
  if (fileSystem == kFsNtfs) {
    if (!ChangeLun(this, disk, 1, 1)) return -1;
    const auto ntfs = formatlib::Bind<formatlib::kFormatNtfs>(library);
    // The unit is the drive's handle: the letter may still be unset.
    if (ntfs(GetPortIndex(), GetDriver(), label.c_str(), "NTFS", 1, ic->GetDeviceHandle()) == 0) {
      AddEntryError(this, Location(SourceUnit::Entry, "4744"), "FormatByDll NTFS fail");
      return -1;
    }
    // The copy after it needs a letter (no readiness wait for NTFS).
    if (!TakeDriveLetter(this) && copyRequired != 0) {
      AddEntryError(this, Location(SourceUnit::Entry, "4790"), "CopyFiles fail");
      return -1;
    }
    return 1;
  }

  if (!ChangeLun(this, disk, 1, 0)) return -1;
  // The library writes with the standard commands of the unit, which a
  // controller in the no-medium state refuses: the medium is shown first.
  if (SetNoMedia(0, -1) != 1) return -1;
  const std::string fsName = GetFileSystemName(static_cast<unsigned>(fileSystem));
  const uint32_t volumeSectors = sectors == 2880 ? 2879 : sectors;
  int systemError = 0;
  const auto image = formatlib::Bind<formatlib::kFormatByImage>(library);
  if (image(ic->GetDeviceHandle(), GetDriver(), label.c_str(), volumeSectors, GetFormatHint(), fsName.c_str(),
            bootImage, BootStyleText(bootStyle), &systemError) == 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "4768"), "FormatByImage %s fail", fsName.c_str());
    if (systemError != 0) {
      if (CErrorEx* error = GetErrorEx()) {
        error->SetSysError(static_cast<unsigned long>(systemError));
        LogMp(this, 1, "Format Error: %s", error->GetSysErrorMsg().c_str());
      }
    }
    return -1;
  }
  if (!ChangeLun(this, disk, 1, 1)) return -1;
  if (!TakeDriveLetter(this)) {
    if (copyRequired == 0) return 0;
    AddEntryError(this, Location(SourceUnit::Entry, "4790"), "CopyFiles fail");
    return -1;
  }

  const auto ready = formatlib::Bind<formatlib::kIsFileSystemReady>(library);
  int answer = ready(GetDriver(), label.c_str());
  for (int i = 0; i < kMoreReadyQuestions && answer == 0; ++i) {
    if (!ChangeLun(this, disk, 1, 1)) return -1;
    answer = ready(GetDriver(), label.c_str());
    if (answer == 0 && ic->SendCmd00() != 1) break;
  }
  if (answer < 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "4811"), "File System Error at disk %d", disk);
    return -1;
  }
  if (answer > 0) return 1;
  Warn(this, kWarnNotReady);
  return 0;
}

int CEntry::SetLoginPassword(const std::string& password) {
  CIcControl* ic = GetIcControl();
  if (ic == nullptr) return -1;
  uint8_t block[kSector] = {};
  {
    CMd5 md5;
    const std::u16string key = text::ToUtf16(md5.DeriveLoginKey(password));
    const std::string bytes = text::ToUtf16Le(key);
    std::memcpy(block, bytes.data(), std::min(bytes.size(), sizeof block));
  }
  uint16_t value = 0;
  if (!StatusValue(ic, &value)) return -1;
  if (!Done(ic, ic->SendCmdAC(kLoginSector, 1, value, 1, block, kSector))) return -1;
  uint8_t back[kSector] = {};
  if (!StatusValue(ic, &value)) return -1;
  if (!Done(ic, ic->SendCmdAC(kLoginSector, 1, value, 0, back, kSector))) return -1;
  const int same = std::memcmp(block, back, kSector) == 0 ? 1 : 0;
  std::memset(block, 0, sizeof block);  // the key does not outlive the call
  return same;
}

int CEntry::WriteFileToFlash(const std::string& path, uint32_t firstSector) {
  CIcControl* ic = GetIcControl();
  if (ic == nullptr) return 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return 0;
  std::vector<uint8_t> piece(kFilePiece), back(kFilePiece);
  // Reads the next piece; its length in bytes (0 at the end).
  auto next = [&](std::vector<uint8_t>& into) {
    std::fill(into.begin(), into.end(), 0);
    file.read(reinterpret_cast<char*>(into.data()), kFilePiece);
    return static_cast<int>(file.gcount());
  };
  uint64_t offset = 0;
  for (int n = next(piece); n > 0; n = next(piece)) {
    const int count = (n + kSector - 1) / kSector;
    if (!Done(ic, ic->SendCmdAC(static_cast<uint32_t>(firstSector + offset / kSector), count, 0, 1, piece.data(),
                                count * kSector)))
      return 0;
    offset += static_cast<uint64_t>(n);
  }
  file.clear();
  file.seekg(0);
  offset = 0;
  for (int n = next(piece); n > 0; n = next(piece)) {
    const int count = (n + kSector - 1) / kSector;
    if (!Done(ic, ic->SendCmdAC(static_cast<uint32_t>(firstSector + offset / kSector), count, 0, 0, back.data(),
                                count * kSector)))
      return 0;
    if (std::memcmp(piece.data(), back.data(), static_cast<size_t>(n)) != 0) return 0;
    offset += static_cast<uint64_t>(n);
  }
  return 1;
}

int CEntry::RunH2TestAfterMp() {
  const UserSetting* us = GetUserSetting();
  if (us->IsRWTest == 0) return 0;
  if (us->RWTestType == 0 && GetDriver() != kNoLetter) {
    const auto check = formatlib::Bind<formatlib::kStartReadWriteCheck>(FormatLibrary());
    if (us->RWPercent > 0) SetReadWriteCheckPercent(GetPortIndex(), us->RWPercent);
    check(this, GetPortIndex(), text::FromField(us->H2TestPath).c_str(), GetDriver(), 1, nullptr);
  }
  return -1;
}

void CEntry::H2TestResultCallback(void* context, const char* text1, const char* text2, const char* result) {
  auto* entry = static_cast<CEntry*>(context);
  if (entry == nullptr) return;
  entry->m_h2TestText1 = text1 != nullptr ? text1 : "";
  entry->m_h2TestText2 = text2 != nullptr ? text2 : "";
  const std::string outcome = result != nullptr ? result : "";
  entry->m_h2TestText3 += "H2Test Result:\r\n" + outcome + "\r\n";
  LogMp(entry, 1, "H2Test Result:");
  LogMp(entry, 0, "%s", outcome.c_str());
}
