// The drive's jobs: production run, eject and refresh, each on a thread of
// the entry. The state bits (taken atomically) decide which job may start;
// the job turnstile makes the jobs of one entry take turns. Callbacks run on
// the job threads with no engine lock held.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "engine/collset/Collset.h"
#include "engine/collset/CollsetManager.h"
#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/drive/Efuse.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/package/DataPackage.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/ProfileFile.h"
#include "engine/variant/Variant.h"
#include "flow/FlowControl.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"

namespace {

constexpr int kModeClear = 4;
constexpr int kFailurePauseMs = 30000;
constexpr int kPausePeriodMs = 300;
constexpr int kEjectRetryMs = 10;
constexpr int kEraseBatch = 128;
constexpr uint16_t kEraseStatusAddress = 0x4200;
constexpr int kReservedRamSize = 0x2000;
constexpr uint8_t kEraseStuck = 0x0B;

// Whether the mask has its first `count` bits set (pages or sectors).
bool HasFirstBits(const std::vector<uint8_t>& mask, int count) {
  if (count <= 0 || mask.size() * 8 < static_cast<size_t>(count)) return false;
  for (int i = 0; i < count; ++i)
    if ((mask[static_cast<size_t>(i / 8)] >> (i % 8) & 1) == 0) return false;
  return true;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// ---- threads

void CEntry::JobThreads::Launch(std::thread& slot, void (CEntry::*body)()) {
  std::lock_guard<std::mutex> hold(lock);
  if (entry->m_shuttingDown.load()) return;
  // The thread that held the slot has given up its state bits, so it is
  // ending; a job started from inside its own callback cannot wait for
  // itself and lets it end alone.
  if (slot.joinable()) {
    if (slot.get_id() == std::this_thread::get_id())
      slot.detach();
    else
      slot.join();
  }
  slot = std::thread(body, entry);
}

CEntry::JobThreads::~JobThreads() {
  std::thread threads[3];
  {
    // From here no job starts; the threads are joined outside the lock, since
    // a job may still try to start another one on its way out.
    std::lock_guard<std::mutex> hold(lock);
    entry->m_shuttingDown.store(true);
    threads[0] = std::move(mp);
    threads[1] = std::move(eject);
    threads[2] = std::move(refresh);
  }
  entry->Stop();
  for (std::thread& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // the caller's error (deleting an entry from its own job); never std::terminate
    else
      t.join();
  }
}

// ---- the jobs

void CEntry::ResetForJob() {
  m_pPreScan.reset();
  m_pConfigTable.reset();
  m_pFlash.reset();  // before the flash setting it points into
  m_pFlashSetting.reset();
  m_pFlowControl.reset();
  SetErrorEx(nullptr);
  m_pDataPackage.reset();
  m_pMpInfoManager.reset();
  m_pProgress.reset();
  m_pGoodPageMap.clear();
  m_scanBuffer.clear();
  m_slcScanBuffer.clear();
  m_formatHint = 0;
  m_bootTableFound = 0;
  m_flashId.clear();
  m_flashName.clear();
  m_flashIdCount = 0;
  SetReservedRam(0);
  m_capacity = 0;
  m_realCapacity = 0;
  m_seedOptimize = 0;
  m_loadTable = 0;
  m_h2TestText1.clear();
  m_h2TestText2.clear();
  m_h2TestText3.clear();
  m_tablePlane = 0xFFFF;
  m_ramBudget = kDefaultRamBudget;
  m_planeList.clear();
  m_pDevice->SetStop(0);
}

int CEntry::Start() {
  // The state bit first: once it is ours no other job touches the entry's
  // identification, so the flash name can be read safely.
  unsigned idle = 0;
  if (!m_state.compare_exchange_strong(idle, kStateRunning)) return 0;
  if (m_flashName.empty() || IsCanProduct() == 0) {
    m_state.fetch_and(~kStateRunning);
    return 0;
  }
  try {
    ResetForJob();
    OpenLogs();
    LogMp(this, 1, "====================== Start ======================");
    LogCode(this, 1, "====================== Start ======================");
    m_startTick = NowMs();
    m_jobs.Launch(m_jobs.mp, &CEntry::MpThread);
  } catch (...) {
    // No thread started (none could, or the reset ran out of memory): refused.
    m_state.fetch_and(~kStateRunning);
    return 0;
  }
  return 1;
}

void CEntry::Stop() {
  unsigned state = m_state.load();
  while ((state & kStateRunning) != 0 && !m_state.compare_exchange_weak(state, state | kStateStop)) {
  }
  m_pDevice->SetStop(1);
}

void CEntry::Eject() {
  if ((m_state.fetch_or(kStateEject) & kStateEject) != 0) return;
  try {
    m_jobs.Launch(m_jobs.eject, &CEntry::EjectThread);
  } catch (...) {
    m_state.fetch_and(~kStateEject);
  }
}

int CEntry::Refresh(int mode) {
  unsigned idle = 0;
  if (!m_state.compare_exchange_strong(idle, kStateRunning)) return 0;
  try {
    m_refreshMode = mode;
    ResetForJob();
    m_jobs.Launch(m_jobs.refresh, &CEntry::RefreshThread);
  } catch (...) {
    m_state.fetch_and(~kStateRunning);
    return 0;
  }
  return 1;
}

uint32_t CEntry::GetMpTime() const { return static_cast<uint32_t>(m_endTick - m_startTick); }

void CEntry::RegisterProc(ProgressCallback progress, MpEndCallback mpEnd, EjectEndCallback ejectEnd,
                          RefreshEndCallback refreshEnd) {
  m_pfnProgress = progress;
  m_pfnMpEnd = mpEnd;
  m_pfnEjectEnd = ejectEnd;
  m_pfnRefreshEnd = refreshEnd;
}

void CEntry::ResetUserSetting(const UserSetting& setting) {
  std::memcpy(static_cast<void*>(m_pUserSetting.get()), &setting, sizeof(UserSetting));
}

void CEntry::WaitFailurePause() {
  // A stop request or the entry's end cuts the pause short.
  device::ISleeper& sleeper = m_pDevice->GetSleeper();
  for (int waited = 0; waited < kFailurePauseMs; waited += kPausePeriodMs) {
    if (m_shuttingDown.load() || (m_state.load() & kStateStop) != 0) return;
    sleeper.SleepMs(kPausePeriodMs);
  }
}

void CEntry::RecordJobException(const char* location) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (GetErrorEx() == nullptr) SetErrorEx(std::make_shared<CErrorEx>());
    SetError(CVariant::This().RunExceptionCode());
    AddEntryError(this, location, "Exception: %s", what.c_str());
    LogMp(this, 1, "Exception: %s", what.c_str());
  } catch (...) {
    // Out of memory even for the report: the end reporting copes without it.
  }
}

