/*
 * Holds a list of flash blocks with the page, sector and plane masks that go with them, and
 * answers which of their pages can be used. The A mask is derived on demand from the page mask and
 * a flash setting, and most page tests go through it. With a marker, blocks have their own page
 * bitmaps in a buffer shared with the creator: SortAndTrimBlocks trims them, and GetBlockEntry
 * then encodes how a block differs from the common mask. Serialize stores the masks and the list,
 * and checks block numbers on loading.
 */
#include "engine/collset/Collset.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/Archive.h"
#include "engine/support/BitHelpers.h"

int CountMaskBits(const std::vector<uint8_t>& mask) {
  return mask.empty() ? 0 : CountBits(mask.data(), static_cast<int>(mask.size()), 1);
}

// Bytes of b past its length, or a null b, count as 0 and clear the matching bytes of a.
void AndMask(std::vector<uint8_t>& a, const uint8_t* b, size_t bLength) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(a[i] & (b != nullptr && i < bLength ? b[i] : 0));
}

int CountDifferentBits(const uint8_t* a, const uint8_t* b, int bytes) {
  int n = 0;
  for (int i = 0; i < bytes; ++i) n += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return n;
}

// The pointers are kept as given, so the bitmap buffer stays shared with whoever passed it.
// Bitmaps without a marker set m_bitmapWithoutMarker, and IsPageUsable then refuses all pages.
CCollset::CCollset(CEntry* entry, CPlaneAddressMapper* mapper, const void* marker, int blockInfoSize, int slc,
                   uint8_t* pageBitmaps)
    : m_pMapper(mapper),
      m_pMarker(marker),
      m_pEntry(entry),
      m_bitmapWithoutMarker(pageBitmaps != nullptr && marker == nullptr ? 1 : 0),
      m_pPageBitmaps(pageBitmaps),
      m_blockInfoSize(blockInfoSize),
      m_slc(slc) {}

CFlash* CCollset::Flash() const { return m_pEntry != nullptr ? m_pEntry->GetFlash() : nullptr; }

const FlashSetting* CCollset::Setting() const {
  CFlash* flash = Flash();
  return flash != nullptr ? flash->m_pSetting : nullptr;
}

int CCollset::PageMaskBytes() const {
  CFlash* flash = Flash();
  return flash != nullptr ? flash->m_pageMaskBytes : static_cast<int>(m_pageMask.size());
}

std::vector<uint8_t> CCollset::LoadASetting() const {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  if (flash == nullptr || fs == nullptr || flash->m_pageMaskBytes <= 0) return {};
  std::vector<uint8_t> mask(static_cast<size_t>(flash->m_pageMaskBytes), 0);
  if (!flash->LoadPageMaskSetting(fs->CellNum > 1 ? 1 : 0, mask.data(), nullptr)) return mask;
  return mask;
}

// Points into the shared bitmap buffer, so a write through it is seen by the other users of that
// buffer. With 64 mask bytes, block 10 starts at byte 640; null means no buffer or a block outside
// the flash.
uint8_t* CCollset::BlockBitmap(int block) const {
  if (m_pPageBitmaps == nullptr || block < 0) return nullptr;
  CFlash* flash = Flash();
  if (flash == nullptr || block >= flash->m_totalBlocks) return nullptr;
  return m_pPageBitmaps + static_cast<size_t>(block) * static_cast<size_t>(flash->m_pageMaskBytes);
}

uint8_t* CCollset::GetAPageMask() {
  if (m_aPageMask.empty()) BuildAPageMask();
  return m_aPageMask.empty() ? nullptr : m_aPageMask.data();
}

// Intersects the page mask with setting 1 if CellNum is above 1, otherwise with setting 0. It is
// built once: a later change of m_pageMask shows only after RebuildAPageMask. Nine common pages
// are enough; with eight or fewer the full page mask stands in, and m_aMaskFallback tells
// IsPageUsable to ignore the A choice.
void CCollset::BuildAPageMask() {
  if (!m_aPageMask.empty() || m_pageMask.empty()) return;
  std::vector<uint8_t> a = LoadASetting();
  a.resize(m_pageMask.size(), 0);
  AndMask(a, m_pageMask.data(), m_pageMask.size());
  if (CountMaskBits(a) > 8) {
    m_aPageMask = std::move(a);
  } else {
    m_aPageMask = m_pageMask;
    m_aMaskFallback = 1;
  }
}

