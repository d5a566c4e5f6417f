// The production modes: the code head every mode but "High scan" shares,
// the factory scan of modes 0 and 3, the stand scan with its SLC and
// page-mask recycling retries, the re-production from the production record
// ("High scan"), the erase of mode "Clear" and the read-retry test.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/collset/CollsetManager.h"
#include "engine/device/IcControl.h"
#include "engine/drive/EngineState.h"
#include "engine/drive/RunSteps.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/ReadRetryTest.h"
#include "engine/flash/Scan.h"
#include "engine/record/MpInfoManager.h"
#include "engine/record/SerialNumberMaker.h"
#include "engine/record/TableReader.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Archive.h"
#include "engine/support/ByteOrder.h"
#include "engine/support/FileHelpers.h"
#include "engine/table/ConfigTable.h"
#include "engine/table/RandSeedTable.h"
#include "flow/FlowControl.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"

namespace {

// Receives the two-byte address of the reserved RAM. The seed address occupies 0x3544 and 0x3545,
// so the two fields sit side by side and a write longer than two bytes to either would reach
// beyond its field.
constexpr uint16_t kReservedAddressAt = 0x3546;
constexpr uint16_t kSeedAddressAt = 0x3544;
constexpr uint32_t kExtRecycle = 0x40;
constexpr uint32_t kExtRetryTable = 0x08;
// The ExtFlag bits that a production record may override, together 0xA0000. The remaining bits
// stay as the current flash setting has them.
constexpr uint32_t kExtRecordedBits = 0x20000 | 0x80000;
constexpr uint32_t kExtAMode = 0x80000;
// Records with a higher schema number are refused in ApplyRecord, because their layout is unknown
// to this engine.
constexpr uint16_t kNewestSchema = CMpInfoManager::kSchemaVersion;
// Index into the reply of command A1. A nonzero byte there means that a boot table was found,
// which is the precondition for reading the record from the flash.
constexpr int kBootTableFlagAt = 144;
constexpr int kPrepareReplyBytes = 2048;

std::string DebugFile(int port, const char* name) { return station::DebugPortFolder(port) + name; }

// Moves a dump aside: the target goes, the source is copied there and removed.
void MoveDump(int port, const char* from, const char* to) {
  // The target is removed first because copy_file without options refuses to overwrite an existing
  // file. The source goes away after a successful copy, so a failed copy leaves it in place.
  // Errors are dropped: a missing dump does not stop production, though an older target is gone by
  // then.
  std::error_code ignored;
  const std::string source = DebugFile(port, from), target = DebugFile(port, to);
  std::filesystem::remove(target, ignored);
  if (std::filesystem::copy_file(source, target, ignored)) std::filesystem::remove(source, ignored);
}

}  // namespace

// ---- shared pieces

int CEntry::DownloadReservedAddress() {
  // Returns 0 or -1, while the download itself reports success as 1. The aligned address is sent
  // high byte first, so 0x4A00 goes out as 4A 00. SetReservedRam runs first, ahead of the read of
  // m_reservedRamAligned.
  SetReservedRam(m_reservedRam);
  const uint8_t address[2] = {static_cast<uint8_t>(m_reservedRamAligned >> 8), static_cast<uint8_t>(m_reservedRamAligned)};
  return DownloadBufferToRam(0, kReservedAddressAt, address, sizeof address, 0) == 1 ? 0 : -1;
}

// Common start of the modes that do not work from a production record. The steps build on one
// another: the production code must be in the controller before the reserved address and the init
// parameters are written for it. The caller supplies the text for a failed code download; the
// result is 0 or -1.
int CEntry::PrepareCode(const char* downloadMessage) {
  if (DownloadCode(CODE_MP) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "PrepareCode"), "%s", downloadMessage);
    return -1;
  }
  if (SetNoMedia(1, 0) != 1) return -1;
  if (DownloadReservedAddress() < 0) return -1;
  if (DownloadInitParams() != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "PrepareCode"), "DownloadInitParams fail!");
    return -1;
  }
  return 0;
}

