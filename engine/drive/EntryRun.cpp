// The body of a production run: set-up (no-medium, flow file, progress,
// configuration record, controller RAM, page order), the step of the
// operator's mode, the system tables with their retries over fill-block
// types and failed blocks, the disks and the read/write check. The steps of
// the layers that plan and format the drive come through RunSteps.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/collset/Collset.h"
#include "engine/collset/CollsetManager.h"
#include "engine/drive/RunSteps.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/ReadRetryTest.h"
#include "engine/package/DataPackage.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/table/ConfigRecordLink.h"
#include "engine/table/ConfigTable.h"
#include "engine/table/RandSeedTable.h"
#include "flow/FlowControl.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"

namespace {

// Bit of FlashSetting::ExtFlag. Like the word-line flag, it makes RunMp load a page order map
// before the scan.
constexpr uint32_t kExtAMode = 0x80000;
// Room for the read-retry entries of all planes laid end to end in FindBestRetryPerPlane. With 4
// planes an entry can have at most 128 bytes.
constexpr int kRetryBufferBytes = 512;

}  // namespace

// The table is built at the first call, so its use does not depend on the order in which source
// files are initialised. Every caller gets the same changeable object, which InstallRunLayers
// fills; steps can be unset, so test one before calling it.
RunSteps& GetRunSteps() {
  static RunSteps steps;
  return steps;
}

// Port indexes start at 0 but the file names at 1: port index 0 opens flow1.xml.
void CEntry::OpenFlow() {
  const std::string path = station::FolderPath(station::Folder::Flow) + "flow" + std::to_string(m_portIndex + 1) + ".xml";
  m_pFlowControl = std::make_unique<CFlowControl>(path.c_str(), m_flashId.c_str(), m_flashIdCount);
}

// Returns 0 for a finished run and -1 for a failed one. The order is fixed: settings and flow file
// first, then the scan that yields the data package, then the system tables, then the disks.
int CEntry::RunMp() {
  if (SetNoMedia(1, -1) != 1) return -1;
  OpenFlow();
  m_pProgress = std::make_unique<CProgressReporter>(m_pfnProgress, m_portIndex);
  auto config = std::make_unique<CConfigTable>(this);
  // The table stays in a local pointer until it is built, so a failed build leaves m_pConfigTable
  // as it was.
  if (config->Build() != 1) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "Build config table fail!");
    return -1;
  }
  m_pConfigTable = MakeConfigRecordLink(std::move(config));
  InitRamLayout();
  CalcRamBudget();

  FlashSetting* fs = m_pFlashSetting.get();
  CFlash* flash = GetFlash();
  if (fs != nullptr && flash != nullptr && ((fs->NandFlashFlag & kNandFlagWordLine) != 0 || (fs->ExtFlag & kExtAMode) != 0)) {
    // The pages that hold data in order: the map of page-mask setting 1.
    std::vector<uint8_t> bitmap(static_cast<size_t>(std::max(1, m_pFlash->GetPageMaskBytes())), 0);
    // The order map is set only when the mask could be loaded; a failed load does not stop the
    // run. The bitmap has at least one byte even when the mask size is 0.
    if (flash->LoadPageMaskSetting(1, bitmap.data(), nullptr)) flash->SetPageOrderMap(bitmap.data());
  }

  // A flow file that asks for the retry test replaces production: no scan, tables or disks follow,
  // and the test's result is the run's result.
  if (m_pFlowControl->IsTestRetry() != 0) return RunRetryTest();

  // Modes 0 to 3 go on to the system tables after their scan. Mode 4 only clears the drive and
  // returns from here.
  switch (m_pUserSetting->ScanLevel) {
    case 0:
      if (RunFactoryScan() < 0) return -1;
      break;
    case 1:
      if (RunStandScan() < 0) return -1;
      break;
    case 2:
      if (RunHighScan() < 0) return -1;
      break;
    case 3:
      if (RunClearFactoryScan() < 0) return -1;
      break;
    case 4:
      return RunClear() < 0 ? -1 : 0;
    default:
      AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "Unknown production mode %d", m_pUserSetting->ScanLevel);
      break;
  }
  // Without a package the table step could only return -1, so the run ends here with the reason in
  // the error list.
  if (!m_pDataPackage) {
    AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "No data package to write the system tables from");
    return -1;
  }
  if (WriteTables() < 0) return -1;

  const RunSteps& steps = GetRunSteps();
  // Formatting is required, so an uninstalled step fails the run. The H2 test further down is
  // optional and is just left out.
  if (!steps.formatDisks) {
    SetError(FailureCode::FormattingFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "Disk formatting is not in this build");
    AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "Format fail!");
    return -1;
  }
  if (steps.formatDisks(*this) < 0) {
    SetError(FailureCode::FormattingFailed);
    AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "Format fail!");
    return -1;
  }
  // The test's return value is not used; a run that gets this far returns 0.
  if (steps.runH2TestAfterMp) steps.runH2TestAfterMp(*this);
  return 0;
}