void CCollset::RebuildAPageMask() {
  m_aPageMask.clear();
  BuildAPageMask();
}

void CCollset::UseAPageMask() {
  BuildAPageMask();
  m_pageMask = m_aPageMask;
  m_capacity = static_cast<uint64_t>(m_blocks.size()) * static_cast<uint64_t>(GetPageCount()) *
               static_cast<uint64_t>(GetSectorCount());
}

void CCollset::SetBlocksFromBitmap(const uint8_t* bitmap, int bytes) {
  m_blocks.clear();
  for (int i = 0; i < bytes * 8; ++i)
    if (TestBit(bitmap, i)) m_blocks.push_back(i);
}

int CCollset::GetBlocks(std::vector<int>& out) const {
  out = m_blocks;
  return static_cast<int>(out.size());
}

// Takes out only the first entry with this number; m_capacity and m_planeMask keep their values.
int CCollset::RemoveBlock(int block) {
  auto it = std::find(m_blocks.begin(), m_blocks.end(), block);
  if (it == m_blocks.end()) return 0;
  m_blocks.erase(it);
  return 1;
}

int CCollset::ContainsBlock(int block, int plane) const {
  if (std::find(m_blocks.begin(), m_blocks.end(), block) == m_blocks.end()) return 0;
  if (plane == -1) return 1;
  return m_pMapper != nullptr && m_pMapper->GetPlaneIndex(block) == plane ? 1 : 0;
}

int CCollset::GetFirstPlane() const {
  if (m_planeMask.empty()) return -1;
  return FindBitValue(m_planeMask.data(), static_cast<int>(m_planeMask.size()), 1, 1);
}

int CCollset::FindBlockInPlane(int plane) const {
  if (m_pMapper == nullptr) return -1;
  for (int b : m_blocks)
    if (m_pMapper->GetPlaneIndex(b) == plane) return b;
  return -1;
}

void CCollset::RemovePlaneBlocks(int plane) {
  if (m_pMapper == nullptr) return;
  std::erase_if(m_blocks, [&](int b) { return m_pMapper->GetPlaneIndex(b) == plane; });
}

// Appends without looking for duplicates and joins the plane masks; the page and sector masks stay
// those of this object. The two lists must therefore be disjoint and the masks alike for the
// summed capacity to match the blocks.
void CCollset::Merge(const CCollset& other) {
  m_blocks.insert(m_blocks.end(), other.m_blocks.begin(), other.m_blocks.end());
  m_capacity += other.m_capacity;
  if (m_planeMask.size() < other.m_planeMask.size()) m_planeMask.resize(other.m_planeMask.size(), 0);
  for (size_t i = 0; i < other.m_planeMask.size(); ++i) m_planeMask[i] |= other.m_planeMask[i];
}

// The caller owns the new object. It points to the same page bitmaps, so SortAndTrimBlocks on one
// copy changes what the other sees.
CCollset* CCollset::Clone() const {
  auto* c = new CCollset(m_pEntry, m_pMapper, m_pMarker, m_blockInfoSize, m_slc, m_pPageBitmaps);
  c->m_pageMask = m_pageMask;
  c->m_aPageMask = m_aPageMask;
  c->m_sectorMask = m_sectorMask;
  c->m_planeMask = m_planeMask;
  c->m_blocks = m_blocks;
  c->m_capacity = m_capacity;
  c->m_bitmapWithoutMarker = m_bitmapWithoutMarker;
  c->m_spareSize = m_spareSize;
  c->m_ecc = m_ecc;
  return c;
}