void CEntry::ReportRunEnd(bool passed) {
  if (m_pfnProgress != nullptr) m_pfnProgress(m_portIndex, 0, 0);
  if (passed) {
    if (m_pfnMpEnd != nullptr) {
      if (m_pUserSetting->ScanLevel == kModeClear)
        m_pfnMpEnd(m_portIndex, 2, 0, 0);
      else
        m_pfnMpEnd(m_portIndex, 1, static_cast<int>(m_capacity >> 11), CheckSsd());
    }
    return;
  }
  // The run's own object: it stays valid whatever a reader does meanwhile.
  const std::shared_ptr<CErrorEx> error = ShareErrorEx();
  const int last = error ? error->GetLastError() : 0;
  if (last != Code(FailureCode::StoppedByUser)) WaitFailurePause();
  if (last == 0) SetError(FailureCode::DownloadRefused);
  const int code = error && error->GetLastError() != 0 ? error->GetLastError() : Code(FailureCode::DownloadRefused);
  if (m_pfnMpEnd != nullptr) m_pfnMpEnd(m_portIndex, 0, 0, code);
}

// Every job body catches whatever leaves its work: one drive's failure ends
// that drive's job with its code, never the station. The state bits are
// given up only after the job has stopped touching the entry, since a new
// job resets the same members as soon as they are clear.
void CEntry::MpThread() {
  m_hJobEvent.Take();
  bool passed = false;
  try {
    LogCode(this, 1, "Begin ThreadMpProc");
    SetErrorEx(std::make_shared<CErrorEx>());
    if (Identify() != 1)
      SetError(FailureCode::IdentificationFailed);
    else if (RunMp() == 0) {
      passed = true;
      m_endTick = NowMs();
    }
  } catch (...) {
    passed = false;
    RecordJobException(".\\Entry:ThreadMpProc");
  }
  try {
    ReportRunEnd(passed);
  } catch (...) {
    RecordJobException(".\\Entry:ThreadMpProc");
  }
  m_mpComplete = 1;
  // The error object stays for the texts the program reads after the end.
  m_pPreScan.reset();
  m_pConfigTable.reset();
  m_scanBuffer.clear();
  m_pFlowControl.reset();
  try {
    LogCode(this, 1, "End ThreadMpProc");
  } catch (...) {
  }
  m_state.fetch_and(~(kStateRunning | kStateStop));
  m_hJobEvent.Release();
}