void CEntry::MakeSerialNumber() {
  // The maker may be null for the current settings, and then m_serialNumber keeps its earlier
  // value.
  std::unique_ptr<CSerialNumberMaker> maker = MakeSerialNumberMaker(*m_pUserSetting);
  if (maker) m_serialNumber = maker->GetSerialNumber(m_portIndex);
}

// Builds the data package through the processPackage hook. The old package is dropped first and a
// partial one after a failure, so a result of -1 leaves m_pDataPackage empty. A line of 0 means
// that the caller still has a fallback: the failure code is not set and the general message is
// left out. A nonzero line makes the failure final.
int CEntry::ProcessPackage(int resultKind, int line) {
  const RunSteps& steps = GetRunSteps();
  m_pDataPackage.reset();
  if (!steps.processPackage) {
    AddEntryError(this, Location(SourceUnit::Entry, "ProcessPackage"), "The data package is not in this build");
    if (line != 0) {
      SetError(FailureCode::PackageOrScanFailed);
      AddEntryError(this, Location(SourceUnit::Entry, "ProcessPackage"), "DataPackage process fail!");
    }
    return -1;
  }
  if (steps.processPackage(*this, resultKind) < 0) {
    m_pDataPackage.reset();
    if (line != 0) {
      SetError(FailureCode::PackageOrScanFailed);
      AddEntryError(this, Location(SourceUnit::Entry, "ProcessPackage"), "DataPackage process fail!");
    }
    return -1;
  }
  return 0;
}

// Runs the block scan through its hook and moves the progress from 15 to 95 percent. When the hook
// itself fails, just the message is added here; the failure code is set in this method when the
// hook is absent.
int CEntry::ScanStep() {
  const RunSteps& steps = GetRunSteps();
  if (m_pProgress) m_pProgress->ReportPercent(15);
  if (!steps.scanWithMode) {
    SetError(FailureCode::PackageOrScanFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "ScanWithMode"), "The block scan is not in this build");
    AddEntryError(this, Location(SourceUnit::Entry, "ScanWithMode"), "Scan fail!");
    return -1;
  }
  if (steps.scanWithMode(*this) < 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "ScanWithMode"), "Scan fail!");
    return -1;
  }
  if (m_pProgress) m_pProgress->ReportPercent(95);
  return 0;
}

// Scans the valid blocks for factory bad marks and leaves the result in m_scanBuffer. It needs the
// flash model and a pre-scan object, which FactoryScanMode creates and runs beforehand.
int CEntry::FactoryScan() {
  CFlash* flash = GetFlash();
  CPreScan* preScan = GetPreScan();
  if (flash == nullptr || preScan == nullptr) {
    AddEntryError(this, Location(SourceUnit::Entry, "FactoryScan"), "Factory scan fail!");
    return -1;
  }
  // Declared ahead of the scan, which receives its address, so that it is destroyed after the
  // scan.
  CPlaneAddressMapper mapper(flash, 0, 0, 0);
  CScan scan(this, 0);
  std::vector<int> blocks;
  for (int block = 0; block < flash->m_totalBlocks; ++block)
    if (flash->IsBlockValid(static_cast<unsigned>(block))) blocks.push_back(block);
  scan.SetScanBlocks(std::move(blocks), &mapper, 0, 0);
  // A negative count is clamped to 0 before the cast, since as size_t it would become a huge
  // allocation. The buffer starts zeroed.
  m_scanBuffer.assign(static_cast<size_t>(std::max<int64_t>(0, flash->GetTotalCount(2))), 0);
  const FlashSetting* fs = m_pFlashSetting.get();
  // One sector per page forces read mode 1, whatever the user chose. Otherwise a nonzero
  // SpecSectorMode wins, and 2 is the default: SectorOfPage 4 with SpecSectorMode 3 gives 3, with
  // SpecSectorMode 0 it gives 2.
  preScan->SetReadMode(fs->SectorOfPage == 1 ? 1 : (m_pUserSetting->SpecSectorMode != 0 ? m_pUserSetting->SpecSectorMode : 2));
  if (scan.ScanFactoryBadBlock(m_scanBuffer.data()) < 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "FactoryScan"), "Factory scan fail!");
    return -1;
  }
  return 0;
}