void CCollset::CopyFrom(const CCollset& other) {
  m_pMapper = other.m_pMapper;
  m_pMarker = other.m_pMarker;
  m_pEntry = other.m_pEntry;
  m_pPageBitmaps = other.m_pPageBitmaps;
  m_blocks = other.m_blocks;
  m_capacity = other.m_capacity;
  m_bitmapWithoutMarker = other.m_bitmapWithoutMarker;
  m_spareSize = other.m_spareSize;
  m_ecc = other.m_ecc;
  m_blockInfoSize = other.m_blockInfoSize;
  m_pageMask = other.m_pageMask;
  m_aPageMask = other.m_aPageMask;
  m_sectorMask = other.m_sectorMask;
  m_planeMask = other.m_planeMask;
}

int CCollset::IsWordLineMode() const {
  IPreScanLink* pre = m_pEntry != nullptr ? m_pEntry->GetPreScanLink() : nullptr;
  return pre != nullptr && pre->IsWordLineMode() && m_slc == 0 ? 1 : 0;
}

// Picks the mask by mode, tests the page bit and, if asked, the good-page record. With a marker
// the block must have its own bitmap, which decides except in SLC use without word lines; there
// the A mask does.
int CCollset::IsPageUsable(int block, int page, int useAMask, int checkGoodPage) {
  const FlashSetting* fs = Setting();
  CFlash* flash = Flash();
  if (fs == nullptr || page < 0 || page >= PageMaskBytes() * 8) return 0;
  // This must come first, since building the mask can set m_aMaskFallback. ExtFlag 0x8000 is
  // tested after the fallback and so overrides it.
  BuildAPageMask();
  if (m_aMaskFallback != 0) useAMask = 0;
  if ((fs->ExtFlag & 0x8000) != 0) useAMask = 1;
  if (m_bitmapWithoutMarker != 0) return 0;
  bool usable;
  if (m_pMarker != nullptr) {
    const uint8_t* own = BlockBitmap(block);
    if (own == nullptr) return 0;
    if ((fs->NandFlashFlag & kNandFlagWordLine) != 0) {
      // The bitmap is kept in word lines here; a copy is converted so that the shared buffer stays
      // as it is.
      std::vector<uint8_t> copy(own, own + flash->m_pageMaskBytes);
      flash->GetSlcNormalPageMask(copy.data(), flash->GetPageMapSize());
      usable = TestBit(copy.data(), page);
    } else if (m_slc != 0) {
      usable = TestBit(GetAPageMask(), page);
    } else if (useAMask != 0) {
      std::vector<uint8_t> a = LoadASetting();
      a.resize(static_cast<size_t>(flash->m_pageMaskBytes), 0);
      AndMask(a, own, static_cast<size_t>(flash->m_pageMaskBytes));
      usable = TestBit(a.data(), page);
    } else {
      usable = TestBit(own, page);
    }
  } else {
    usable = TestBit(useAMask != 0 ? GetAPageMask() : GetPageMask(), page);
  }
  if (!usable) return 0;
  if (checkGoodPage != 0 &&
      m_pEntry->IsGoodPage(static_cast<unsigned>(block) * fs->PhysicPageOfBlock + static_cast<unsigned>(page)) == 0)
    return 0;
  return 1;
}

// Splits the absolute page: with 256 physical pages per block, 773 is page 5 of block 3.
int CCollset::IsAddressUsable(int64_t absolutePage, int plane, int useAMask, int checkGoodPage) {
  const FlashSetting* fs = Setting();
  if (fs == nullptr || fs->PhysicPageOfBlock == 0 || absolutePage < 0) return 0;
  const int block = static_cast<int>(absolutePage / fs->PhysicPageOfBlock);
  if (ContainsBlock(block, plane) == 0) return 0;
  return IsPageUsable(block, static_cast<int>(absolutePage % fs->PhysicPageOfBlock), useAMask, checkGoodPage);
}

