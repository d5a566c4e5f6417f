/*
 * Turns the scan buffers of a drive into collsets, finds the capacity bin they give and lays out
 * the system tables on them. Process runs the whole path: the scan is averaged per plane,
 * CompareNormalAndEx builds candidate managers through ProcessStyle, and the winner becomes
 * m_manager before FitEccToBin tightens its error limits. A candidate's capacity comes from a
 * trial run of AllocTables, which places the read-only copies first and the partition copy last.
 * Table copies point into the collset manager they were made for, so they are dropped before it.
 * m_active names the manager that SerializeCollsets stores, which during a trial is the candidate
 * and not m_manager.
 */
#include "engine/package/DataPackage.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/package/CollsetTableLink.h"
#include "engine/record/MpInfoManager.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Archive.h"
#include "engine/support/TextHelpers.h"
#include "engine/table/TableManager.h"
#include "engine/table/UsbInfoTable.h"
#include "engine/variant/Variant.h"
#include "platform/paths/StationPaths.h"

namespace {

// The trans-page style is a non-null marker on the manager.
const int kTransPageMarker = 1;

// Written by AverageScanBuffer over a value that passes the plane's limit but stands too far above
// the plane's average.
constexpr uint8_t kAverageMark = 249;

}  // namespace

TableCopy::TableCopy() = default;
TableCopy::TableCopy(TableCopy&&) noexcept = default;
TableCopy& TableCopy::operator=(TableCopy&&) noexcept = default;
TableCopy::~TableCopy() {
  // The tables go before the link they read through.
  manager.reset();
  link.reset();
}

// The one shared set of hooks, built on the first call and returned by reference so that a caller
// can fill it in. A hook that is set takes the place of the table manager's own method in the two
// functions below.
PackageTableHooks& GetPackageTableHooks() {
  static PackageTableHooks hooks;
  return hooks;
}

// A result of 0 means failure to the callers here, so a hook has to keep to that too.
int AllocPartitionTables(CTableManager& partitionManager, CCollsetManager& collsets) {
  const PackageTableHooks& hooks = GetPackageTableHooks();
  if (hooks.allocPartitions) return hooks.allocPartitions(partitionManager, collsets);
  return partitionManager.AllocPartitionTable(&collsets);
}

// ProcessStyle and FitEccToBin ask for this after the partition tables were allocated on the same
// manager.
uint64_t PartitionDataSectors(const CTableManager& partitionManager) {
  const PackageTableHooks& hooks = GetPackageTableHooks();
  if (hooks.dataSectors) return hooks.dataSectors(partitionManager);
  return partitionManager.GetDataSectors();
}

CDataPackage::CDataPackage(CEntry* entry) : m_entry(entry) {}

// The links of the table copies hold a plain pointer to the collset manager, so the copies go
// first.
CDataPackage::~CDataPackage() {
  m_tables.clear();
  m_manager.reset();
}

FlashSetting* CDataPackage::Setting() const { return m_entry->GetFlashSetting(); }
UserSetting* CDataPackage::User() const { return m_entry->GetUserSetting(); }

// The lookup takes 32 bits, so a larger capacity is clamped instead of wrapping round to a small
// one. Callers get megabytes from 512-byte sectors with a shift by 11: 4194304 sectors >> 11 =
// 2048 MB.
int CDataPackage::Bin(uint64_t capacityMB, int tolerant) const {
  return FindBinOfCapacity(static_cast<uint32_t>(std::min<uint64_t>(capacityMB, 0xFFFFFFFFu)), User(), nullptr,
                           tolerant);
}

// The text is formatted first and handed on through "%s", so a percent sign inside it is not read
// as a format again. The global LogMp is called with its scope, since the plain name would find
// this member.
void CDataPackage::LogMp(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string text = FormatText(format, args);
  va_end(args);
  ::LogMp(m_entry, 0, "%s", text.c_str());
}

// Callers pass __LINE__, so the entry error carries the place of the failure and not this one.
void CDataPackage::Error(int line, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string text = FormatText(format, args);
  va_end(args);
  AddEntryError(m_entry, Location(SourceUnit::DataPackage, line), "%s", text.c_str());
}

// Takes ownership. The table copies of the old manager go before it is replaced, and m_active
// follows so that a record stored next describes the new collsets.
void CDataPackage::SetCollsetManager(std::unique_ptr<CCollsetManager> manager) {
  m_tables.clear();
  m_manager = std::move(manager);
  m_active = m_manager.get();
}

// A block reported twice is kept once.
void CDataPackage::AddFailedBlock(uint32_t block) {
  if (std::find(m_failedBlocks.begin(), m_failedBlocks.end(), block) == m_failedBlocks.end())
    m_failedBlocks.push_back(block);
}

// ---- collset processing

