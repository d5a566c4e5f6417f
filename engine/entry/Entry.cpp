/*
 * Holds what the engine knows of one drive: settings, flash geometry, layer objects, scan results,
 * logs and the error object. Questions about capacity, error limits and page maps are answered
 * from the flash setting and the layers, with a fixed answer while something they need is absent.
 * Pre-scan, good-page map and collsets are stored and read back as one record, using the
 * process-wide builder table to make the objects for reading. The error object has its own lock
 * because it can be replaced while others read it.
 */
#include "engine/entry/Entry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "engine/support/Archive.h"
#include "engine/support/BitHelpers.h"
#include "engine/device/Device.h"
#include "engine/device/EntryBackLink.h"
#include "engine/device/IcControl.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/settings/FlashSetting.h"
#include "flow/FlowControl.h"
#include "engine/settings/UserSetting.h"
#include "engine/variant/Variant.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"

EntryLayerBuilders& GetEntryLayerBuilders() {
  static EntryLayerBuilders builders;
  return builders;
}

CEntry::CEntry(UserSetting* setting, CFlashList* flashList)
    : m_pDevice(std::make_unique<CDevice>()),
      m_pUserSetting(std::make_unique<UserSetting>()),
      m_pCallerUserSetting(setting),
      m_pFlashList(flashList) {
  // The entry works on its own byte copy, so later changes to the caller's record do not reach it.
  // This needs UserSetting to stay a plain record without members that own memory. A null setting
  // gives all zeros.
  if (setting != nullptr)
    std::memcpy(static_cast<void*>(m_pUserSetting.get()), setting, sizeof(UserSetting));
  else
    std::memset(static_cast<void*>(m_pUserSetting.get()), 0, sizeof(UserSetting));
}

CEntry::~CEntry() = default;

int CEntry::GetIcVersion() const { return m_pIcControl ? m_pIcControl->GetIcVersion() : -1; }


int CEntry::GetChipCount() const { return m_pFlash ? m_pFlash->GetChipCount() : m_flashIdCount; }

CFlash* CEntry::GetFlash() const { return m_pFlash ? m_pFlash->GetFlash() : nullptr; }
CPreScan* CEntry::GetPreScan() const { return m_pPreScan ? m_pPreScan->GetPreScan() : nullptr; }
CConfigTable* CEntry::GetConfigTable() const { return m_pConfigTable ? m_pConfigTable->GetConfigTable() : nullptr; }
CDataPackage* CEntry::GetDataPackage() const { return m_pDataPackage ? m_pDataPackage->GetDataPackage() : nullptr; }
CMpInfoManager* CEntry::GetMpInfoManager() const {
  return m_pMpInfoManager ? m_pMpInfoManager->GetMpInfoManager() : nullptr;
}

uint32_t CEntry::GetDefaultCapacity() const {
  const FlashSetting* fs = m_pFlashSetting.get();
  const int chips = GetChipCount();
  if (fs == nullptr || chips <= 0) return 0;
  // Five factors of up to 16 bits each: the product needs 64 bits, and the
  // megabytes of a large flash do not fit 32 bits.
  unsigned __int128 sectors = static_cast<unsigned __int128>(chips) * fs->ValidBlockOfBank * fs->BankOfChip *
                              fs->ValidPageOfBlock * fs->SectorOfPage;
  // 2048 sectors of 512 bytes make a megabyte: 2 chips, 1 bank, 1024 blocks, 256 pages and 32
  // sectors are 16777216 sectors, so 8192. Results beyond 32 bits are capped, not wrapped.
  const unsigned __int128 mb = sectors >> 11;
  return mb > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : static_cast<uint32_t>(mb);
}

void CEntry::SetFlashSetting(const FlashSetting& setting) {
  // Later calls overwrite the same object, so pointers to the setting taken earlier stay valid.
  if (!m_pFlashSetting) m_pFlashSetting = std::make_unique<FlashSetting>();
  *m_pFlashSetting = setting;
}

void CEntry::SetIcControl(std::unique_ptr<CIcControl> control) {
  m_pIcControl = std::move(control);
  if (m_pIcControl) m_pIcControl->SetEntry(this);
}