void CEntry::EjectThread() {
  int ok = 0;
  try {
    // A run that was started but has not taken the turnstile yet is asked to
    // stop first; the turnstile is not held while waiting for it.
    for (;;) {
      m_hJobEvent.Take();
      if ((m_state.load() & kStateRunning) == 0 || m_shuttingDown.load()) break;
      m_hJobEvent.Release();
      Stop();
      m_pDevice->GetSleeper().SleepMs(kEjectRetryMs);
      std::this_thread::yield();
    }
    try {
      ok = m_pDevice->Eject();
    } catch (...) {
      ok = 0;
    }
  } catch (...) {
    // The turnstile itself failed: it is not held.
    m_state.fetch_and(~kStateEject);
    return;
  }
  // Cleared only now, so no run starts on a drive that is being ejected.
  m_state.fetch_and(~kStateEject);
  m_hJobEvent.Release();
  try {
    if (m_pfnEjectEnd != nullptr) m_pfnEjectEnd(m_portIndex, ok != 0 ? 1 : 0, 0);
  } catch (...) {
  }
}

void CEntry::RefreshThread() {
  m_hJobEvent.Take();
  int result = 0;
  try {
    result = Identify();
  } catch (...) {
    result = 0;
  }
  // Everything of the entry is read and written before the state bits clear:
  // a new job may reset the entry from then on.
  const int state = m_refreshMode == 0 ? 2 : (m_refreshResult != 1 && result == 1 ? 1 : 0);
  m_refreshResult = result;
  const int port = m_portIndex;
  const RefreshEndCallback callback = m_pfnRefreshEnd;
  m_state.fetch_and(~(kStateRunning | kStateStop));
  try {
    if (callback != nullptr) callback(port, result, state);
  } catch (...) {
  }
  m_hJobEvent.Release();
}

// ---- RAM layout and erase

int CEntry::InitRamLayout() {
  SetReservedRam(kReservedRamSize);
  return m_reservedRam;
}

int CEntry::CalcRamBudget() {
  const EntryLayerBuilders& builders = GetEntryLayerBuilders();
  const int seeds = builders.randomSeedCount ? builders.randomSeedCount(*this) : 0;
  int budget = 0x3000 - m_reservedRam - 2 * seeds;
  if (static_cast<uint32_t>(budget) >= 0x1E00) budget = 0x1E00;
  m_ramBudget = budget - 6;
  return m_ramBudget;
}