void CDataPackage::AverageScanBuffer(uint8_t* buffer, int slc, int slcOnly, int type, int analyserMode) {
  // Works in two passes over the buffer, which it changes in place: the first averages the values
  // within the limit for each plane, the second overwrites the outliers. Missing inputs leave the
  // buffer as it was.
  CFlash* flash = m_entry->GetFlash();
  IFlashModelLink* model = m_entry->GetFlashLink();
  IPreScanLink* pre = m_entry->GetPreScanLink();
  const FlashSetting* fs = Setting();
  if (buffer == nullptr || flash == nullptr || model == nullptr || pre == nullptr || fs == nullptr) return;
  // With type 1 the buffer holds one value per page of a block, otherwise one value per block.
  const int perBlock = type == 1 ? fs->PhysicPageOfBlock : 1;
  const int planes = flash->m_totalPlanes;
  const int blocks = flash->m_totalBlocks;
  if (planes <= 0 || perBlock <= 0) return;
  std::vector<int> limits(static_cast<size_t>(planes));
  for (int p = 0; p < planes; ++p) {
    // The limit is the plane's own, from the single or the ordinary set. For SLC data it is scaled
    // in whole numbers: a limit of 45 at 50 percent gives 2250 / 100 = 22.
    int limit = slcOnly != 0 ? pre->GetPlaneErrorLimitSingle(p, analyserMode) : pre->GetPlaneErrorLimit(p, analyserMode);
    if (slc != 0) limit = limit * fs->SlcEccPercent / 100;
    limits[static_cast<size_t>(p)] = limit;
  }
  std::vector<uint64_t> sums(static_cast<size_t>(planes), 0);
  std::vector<uint64_t> counts(static_cast<size_t>(planes), 0);
  // A plane index out of range becomes -1, and both passes skip such a block; without this it
  // would index past the per-plane vectors.
  const auto planeOf = [&](int block) {
    const int p = model->GetPlaneIndex(block);
    return p >= 0 && p < planes ? p : -1;
  };
  for (int b = 0; b < blocks; ++b) {
    const int p = planeOf(b);
    if (p < 0) continue;
    const uint8_t* unit = buffer + static_cast<size_t>(b) * perBlock;
    for (int u = 0; u < perBlock; ++u) {
      // Values above the limit already count as failed. Left in, they would lift the average and
      // hide the outliers the second pass looks for.
      if (unit[u] > limits[static_cast<size_t>(p)]) continue;
      sums[static_cast<size_t>(p)] += unit[u];
      ++counts[static_cast<size_t>(p)];
    }
  }
  std::vector<uint64_t> averages(static_cast<size_t>(planes), 0);
  for (int p = 0; p < planes; ++p) {
    const size_t i = static_cast<size_t>(p);
    if (counts[i] == 0) continue;
    // Rounded up and at least 1: a sum of 10 over 4 values gives (10 + 3) / 4 = 3, and a plane of
    // zeros gives 1. A plane without a value inside its limit keeps 0, which does no harm because
    // the second pass skips its values too.
    averages[i] = std::max<uint64_t>(1, (sums[i] + counts[i] - 1) / counts[i]);
    LogMp("AvgEcc at plane %d, SlcMode:%d, OnlySlcMode:%d, Ecc:%d", p, slc, slcOnly, static_cast<int>(averages[i]));
  }
  // A divisor of 0 would divide by zero; it reads as 1 (no scaling).
  const int divisor = fs->AvgEccDiv == 0 ? 1 : fs->AvgEccDiv;
  const uint64_t percent = static_cast<uint64_t>(std::max(0, User()->AvgEccPercent));
  for (int b = 0; b < blocks; ++b) {
    const int p = planeOf(b);
    if (p < 0) continue;
    const size_t i = static_cast<size_t>(p);
    const int limit = limits[i];
    const uint64_t avg = averages[i];
    uint8_t* unit = buffer + static_cast<size_t>(b) * perBlock;
    for (int u = 0; u < perBlock; ++u) {
      const int v = unit[u];
      if (v > limit) continue;
      // Both tests must hold: the value exceeds the average scaled by the percentage, and its
      // distance from the average exceeds limit / divisor. With limit 40, divisor 4, percent 150
      // and average 10, the bounds are 15 and a distance of 10, so 20 stays and 21 is marked. The
      // signed casts keep a value below the average from wrapping to a huge distance.
      if (avg * percent / 100 < static_cast<uint64_t>(v) && static_cast<int64_t>(limit / divisor) < v - static_cast<int64_t>(avg))
        unit[u] = kAverageMark;
    }
  }
}

// Returns 0 with m_manager, m_active and m_bin set, or -1 with an error logged. The averaging
// changes the caller's buffers; a failure in the final build leaves the package without collsets,
// as the old ones are gone by then.
int CDataPackage::Process(uint8_t* scan, uint8_t* slcScan, int type) {
  IPreScanLink* pre = m_entry->GetPreScanLink();
  CFlash* flash = m_entry->GetFlash();
  const FlashSetting* fs = Setting();
  if (pre == nullptr || flash == nullptr || fs == nullptr || scan == nullptr) {
    Error(__LINE__, "CompareNormalAndEx fail!");
    return -1;
  }
  const int m = pre->GetReadMode();
  int k = m;
  size_t offset = 0;
  const int slcFallback = pre->IsSlcFallback() ? 1 : 0;
  // The size of one scan in bytes. In read mode 3 the buffer holds two of them one behind the
  // other, the 512 scan first and the 1K scan at this offset.
  const int64_t units = flash->GetTotalCount(type == 1 ? 1 : 2);
  if (type != 2) {
    if (m == 3) {
      const size_t half = static_cast<size_t>(units);
      AverageScanBuffer(scan, slcFallback, slcFallback, type, 1);
      AverageScanBuffer(scan + half, slcFallback, slcFallback, type, 0);
      if (slcScan != nullptr) AverageScanBuffer(slcScan, 1, 0, type, 0);
      std::unique_ptr<CCollsetManager> trial;
      // Both sector modes are tried for their bin alone and the trial managers are dropped.
      // CompareNormalAndEx works on copies, so the trials and the final build start from the same
      // averaged data.
      int bin1K = CompareNormalAndEx(scan + half, slcScan != nullptr ? slcScan + half : nullptr, type, trial, 2, 0);
      trial.reset();
      int bin512 = CompareNormalAndEx(scan, slcScan, type, trial, 1, 0);
      trial.reset();
      // A smaller bin number wins, so a failure of -1 would beat a good result; 255 makes it lose.
      // On a tie 1K is used, also when both trials failed, and the final build then reports the
      // failure.
      if (bin1K < 0) bin1K = 255;
      if (bin512 < 0) bin512 = 255;
      if (bin512 < bin1K) {
        k = 1;
        offset = 0;
        LogMp("Used 512 SectorMode");
      } else {
        k = 2;
        offset = half;
        LogMp("Used 1K SectorMode");
      }
    } else {
      AverageScanBuffer(scan, slcFallback, slcFallback, type, 0);
      if (slcScan != nullptr) AverageScanBuffer(slcScan, 1, 0, type, 0);
    }
    if (m_entry->GetMpLog() != nullptr && CVariant::This().WritesDebugDumps()) {
      // Read mode 3 has two scans in the buffer, so the dump is twice as long.
      const int64_t total = flash->GetTotalCount(pre->GetResultKind() == 1 ? 1 : 2) * (m == 3 ? 2 : 1);
      const std::string folder = station::DebugPortFolder(m_entry->GetPortIndex());
      station::MakeFolders(folder);
      if (total > 0) {
        WriteBinaryFile(scan, static_cast<int>(total), folder + "ScanBuffer_avg.bin");
        if (slcScan != nullptr) WriteBinaryFile(slcScan, static_cast<int>(total), folder + "Slc_ScanBuffer_avg.bin");
      }
    }
  }
  // A per-block buffer has no 1K half to choose; the manager takes 1 or 2.
  if (k != 1 && k != 2) k = k == 3 ? 2 : 1;
  const int bestEcc = (fs->NandEnableInfo & 0x8000) == 0 ? 1 : 0;
  // The earlier result goes before the final build starts, table copies first because they point
  // into the manager.
  m_tables.clear();
  m_manager.reset();
  m_active = nullptr;
  std::unique_ptr<CCollsetManager> kept;
  const int bin = CompareNormalAndEx(scan + offset, slcScan != nullptr ? slcScan + offset : nullptr, type, kept,
                                     k, bestEcc);
  if (bin >= 0 && kept != nullptr) {
    m_manager = std::move(kept);
    m_active = m_manager.get();
    m_manager->ClearFillPage();
    // Changed after the build and not before, because ProcessStyle tests for read mode 3 when it
    // chooses the sector masks. Later readers then see the one mode that was chosen.
    if (m == 3) pre->SetReadMode(k);
    FitEccToBin(bin);
    m_manager->DumpFinalCollsets();
    m_bin = bin;
    return 0;
  }
  Error(__LINE__, "CompareNormalAndEx fail!");
  return -1;
}