// Searches only the rest of the same block, starting after the given page, and returns -1 if
// nothing is found there. A marked SLC collset searches the block's own bitmap; the others use the
// shared A mask.
int64_t CCollset::GetNextUsablePage(int64_t absolutePage, int useSetting) {
  const FlashSetting* fs = Setting();
  CFlash* flash = Flash();
  if (fs == nullptr || fs->PhysicPageOfBlock == 0 || absolutePage < 0) return -1;
  const int block = static_cast<int>(absolutePage / fs->PhysicPageOfBlock);
  if (ContainsBlock(block, -1) == 0) return -1;
  std::vector<uint8_t> mask;
  if (m_pMarker != nullptr && m_slc != 0) {
    const uint8_t* own = BlockBitmap(block);
    if (own == nullptr) return -1;
    mask.assign(own, own + flash->m_pageMaskBytes);
    if ((fs->NandFlashFlag & kNandFlagWordLine) != 0) {
      flash->GetSlcNormalPageMask(mask.data(), flash->GetPageMapSize());
    } else if (useSetting == 1 && m_aMaskFallback == 0) {
      std::vector<uint8_t> a = LoadASetting();
      a.resize(mask.size(), 0);
      AndMask(mask, a.data(), a.size());
    }
  } else {
    BuildAPageMask();
    mask = m_aPageMask;
  }
  const int limit = std::min<int>(fs->ValidPageOfBlock, static_cast<int>(mask.size()) * 8);
  for (int i = static_cast<int>(absolutePage % fs->PhysicPageOfBlock) + 1; i < limit; ++i) {
    if (!TestBit(mask.data(), i)) continue;
    const int64_t page = static_cast<int64_t>(block) * fs->PhysicPageOfBlock + i;
    if (m_pEntry->IsGoodPage(static_cast<unsigned>(page)) != 0) return page;
  }
  return -1;
}

// Tests whether the block's bitmap covers the A mask. In word lines the converted copy must be
// equal to it; otherwise extra pages are allowed: an A byte of 0x0F passes with 0x1F but fails
// with 0x07. Without a marker there is no bitmap to test.
int CCollset::IsBlockPageBitmapValid(int block) {
  if (ContainsBlock(block, -1) == 0) return 0;
  if (m_pMarker == nullptr) return 1;
  CFlash* flash = Flash();
  const uint8_t* own = BlockBitmap(block);
  const uint8_t* a = GetAPageMask();
  if (own == nullptr || a == nullptr) return 0;
  const size_t bytes = m_aPageMask.size();
  if ((flash->m_pSetting->NandFlashFlag & kNandFlagWordLine) != 0) {
    std::vector<uint8_t> copy(own, own + flash->m_pageMaskBytes);
    flash->GetSlcNormalPageMask(copy.data(), flash->GetPageMapSize());
    copy.resize(bytes, 0);
    return std::equal(copy.begin(), copy.end(), m_aPageMask.begin()) ? 1 : 0;
  }
  for (size_t i = 0; i < bytes && i < static_cast<size_t>(flash->m_pageMaskBytes); ++i)
    if ((a[i] & ~own[i]) != 0) return 0;
  return 1;
}

namespace {

// Writes `value` into k bits of out starting at bit `bit`, least significant bit first.
void PutBits(uint8_t* out, int bytes, int bit, int k, int value) {
  // Only ones are written, so the target must be zeroed beforehand; bits past the buffer are
  // dropped.
  for (int i = 0; i < k; ++i) {
    const int b = bit + i;
    if (b / 8 >= bytes) return;
    if (((value >> i) & 1) != 0) SetBit(out, b);
  }
}

}  // namespace