// The lock covers only the reading of the pointer. A caller that must keep the object across a
// SetErrorEx uses ShareErrorEx, whose copy holds it alive.
CErrorEx* CEntry::GetErrorEx() const {
  std::lock_guard<std::mutex> hold(m_errorLock);
  return m_pErrorEx.get();
}

std::shared_ptr<CErrorEx> CEntry::ShareErrorEx() const {
  std::lock_guard<std::mutex> hold(m_errorLock);
  return m_pErrorEx;
}

void CEntry::SetErrorEx(std::shared_ptr<CErrorEx> error) {
  std::shared_ptr<CErrorEx> old;
  {
    std::lock_guard<std::mutex> hold(m_errorLock);
    old = std::exchange(m_pErrorEx, std::move(error));
  }
  // The old object goes here, outside the lock, unless a reader still holds it.
}

void CEntry::SetFlowControl(std::unique_ptr<CFlowControl> flow) { m_pFlowControl = std::move(flow); }

void CEntry::SetProgress(std::unique_ptr<CProgressReporter> progress) { m_pProgress = std::move(progress); }

void CEntry::SetReservedRam(int bytes) {
  m_reservedRam = bytes;
  // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
  m_reservedRamAligned = (bytes + 3) & ~3;
}

void CEntry::SetEccLimits(std::vector<uint8_t> normal, std::vector<uint8_t> wordLine) {
  m_pEccLimit = std::move(normal);
  m_pEccLimitWordLine = std::move(wordLine);
}

// Not a pure query: while the stop bit is set, each call also records StoppedByUser on the error
// object, if there is one. The return value is the bit itself, so test it against 0.
int CEntry::IsStopRequested() {
  if ((m_state.load() & kStateStop) == 0) return 0;
  SetError(FailureCode::StoppedByUser);
  return static_cast<int>(kStateStop);
}

void CEntry::SetError(FailureCode failure) {
  if (CErrorEx* error = GetErrorEx()) error->SetError(failure);
}

void NoteTransportFailure(CEntry* entry) {
  if (entry != nullptr) entry->SetError(FailureCode::VendorCommandFailed);
}

void CEntry::OpenLogs() {
  if (!CVariant::This().KeepsTextLogs()) return;
  // Every run makes sure of the port's folders (tables go to TableData/);
  // logs already open stay open, their files opened again.
  const std::string folder = station::DebugPortFolder(m_portIndex);
  station::MakeFolders(station::DebugTableFolder(m_portIndex));
  if (!m_pMpLog) m_pMpLog = std::make_unique<CLogFile>(folder + "MPLog.txt");
  if (!m_pCodeLog) m_pCodeLog = std::make_unique<CLogFile>(folder + "CodeLog.txt");
  m_pMpLog->Reopen();
  m_pCodeLog->Reopen();
}

// Splits the spare bytes evenly over the frames, turns one share into a correction level and takes
// off a part and a reserve. With level 72 and EccLevel 8 the reserve is 72 x 0.2 x 8 / 16 = 7.2,
// cut to 7; OptimizeType 1 takes 72 / 3 = 24 more and leaves 41, other types take 36 and leave 29.
int CEntry::GetEccBudget(int sectorsPerFrame) const {
  const FlashSetting* fs = m_pFlashSetting.get();
  if (fs == nullptr || sectorsPerFrame <= 0) return 0;
  const unsigned frames = static_cast<unsigned>(fs->SectorOfPage / sectorsPerFrame);
  const int spare = static_cast<int>(fs->PageBytes) - fs->SectorOfPage * 512;
  if (frames == 0 || spare <= 0) return 0;
  const int perFrame = static_cast<int>(static_cast<unsigned>(spare) / frames);
  const int level = ParityBytesToEccLevel(perFrame);
  const int reserve = static_cast<int>(level * 20 / 100.0 * m_pUserSetting->EccLevel / 16);
  const int part = m_pUserSetting->OptimizeType == 1 ? level / 3 : level / 2;
  const int budget = level - (part + reserve);
  return budget > level ? level - part : budget;
}