int CDataPackage::CompareNormalAndEx(const uint8_t* scan, const uint8_t* slcScan, int type,
                                     std::unique_ptr<CCollsetManager>& out, int mode, int bestEcc) {
  // Builds the collsets in the normal style and, where the flash allows it, in the trans-page
  // style, hands the better manager to out and returns its bin. A result of -1 means that no
  // manager came out. The scan is copied because the build takes writable buffers while the caller
  // still needs its own.
  out.reset();
  CFlash* flash = m_entry->GetFlash();
  IPreScanLink* pre = m_entry->GetPreScanLink();
  const FlashSetting* fs = Setting();
  const UserSetting* user = User();
  if (flash == nullptr || pre == nullptr || fs == nullptr || scan == nullptr) return -1;
  const int nominal = Bin(m_entry->GetDefaultCapacity(), 0);
  const int64_t units = flash->GetTotalCount(type == 1 ? 1 : 2);
  if (units <= 0) return -1;
  std::vector<uint8_t> copy(scan, scan + units);
  std::vector<uint8_t> slcCopy;
  if (slcScan != nullptr) slcCopy.assign(slcScan, slcScan + units);
  uint8_t* slcPtr = slcScan != nullptr ? slcCopy.data() : nullptr;

  uint64_t capacity = 0;
  std::unique_ptr<CCollsetManager> normal = ProcessNormal(copy.data(), slcPtr, type, mode, bestEcc, &capacity);
  // If the planes ended up unbound (a bind count of 1), the build is repeated with bestEcc 0 under
  // these settings. The second manager replaces the first when it succeeds; otherwise the first
  // one and its capacity stand.
  if (normal != nullptr && normal->GetBindMapper() != nullptr && normal->GetBindMapper()->GetBindCount() == 1 &&
      !pre->IsSlcFallback() && ((user->OptimizeType == 2 && bestEcc != 0) || (fs->ExtFlag & 0x2) != 0)) {
    uint64_t again = 0;
    std::unique_ptr<CCollsetManager> plain = ProcessNormal(copy.data(), slcPtr, type, mode, 0, &again);
    if (plain != nullptr) {
      normal = std::move(plain);
      capacity = again;
    }
  }
  // The tolerant bin is what the caller gets, while the exact one decides between the two styles.
  // After a failed build the capacity is still 0, so these lines are harmless with a null manager.
  const int bin = Bin(capacity >> 11, 1);
  const int realBin = Bin(capacity >> 11, 0);
  LogMp("Normal bin: %d(RealBin:%d), capacity: %d MB", bin, realBin, static_cast<int>(capacity >> 11));

  // The second style costs a full build, so it runs when it can still gain something: the normal
  // result missed the nominal bin, or that bin is one IsBinEmpty reports, where capacity still
  // counts. It also needs a per-page scan, the flash's flags and at most 8 planes.
  const bool tryEx = type == 1 &&
                     ((fs->NandEnableInfo & 0x2000) != 0 || ((fs->ExtFlag & 0x1000) != 0 && pre->IsSlcFallback())) &&
                     (fs->NandEnableInfo & 0x10) != 0 && (fs->NandEnableInfo & 0x8000) == 0 &&
                     (realBin != nominal || !IsBinEmpty(realBin, user)) && flash->m_totalPlanes <= 8;
  if (!tryEx) {
    if (normal == nullptr) return -1;
    out = std::move(normal);
    return bin;
  }
  // Fresh copies, since the normal build was given write access to the first ones.
  copy.assign(scan, scan + units);
  if (slcScan != nullptr) slcCopy.assign(slcScan, slcScan + units);
  uint64_t capacityEx = 0;
  std::unique_ptr<CCollsetManager> ex = ProcessTransPage(copy.data(), slcPtr, 1, mode, bestEcc, &capacityEx);
  const int binEx = Bin(capacityEx >> 11, 1);
  const int realBinEx = Bin(capacityEx >> 11, 0);
  LogMp("Ex bin: %d(RealBin:%d), capacity: %d MB", binEx, realBinEx, static_cast<int>(capacityEx >> 11));

  if (normal == nullptr && ex == nullptr) {
    LogMp("pCollManager == NULL && pCollManagerEx == NULL");
    return -1;
  }
  // A single surviving manager wins outright. Otherwise the smaller exact bin wins: 2 against 1
  // selects the trans-page manager. On equal bins the normal style stays, unless IsBinEmpty
  // reports the bin; then the larger capacity wins and a tie still goes to normal.
  bool keepNormal;
  if (ex == nullptr) {
    LogMp("pCollManager != NULL && pCollManagerEx == NULL");
    keepNormal = true;
  } else if (normal == nullptr) {
    LogMp("pCollManager == NULL && pCollManagerEx != NULL");
    keepNormal = false;
  } else if (realBin < realBinEx) {
    LogMp("nBin:%d(RealBin:%d) < nBinEx:%d(RealBin:%d)", bin, realBin, binEx, realBinEx);
    keepNormal = true;
  } else if (realBinEx < realBin) {
    LogMp("nBin:%d(RealBin:%d) > nBinEx:%d(RealBin:%d)", bin, realBin, binEx, realBinEx);
    keepNormal = false;
  } else if (!IsBinEmpty(realBin, user)) {
    LogMp("nBin:%d(RealBin:%d) == nBinEx:%d(RealBin:%d), get the best ecc", bin, realBin, binEx, realBinEx);
    keepNormal = true;
  } else {
    LogMp("nBin:%d(RealBin:%d) == nBinEx:%d(RealBin:%d), but is last bin, then compare capacity", bin, realBin,
          binEx, realBinEx);
    keepNormal = capacityEx <= capacity;
    LogMp(keepNormal ? "dwCapacity:%d >= dwCapacityEx:%d" : "dwCapacity:%d < dwCapacityEx:%d",
          static_cast<int>(capacity), static_cast<int>(capacityEx));
  }
  if (keepNormal) {
    out = std::move(normal);
    return bin;
  }
  out = std::move(ex);
  return binEx;
}