// The write step answers in three ways: above 0 is done, below 0 ends everything at once, and 0
// means try again with another fill type or fewer blocks. Returns 0 on success and -1 after
// recording the failure.
int CEntry::WriteTables() {
  const RunSteps& steps = GetRunSteps();
  // Returns -1 so that callers can leave with one statement. A null reason adds only the general
  // line.
  auto fail = [&](const char* why) {
    SetError(FailureCode::SystemTablesNotWritten);
    if (why != nullptr) AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "%s", why);
    AddEntryError(this, Location(SourceUnit::Entry, "RunMp"), "Write System Table fail!");
    return -1;
  };
  if (!steps.writeSystemTables) return fail("System table writing is not in this build");
  FlashSetting* fs = m_pFlashSetting.get();
  // The configured type goes first and is not repeated: with FillBlockType 3 the order is 3, 0, 1,
  // 2, 4, 5, 6. Word-line flash tries the configured type alone.
  std::vector<uint8_t> candidates{fs->FillBlockType};
  if ((fs->NandFlashFlag & kNandFlagWordLine) == 0)
    for (uint8_t type = 0; type <= 6; ++type)
      if (std::find(candidates.begin(), candidates.end(), type) == candidates.end()) candidates.push_back(type);
  for (uint8_t type : candidates) {
    // This changes the live settings and is not undone. The type that worked stays set, and if
    // none did, the last candidate is the one used while blocks are dropped.
    fs->FillBlockType = type;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int written = steps.writeSystemTables(*this);
      if (written < 0) return fail(nullptr);
      if (written > 0) return 0;
    }
  }
  // Every fill type failed: give up blocks that failed while collsets remain.
  while (steps.dropFailedBlocks && steps.dropFailedBlocks(*this) > 0) {
    // One try per successful drop. The loop ends when the drop step returns 0 or less.
    const int written = steps.writeSystemTables(*this);
    if (written < 0) return fail(nullptr);
    if (written > 0) return 0;
  }
  return fail(nullptr);
}

// Runs the retry test on sample pages of each plane and gives the pre-scan one table of best
// entries. Missing parts or a flash without read retries are no error and return 0; only a failed
// test returns -1.
int CEntry::FindBestRetryPerPlane() {
  const RunSteps& steps = GetRunSteps();
  FlashSetting* fs = m_pFlashSetting.get();
  CFlash* flash = GetFlash();
  CPreScan* preScan = GetPreScan();
  CCollsetManager* manager = steps.collsetManager && m_pDataPackage ? steps.collsetManager(*this) : nullptr;
  if (fs == nullptr || fs->ReadRetryNum == 0 || flash == nullptr || preScan == nullptr || manager == nullptr) return 0;
  // Lives until the function returns, so it covers every test below and the early return too.
  ProgressPause quiet(m_pProgress.get());
  uint8_t buffer[kRetryBufferBytes] = {};
  int entryBytes = 0;
  const int planes = flash->m_totalPlanes;
  // The stride between blocks in page addresses: the larger page count rounded up to a power of
  // two. 1152 pages give 2048, and 1024 stay 1024.
  const unsigned span = [&] {
    unsigned pages = std::max<unsigned>(fs->ErasePageOfBlock, fs->ValidPageOfBlock), p = 1;
    while (p < pages) p <<= 1;
    return p;
  }();
  // Collset 0 is passed over when the manager has first-collset information.
  const int first = manager->GetFirstCollsetInfo() != nullptr ? 1 : 0;
  for (int c = first; c < manager->GetCollsetCount(); ++c) {
    CCollset* collset = manager->GetCollset(c);
    if (collset == nullptr || collset->GetSlcMode() != 0) continue;
    const uint8_t* planeMask = collset->GetPlaneMask();
    const uint8_t* pageMask = collset->GetPageMask();
    if (planeMask == nullptr || pageMask == nullptr) continue;
    for (int p = 0; p < planes; ++p) {
      // Mask bits run from the lowest bit up: plane 10 is bit 2 of byte 1.
      if ((planeMask[p / 8] & (1u << (p % 8))) == 0) continue;
      const int block = collset->FindBlockInPlane(p);
      if (block < 0) continue;
      // One sample page per page-mask setting, one setting for each of CellNum. 0 means none found
      // yet, and such entries are left out of the list below.
      std::vector<unsigned long> perKind(fs->CellNum, 0);
      for (int d = 0; d < fs->ValidPageOfBlock; ++d) {
        if ((pageMask[d / 8] & (1u << (d % 8))) == 0) continue;
        // The first page of the collset that belongs to setting k wins. Its address is span *
        // block + page: with span 2048, block 5 and page 3 that is 10243.
        for (int k = 0; k < fs->CellNum; ++k)
          if (perKind[k] == 0 && flash->IsPageInMaskSetting(static_cast<unsigned>(d), k))
            perKind[k] = static_cast<unsigned long>(span) * static_cast<unsigned long>(block) + d;
      }
      std::vector<unsigned long> pages;
      for (unsigned long page : perKind)
        if (page != 0) pages.push_back(page);
      CReadRetryTest test(this);
      // A failed test drops the entries gathered so far; the pre-scan keeps the parameters it had.
      if (test.RunOnPages(pages, 0) < 0) return -1;
      std::vector<uint8_t> best;
      const int count = test.GetBestRetries(best);
      // The entries of every plane must fit the buffer they are laid out in.
      if (count > 0 && (p + 1) * count <= kRetryBufferBytes) {
        // Entries lie at plane * count, so plane 2 with 16-byte entries starts at byte 32. A later
        // collset overwrites the entry of the same plane, and a plane without a result stays zero.
        entryBytes = count;
        std::memcpy(buffer + p * count, best.data(), static_cast<size_t>(count));
      }
    }
  }
  // With no result at all the pre-scan's parameters are left alone rather than replaced by zeros.
  if (entryBytes > 0 && planes * entryBytes <= kRetryBufferBytes)
    preScan->SetRetryParams(static_cast<uint16_t>(planes * entryBytes), buffer);
  return 0;
}