// ---- modes 0, 3 and 4, the retry test

int CEntry::RunFactoryScan() {
  if (PrepareCode("DownloadCode(CODE_MP) fail!") < 0) return -1;
  return FactoryScanMode();
}

int CEntry::RunClearFactoryScan() {
  if (PrepareCode("Download mp code fail!") < 0) return -1;
  // A stop request is tested first, so the erase does not start after the user has stopped the
  // port. Both cases end with the same message.
  if (IsStopRequested() != 0 || EraseAllBlocks(nullptr) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunClearFactoryScan"), "EraseAllBlocks fail!");
    return -1;
  }
  return FactoryScanMode();
}

int CEntry::FactoryScanMode() {
  m_pPreScan = MakePreScanLink(std::make_unique<CPreScan>(this, nullptr));
  if (GetPreScan()->Run(1) < 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "FactoryScanMode"), "PreScan fail!");
    return -1;
  }
  if (FactoryScan() < 0) return -1;
  MakeSerialNumber();
  if (ProcessPackage(2, 1) < 0) return -1;
  // Runs once a package exists; its outcome does not change the result of the mode.
  FindBestRetryPerPlane();
  return 0;
}

// The common start followed by the erase, with no pre-scan, scan or package. The null bitmap is
// what the other modes without a plane selection pass as well.
int CEntry::RunClear() {
  if (PrepareCode("Download mp code fail!") < 0) return -1;
  if (IsStopRequested() != 0 || EraseAllBlocks(nullptr) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunClear"), "EraseAllBlocks fail!");
    return -1;
  }
  return 0;
}

// Needs the pre-scan result but builds no package. The result of the test becomes the result of
// the mode.
int CEntry::RunRetryTest() {
  if (PrepareCode("DownloadCode(CODE_MP) fail!") < 0) return -1;
  m_pPreScan = MakePreScanLink(std::make_unique<CPreScan>(this, nullptr));
  if (GetPreScan()->Run(0) < 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunRetryTest"), "PreScan fail!");
    return -1;
  }
  CReadRetryTest test(this);
  return test.Run();
}

// ---- mode 1