std::unique_ptr<CCollsetManager> CDataPackage::ProcessNormal(uint8_t* scan, uint8_t* slcScan, int type, int mode,
                                                             int bestEcc, uint64_t* capacity) {
  return ProcessStyle(scan, slcScan, type, mode, bestEcc, capacity, false);
}

// The type of the caller is ignored: this style reads the scan per page, which is type 1.
std::unique_ptr<CCollsetManager> CDataPackage::ProcessTransPage(uint8_t* scan, uint8_t* slcScan, int /*type*/, int mode,
                                                                int bestEcc, uint64_t* capacity) {
  return ProcessStyle(scan, slcScan, 1, mode, bestEcc, capacity, true);
}

// Builds one candidate and measures it. Null means that the collsets could not be built or that
// the system tables found no room, and the capacity is then 0.
std::unique_ptr<CCollsetManager> CDataPackage::ProcessStyle(uint8_t* scan, uint8_t* slcScan, int type, int mode,
                                                            int bestEcc, uint64_t* capacity, bool transPage) {
  if (capacity != nullptr) *capacity = 0;
  const char* modeText = mode == 1 ? "512" : "1K";
  LogMp(transPage ? "Process Trans Page style collset and alloc table address with %s mode"
                  : "Process normal style collset and alloc table address with %s mode",
        modeText);
  auto manager = std::make_unique<CCollsetManager>(m_entry, mode);
  // The marker has static storage, so its address stays valid for as long as the manager lives.
  // FitEccToBin later tests this pointer to recognise the style.
  manager->SetTransPage(transPage ? &kTransPageMarker : nullptr);
  IPreScanLink* pre = m_entry->GetPreScanLink();
  // Sector masks are requested when both sector modes were scanned and this is the 512 build.
  const int sectorMasks = pre != nullptr && pre->GetReadMode() == 3 && mode == 1 ? 1 : 0;
  if (manager->BuildCollset(scan, slcScan, transPage ? 1 : type, bestEcc, sectorMasks) < 0) {
    LogMp(transPage ? "Trans page mode process fail, not enought capacity"
                    : "Normal process fail, not enought capacity");
    return nullptr;
  }
  // This allocation is a trial: logging 0 keeps the entry's table plane and the backup count as
  // they are. The copies are dropped on return and the capacity is what remains of them.
  TableCopies scratch;
  if (AllocTables(manager.get(), scratch, 0, 1) < 0) {
    LogMp(transPage ? "Trans page mode alloc system table address fail, maybe capacity is too small!"
                    : "Normal mode alloc system table address fail, maybe capacity is too small!");
    return nullptr;
  }
  // AllocTables puts the partition copy last, and its data sectors are the capacity of the
  // candidate.
  if (capacity != nullptr && !scratch.empty()) *capacity = PartitionDataSectors(*scratch.back().manager);
  return manager;
}

// ---- table allocation

TableCopy CDataPackage::NewCopy(CCollsetManager* manager, int copyNumber) {
  // The link and the table manager point at each other, so the link is made first and told of the
  // manager afterwards. Both live on the heap, so moving the TableCopy leaves those pointers
  // valid. The collset manager must outlive the copy.
  TableCopy copy;
  copy.link = std::make_unique<CCollsetTableLink>(m_entry, manager);
  copy.manager = std::make_unique<CTableManager>(m_entry, copy.link.get(), copyNumber);
  copy.link->SetTableManager(copy.manager.get());
  copy.manager->SetFirstCollsetApart(manager != nullptr && manager->GetFirstCollsetInfo() != nullptr);
  copy.manager->SetFactory(MakeTableFactory(this, manager, copy.link.get()));
  return copy;
}