// The page number counts through all blocks: with 256 physical pages a block, page 600 lies in
// block 2, whose plane supplies the limit. Missing layers, result kind 2 and pages beyond the
// table answer 0.
int CEntry::IsPageWithinEcc(unsigned page) const {
  const FlashSetting* fs = m_pFlashSetting.get();
  if (!m_pPreScan || !m_pFlash || fs == nullptr || fs->PhysicPageOfBlock == 0) return 0;
  if (m_pPreScan->GetResultKind() == 2) return 0;
  const std::vector<uint8_t>& table = m_pPreScan->IsWordLineMode() ? m_pEccLimitWordLine : m_pEccLimit;
  if (page >= table.size()) return 0;
  const int block = static_cast<int>(page / fs->PhysicPageOfBlock);
  const int plane = m_pFlash->GetPlaneIndex(block);
  const uint8_t limit = static_cast<uint8_t>(m_pPreScan->GetPlaneErrorLimit(plane, 0));
  return table[page] <= limit ? 1 : 0;
}

int CEntry::IsGoodPage(unsigned page) const {
  if (m_pGoodPageMap.empty()) return 1;
  const FlashSetting* fs = m_pFlashSetting.get();
  if (!m_pFlash || fs == nullptr || fs->PhysicPageOfBlock == 0) return 0;
  const size_t block = page / fs->PhysicPageOfBlock;
  const unsigned p = page % fs->PhysicPageOfBlock;
  // One mask per block, lowest bit first: with 256 pages and 32 mask bytes a block, page 600 is
  // page 88 of block 2, so byte 64 + 11 = 75, bit 0.
  const size_t byte = block * static_cast<size_t>(m_pFlash->GetPageMaskBytes()) + p / 8;
  if (byte >= m_pGoodPageMap.size()) return 0;
  return (m_pGoodPageMap[byte] >> (p % 8)) & 1;
}

void CEntry::GetBlockOrder(std::vector<int>& out) const {
  out.clear();
  if (!m_pFlash) return;
  const int blocks = std::max(0, m_pFlash->GetTotalBlocks());
  out.resize(static_cast<size_t>(blocks));
  std::iota(out.begin(), out.end(), 0);
  if (m_pGoodPageMap.empty()) return;
  const int maskBytes = m_pFlash->GetPageMaskBytes();
  std::vector<int> key(static_cast<size_t>(blocks), 0);
  for (int b = 0; b < blocks; ++b) {
    // Blocks that are invalid or lie beyond the map keep key 0 and so sort to the front.
    const size_t at = static_cast<size_t>(b) * static_cast<size_t>(maskBytes);
    if (m_pFlash->IsBlockValid(b) && at + static_cast<size_t>(maskBytes) <= m_pGoodPageMap.size())
      key[static_cast<size_t>(b)] = CountBits(m_pGoodPageMap.data() + at, maskBytes, 1);
  }
  // Fewest good pages first; the stable sort keeps block order among equals, so counts 200, 256,
  // 200 give 0, 2, 1.
  std::stable_sort(out.begin(), out.end(), [&](int a, int b) { return key[a] < key[b]; });
}

// A subset test: the mask may leave out pages of the stored one but not add any. Mask 0x05 passes
// against stored 0x07, while 0x09 fails at page 3.
int CEntry::IsMaskWithinDefault(const uint8_t* mask, int index) const {
  const FlashSetting* fs = m_pFlashSetting.get();
  if (!m_pFlash || fs == nullptr || mask == nullptr) return 0;
  const int bytes = m_pFlash->GetPageMaskBytes();
  if (bytes <= 0) return 0;
  std::vector<uint8_t> stored(static_cast<size_t>(bytes), 0);
  if (!m_pFlash->LoadPageMaskSetting(index, stored.data())) return 0;
  const int pages = std::min<int>(fs->ValidPageOfBlock, bytes * 8);
  for (int p = 0; p < pages; ++p) {
    const bool inMask = (mask[p / 8] >> (p % 8)) & 1;
    const bool inStored = (stored[static_cast<size_t>(p / 8)] >> (p % 8)) & 1;
    if (inMask && !inStored) return 0;
  }
  return 1;
}

int CEntry::IsPlaneListed(int plane) const {
  // An empty list or a leading -1 stands for every plane.
  if (m_planeList.empty() || m_planeList.front() == -1) return 1;
  return std::find(m_planeList.begin(), m_planeList.end(), plane) != m_planeList.end() ? 1 : 0;
}