// Connects the run to the layers behind it. Each adapter turns a missing object into the value its
// caller takes as failure or nothing to do, so the callers need no null checks of their own.
void InstallRunLayers(EntryLayerBuilders& builders, RunSteps& steps) {
  steps.scanWithMode = [](CEntry& entry) { return entry.ScanWithMode(); };
  steps.setSlcMode = [](CEntry& entry, int slc) {
    CPreScan* preScan = entry.GetPreScan();
    if (preScan == nullptr) return -1;
    preScan->SetSlcMode(slc);
    return 0;
  };
  steps.processPackage = [](CEntry& entry, int kind) {
    // The new package replaces the old one before the scan buffer is checked, so the entry holds
    // the new package even when this step returns -1.
    entry.SetDataPackage(NewDataPackageLink(entry));
    CDataPackage* package = entry.GetDataPackage();
    // Processing marks units in the entry's buffers in place.
    std::vector<uint8_t>& scan = entry.GetScanBuffer();
    std::vector<uint8_t>& slc = entry.GetSlcScanBuffer();
    if (package == nullptr || scan.empty()) return -1;
    // An empty SLC buffer is passed as null.
    return package->Process(scan.data(), slc.empty() ? nullptr : slc.data(), kind);
  };
  steps.writeSystemTables = [](CEntry& entry) {
    CDataPackage* package = entry.GetDataPackage();
    return package != nullptr ? package->WriteSystemTables() : -1;
  };
  steps.dropFailedBlocks = [](CEntry& entry) {
    CDataPackage* package = entry.GetDataPackage();
    // 0 means nothing was dropped, which ends the retry loop in WriteTables.
    return package != nullptr ? package->DropFailedBlocks() : 0;
  };
  steps.packageCapacityBin = [](CEntry& entry) {
    CDataPackage* package = entry.GetDataPackage();
    return package != nullptr ? package->GetBin() : 255;
  };
  steps.collsetManager = [](CEntry& entry) -> CCollsetManager* {
    CDataPackage* package = entry.GetDataPackage();
    return package != nullptr ? package->GetCollsetManager() : nullptr;
  };
  steps.rebuildScanBuffer = [](CEntry& entry) {
    CDataPackage* package = entry.GetDataPackage();
    return package != nullptr ? package->RebuildScanBuffer() : -1;
  };
  steps.formatDisks = [](CEntry& entry) { return entry.FormatDisks(); };
  steps.runH2TestAfterMp = [](CEntry& entry) { return entry.RunH2TestAfterMp(); };
  builders.newPreScan = NewPreScanLink;
  // Builds a temporary seed table just to add up its own and its extended seeds.
  builders.randomSeedCount = [](CEntry& entry) {
    const CRandSeedTable seeds(&entry, nullptr, entry.GetFlashSetting());
    return seeds.GetSeedCount() + seeds.GetExtSeedCount();
  };
}