// Appends the read-only table copies to out and returns 0, or -1 if not even one could be placed.
// A non-zero commit also lets it change the entry's table plane and the user's backup count.
int CDataPackage::AllocTableBackups(CCollsetManager* manager, TableCopies& out, int commit) {
  UserSetting* user = User();
  std::vector<uint32_t> used;
  int start = 0;
  const uint16_t tablePlane = m_entry->GetTablePlane();
  // With bit 0x8000 clear the entry names a table plane, and copy 0 is tried there first. If that
  // works the loop starts at 1; if not, the loop places copy 0 without a set plane. The 0xFFFF
  // stored on failure has the bit set, so the next run skips this attempt.
  if ((tablePlane & 0x8000) == 0) {
    TableCopy copy = NewCopy(manager, 0);
    copy.manager->SetPlane(tablePlane);
    copy.manager->AddExcludedBlocks(m_failedBlocks);
    if (copy.manager->AllocTables(0) != 0) {
      std::vector<uint32_t> blocks;
      copy.manager->GetUsedBlocks(blocks);
      used.insert(used.end(), blocks.begin(), blocks.end());
      out.push_back(std::move(copy));
      start = 1;
    } else if (commit != 0) {
      m_entry->SetTablePlane(0xFFFF);
    }
  }
  int dropped = 0;
  for (int i = start; i < user->BackupCount; ++i) {
    TableCopy copy = NewCopy(manager, 0);
    copy.manager->AddExcludedBlocks(m_failedBlocks);
    // Later copies share the plane of the first one and must stay off the blocks taken so far, or
    // two backups would lie in the same block.
    if (i > 0 && !out.empty()) {
      copy.manager->SetPlane(out.front().manager->GetPlane());
      copy.manager->AddUsedBlocks(used);
    }
    LogMp("------------------Alloc Table Backup %d------------------", i);
    if (copy.manager->AllocTables(0) != 0) {
      std::vector<uint32_t> blocks;
      copy.manager->GetUsedBlocks(blocks);
      for (uint32_t b : blocks)
        if (std::find(used.begin(), used.end(), b) == used.end()) used.push_back(b);
      out.push_back(std::move(copy));
      continue;
    }
    // Without copy 0 there is nothing to back up, so its failure ends the run, while a later copy
    // is just dropped.
    if (i == 0) {
      Error(__LINE__, "Alloc read only table backup[%d] fail", i);
      return -1;
    }
    ++dropped;
  }
  // With a count of 3 and one dropped copy the setting becomes 2, matching the copies that exist.
  if (commit != 0) user->BackupCount -= dropped;
  // Reached with an empty list when the backup count is 0 and no copy was placed in a named plane.
  if (out.empty()) {
    Error(__LINE__, "vecTableMgrs empty");
    return -1;
  }
  return 0;
}

// On success out holds the read-only copies followed by the partition copy; on failure it is
// empty. The logging flag does more than log: it also commits the table plane, the backup count
// and the record fields, and fills the tables. With 0 the call is a trial that places tables to
// see whether they fit.
int CDataPackage::AllocTables(CCollsetManager* manager, TableCopies& out, int logging, int pack) {
  if (pack != 0) {
    // The record is packed from this manager, so the MP information table
    // is sized for it.
    CCollsetManager* saved = m_active;
    // SerializeCollsets stores from m_active, so it points at the candidate while the record is
    // packed and is put back right after.
    m_active = manager;
    m_entry->CreateMpInfoManager();
    m_active = saved;
  }
  CLogFile* mpLog = m_entry->GetMpLog();
  if (logging != 0) {
    LogMp("-------------------- Alloc  Table--------------------");
  } else if (mpLog != nullptr) {
    // Trials run with the log off. The failure path of the backups and the common end below switch
    // it on again, so an early return in between would leave it silent.
    mpLog->SetEnabled(false);
  }
  int result = 0;
  // Runs once; break is the way to the common end, which restores the log and clears out on
  // failure.
  do {
    if (AllocTableBackups(manager, out, logging) < 0) {
      if (mpLog != nullptr) mpLog->SetEnabled(true);
      Error(__LINE__, "Alloc read only table fail");
      result = -1;
      break;
    }
    TableCopy partition = NewCopy(manager, 1);
    std::vector<uint32_t> used;
    out.back().manager->GetUsedBlocks(used);
    partition.manager->AddUsedBlocks(used);
    partition.manager->AddExcludedBlocks(m_failedBlocks);
    if (logging != 0) {
      LogMp("ReadOnly table used block:");
      std::string line;
      for (size_t i = 0; i < used.size(); ++i) {
        char item[16];
        std::snprintf(item, sizeof item, "%05x ", used[i]);
        line += item;
        // Starts a new log line after 32 blocks: 70 blocks give lines of 32, 32 and 6.
        if (i % 32 == 31) {
          LogMp("%s", line.c_str());
          line.clear();
        }
      }
      if (!line.empty()) LogMp("%s", line.c_str());
    }
    LogMp("------------------Alloc Partion Table------------------");
    if (manager == nullptr || AllocPartitionTables(*partition.manager, *manager) == 0) {
      Error(__LINE__, "Alloc partion table fail");
      result = -1;
      break;
    }
    out.push_back(std::move(partition));
    CTableManager* partitionManager = out.back().manager.get();
    if (logging != 0) {
      CTableManager* main = out.front().manager.get();
      m_entry->SetTablePlane(static_cast<uint16_t>(main->GetPlane()));
      if (CMpInfoManager* record = m_entry->GetMpInfoManager()) {
        const CPlaneAddressMapper* bind = manager->GetBindMapper();
        record->SetMultiBind(bind != nullptr && bind->GetBindCount() > 1 ? 1 : 0);
        record->SetMpModeByte(m_entry->GetMpMode(1));
        // The header has words for copies 0 and 1 only.
        for (size_t j = 0; j < out.size() && j < 2; ++j) {
          CTableObject* boot = out[j].manager->GetTable(INDEX_TABLE);
          if (boot != nullptr && boot->GetPageCount() > 0)
            record->SetHeaderValue(static_cast<int>(j), static_cast<uint32_t>(boot->GetPageAddress(0, -1, 1)));
        }
      }
      bool updated = true;
      // The read-only copies and the partition copy are filled from the same partition manager,
      // which therefore has to be allocated by now. The first failure ends the update.
      for (TableCopy& copy : out) {
        if (copy.manager->UpdateTables(partitionManager, 0) == 0) {
          updated = false;
          break;
        }
      }
      if (!updated) {
        Error(__LINE__, "Update table data fail");
        result = -1;
        break;
      }
      // Three entries are two read-only copies and the partition copy. The two read-only ones take
      // over each other's bad-column header.
      if (out.size() == 3) {
        out[0].manager->CopyBadColumnHeader(out[1].manager.get());
        out[1].manager->CopyBadColumnHeader(out[0].manager.get());
      }
    }
    m_entry->SetFormatHint(0);
    // A missing table or one of another class gives null here, and the capacities of the entry
    // stay as they were. This also runs for trials, so the entry follows the latest allocation.
    if (const auto* usb = dynamic_cast<const CUsbInfoTable*>(out.front().manager->GetTable(USBINFO_TABLE))) {
      m_entry->SetCapacity(usb->GetCapacity());
      m_entry->SetRealCapacity(usb->GetDataSectors());
    }
  } while (false);
  if (mpLog != nullptr) mpLog->SetEnabled(true);
  if (result < 0) out.clear();
  return result;
}