int CEntry::RunStandScan() {
  if (PrepareCode("DownloadCode(CODE_MP) fail!") < 0) return -1;
  FlashSetting* fs = m_pFlashSetting.get();
  CFlash* flash = GetFlash();
  // An empty file name means that no seeds are used and the controller's seed address is left
  // alone. Otherwise the seed words go to their own RAM space first and the address field is
  // pointed at them second, so the field does not refer to a space that is yet to be filled.
  if (fs->RandSeedFileName[0] != 0) {
    CRandSeedTable seeds(this, nullptr, fs);
    std::vector<uint8_t> words;
    seeds.GetSeeds(words, true);
    const uint16_t space = seeds.GetSeedSpace();
    if (words.empty() || DownloadBufferToRam(0, space, words.data(), static_cast<int>(words.size()), 0) != 1) {
      AddEntryError(this, Location(SourceUnit::Entry, "RunStandScan"), "Download randomizer seed fail");
      return -1;
    }
    // High byte first, like the reserved address: a space of 0x5200 is sent as 52 00.
    const uint8_t address[2] = {static_cast<uint8_t>(space >> 8), static_cast<uint8_t>(space)};
    if (DownloadBufferToRam(0, kSeedAddressAt, address, sizeof address, 0) != 1) {
      AddEntryError(this, Location(SourceUnit::Entry, "RunStandScan"), "Download randomizer seed addr fail");
      return -1;
    }
  }
  const int planes = flash->m_totalPlanes;
  // One bit per plane, low bit first, rounded up to whole bytes. Ten planes take (10 + 7) / 8 = 2
  // bytes, filled with FF 03, so the unused high bits stay 0. The same bitmap goes to the erase
  // and to the pre-scan.
  std::vector<uint8_t> planeBitmap(static_cast<size_t>((planes + 7) / 8), 0);
  for (int p = 0; p < planes; ++p) planeBitmap[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  if (IsStopRequested() != 0 || EraseAllBlocks(planeBitmap.data()) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunStandScan"), "EraseAllBlocks fail!");
    return -1;
  }
  m_pPreScan = MakePreScanLink(std::make_unique<CPreScan>(this, planeBitmap.data()));
  CPreScan* preScan = GetPreScan();
  if (preScan->Run(0) < 0) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunStandScan"), "PreScan fail!");
    return -1;
  }
  if (ScanStep() < 0) return -1;
  MakeSerialNumber();

  const int kind = preScan->GetResultKind();
  // Kind 0 is a scan for test purposes. The user is told that the scan is done, if a message hook
  // is installed, and -1 keeps the run from going on to production.
  if (kind == 0) {
    const EngineSetup setup = GetEngineSetup();
    if (setup.message != nullptr) setup.message("扇区数据扫描完成, 测试用, 量产不再继续!", "扫描完成", 0);
    return -1;
  }
  const bool wordLineFlash = (fs->NandFlashFlag & kNandFlagWordLine) != 0;
  // Recycling is ruled out for word-line flash even when its flag is set.
  const bool recycle = (fs->ExtFlag & kExtRecycle) != 0 && !wordLineFlash;
  if (ProcessPackage(kind, 0) == 0 && !recycle) {
    FindBestRetryPerPlane();
    return 0;
  }
  if (preScan->IsWordLineMode() != 0) {
    // The word-line scan did not give a package: once more in SLC use.
    MoveDump(m_portIndex, "Slc_ScanBuffer.bin", "Slc_ScanBuffer_remove.bin");
    MoveDump(m_portIndex, "ScanBuffer.bin", "ScanBuffer_bad.bin");
    const RunSteps& steps = GetRunSteps();
    // Success is 0 for this hook, unlike the engine calls around it that return 1.
    if (!steps.setSlcMode || steps.setSlcMode(*this, 1) != 0) {
      AddEntryError(this, Location(SourceUnit::Entry, "RunStandScan"), "SetSlcMode fail!");
      return -1;
    }
    if (ScanStep() < 0) return -1;
    m_slcScanBuffer.clear();
    // The kind was read before the switch to SLC, so the second package is built with the same
    // one. This is the last attempt, hence the nonzero line that sets the failure code.
    if (ProcessPackage(kind, 1) < 0) return -1;
    FindBestRetryPerPlane();
    return 0;
  }
  if (!recycle) return -1;
  return RecycleStandScan();
}