// Writes the block number high byte first (0x0123 becomes 01 23) and then pairs of missing and
// replacement positions. The buffer needs m_blockInfoSize + 2 bytes, the value returned. With a
// marker the info bytes are cleared before any further check; without one they are not written.
int CCollset::GetBlockEntry(int block, uint8_t* out) {
  out[0] = static_cast<uint8_t>((block >> 8) & 0xFF);
  out[1] = static_cast<uint8_t>(block & 0xFF);
  if (m_pMarker == nullptr || m_blockInfoSize <= 0) return m_blockInfoSize + 2;
  uint8_t* data = out + 2;
  std::fill(data, data + m_blockInfoSize, 0);
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const uint8_t* own = BlockBitmap(block);
  if (flash == nullptr || own == nullptr || m_pageMask.empty()) return m_blockInfoSize + 2;
  std::vector<uint8_t> mask = m_pageMask;
  std::vector<uint8_t> bitmap(own, own + flash->m_pageMaskBytes);
  int converted = 0;
  if (m_slc == 0) {
    converted = flash->GetWordlinePageMask(mask.data());
  } else if ((fs->NandFlashFlag & kNandFlagWordLine) != 0) {
    converted = flash->GetSlcWordlinePageMask(mask.data());
  }
  const int n = converted > 0 ? converted : fs->ValidPageOfBlock;
  // Width of one position: 256 pages need 8 bits, and 192 word lines also need 8.
  const int k = CeilLog2(converted > 0 ? n : fs->PhysicPageOfBlock);
  if (k <= 0) return m_blockInfoSize + 2;
  std::vector<int> missing, replacement;
  const int positions = std::min<int>(n, static_cast<int>(mask.size()) * 8);
  for (int p = 0; p < positions; ++p) {
    const bool inMask = TestBit(mask.data(), p);
    const bool inOwn = TestBit(bitmap.data(), p);
    if (inMask && !inOwn) missing.push_back(p);
    if (!inMask && inOwn) replacement.push_back(p);
  }
  // 18 info bytes are 144 bits, room for 9 pairs of 8 + 8 bits. A missing position past that, or
  // one without a replacement, is not recorded.
  const int pairs = m_blockInfoSize * 8 / (2 * k);
  for (int i = 0; i < static_cast<int>(missing.size()) && i < pairs; ++i) {
    if (i >= static_cast<int>(replacement.size())) break;
    PutBits(data, m_blockInfoSize, 2 * k * i, k, missing[static_cast<size_t>(i)]);
    PutBits(data, m_blockInfoSize, 2 * k * i + k, k, replacement[static_cast<size_t>(i)]);
  }
  return m_blockInfoSize + 2;
}

// For SLC collsets only: orders the blocks, then with a marker drops those whose missing pages
// exceed the pair limit. It writes to the shared bitmaps, so it belongs before GetBlockEntry,
// which reads them.
void CCollset::SortAndTrimBlocks(const uint8_t* errorBytes) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  if (m_slc == 0 || flash == nullptr) return;
  const bool retry = flash->IsScanRetry();
  if (!retry && fs->SortBlockByEcc == 0) return;
  if (retry) {
    std::vector<int> order;
    m_pEntry->GetBlockOrder(order);
    // Blocks absent from the order get the position after its end; the stable sort leaves them
    // last in their old sequence.
    std::vector<int> position(static_cast<size_t>(flash->m_totalBlocks), static_cast<int>(order.size()));
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] >= 0 && order[i] < flash->m_totalBlocks) position[static_cast<size_t>(order[i])] = static_cast<int>(i);
    std::stable_sort(m_blocks.begin(), m_blocks.end(), [&](int a, int b) {
      return position[static_cast<size_t>(a)] < position[static_cast<size_t>(b)];
    });
  } else if (errorBytes != nullptr) {
    std::stable_sort(m_blocks.begin(), m_blocks.end(), [&](int a, int b) { return errorBytes[a] < errorBytes[b]; });
  }
  if (m_pMarker == nullptr || m_pageMask.empty()) return;
  int k = CeilLog2(fs->PhysicPageOfBlock);
  // With 256 pages k is 8 and the limit is 240 / 16 = 15 pairs; word-line flash takes the limit
  // from m_blockInfoSize instead.
  int limit = k > 0 ? 240 / (2 * k) : 0;
  std::vector<uint8_t> mask = m_pageMask;
  if ((fs->NandFlashFlag & kNandFlagWordLine) != 0) {
    k = CeilLog2(flash->GetPageMapSize());
    limit = k > 0 ? m_blockInfoSize * 8 / (2 * k) : 0;
    if (m_slc != 0) {
      flash->GetSlcWordlinePageMask(mask.data());
    } else {
      flash->GetWordlinePageMask(mask.data());
    }
  }
  const int bits = static_cast<int>(mask.size()) * 8;
  std::vector<int> kept;
  for (int block : m_blocks) {
    uint8_t* own = BlockBitmap(block);
    if (own == nullptr || CountBits(own, flash->m_pageMaskBytes, 1) == 0) continue;
    int missing = 0;
    std::vector<int> spare;
    for (int p = 0; p < bits; ++p) {
      const bool inMask = TestBit(mask.data(), p);
      const bool inOwn = TestBit(own, p);
      if (inMask && !inOwn) ++missing;
      if (!inMask && inOwn) spare.push_back(p);
    }
    // Too many pages to replace: clearing the bitmap means that a later pass over it skips the
    // block as empty, by the test above.
    if (missing > limit) {
      std::fill(own, own + flash->m_pageMaskBytes, 0);
      continue;
    }
    // Leaves as many spare pages as are missing, the lowest first, to match the pairs
    // GetBlockEntry forms. With 2 missing and spares 10, 20 and 30, page 30 is cleared.
    for (size_t i = static_cast<size_t>(missing); i < spare.size(); ++i) ClearBit(own, spare[i]);
    kept.push_back(block);
  }
  m_blocks = std::move(kept);
}