// Trades spare capacity for quality: error limits go down step by step while the drive stays in
// its bin, then leftover capacity moves blocks from the second collset to a separate first one.
// Nothing happens without a bin to hold or at scan level 3.
void CDataPackage::FitEccToBin(int targetBin) {
  UserSetting* user = User();
  if (m_manager == nullptr || IsBinEmpty(targetBin, user) || user->ScanLevel == 3) return;
  CCollsetManager& manager = *m_manager;
  uint32_t plane = 0;
  size_t count = 0;
  {
    // A trial allocation tells how many blocks the read-only tables take and in which plane. The
    // steps below reserve that many blocks instead of placing the tables anew.
    TableCopies scratch;
    if (AllocTableBackups(&manager, scratch, 0) < 0) return;
    std::vector<uint32_t> used;
    count = static_cast<size_t>(scratch.back().manager->GetUsedBlocks(used));
    plane = static_cast<uint32_t>(scratch.back().manager->GetPlane());
  }
  IPreScanLink* pre = m_entry->GetPreScanLink();
  IFlashModelLink* model = m_entry->GetFlashLink();
  const int s = manager.GetFirstCollsetInfo() != nullptr ? 1 : 0;
  const int collsets = manager.GetCollsetCount();
  std::vector<int> limits(static_cast<size_t>(std::max(collsets, 0)), 0);
  for (int i = s; i < collsets; ++i) {
    // The starting limit of a collset is that of its first plane; one that starts at 0 is left
    // alone by the loop.
    const int q = manager.GetCollset(i)->GetFirstPlane();
    limits[static_cast<size_t>(i)] = manager.GetErrorLimit(q, 0, 0);
  }
  // The system blocks of a trial partition manager: the first T blocks of
  // the table plane in the collsets that include it.
  const auto trialDataSectors = [&](uint64_t* sectors) -> bool {
    TableCopy trial = NewCopy(&manager, 1);
    std::vector<uint32_t> used;
    for (int i = s; i < collsets && used.size() < count; ++i) {
      CCollset* c = manager.GetCollset(i);
      if (!TestBit(c->GetPlaneMask(), static_cast<int>(plane))) continue;
      for (int b : c->Blocks()) {
        if (used.size() >= count) break;
        if (model != nullptr && model->GetPlaneIndex(b) == static_cast<int>(plane)) used.push_back(static_cast<uint32_t>(b));
      }
    }
    trial.manager->AddUsedBlocks(used);
    if (AllocPartitionTables(*trial.manager, manager) == 0) return false;
    *sectors = PartitionDataSectors(*trial.manager);
    return true;
  };
  bool stop = false;
  bool changed = true;
  // Each round takes 1 off the limit of one collset after another. From limits 40 and 40 the steps
  // are 39/40, 39/39, 38/39; if the last one worsens the bin, it goes back to 39/39 and the whole
  // search ends. A round in which no step succeeded ends it as well.
  while (changed && !stop) {
    changed = false;
    for (int i = s; i < collsets && !stop; ++i) {
      CCollset* c = manager.GetCollset(i);
      const size_t li = static_cast<size_t>(i);
      if (c->GetSlcMode() != 0 && pre != nullptr && pre->IsWordLineMode()) continue;
      if (limits[li] == 0) continue;
      const std::vector<int> saved = c->Blocks();
      const uint64_t savedCapacity = c->GetCapacity();
      // Undoes the step of this collset and stops both loops, so a step that fails for one collset
      // also ends the search for the others.
      const auto restore = [&] {
        limits[li] += 1;
        c->SetBlocks(saved);
        c->SetCapacity(savedCapacity);
        stop = true;
      };
      limits[li] -= 1;
      if (manager.ReTickBlocksByEcc(limits, 0) == 0) {
        restore();
        break;
      }
      uint64_t sectors = 0;
      if (!trialDataSectors(&sectors)) {
        LogMp("Coll:%d, Ecc:%d, AllocPartions fail", i, limits[li]);
        restore();
        break;
      }
      // 0xC000 (49152) sectors are held back, so 2097152 sectors count as 2048000, or 1000 MB.
      // Smaller results become 0, since the unsigned subtraction would wrap to a huge capacity.
      const uint64_t capacity = sectors > 0xC000 ? sectors - 0xC000 : 0;
      const int bin = Bin(capacity >> 11, 0);
      LogMp("Coll:%d, Ecc:%d, Capacity:%d MB, bin:%d", i, limits[li], static_cast<int>(capacity >> 11), bin);
      // A higher bin number is a worse bin, so the step cost too much.
      if (bin > targetBin) {
        restore();
        break;
      }
      changed = true;
      if (limits[li] == 0) {
        stop = true;
        break;
      }
    }
  }
  // Applies the limits that held, after the last step may have been taken back.
  manager.ReTickBlocksByEcc(limits, 0);
  // Applies when the first collset is kept apart. What the total has above the floor of its bin is
  // given up by the second collset in whole blocks.
  if (s == 1 && collsets > 1) {
    uint64_t total = 0;
    for (int i = 0; i < collsets; ++i) total += manager.GetCollset(i)->GetCapacity();
    const int g = Bin(total / 2048, 0);
    if (IsBinEmpty(g, user)) return;
    const uint64_t floor = static_cast<uint64_t>(GetBinCapacity(user, g)) * 2048;
    if (total <= floor) return;
    CCollset* first = manager.GetCollset(0);
    CCollset* second = manager.GetCollset(1);
    const uint64_t perBlock = static_cast<uint64_t>(second->GetPageCount()) * second->GetSectorCount();
    if (perBlock == 0) return;
    // At most 6 blocks move, and not more than the second collset has, or the erase below would
    // run past its end. With 8192 sectors per block, a surplus of 40960 moves 5 blocks and one of
    // 81920 would allow 10 but moves 6.
    const int n = static_cast<int>(std::min<uint64_t>({(total - floor) / perBlock, 6, static_cast<uint64_t>(second->GetBlockCount())}));
    if (n <= 0) return;
    std::vector<int> moved = first->Blocks();
    std::vector<int> rest = second->Blocks();
    moved.insert(moved.end(), rest.begin(), rest.begin() + n);
    rest.erase(rest.begin(), rest.begin() + n);
    first->SetBlocks(moved);
    second->SetBlocks(rest);
    second->SetCapacity(static_cast<uint64_t>(rest.size()) * perBlock);
    if (manager.GetTransPage() != nullptr) {
      std::unique_ptr<CCollset>& slot = manager.FinalCollsets()[0];
      manager.PlanPageMask(slot);
    }
  }
}