// Tries to gain capacity by scanning again with other page masks for the planes whose mask matches
// setting 0. The first scan's buffer and package are held aside meanwhile, and they come back if
// the second result is worse.
int CEntry::RecycleStandScan() {
  const RunSteps& steps = GetRunSteps();
  CFlash* flash = GetFlash();
  CPreScan* preScan = GetPreScan();
  // A lower bin is the better one. 255 stands in for the grade when the first attempt left no
  // package or the grade cannot be asked for, so nearly any other grade beats it.
  const int oldGrade = m_pDataPackage && steps.packageCapacityBin ? steps.packageCapacityBin(*this) : 255;
  // The first package already reaches the bin that the pre-scan expects, so a second scan has
  // nothing to gain. With an expected bin of 3 and a package in bin 2 or 3 it stops here; a
  // package in bin 4 goes on.
  if (preScan->GetCapacityBin() >= oldGrade) {
    FindBestRetryPerPlane();
    return 0;
  }
  const int planes = flash->m_totalPlanes;
  const int maskBytes = preScan->PageMaskBytes();
  // A copy of the current masks, with the recycled planes' rows replaced.
  std::vector<uint8_t> masks(static_cast<size_t>(planes) * static_cast<size_t>(maskBytes), 0);
  std::vector<bool> listed(static_cast<size_t>(planes), false);
  bool any = false;
  for (int p = 0; p < planes; ++p) {
    const uint8_t* mask = preScan->GetPageMask(p, 0);
    // The masks lie plane after plane in one array: with 32 mask bytes, plane 3 starts at offset
    // 96. The row of a plane without a mask stays zero.
    uint8_t* row = masks.data() + static_cast<size_t>(p) * maskBytes;
    if (mask != nullptr) std::memcpy(row, mask, static_cast<size_t>(maskBytes));
    // Planes whose mask is not that of setting 0 keep the copied row and stay unlisted, which
    // later makes them take their data from the first scan.
    if (mask == nullptr || !flash->MatchesPageMaskSetting(0, mask)) continue;
    listed[p] = any = true;
    // Setting 1 replaces the row copied above. The change is made in the local array and reaches
    // the pre-scan through SetPageMasks.
    flash->LoadPageMaskSetting(1, row, nullptr);
    preScan->SetPlaneRetry(p, 0);
  }
  if (!any) return 0;

  std::vector<uint8_t> saved;
  {
    // The snapshot must be taken before SetPageMasks replaces the masks. The archive has its own
    // scope so that it is finished before the bytes are used.
    CArchive out(saved, CArchive::store);
    preScan->Serialize(out, CPreScan::kFileVersion);
  }
  preScan->SetPageMasks(masks.data(), 1);
  std::vector<uint8_t> oldBuffer = std::move(m_scanBuffer);
  m_scanBuffer.clear();
  std::unique_ptr<IDataPackageLink> oldPackage = std::move(m_pDataPackage);
  // Reads the snapshot back with the version it was written with and returns the first scan's
  // package and buffer. It moves them out of the locals, so it can do its work just once.
  auto restore = [&] {
    CArchive in(saved.data(), saved.size());
    preScan->Serialize(in, CPreScan::kFileVersion);
    m_pDataPackage = std::move(oldPackage);
    m_scanBuffer = std::move(oldBuffer);
  };
  if (ScanStep() < 0) {
    restore();
    return -1;
  }
  // The planes that were not recycled keep what the first scan found. A
  // block's record length follows from the buffer (read mode 3 holds both
  // halves, one after the other).
  const int blocks = flash->m_totalBlocks;
  const int halves = preScan->GetReadMode() == 3 ? 2 : 1;
  // Records can be copied by offset just when both scans produced buffers of the same size.
  // Otherwise the new buffer is used as it is.
  if (blocks > 0 && oldBuffer.size() == m_scanBuffer.size()) {
    // The size of one block's record in one half. A buffer of 8000 bytes with 1000 blocks and read
    // mode 3 gives 8000 / 2000 = 4 bytes.
    const size_t record = oldBuffer.size() / static_cast<size_t>(blocks * halves);
    CPlaneAddressMapper mapper(flash, 0, 0, 0);
    for (int block = 0; block < blocks; ++block) {
      if (!flash->IsBlockValid(static_cast<unsigned>(block))) continue;
      const int plane = mapper.GetPlaneIndex(block);
      // The range check comes before the lookup in listed, which has one entry per plane. Recycled
      // planes are skipped because their new data is wanted.
      if (plane < 0 || plane >= planes || listed[static_cast<size_t>(plane)]) continue;
      for (int half = 0; half < halves; ++half) {
        // The second half starts after the records of the whole first half. With 1000 blocks and
        // 4-byte records, block 10 is at 40 in the first half and at (1000 + 10) * 4 = 4040 in the
        // second.
        const size_t at = (static_cast<size_t>(half) * blocks + block) * record;
        std::memcpy(m_scanBuffer.data() + at, oldBuffer.data() + at, record);
      }
    }
  }
  // The new package stays if its bin is not worse: from old bin 3, a 2 or 3 is kept and a 4 brings
  // the first result back. The grade is asked for after ProcessPackage succeeded, so there is a
  // package to grade.
  if (ProcessPackage(preScan->GetResultKind(), 0) == 0 &&
      (!steps.packageCapacityBin || oldGrade >= steps.packageCapacityBin(*this))) {
    oldPackage.reset();
    oldBuffer.clear();
  } else {
    restore();
  }
  FindBestRetryPerPlane();
  return 0;
}

// ---- mode 2