void CCollset::LogBlocks() const {
  if (m_pEntry == nullptr || m_pEntry->GetMpLog() == nullptr) return;
  LogMp(m_pEntry, 0, "Coll Blocks:");
  std::string line;
  char item[16];
  for (size_t i = 0; i < m_blocks.size(); ++i) {
    std::snprintf(item, sizeof item, "%04x ", m_blocks[i]);
    line += item;
    if (i % 32 == 31) {
      LogMp(m_pEntry, 0, "%s", line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) LogMp(m_pEntry, 0, "%s", line.c_str());
}

// Storing and loading walk the same sequence of fields, so its order is the format. Mask lengths
// come from the flash model, not from the archive, which requires the same geometry on loading.
bool CCollset::Serialize(CArchive& ar) {
  CFlash* flash = Flash();
  if (flash == nullptr) {
    ar.Fail("collset without a flash model");
    return false;
  }
  const size_t p = static_cast<size_t>(flash->m_pageMaskBytes);
  const size_t s = static_cast<size_t>(flash->m_sectorMaskBytes);
  const size_t l = static_cast<size_t>(flash->m_planeMaskBytes);
  auto transfer = [&](std::vector<uint8_t>& mask, size_t bytes) {
    if (ar.IsStoring()) {
      std::vector<uint8_t> copy = mask;
      copy.resize(bytes, 0);
      ar.Write(copy.data(), bytes);
    } else {
      mask.assign(bytes, 0);
      ar.Read(mask.data(), bytes);
    }
  };
  // The A mask is stored too, and if it had not been built it would go out as zeros.
  if (ar.IsStoring()) BuildAPageMask();
  transfer(m_pageMask, p);
  transfer(m_aPageMask, p);
  transfer(m_sectorMask, s);
  transfer(m_planeMask, l);
  uint32_t flag = static_cast<uint32_t>(m_bitmapWithoutMarker);
  uint32_t spare = static_cast<uint32_t>(m_spareSize);
  uint32_t ecc = static_cast<uint32_t>(m_ecc);
  uint32_t fallback = static_cast<uint32_t>(m_aMaskFallback);
  ar.Transfer(flag);
  ar.Transfer(spare);
  ar.Transfer(ecc);
  ar.Transfer(m_capacity);
  ar.Transfer(fallback);
  if (ar.IsStoring()) {
    ar << static_cast<uint32_t>(m_blocks.size());
    for (int b : m_blocks) ar << static_cast<uint32_t>(b);
  } else {
    m_bitmapWithoutMarker = static_cast<int>(flag);
    m_spareSize = static_cast<int>(spare);
    m_ecc = static_cast<int>(ecc);
    m_aMaskFallback = static_cast<int>(fallback);
    const int32_t count = ar.ReadCount(4, static_cast<size_t>(flash->m_totalBlocks));
    m_blocks.clear();
    for (int32_t i = 0; i < count && ar.Good(); ++i) {
      uint32_t b = 0;
      ar >> b;
      // Block numbers index per-block tables, such as position in SortAndTrimBlocks, so one beyond
      // the flash stops the load.
      if (b >= static_cast<uint32_t>(flash->m_totalBlocks)) {
        ar.Fail("collset block number beyond the flash");
        break;
      }
      m_blocks.push_back(static_cast<int>(b));
    }
  }
  LogBlocks();
  return ar.Good();
}