// ---- the collsets in the production record

int CDataPackage::SerializeCollsets(CArchive& archive, int version) {
  // Stores or loads the sector mode as 32 bits, the smart flag as 8 bits and then the manager
  // itself. Both directions must keep this order and these widths. Returns 1 on success and 0 when
  // there is nothing to store or the data cannot be read.
  if (archive.IsStoring()) {
    CCollsetManager* manager = m_active;
    if (manager == nullptr) return 0;
    archive << static_cast<uint32_t>(manager->GetSectorMode());
    archive << static_cast<uint8_t>(manager->IsSmart() != 0 ? 1 : 0);
    return manager->Serialize(archive, version) ? 1 : 0;
  }
  // Loading drops the present collsets first, so a failed load leaves the package empty.
  m_tables.clear();
  m_manager.reset();
  m_active = nullptr;
  // A record packed before any collsets existed ends here: nothing to load.
  if (archive.Remaining() == 0) return 0;
  uint32_t mode = 0;
  uint8_t smart = 0;
  archive >> mode;
  archive >> smart;
  if (!archive.Good()) return 0;
  std::unique_ptr<CCollsetManager> manager;
  // The flag selects the class before its contents are read, since Serialize runs on the finished
  // object.
  if (smart != 0)
    manager = std::make_unique<CSmartCollManager>(m_entry, static_cast<int>(mode));
  else
    manager = std::make_unique<CCollsetManager>(m_entry, static_cast<int>(mode));
  // The new manager is installed after it has loaded completely; a partly read one is freed here.
  if (!manager->Serialize(archive, version)) return 0;
  m_manager = std::move(manager);
  m_active = m_manager.get();
  return 1;
}