int CEntry::ReadRecordForHighScan(std::vector<uint8_t>& record) {
  // Gives the failures below one failure code and returns -1, so that each check can leave in one
  // statement.
  auto fail = [&](const char* format, int value) {
    SetError(FailureCode::RecordUnreadable);
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), format, value);
    return -1;
  };
  uint8_t reply[kPrepareReplyBytes] = {};
  if (!m_pIcControl || m_pIcControl->SendCmdA1(1, 0, 0, reply, sizeof reply) == 0) return fail("SendCmdA1 fail", 0);
  if (reply[kBootTableFlagAt] == 0) return fail("Scan boot table fail", 0);
  // The production code is loaded before the table reader is used, which talks to the controller
  // through this entry.
  if (DownloadCode(CODE_MP) != 1) return fail("Down load mp code fail", 0);
  CTableReader reader(this);
  if (reader.ReadMpInfo() == 0) return fail("Read MPInfo fail!", 0);
  reader.GetData(record);
  return 0;
}

int CEntry::ApplyRecord(std::vector<uint8_t>& record, bool fromFlash) {
  // The same checks for a record from the flash and from the debug file:
  // both come from outside the engine.
  const int length = static_cast<int>(record.size());
  // The length is checked in two steps before any header field is read, as the fields sit at fixed
  // offsets within kHeaderBytes.
  if (length < 1) {
    SetError(FailureCode::RecordUnreadable);
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "Read MPInfo datalenth = %d", length);
    return -1;
  }
  if (length < CMpInfoManager::kHeaderBytes) {
    SetError(FailureCode::RecordUnreadable);
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "Read MPInfo datalenth = %d, less than HistorySize", length);
    return -1;
  }
  const uint8_t* header = record.data();
  const uint16_t schema = GetLe16(header + CMpInfoManager::kSchemaAt);
  if (schema > kNewestSchema) {
    SetError(FailureCode::NewerRecord);
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "Your Tandrel version is too low, please update your Tandrel.");
    return -1;
  }
  if (fromFlash) {
    FlashSetting* fs = m_pFlashSetting.get();
    // The recorded flags replace the current ones unless HigSetting asks for the current settings.
    // Records up to schema 2 are left out of this.
    if (m_pUserSetting->HigSetting == 0 && schema > 2) {
      const uint16_t flag = GetLe16(header + CMpInfoManager::kNandFlashFlagAt);
      const uint16_t enable = GetLe16(header + CMpInfoManager::kNandEnableInfoAt);
      // Bit 0x8000 comes from the current setting, bit 0x0200 is cleared and the rest comes from
      // the record. A recorded 0x8210 with a current 0x0001 gives 0x0010.
      fs->NandFlashFlag = static_cast<uint16_t>(((flag & ~0x8000) | (fs->NandFlashFlag & 0x8000)) & ~0x0200);
      // Bits 0x8800 stay as currently set and the others come from the record: recorded 0x0812
      // with current 0x8000 gives 0x8012.
      fs->NandEnableInfo = static_cast<uint16_t>((enable & ~0x8800) | (fs->NandEnableInfo & 0x8800));
      if (schema > 10) {
        const uint32_t ext = GetLe32(header + CMpInfoManager::kExtFlagAt);
        fs->ExtFlag = (fs->ExtFlag & ~kExtRecordedBits) | (ext & kExtRecordedBits);
        // Tested on the merged flags, so it must follow the assignments above. The configuration
        // table is built again after the command has changed.
        if ((fs->NandFlashFlag & kNandFlagWordLine) == 0 && (fs->ExtFlag & kExtAMode) == 0) {
          fs->ESLCAccessCmd = fs->ESLCAbortCmd;
          if (CConfigTable* config = GetConfigTable()) config->Build();
        }
      }
    }
    // Records before schema 4 name no table plane, so the whole plane list is used. Later ones add
    // the single recorded plane.
    if (schema < 4) {
      std::vector<int> all;
      for (int p = 0; p < GetFlash()->m_totalPlanes; ++p) all.push_back(p);
      m_planeList = std::move(all);
    } else {
      m_tablePlane = GetLe16(header + CMpInfoManager::kTablePlaneAt);
      m_planeList.push_back(m_tablePlane);
    }
    if (DownloadReservedAddress() < 0) {
      AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "DownloadBufferToRam fail");
      return -1;
    }
  }
  // Both sources meet here, with the length already checked. The manager must have been created by
  // RunHighScan.
  if (GetMpInfoManager()->Unpack(record.data(), length) != 1) {
    SetError(FailureCode::RecordUnreadable);
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "m_pMpInfoManager data error");
    return -1;
  }
  record.clear();
  // The recorded read-retry parameters come back with the pre-scan result.
  if (!fromFlash && DownloadReservedAddress() < 0) return -1;
  return 0;
}