int CEntry::EraseAllBlocks(uint8_t* planeBitmap) {
  CFlash* flash = GetFlash();
  if (flash == nullptr || !m_pIcControl) {
    AddEntryError(this, Location(SourceUnit::Entry, "EraseAllBlocks"), "No flash model to erase");
    return 0;
  }
  const CPlaneAddressMapper mapper(flash, 0, 0, 0);
  const int total = flash->GetValidBlockCount();
  int erased = 0;
  std::vector<int> batch;

  // Sends one batch; *stuck when its status shows the plane stuck.
  auto send = [&](bool* stuck) {
    uint8_t list[512] = {};
    for (size_t i = 0; i < batch.size(); ++i) {
      list[2 * i] = static_cast<uint8_t>(batch[i] >> 8);
      list[2 * i + 1] = static_cast<uint8_t>(batch[i]);
    }
    const uint8_t count = static_cast<uint8_t>(batch.size());
    if (m_pIcControl->SendCmdA5(1, count, list, sizeof list) == 0 || m_pIcControl->GetLastStatus() != 0) {
      SetError(FailureCode::VendorCommandFailed);
      AddEntryError(this, Location(SourceUnit::Entry, "EraseAllBlocks"), "SendCmdA5 fail!");
      return false;
    }
    uint8_t status[512] = {};
    if (m_pIcControl->SendCmdB1(kEraseStatusAddress, count, status, sizeof status) == 0 ||
        m_pIcControl->GetLastStatus() != 0) {
      SetError(FailureCode::VendorCommandFailed);
      AddEntryError(this, Location(SourceUnit::Entry, "EraseAllBlocks"), "SendCmdB1 fail!");
      return false;
    }
    *stuck = false;
    for (int i = 0; i + 1 < count; ++i)
      if (status[i] == kEraseStuck && status[i + 1] == 0x00) *stuck = true;
    batch.clear();
    return true;
  };

  for (int plane = 0; plane < flash->m_totalPlanes; ++plane) {
    bool stuck = false;
    for (int block = 0; block < flash->m_totalBlocks && !stuck; ++block) {
      if (!flash->IsBlockValid(static_cast<unsigned>(block)) || mapper.GetPlaneIndex(block) != plane) continue;
      if (block > 0xFFFF) {
        // The list carries 16-bit block numbers; a cut one would erase another block.
        SetError(FailureCode::VendorCommandFailed);
        AddEntryError(this, Location(SourceUnit::Entry, "EraseAllBlocks"), "Block %d has no 16-bit number", block);
        return 0;
      }
      ++erased;
      batch.push_back(block);
      if (static_cast<int>(batch.size()) == kEraseBatch) {
        if (m_pProgress && total > 0) m_pProgress->ReportPercent(erased * 100 / total);
        // The longest step of mode "Clear": a stop request ends it between batches.
        if (IsStopRequested() != 0) return 0;
        if (!send(&stuck)) return 0;
      }
    }
    if (!stuck && !batch.empty() && (IsStopRequested() != 0 || !send(&stuck))) return 0;
    batch.clear();
    if (stuck && planeBitmap != nullptr) planeBitmap[plane / 8] &= static_cast<uint8_t>(~(1u << (plane % 8)));
  }
  return 1;
}

int CEntry::CheckSsd() {
  const std::string file = station::FolderPath(station::Folder::Config) + "UIConfig.ini";
  if (GetProfileInt(file, "Config", "CheckSSD", 0) == 0) return 0;
  CDataPackage* package = GetDataPackage();
  CCollsetManager* manager = package != nullptr ? package->GetCollsetManager() : nullptr;
  const FlashSetting* fs = m_pFlashSetting.get();
  if (GetFlash() == nullptr || manager == nullptr || fs == nullptr) return 0;
  if (FindBinOfCapacity(GetRealCapacity(), m_pUserSetting.get(), nullptr, 0) >
      FindBinOfCapacity(GetDefaultCapacity(), m_pUserSetting.get(), nullptr, 0))
    return 0;
  const CPreScan* pre = GetPreScan();
  const CBadColumnAnalyzer* analyzer = pre != nullptr ? pre->GetBadColumnAnalyzer() : nullptr;
  if (manager->GetCollsetCount() < 1 || analyzer == nullptr) return 0;
  const BadColumnSet& columns = analyzer->GetPlaneLists();
  if (columns.empty()) return 0;
  const int eccLimit = GetProfileInt(file, "SSD", "EccByte", 4);
  const size_t columnLimit = static_cast<size_t>(std::max(0, GetProfileInt(file, "SSD", "BadColumnCount", 200)));
  for (int i = 0; i < manager->GetCollsetCount(); ++i) {
    const CCollset* c = manager->GetCollset(i);
    if (c == nullptr || c->GetTransPage() != nullptr || c->GetEcc() > eccLimit) return 0;
    if (!HasFirstBits(c->PageMask(), fs->ValidPageOfBlock) || !HasFirstBits(c->SectorMask(), fs->SectorOfPage))
      return 0;
    const std::vector<uint8_t>& planes = c->PlaneMask();
    for (size_t plane = 0; plane < planes.size() * 8; ++plane) {
      if ((planes[plane / 8] >> (plane % 8) & 1) == 0) continue;
      if (plane >= columns.size() || !columns[plane] || columns[plane]->m_columns.size() > columnLimit) return 0;
    }
  }
  return 1;
}

// ---- not in this build yet

int CEntry::IsSeedOptimize() const { return m_seedOptimize; }

int CEntry::WriteBadEfuse() {
  // Irreversible: never while a job of the drive runs.
  if (m_state.load() != 0) return -1;
  return CEfuse(this).MarkBad();
}

void CEntry::Test(int, char**, TestProgressCallback) {}
