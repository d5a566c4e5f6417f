/*
 * Derives the geometry of a flash from its setting and translates between order pages, program
 * pages and word lines. Queries read state that SetChipInfo and SetPageOrderMap put in place, so
 * these come first for chip presence and page order. The mask functions go through MapPageMask and
 * the buffer functions through ConvertPages or ConvertSectors; these check the arguments and
 * choose between the setting's page script and the built-in rule passed in as a callable. Stored
 * page masks are parsed once and kept under a lock until the settings store changes.
 * FlashModelLink hands the object to the rest of the engine and owns it.
 */
#include "engine/flash/Flash.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/settings/BinHelpers.h"
#include "engine/support/BitHelpers.h"
#include "engine/entry/EntryLinks.h"
#include "engine/store/IniStore.h"
#include "engine/support/TextHelpers.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "pagescript/PageScriptExports.h"

namespace {

constexpr uint16_t kNandFlagSlcCmdTaken = 0x0200;
// With this bit OrderPage2ProgramPage uses the page order map even though the setting names a
// script.
constexpr uint32_t kExtFlagMapOverScript = 0x8000;
// Asks for page ordering without kNandFlagOrderPages; a page missing from the map then stands for
// itself instead of giving -1.
constexpr uint32_t kExtFlagOrderPages = 0x80000;
constexpr uint8_t kChipInfoFlag = 0x02;

// The runtime's assertion report: a debug message, the operation goes on
// with its failure result.
void ReportAssertion(const char* text) { std::fprintf(stderr, "%s\n", text); }

// Page sizes are counted in bits in 32-bit arithmetic (eight a byte, less
// the parity of up to 255 frames); 16 MiB keeps those counts far inside
// and is far above the page of any real flash.
constexpr uint32_t kMaxPageBytes = uint32_t{1} << 24;

// Counts of a usable setting always fit; an unusable chip count must not
// wrap them.
int ClampInt(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

bool TestBit(const uint8_t* bits, long long i) { return (bits[i / 8] >> (i % 8)) & 1; }
void SetBit(uint8_t* bits, long long i) { bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

// One page-order script, opened for one call through the library's ordinal
// table and closed again.
class ScriptCall {
 public:
  // A script that cannot be opened leaves m_host null, so the object has to be tested before
  // host() is passed on.
  explicit ScriptCall(const FlashSetting& setting) {
    const std::string name = GetFlashText(setting, kBinScriptFileNameText);
    m_host = pagewright::Bind<pagewright::kInitScript>(PagewrightOrdinals)(name.c_str());
    if (!m_host) ReportAssertion("Script file not found!");
  }
  // Closes the script on each return path of the caller, after the result of the call has been
  // formed.
  ~ScriptCall() {
    if (m_host) pagewright::Bind<pagewright::kShutDownScript>(PagewrightOrdinals)(m_host);
  }
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;

  explicit operator bool() const { return m_host != nullptr; }
  ScriptHost* host() const { return m_host; }

  template <int N>
  static auto Fn() {
    return pagewright::Bind<N>(PagewrightOrdinals);
  }

 private:
  ScriptHost* m_host = nullptr;
};

}  // namespace

// Twice a, less b, where a b below 2 counts as 2 and an a below 9 then gets one back: (16, 4)
// gives 28, (9, 1) gives 16 and (8, 1) gives 15.
int CalcDoubledCount(int a, int b) {
  if (b >= 2) return 2 * a - b;
  return 2 * a - 2 + (a < 9 ? 1 : 0);
}

// Returns the first complaint, or an empty text for a usable setting. Several of the refused zeros
// are divisors in this class. The constructor stores the text and does not stop on it.
std::string CFlash::CheckFlashSetting(const FlashSetting& s, int chipCount) {
  const std::string id = GetFlashText(s, kFlashIdText);
  auto refuse = [&](const char* what) { return "flash setting \"" + id + "\" is unusable: " + what; };
  if (chipCount < 1 || chipCount > kMaxChips) return refuse("the chip count is not 1 to 8");
  if (s.BankOfChip == 0) return refuse("BankOfChip is 0");
  if (s.PhysicBlockOfBank == 0) return refuse("PhysicBlockOfBank is 0");
  if (s.PlaneOfBank == 0) return refuse("PlaneOfBank is 0");
  if (s.PlaneOfBank > s.PhysicBlockOfBank) return refuse("PlaneOfBank is larger than PhysicBlockOfBank");
  if (s.PhysicPageOfBlock == 0) return refuse("ErasePageOfBlock and ValidPageOfBlock are 0");
  if (s.SectorOfPage == 0) return refuse("SectorOfPage is 0");
  if (s.ShapeCount == 0) return refuse("ShapeCount is 0");
  // More shapes than pages would leave 0 pages a shape, for which the shape functions can answer
  // just -1.
  if (s.ShapeCount > s.PhysicPageOfBlock) return refuse("ShapeCount is larger than the pages of a block");
  if (s.CellNum == 0) return refuse("CellNum is 0");
  if (s.PageBytes > kMaxPageBytes) return refuse("PageBytes is larger than 16 MiB");
  return {};
}

// Works for an unusable setting too: the fault goes into m_settingError and the counts are still
// formed, with a negative chip count taken as 0 and the divisors tested. The setting is not owned,
// and SetChipInfo writes to it.
CFlash::CFlash(int chipCount, FlashSetting* setting, const UserSetting* userSetting)
    : m_chipCount(chipCount), m_pSetting(setting), m_pUserSetting(userSetting) {
  const FlashSetting& s = *setting;
  m_settingError = CheckFlashSetting(s, chipCount);
  const int64_t chips = chipCount > 0 ? chipCount : 0;
  const int64_t pages = s.PhysicPageOfBlock;
  // Rounded up to whole bytes: 258 pages need 33.
  m_pageMaskBytes = (s.PhysicPageOfBlock + 7) / 8;
  m_sectorMaskBytes = (s.SectorOfPage + 7) / 8;
  m_blocksPerChip = s.PhysicBlockOfBank * s.BankOfChip;
  // Multiplied in 64 bits and then cut to the int range, so an absurd chip count gives a large
  // number and not a negative one.
  m_totalBlocks = ClampInt(int64_t{m_blocksPerChip} * chips);
  m_sectorsPerBlock = s.PhysicPageOfBlock * s.SectorOfPage;
  m_pagesPerBank = pages * s.PhysicBlockOfBank;
  m_validSectorsPerBlock = s.ValidPageOfBlock * s.SectorOfPage;
  m_validPagesPerBank = int64_t{s.ValidPageOfBlock} * s.PhysicBlockOfBank;
  m_totalPlanes = ClampInt(int64_t{s.BankOfChip} * chips * s.PlaneOfBank);
  m_planeMaskBytes = (m_totalPlanes + 7) / 8;
  m_blocksPerPlane = s.PlaneOfBank ? s.PhysicBlockOfBank / s.PlaneOfBank : 0;
  m_nShapePageSize = s.ShapeCount && s.PageBytes <= kMaxPageBytes ? static_cast<int>(s.PageBytes / s.ShapeCount) : 0;
}

// ---- the three operations

int64_t CFlash::GetTotalCount(int unit) {
  const FlashSetting& s = *m_pSetting;
  int64_t blocks = int64_t{m_chipCount} * s.BankOfChip * s.PhysicBlockOfBank;
  // Unit 0 counts sectors, 1 pages and 2 blocks. `blocks` is 64 bits wide from its first factor,
  // so the products are too.
  switch (unit) {
    case 0: return blocks * s.PhysicPageOfBlock * s.SectorOfPage;
    case 1: return blocks * s.PhysicPageOfBlock;
    case 2: return blocks;
    default: return -1;
  }
}

// Goes from the spare bytes of a frame to an ECC level and from there to the limit; a frame size
// of 0 or less enters as 0 spare bytes.
int CFlash::GetErrorBitLimit(int count, int sectorsPerFrame, bool flag) {
  const int level = ParityBytesToEccLevel(GetSparePerFrame(sectorsPerFrame));
  return CalcErrorBitLimit(level, count, flag ? 1 : 0, m_pSetting->CellNum);
}

// The block must lie in the valid part of its bank and its chip must be marked present in byte 8
// of the chip info. With 1024 blocks a bank and 2 banks a chip, block 2050 is block 2 of its bank
// on chip 1 and needs bit 1.
bool CFlash::IsBlockValid(unsigned block) {
  const FlashSetting& s = *m_pSetting;
  if (s.PhysicBlockOfBank == 0 || m_blocksPerChip <= 0) return false;
  if (block % s.PhysicBlockOfBank >= s.ValidBlockOfBank) return false;
  const unsigned chip = block / static_cast<unsigned>(m_blocksPerChip);
  return chip < 8 && ((m_chipInfo[8] >> chip) & 1);
}

// ---- set-up

void CFlash::SetChipInfo(const uint8_t* reply, int icVersion, bool apply) {
  // A null reply changes nothing. Otherwise the reply must hold kChipInfoBytes bytes, as that many
  // are copied.
  if (!reply) return;
  std::memcpy(m_chipInfo, reply, kChipInfoBytes);
  // Without `apply` just the stored reply changes; the lines below alter the setting object, which
  // the caller shares.
  if (!apply) return;
  if (m_chipInfo[12] == 2) m_pSetting->NandFlashFlag |= kNandFlagChipType2;
  // A command byte of 0 or an icVersion of 0 or less keeps the command already in the setting.
  if (icVersion > 0 && m_chipInfo[13] != 0) m_pSetting->ESLCAccessCmd = m_chipInfo[13];
  m_pSetting->NandFlashFlag &= static_cast<uint16_t>(~kNandFlagSlcCmdTaken);
}

// Gives each page set in the bitmap its rank among the set pages: pages 0, 1 and 3 become 0, 1 and
// 2. Ranks therefore rise with the page and occur once. A null bitmap leaves the map empty, and
// bits from ValidPageOfBlock on are not read.
void CFlash::SetPageOrderMap(const uint8_t* pageBitmap) {
  m_pageOrderMap.clear();
  if (!pageBitmap) return;
  int below = 0;
  for (int p = 0; p < m_pSetting->ValidPageOfBlock; ++p) {
    if (!TestBit(pageBitmap, p)) continue;
    m_pageOrderMap.emplace(p, below++);
  }
}

// ---- queries

int CFlash::GetSparePerFrame(int sectorsPerFrame) const {
  const FlashSetting& s = *m_pSetting;
  if (sectorsPerFrame <= 0) return 0;
  const unsigned frames = s.SectorOfPage / static_cast<unsigned>(sectorsPerFrame);
  const unsigned data = 512u * s.SectorOfPage + (s.SectorOfPage <= 16 ? 4u : 8u);
  // A page smaller than its data would wrap the unsigned difference.
  if (frames == 0 || s.PageBytes < data || s.PageBytes > kMaxPageBytes) return 0;
  // With 9216 page bytes, 16 sectors and 2 sectors a frame: (9216 - 8196) / 8 = 127, rounded down.
  return static_cast<int>((s.PageBytes - data) / frames);
}

int CFlash::GetFrameCount(int sectorsPerFrame) const {
  const FlashSetting& s = *m_pSetting;
  int n;
  // Frames of several sectors simply divide the page: 16 sectors at 2 a frame give 8. Frames of
  // one sector give up sectors instead, as the other two branches show.
  if (sectorsPerFrame != 1) {
    n = sectorsPerFrame > 0 ? s.SectorOfPage / sectorsPerFrame : 0;
  } else if (s.ShapeCount < 2) {
    // One sector is given up, or two above 16 sectors: 16 leave 15 and 32 leave 30.
    n = s.SectorOfPage - 1 - (s.SectorOfPage > 16 ? 1 : 0);
  } else {
    // Each shape gives up one of its own sectors: 16 sectors in 4 shapes leave 4 * 3 = 12.
    n = s.ShapeCount * (s.SectorOfPage / s.ShapeCount - 1);
  }
  // A count that came out as 0 or less is replaced by one frame a shape.
  return n > 0 ? n : s.ShapeCount;
}

bool CFlash::IsToggleFlash() const {
  // Any nonzero value in the chip's reply decides; the setting's flag is asked when the reply has
  // none.
  if (m_chipInfo[12] != 0) return true;
  return (m_pSetting->NandFlashFlag & kNandFlagToggle) != 0;
}

bool CFlash::HasChipInfoFlag() const {
  for (int chip = 0; chip < m_chipCount && chip < kMaxChips; ++chip) {
    // Chip records are 16 bytes long and start at byte 16, so chip 1 is tested at byte 42. A chip
    // not marked present is passed over, whatever its record holds.
    if (((m_chipInfo[8] >> chip) & 1) && (m_chipInfo[16 + 16 * chip + 10] & kChipInfoFlag)) return true;
  }
  return false;
}

// Counts the chips marked present in the reply, which can differ from m_chipCount, the number
// given to the constructor.
int CFlash::GetChipCount() const { return std::popcount(m_chipInfo[8]); }

// Finds the n-th present chip, counted from 0: with presence bits 1101, n = 1 gives chip 2. The
// answer 255 means there is none.
int CFlash::GetChipByOrder(int n) const {
  if (n < 0) return 255;
  for (int chip = 0; chip < 8; ++chip) {
    // n goes down for present chips alone, because the presence test stands first in the
    // condition.
    if (((m_chipInfo[8] >> chip) & 1) && n-- == 0) return chip;
  }
  return 255;
}

int CFlash::GetValidBlockCount() const { return m_chipCount * m_pSetting->BankOfChip * m_pSetting->ValidBlockOfBank; }

int CFlash::GetShapeBasePage(unsigned page) const {
  const unsigned p = m_pSetting->PhysicPageOfBlock;
  const unsigned perShape = m_pSetting->ShapeCount ? p / m_pSetting->ShapeCount : 0;
  if (perShape == 0) return -1;
  // Moves a page to the same place in the first shape of its block: with 256 pages and 4 shapes,
  // page 330 is place 10 of its shape and gives 256 + 10 = 266. This relies on the shapes dividing
  // the block evenly.
  return static_cast<int>(page / p * p + page % perShape);
}

int CFlash::GetShapePage(int page, int shape) const {
  const int p = m_pSetting->PhysicPageOfBlock;
  const int shapes = m_pSetting->ShapeCount;
  const int perShape = shapes ? p / shapes : 0;
  if (perShape == 0) return -1;
  // The same place in the chosen shape of the same block: page 330 and shape 2 give 64 * (2 + 4) +
  // 10 = 394.
  return perShape * (shape + page / p * shapes) + page % perShape;
}

bool CFlash::IsScanRetry() const {
  return m_pSetting->ScanRetry != 0 && (m_pSetting->NandFlashFlag & kNandFlagScanRetry) != 0;
}

bool CFlash::IsRetryType23() const { return m_pSetting->RetryType == 2 || m_pSetting->RetryType == 3; }

int CFlash::CountPageMaskBits(const uint8_t* mask) const { return CountBits(mask, m_pageMaskBytes, 1); }

// Type 2 has one value for the whole block and ignores the mask; type 1 has one a page and needs a
// masked page within the limit. Other types answer false.
bool CFlash::HasPageWithinLimit(const uint8_t* values, int type, const uint8_t* pageMask, int limit) const {
  if (type == 2) return values[0] <= limit;
  if (type != 1) return false;
  for (int p = 0; p < m_pSetting->ValidPageOfBlock; ++p) {
    if (TestBit(pageMask, p) && values[p] <= limit) return true;
  }
  return false;
}

int CFlash::GetMappedPage(int orderPage) const {
  auto it = m_pageOrderMap.find(orderPage);
  return it == m_pageOrderMap.end() ? -1 : it->second;
}

// The map is keyed by order page, so the way back is a walk through it. SetPageOrderMap gives each
// rank once, hence at most one entry can match.
int CFlash::FindMappedIndex(int programIndex) const {
  for (const auto& [key, value] : m_pageOrderMap) {
    if (value == programIndex) return key;
  }
  return -1;
}

// ---- page-mask settings

const CFlash::StoredMask* CFlash::FindStoredMask(int index) const {
  const CIniStore* store = m_pUserSetting ? GetUserSettingStore(m_pUserSetting) : nullptr;
  if (!store) return nullptr;
  // A different store or a new revision drops all parsed masks. The returned pointer leads into
  // this map, so callers hold m_maskLock until they are done with it.
  if (store != m_maskStore || store->GetRevision() != m_maskRevision) {
    m_storedMasks.clear();
    m_maskStore = store;
    m_maskRevision = store->GetRevision();
  }
  // The key has the same three numbers as the setting's name, so a changed page count or mask
  // group finds its own entry. With 256 pages, group 2 and index 1 the name is PageMask256_2_1.
  const auto key = std::make_tuple(static_cast<int>(m_pSetting->PhysicPageOfBlock),
                                   static_cast<int>(m_pSetting->ScanMaskGroup), index);
  auto it = m_storedMasks.find(key);
  // An absent setting is kept as well, with `found` false, so the store is not asked again before
  // its revision changes.
  if (it != m_storedMasks.end()) return &it->second;
  StoredMask parsed;
  char name[64];
  std::snprintf(name, sizeof name, "PageMask%d_%d_%d", std::get<0>(key), std::get<1>(key), index);
  std::string value = store->GetString("PageMask", name, "");
  if (!value.empty()) {
    parsed.found = true;
    // A leading [S] or [s] marks the mask as special and is cut off, since the rest has to be
    // plain hex text.
    parsed.special = value.size() >= 3 && value[0] == '[' && (value[1] == 'S' || value[1] == 's') && value[2] == ']';
    if (parsed.special) value.erase(0, 3);
    parsed.bytes.assign(static_cast<size_t>(std::max(m_pageMaskBytes, 0)), 0);
    HexStringToBytes(value, parsed.bytes.data(), parsed.bytes.size(), "");
  }
  return &m_storedMasks.emplace(key, std::move(parsed)).first->second;
}

bool CFlash::LoadPageMaskSetting(int index, uint8_t* mask, bool* special) const {
  if (!mask) return false;
  // Held over the copy too, because another thread's lookup could clear the map the pointer leads
  // into. When the answer is false, mask and special are left as they were.
  std::lock_guard<std::mutex> hold(m_maskLock);
  const StoredMask* stored = FindStoredMask(index);
  if (stored == nullptr || !stored->found) return false;
  if (special) *special = stored->special;
  if (!stored->bytes.empty()) std::memcpy(mask, stored->bytes.data(), stored->bytes.size());
  return true;
}

bool CFlash::IsPageInMaskSetting(unsigned page, int index) const {
  // Keeps the modulo below from dividing by 0 and the bit test from reading an empty mask.
  if (m_pageMaskBytes <= 0 || m_pSetting->PhysicPageOfBlock == 0) return false;
  std::lock_guard<std::mutex> hold(m_maskLock);
  // Settings are numbered one above the index used here: index 0 reads the mask that
  // LoadPageMaskSetting finds under 1.
  const StoredMask* stored = FindStoredMask(index + 1);
  return stored != nullptr && stored->found && TestBit(stored->bytes.data(), page % m_pSetting->PhysicPageOfBlock);
}

bool CFlash::MatchesPageMaskSetting(int index, const uint8_t* mask) const {
  std::vector<uint8_t> stored(m_pageMaskBytes, 0);
  // An absent setting matches nothing, not even a mask without pages.
  if (!LoadPageMaskSetting(index, stored.data(), nullptr)) return false;
  return std::memcmp(stored.data(), mask, stored.size()) == 0;
}

// ---- page order

bool CFlash::HasScript() const { return !GetFlashText(*m_pSetting, kBinScriptFileNameText).empty(); }

// Turns an order page into a program page within its chip. Without an order flag the page is just
// reduced to the chip; otherwise the script or the page order map decides. A failure or an
// unmapped page gives -1, except as noted at the extended flag.
int CFlash::OrderPage2ProgramPage(unsigned page, bool wholeBlock) const {
  const FlashSetting& s = *m_pSetting;
  const int64_t p = s.PhysicPageOfBlock;
  const int64_t b = m_blocksPerChip;
  const bool orderFlag = (s.NandFlashFlag & kNandFlagOrderPages) != 0;
  const bool extOrder = (s.ExtFlag & kExtFlagOrderPages) != 0;
  if (p == 0 || b == 0 || s.ShapeCount == 0) return -1;
  if (!orderFlag && !extOrder) return static_cast<int>(page % (p * b));

  // The script is used when ordering comes from the extended flag alone and that flag word does
  // not prefer the map.
  if (!orderFlag && !(s.ExtFlag & kExtFlagMapOverScript) && HasScript()) {
    ScriptCall script(s);
    if (!script) return -1;
    return ScriptCall::Fn<pagewright::kOrderPage2ProgramPage>()(script.host(), static_cast<int>(page % (p * b)),
                                                                static_cast<int>(p));
  }

  // Shape-sized blocks wrap at the chip's shape count, so that order pages in
  // the second half of a chip do not land on program pages of the first.
  const int64_t span = wholeBlock ? p : p / s.ShapeCount;
  const int64_t block = page / span % (wholeBlock ? b : b * s.ShapeCount);
  const int q = static_cast<int>(page % span);
  auto it = m_pageOrderMap.find(q);
  // Pages left out of the map have no program page; under the extended flag the page comes back
  // unchanged, not even reduced to its chip.
  if (it == m_pageOrderMap.end()) return extOrder ? static_cast<int>(page) : -1;
  const int64_t erase = wholeBlock ? s.ErasePageOfBlock : s.ErasePageOfBlock / s.ShapeCount;
  // Order blocks are spaced by the physical pages and program blocks by ErasePageOfBlock. With 256
  // physical and 192 erase pages in 4 shapes, order page 330 is block 5, place 10; if the map
  // gives 7 for place 10, the result is 48 * 5 + 7 = 247.
  return static_cast<int>(erase * block + it->second);
}

// The way back for shape-sized blocks, with the first page of the chip added. It returns -1 when
// the program page has no entry in the map.
int CFlash::ProgramPage2OrderPage(unsigned page, int chip, bool halfStride) const {
  const FlashSetting& s = *m_pSetting;
  const int64_t p = s.PhysicPageOfBlock;
  const int64_t base = int64_t{chip} * m_blocksPerChip * p;
  if (!(s.NandFlashFlag & kNandFlagOrderPages)) return static_cast<int>(page + base);
  int64_t program = page;
  // Spreads groups of 128 pages over strides of 256: page 130 becomes 258.
  if (halfStride) program = program / 128 * 256 + program % 128;
  const int64_t erase = s.ShapeCount ? s.ErasePageOfBlock / s.ShapeCount : 0;
  if (erase == 0) return -1;
  const int64_t block = program / erase;
  const int key = FindMappedIndex(static_cast<int>(program % erase));
  if (key < 0) return -1;
  // With the numbers used for OrderPage2ProgramPage, 247 is block 5, rank 7; the map leads back to
  // place 10, and 64 * 5 + 10 = 330.
  return static_cast<int>(base + p / s.ShapeCount * block + key);
}

// ---- word-line forms

bool CFlash::IsWordLine() const { return (m_pSetting->NandFlashFlag & kNandFlagWordLine) != 0; }

// Whole word lines only: 256 valid pages with 3 cells give 85, and the last page belongs to none.
int CFlash::WordLines() const { return m_pSetting->CellNum ? m_pSetting->ValidPageOfBlock / m_pSetting->CellNum : 0; }

int CFlash::FramesPerPage(int sectorsPerFrame) const {
  return sectorsPerFrame > 0 ? m_pSetting->SectorOfPage / sectorsPerFrame : 0;
}

template <int Ordinal, typename Fill>
int CFlash::MapPageMask(uint8_t* mask, bool toWordLines, Fill fill) const {
  const int pages = m_pSetting->PhysicPageOfBlock;
  // Without the word-line flag both forms are the same, so the mask stays as it is and the page
  // count is the answer.
  if (!IsWordLine()) return pages;
  if (!mask && !toWordLines) return -1;
  if (HasScript()) {
    ScriptCall script(*m_pSetting);
    if (!script) return -1;
    std::vector<uint8_t> full;
    // A null mask asks for the number of word lines alone. The script still needs a mask to work
    // on, so it gets one with all valid pages set.
    if (!mask) {
      full.assign(m_pageMaskBytes, 0);
      FillBitmap(full.data(), m_pSetting->ValidPageOfBlock);
    }
    return ScriptCall::Fn<Ordinal>()(script.host(), mask ? mask : full.data(), m_pageMaskBytes, pages);
  }
  const int answer = toWordLines ? WordLines() : pages;
  if (!mask) return answer;
  // The rule reads the old mask while it sets bits of the new one, so the result is built apart
  // and then copied over the caller's mask.
  std::vector<uint8_t> work(m_pageMaskBytes, 0);
  fill(work.data());
  std::copy(work.begin(), work.end(), mask);
  return answer;
}

// A word line is usable only when all of its pages are: one bad page makes
// the whole word line unusable, so that the inverse never brings it back.
int CFlash::GetWordlinePageMask(uint8_t* mask) const {
  return MapPageMask<pagewright::kGetWordlinePageMask>(mask, true, [&](uint8_t* work) {
    const int n = WordLines();
    const int cells = m_pSetting->CellNum;
    for (int w = 0; w < n; ++w) {
      bool all = true;
      for (int k = 0; k < cells && all; ++k) all = TestBit(mask, w * cells + k);
      if (all) SetBit(work, w);
    }
  });
}

int CFlash::GetSlcWordlinePageMask(uint8_t* mask) const {
  return MapPageMask<pagewright::kGetSlcWordlinePageMask>(mask, true, [&](uint8_t* work) {
    // Here a word line has one page, found through the map: when page 3 has rank 2, bit 3 moves to
    // bit 2. The bounds keep both inside the mask.
    for (const auto& [page, index] : m_pageOrderMap) {
      if (page < m_pageMaskBytes * 8 && index < m_pageMaskBytes * 8 && TestBit(mask, page)) SetBit(work, index);
    }
  });
}

int CFlash::GetNormalPageMask(uint8_t* mask, int count) const {
  return MapPageMask<pagewright::kGetNormalPageMask>(mask, false, [&](uint8_t* work) {
    const int pages = m_pSetting->PhysicPageOfBlock;
    const int cells = m_pSetting->CellNum;
    const int bits = m_pageMaskBytes * 8;
    for (int w = 0; w < count && w < bits; ++w) {
      if (!TestBit(mask, w)) continue;
      for (int k = 0; k < cells && w * cells + k < pages; ++k) SetBit(work, w * cells + k);
    }
  });
}

int CFlash::GetSlcNormalPageMask(uint8_t* mask, int count) const {
  return MapPageMask<pagewright::kGetSlcNormalPageMask>(mask, false, [&](uint8_t* work) {
    const int bits = m_pageMaskBytes * 8;
    // The map turned round: slot w gets the order page of word line w and stays -1 without one. A
    // negative count gives no slots.
    std::vector<int> orderPage(std::max(0, std::min(count, bits)), -1);
    // Walked from the back so that the lowest page is written last and wins if several share an
    // index.
    for (auto it = m_pageOrderMap.rbegin(); it != m_pageOrderMap.rend(); ++it) {
      if (it->second >= 0 && it->second < static_cast<int>(orderPage.size())) orderPage[it->second] = it->first;
    }
    for (int w = 0; w < static_cast<int>(orderPage.size()); ++w) {
      if (TestBit(mask, w) && orderPage[w] >= 0 && orderPage[w] < bits) SetBit(work, orderPage[w]);
    }
  });
}

// Only whole word lines are converted: a trailing partial one would reach
// into the next block's row.
template <int Ordinal, typename Rows>
int CFlash::ConvertPages(const uint8_t* in, int blocks, uint8_t* out, int outBytes, Rows rows) const {
  const FlashSetting& s = *m_pSetting;
  const int pages = s.PhysicPageOfBlock;
  // Nothing is written to `out` in this case; the page count tells the caller to go on with its
  // input.
  if (!IsWordLine()) return pages;
  if (blocks < 0 || !in || !out) return -1;
  // A negative size stands for one byte for each valid page of the blocks.
  if (outBytes < 0) outBytes = blocks * s.ValidPageOfBlock;
  if (HasScript()) {
    ScriptCall script(s);
    if (!script) return -1;
    return ScriptCall::Fn<Ordinal>()(script.host(), in, blocks * pages, out, outBytes, blocks, pages,
                                     s.ValidPageOfBlock);
  }
  const int n = WordLines();
  if (int64_t{blocks} * n > outBytes) return -1;
  // Input blocks lie `pages` apart, output blocks are packed n apart: with 258 pages and 85 word
  // lines the second block is read from 258 and written from 85.
  for (int b = 0; b < blocks; ++b) rows(in + static_cast<size_t>(pages) * b, out + static_cast<size_t>(b) * n, n);
  return n;
}

// Like ConvertPages, but each row holds f counts, one a frame. Returns the rows a block has in
// `out`, or -1 for bad arguments, a buffer that is too small or a script that does not open.
template <int Ordinal, typename Rows>
int CFlash::ConvertSectors(const uint8_t* in, int sectorsPerFrame, int blocks, uint8_t* out, int outBytes,
                           Rows rows) const {
  const FlashSetting& s = *m_pSetting;
  const int pages = s.PhysicPageOfBlock;
  const int f = FramesPerPage(sectorsPerFrame);
  if (blocks < 0 || f <= 0 || !in || !out) return -1;
  const int64_t inBytes = int64_t{blocks} * pages * f;
  if (outBytes < 0) outBytes = static_cast<int>(inBytes);
  if (!IsWordLine()) {
    if (inBytes > outBytes) return -1;
    // Unlike ConvertPages this copies the input when there are no word lines, so the caller can
    // read `out` either way.
    std::memcpy(out, in, static_cast<size_t>(inBytes));
    return pages;
  }
  if (HasScript()) {
    ScriptCall script(s);
    if (!script) return -1;
    return ScriptCall::Fn<Ordinal>()(script.host(), in, static_cast<int>(inBytes), out, outBytes, blocks, pages,
                                     s.ValidPageOfBlock, f);
  }
  const int n = WordLines();
  if (int64_t{blocks} * n * f > outBytes) return -1;
  for (int b = 0; b < blocks; ++b)
    rows(in + static_cast<size_t>(pages) * b * f, out + static_cast<size_t>(b) * n * f, n, f);
  return n;
}

int CFlash::ConvertPageWordLineBuff(const uint8_t* in, int blocks, uint8_t* out, int outBytes) const {
  const int pages = m_pSetting->PhysicPageOfBlock;
  const int cells = m_pSetting->CellNum;
  return ConvertPages<pagewright::kConvertPageWordLineBuff>(
      in, blocks, out, outBytes, [&](const uint8_t* row, uint8_t* to, int n) {
        for (int w = 0; w < n; ++w) {
          const int p = w * cells;
          // A word line is as bad as its worst page: counts 2, 7 and 3 give 7.
          uint8_t worst = 0;
          for (int k = 0; k < cells && p + k < pages; ++k) worst = std::max(worst, row[p + k]);
          to[w] = worst;
        }
      });
}

int CFlash::ConvertSlcPage2WordLineBuff(const uint8_t* in, int blocks, uint8_t* out, int outBytes) const {
  const int pages = m_pSetting->PhysicPageOfBlock;
  return ConvertPages<pagewright::kConvertSlcPage2WordLineBuff>(
      in, blocks, out, outBytes, [&](const uint8_t* row, uint8_t* to, int n) {
        // Each word line takes the value of its one mapped page. Lines without an entry keep what
        // the caller had put into `out`.
        for (const auto& [page, index] : m_pageOrderMap) {
          // Indexes beyond the word-line count would land in the next block's row.
          if (page < pages && index < n) to[index] = row[page];
        }
      });
}

int CFlash::ConvertSectorWordLineBuff(const uint8_t* in, int sectorsPerFrame, int blocks, uint8_t* out,
                                      int outBytes) const {
  const int pages = m_pSetting->PhysicPageOfBlock;
  const int cells = m_pSetting->CellNum;
  return ConvertSectors<pagewright::kConvertSectorWordLineBuff>(
      in, sectorsPerFrame, blocks, out, outBytes, [&](const uint8_t* row, uint8_t* to, int n, int f) {
        for (int w = 0; w < n; ++w) {
          const int p = w * cells;
          for (int i = 0; i < f; ++i) {
            // The worst count is taken for each frame position by itself, so a bad frame 0 in one
            // page does not spoil frame 1 of the word line.
            uint8_t worst = 0;
            for (int k = 0; k < cells && p + k < pages; ++k)
              worst = std::max(worst, row[static_cast<size_t>(p + k) * f + i]);
            to[static_cast<size_t>(w) * f + i] = worst;
          }
        }
      });
}

int CFlash::ConvertSlcSectorWordLineBuff(const uint8_t* in, int sectorsPerFrame, int blocks, uint8_t* out,
                                         int outBytes) const {
  const int cells = m_pSetting->CellNum;
  return ConvertSectors<pagewright::kConvertSlcSectorWordLineBuff>(
      in, sectorsPerFrame, blocks, out, outBytes, [&](const uint8_t* row, uint8_t* to, int n, int f) {
        for (int w = 0; w < n; ++w) {
          const int p = w * cells;
          // A word line whose first page is not in the map is skipped and its output left as it
          // was, so the caller has to prefill `out`.
          if (!m_pageOrderMap.count(p)) continue;
          for (int i = 0; i < f; ++i) to[static_cast<size_t>(w) * f + i] = row[static_cast<size_t>(p) * f + i];
        }
      });
}

namespace {

// Owns the CFlash and forwards to it, so the pointer from GetFlash lives as long as the link.
class FlashModelLink : public IFlashModelLink {
 public:
  explicit FlashModelLink(std::unique_ptr<CFlash> flash) : m_flash(std::move(flash)) {}
  CFlash* GetFlash() override { return m_flash.get(); }
  int GetChipCount() const override { return m_flash->m_chipCount; }
  int GetTotalBlocks() const override { return m_flash->m_totalBlocks; }
  int GetPageMaskBytes() const override { return m_flash->m_pageMaskBytes; }
  int GetSectorMaskBytes() const override { return m_flash->m_sectorMaskBytes; }
  // Negative blocks are refused before the cast, which would turn them into large unsigned
  // numbers.
  bool IsBlockValid(int block) const override { return block >= 0 && m_flash->IsBlockValid(static_cast<unsigned>(block)); }
  int GetPlaneIndex(int block) const override { return CPlaneAddressMapper(m_flash.get(), 0, 0, 0).GetPlaneIndex(block); }
  bool LoadPageMaskSetting(int index, uint8_t* mask) const override {
    return m_flash->LoadPageMaskSetting(index, mask, nullptr);
  }

 private:
  std::unique_ptr<CFlash> m_flash;
};

}  // namespace

// Takes over the flash. Without one there is no link either, since the link's methods use the
// pointer untested.
std::unique_ptr<IFlashModelLink> MakeFlashModelLink(std::unique_ptr<CFlash> flash) {
  if (!flash) return nullptr;
  return std::make_unique<FlashModelLink>(std::move(flash));
}