int CEntry::RunHighScan() {
  const EntryLayerBuilders& builders = GetEntryLayerBuilders();
  // Created first because ApplyRecord unpacks the record into it.
  m_pMpInfoManager = builders.newMpInfoManager ? builders.newMpInfoManager(*this) : nullptr;
  if (!m_pMpInfoManager) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "The production record is not in this build");
    return -1;
  }
  std::vector<uint8_t> record;
  bool fromFile = false;
  // A debug file that cannot be read is no error: fromFile stays false and the record is read from
  // the flash instead.
  if (m_pFlowControl && m_pFlowControl->IsLoadMpInfo() != 0) fromFile = ReadWholeFile(DebugFile(m_portIndex, "MPInfo.dat"), record);
  if (!fromFile && ReadRecordForHighScan(record) < 0) return -1;
  if (ApplyRecord(record, !fromFile) < 0) return -1;

  const RunSteps& steps = GetRunSteps();
  CCollsetManager* manager = steps.collsetManager && m_pDataPackage ? steps.collsetManager(*this) : nullptr;
  const int optimize = m_pUserSetting->OptimizeType;
  bool reprocess = false;
  if (manager != nullptr) {
    CPlaneAddressMapper* bind = manager->GetBindMapper();
    // With OptimizeType 2 the missing trans page decides; with other types a bind count of 2 or
    // more does. Without a manager the flag stays false.
    reprocess = (bind != nullptr && bind->GetBindCount() >= 2 && optimize != 2) ||
                (optimize == 2 && manager->GetTransPage() == nullptr);
  }

  const FlashSetting* fs = m_pFlashSetting.get();
  // Picks the retry table to read from the controller. RetryType 2 or 3 selects table 1, otherwise
  // the ExtFlag bit selects table 0. Since 0 is a valid table, -1 stands for none.
  const int retryTable = fs->RetryType == 2 || fs->RetryType == 3 ? 1 : ((fs->ExtFlag & kExtRetryTable) != 0 ? 0 : -1);
  if (retryTable >= 0) {
    if (DownloadCode(CODE_MP) != 1) {
      SetError(FailureCode::RecordUnreadable);
      AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "Down load mp code fail");
      return -1;
    }
    CPreScan* preScan = GetPreScan();
    if (preScan == nullptr || preScan->ReadControllerRetryTable(retryTable) < 0) return -1;
  }
  MakeSerialNumber();
  m_loadTable = m_pFlowControl ? m_pFlowControl->IsLoadTable() : 0;
  // The scan buffer is rebuilt when the binding calls for it and HigSetting is 1 as well. This
  // precedes the init parameters and the erase.
  if (reprocess && m_pUserSetting->HigSetting == 1) {
    LogMp(this, 1, "ReProcess data...");
    if (!steps.rebuildScanBuffer) {
      AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "The scan-buffer rebuild is not in this build");
      return -1;
    }
    if (steps.rebuildScanBuffer(*this) != 0) return -1;
  }
  if (SetNoMedia(1, 0) != 1) return -1;
  if (DownloadInitParams() != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "DownloadInitParams fail!");
    return -1;
  }
  // The erase comes last. By then the record, which may have come from this very flash, has been
  // read and unpacked.
  if (IsStopRequested() != 0 || EraseAllBlocks(nullptr) != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunHighScan"), "EraseAllBlocks fail!");
    return -1;
  }
  return 0;
}