uint8_t CEntry::GetMpMode(int fromPackage) const {
  if (fromPackage == 0 || !m_pDataPackage) return m_mpMode;
  const FlashSetting* fs = m_pFlashSetting.get();
  if (!m_pFlash || fs == nullptr) return m_mpMode;
  const int pageBytes = m_pFlash->GetPageMaskBytes();
  const int sectorBytes = m_pFlash->GetSectorMaskBytes();
  const int count = m_pDataPackage->GetCollsetCount();
  // Collset 0 is passed over when the package reports first-collset info. The first collset
  // lacking sectors or pages decides: 0 for sectors, 1 for pages. 2 means none lacks either, also
  // when there is nothing to check.
  for (int i = m_pDataPackage->HasFirstCollsetInfo() ? 1 : 0; i < count; ++i) {
    const uint8_t* sectors = m_pDataPackage->GetCollsetSectorMask(i);
    const uint8_t* pages = m_pDataPackage->GetCollsetPageMask(i);
    if (sectors == nullptr || CountBits(sectors, sectorBytes, 1) != fs->SectorOfPage) return 0;
    if (pages == nullptr || CountBits(pages, pageBytes, 1) != fs->ValidPageOfBlock) return 1;
  }
  return 2;
}

// Storing and reading must keep the same order: pre-scan, map length, map, collsets.
int CEntry::SerializeScanState(CArchive& archive, int version) {
  const uint16_t schemaVersion = static_cast<uint16_t>(version);
  EntryLayerBuilders& builders = GetEntryLayerBuilders();
  const uint32_t mapBytes =
      m_pFlash ? static_cast<uint32_t>(std::max(0, m_pFlash->GetTotalBlocks())) *
                     static_cast<uint32_t>(std::max(0, m_pFlash->GetPageMaskBytes()))
               : 0;
  if (archive.IsStoring()) {
    if (!m_pPreScan || !m_pPreScan->Serialize(archive, schemaVersion)) return 0;
    // A map that does not fit the present geometry is replaced by one with every page good, so the
    // length written matches the data.
    if (m_pGoodPageMap.size() != mapBytes) m_pGoodPageMap.assign(mapBytes, 0xFF);
    archive << mapBytes;
    archive.Write(m_pGoodPageMap.data(), mapBytes);
    if (m_pDataPackage) m_pDataPackage->SerializeCollsets(archive);
    return 1;
  }

  if (!builders.newPreScan) return 0;
  // The old pre-scan is gone from here on, even if the reading fails.
  m_pPreScan = builders.newPreScan(*this);
  if (!m_pPreScan || !m_pPreScan->Serialize(archive, schemaVersion)) return 0;
  uint32_t length = 0;
  archive >> length;
  // The length comes from the drive: never allocate more than the record holds.
  if (length > archive.Remaining()) {
    archive.Fail("good-page map longer than the record");
    length = 0;
  }
  std::vector<uint8_t> map(length);
  archive.Read(map.data(), length);
  // For schemas below 2 the stored map gives way to all good, yet it must still be read so that
  // the archive stands at the collsets.
  if (m_pMpInfoManager && m_pMpInfoManager->GetSchema() < 2) std::fill(map.begin(), map.end(), 0xFF);
  m_pGoodPageMap = std::move(map);
  if (builders.newDataPackage) {
    m_pDataPackage = builders.newDataPackage(*this);
    // A record without collsets gives no package.
    if (m_pDataPackage && !m_pDataPackage->SerializeCollsets(archive)) m_pDataPackage.reset();
  }
  return 1;
}

int CEntry::CreateMpInfoManager() {
  // Dropped first, so a failure leaves no manager rather than an outdated one.
  m_pMpInfoManager.reset();
  EntryLayerBuilders& builders = GetEntryLayerBuilders();
  if (!builders.newMpInfoManager) return 0;
  m_pMpInfoManager = builders.newMpInfoManager(*this);
  if (!m_pMpInfoManager) return 0;
  m_pMpInfoManager->Pack();
  return 1;
}

void AddEntryError(CEntry* entry, const std::string& location, const char* format, ...) {
  // Checked before va_start, so this early return cannot skip va_end.
  if (entry == nullptr || entry->GetErrorEx() == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatText(format, args);
  va_end(args);
  entry->GetErrorEx()->AddError(location.c_str(), text.empty() ? nullptr : text.c_str());
}