// Makes a scan buffer out of the present collsets and runs Process on it as a per-page scan, so
// collsets can be built again without reading the flash. Returns the result of Process, or -1 when
// there are no collsets to start from.
int CDataPackage::RebuildScanBuffer() {
  CFlash* flash = m_entry->GetFlash();
  IPreScanLink* pre = m_entry->GetPreScanLink();
  const FlashSetting* fs = Setting();
  if (m_manager == nullptr || flash == nullptr || pre == nullptr || fs == nullptr) return -1;
  const int perBlock = fs->PhysicPageOfBlock;
  const size_t pages = static_cast<size_t>(flash->GetTotalCount(1));
  const bool twoModes = pre->GetReadMode() == 3;
  // Pages that no collset covers keep 0xFF, the highest value a scan byte can have.
  std::vector<uint8_t> buffer(twoModes ? pages * 2 : pages, 0xFF);
  std::vector<uint8_t> slc;
  if ((fs->NandFlashFlag & kNandFlagWordLine) != 0 && !pre->IsSlcFallback()) slc.assign(buffer.size(), 0xFF);
  std::vector<CCollset*> collsets;
  for (int i = 0; i < m_manager->GetCollsetCount(); ++i) collsets.push_back(m_manager->GetCollset(i));
  // Added last, so for a block that is also in an ordinary collset its values overwrite the
  // earlier ones.
  if (CCollset* single = m_manager->GetSingleCollset(0, -1)) collsets.push_back(single);
  const int valid = std::min<int>(fs->ValidPageOfBlock, perBlock);
  for (CCollset* c : collsets) {
    std::vector<uint8_t> line(static_cast<size_t>(perBlock), 0xFF);
    std::vector<uint8_t> slcLine(static_cast<size_t>(perBlock), 0xFF);
    const uint8_t* pageMask = c->GetPageMask();
    const uint8_t* aMask = c->GetAPageMask();
    for (int p = 0; p < valid; ++p) {
      // The collset's one ECC value stands for its usable pages, clamped to a byte so that 300
      // becomes 255 and not 44. Pages in the A-page mask get 0 in the SLC line.
      if (TestBit(pageMask, p)) line[static_cast<size_t>(p)] = static_cast<uint8_t>(std::clamp(c->GetEcc(), 0, 255));
      if (TestBit(aMask, p)) slcLine[static_cast<size_t>(p)] = 0;
    }
    for (int b : c->Blocks()) {
      const size_t at = static_cast<size_t>(b) * perBlock;
      // Skips a block whose pages would not fit in the buffer. With 256 pages per block, block 10
      // covers 2560 to 2815.
      if (b < 0 || at + perBlock > pages) continue;
      std::copy(line.begin(), line.end(), buffer.begin() + static_cast<long>(at));
      if (!slc.empty()) std::copy(slcLine.begin(), slcLine.end(), slc.begin() + static_cast<long>(at));
    }
  }
  // The collsets carry one set of values, so both sector modes are given the same scan.
  if (twoModes) {
    std::copy(buffer.begin(), buffer.begin() + static_cast<long>(pages), buffer.begin() + static_cast<long>(pages));
    if (!slc.empty()) std::copy(slc.begin(), slc.begin() + static_cast<long>(pages), slc.begin() + static_cast<long>(pages));
  }
  // The collset pointers gathered above are dead from here on; the buffers have to be complete by
  // now.
  m_tables.clear();
  m_manager.reset();
  m_active = nullptr;
  const int result = Process(buffer.data(), slc.empty() ? nullptr : slc.data(), 1);
  // Set after Process, because FitEccToBin reads the scan level during that call.
  User()->ScanLevel = 1;
  return result;
}

// ---- failed blocks

int CDataPackage::DropFailedBlocks() {
  // Returns 1 when collsets remain after the blocks were taken out, and 0 when none remain or no
  // block had failed.
  if (m_failedBlocks.empty()) return 0;
  IFlashModelLink* model = m_entry->GetFlashLink();
  if (m_manager != nullptr && model != nullptr) {
    CollsetList& final = m_manager->FinalCollsets();
    for (uint32_t block : m_failedBlocks) {
      const int p = model->GetPlaneIndex(static_cast<int>(block));
      // The search goes on after a hit, as another collset may list the block too. After a removal
      // the next collset moves into place i, so i stays.
      for (size_t i = 0; i < final.size();) {
        CCollset& c = *final[i];
        const std::vector<int>& blocks = c.Blocks();
        const auto at = std::find(blocks.begin(), blocks.end(), static_cast<int>(block));
        if (at == blocks.end()) {
          ++i;
          continue;
        }
        const CPlaneAddressMapper* mapper = c.GetMapper();
        const int bind = mapper != nullptr ? std::max<int>(1, mapper->GetBindCount()) : 1;
        if (bind > 1) {
          // The list holds whole bind groups one behind the other: the
          // group of the block goes, and the planes stay bound.
          const size_t group = static_cast<size_t>(at - blocks.begin()) / static_cast<size_t>(bind) * bind;
          // With 4 bound planes and the block at position 6, 6 / 4 * 4 = 4, so positions 4 to 7
          // go. The min below stops at the end of the list if the last group is short.
          std::vector<int> kept = blocks;
          kept.erase(kept.begin() + static_cast<long>(group),
                     kept.begin() + static_cast<long>(std::min(kept.size(), group + static_cast<size_t>(bind))));
          c.SetBlocks(kept);
        } else {
          // Without binding, the block's plane leaves this collset as a whole: its mask bit is
          // cleared and RemovePlaneBlocks is called for it. If no plane is left in the mask, the
          // block list is emptied instead.
          if (p >= 0 && c.GetPlaneMask() != nullptr && static_cast<size_t>(p / 8) < c.PlaneMask().size())
            ClearBit(c.GetPlaneMask(), p);
          if (CountMaskBits(c.PlaneMask()) > 0) c.RemovePlaneBlocks(p);
          else c.SetBlocks({});
        }
        // The block count has changed, so the capacity is worked out anew as blocks times pages
        // times sectors.
        c.SetCapacity(static_cast<uint64_t>(c.GetBlockCount()) * c.GetPageCount() * c.GetSectorCount());
        if (c.GetBlockCount() == 0) {
          m_manager->RemoveCollset(static_cast<int>(i));
          continue;
        }
        ++i;
      }
    }
  }
  // Later allocations no longer receive these blocks as excluded ones.
  m_failedBlocks.clear();
  return m_manager != nullptr && m_manager->GetCollsetCount() > 0 ? 1 : 0;
}

bool CDataPackage::IsMultiBind() const {
  const CPlaneAddressMapper* bind = m_manager != nullptr ? m_manager->GetBindMapper() : nullptr;
  return bind != nullptr && bind->GetBindCount() > 1;
}

// At an equal index the single-plane collset is tested before the final one. The loop runs on past
// the final collsets while GetSingleCollset still returns one, hence the null check on both. If
// the block is not found the result is null and index is left untouched.
CCollset* CDataPackage::FindCollsetOfBlock(int block, int* index) const {
  if (m_manager == nullptr) return nullptr;
  const int count = m_manager->GetCollsetCount();
  for (int i = 0;; ++i) {
    CCollset* single = m_manager->GetSingleCollset(i, -1);
    if (i >= count && single == nullptr) break;
    if (single != nullptr && single->ContainsBlock(block, -1) != 0) {
      if (index != nullptr) *index = i;
      return single;
    }
    CCollset* c = m_manager->GetCollset(i);
    if (c != nullptr && c->ContainsBlock(block, -1) != 0) {
      if (index != nullptr) *index = i;
      return c;
    }
  }
  return nullptr;
}
