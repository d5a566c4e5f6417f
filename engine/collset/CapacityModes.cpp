// The capacity modes: per-plane page masks and block bytes from the scans,
// the choice of normal or SLC use per plane, the SLC ticking and the
// capacity recount, and the per-plane page-mask settings.
#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"

namespace {
constexpr const char* kUnit = UnitText(SourceUnit::CollsetManager);
}

// Common end of both modes: takes a capacity in sectors (2048 make one MB), subtracts the system
// reserve and returns the bin found for the remaining MB. A reserve larger than the capacity gives
// 0 rather than wrapping the unsigned value.
uint64_t CCollsetManager::ModeTail(uint64_t capacity, int inSearch, const char* dumpName) {
  DumpBytes(m_errorBytes, "%s", dumpName);
  const int rows = std::min(Planes(), 4);
  const int blocks = rows > 0 ? Flash()->GetValidBlockCount() / rows : 0;
  const uint64_t reserve = CalcSystemReserve(m_pEntry, blocks, m_pageMasks.data(), m_sectorMasks.data(), m_plain.get(),
                                             m_pMarker, rows);
  LogMp(m_pEntry, 0, "ManagerCapacity: %d MB", static_cast<int>(reserve / 2048));
  const uint64_t t = capacity > reserve ? capacity - reserve : 0;
  return static_cast<uint64_t>(
      FindBinOfCapacity(static_cast<uint32_t>(t / 2048), User(), nullptr, inSearch != 0 ? 0 : 1));
}

// Gathers the pre-scan sector masks into one row per plane. A plane without a mask, or a missing
// pre-scan link, leaves zeros, and ReCalcCapacity then counts 0 sectors and 0 capacity for that
// plane.
std::vector<uint8_t> CCollsetManager::PreScanSectorMasks() const {
  const int sBytes = SectorBytes();
  std::vector<uint8_t> rows(static_cast<size_t>(Planes()) * sBytes, 0);
  IPreScanLink* pre = m_pEntry->GetPreScanLink();
  for (int i = 0; i < Planes() && pre != nullptr; ++i)
    if (const uint8_t* m = pre->GetSectorMask(i)) std::copy_n(m, sBytes, rows.begin() + static_cast<long>(i) * sBytes);
  return rows;
}

// Finds blocks that fail the normal limit but pass the SLC limit, and returns the capacity they
// add in sectors. m_slcErrorBytes and m_slcBlockBytes must already hold one byte per block. The
// stored byte is what later lets ReCalcCapacity count the block as SLC.
uint64_t CCollsetManager::GainSlcBlocks(int plane, const std::vector<int>& blocks) {
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
  const int slcLimit = GetErrorLimit(plane, 1, 1);
  const int limit = GetErrorLimit(plane, 0, 0);
  int gained = 0;
  for (int b : blocks) {
    if (b < 1) continue;
    const size_t i = static_cast<size_t>(b);
    if (m_slcBlockBytes[i] <= slcLimit && m_errorBytes[i] > limit) {
      m_slcErrorBytes[i] = m_slcBlockBytes[i];
      ++gained;
    }
  }
  // Fewer than 16 gained blocks add nothing to this sum, though their bytes in m_slcErrorBytes
  // stay set. Sixteen blocks with 128 SLC pages and 16 sectors give 32768 sectors, or 16 MB.
  if (gained <= 15) return 0;
  return static_cast<uint64_t>(gained) * CountBits(PlaneRow(m_slcPageMasks, plane, pBytes), pBytes, 1) *
         CountBits(PlaneRow(m_sectorMasks, plane, sBytes), sBytes, 1);
}

// Turns a plane over to SLC by replacing its block bytes and its row of m_pageMasks. TickBadBlock
// and ReCalcCapacity read these buffers, so they must run afterwards to see the SLC values.
void CCollsetManager::UseSlcPlane(int plane, const std::vector<int>& blocks) {
  const int pBytes = PageBytes();
  for (int b : blocks) m_errorBytes[static_cast<size_t>(b)] = m_slcBlockBytes[static_cast<size_t>(b)];
  std::copy_n(PlaneRow(m_slcPageMasks, plane, pBytes), pBytes, PlaneRow(m_pageMasks, plane, pBytes));
}

// Fills m_errorBytes and m_pageMasks from the scans and returns the bin of the resulting capacity.
// It returns -1 when an analysis yields no capacity or, on the word-line path, when normal use
// reaches no better bin than SLC. On the other path the SLC result can replace the normal one as a
// whole.
int CCollsetManager::ProcessNormalMode(const uint8_t* scan, const uint8_t* slcScan, int inSearch) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int blocks = Blocks();
  if (m_pageMasks.empty()) AllocateBuffers();
  std::vector<int> capT, capS;
  uint64_t t = 0;
  if (IsWordLineMode() && (fs->NandFlashFlag & kNandFlagOrderPages) != 0 && slcScan != nullptr) {
    LogCode(m_pEntry, 1, "Convert to wordline buff");
    std::vector<uint8_t> wl(static_cast<size_t>(blocks) * fs->ValidPageOfBlock, kBlockNotScanned);
    const int n = flash->ConvertPageWordLineBuff(scan, blocks, wl.data());
    const uint64_t tt = ConvertPage2Block_Buff(wl.data(), m_errorBytes.data(), m_pageMasks.data(), 0, capT, n);
    if (tt == 0) return -1;
    t = tt;
    m_slcPageMasks.assign(static_cast<size_t>(planes) * pBytes, 0);
    m_slcBlockBytes.assign(static_cast<size_t>(blocks), kBlockNotScanned);
    const uint64_t s = ConvertPage2Block_Buff(slcScan, m_slcBlockBytes.data(), m_slcPageMasks.data(), 1, capS, 0);
    LogMp(m_pEntry, 0, "Normal Mode, SLC Capacity:%d", static_cast<int>(s / 2048));
    m_slcErrorBytes.assign(static_cast<size_t>(blocks), kBlockNotScanned);
    if ((fs->ExtFlag & 0x4) == 0 && (fs->ExtFlag & 0x2000) == 0) {
      for (int i = 0; i < planes; ++i) {
        std::vector<int> list;
        m_plain->GetPhysicalBlocks(list, i, 0);
        // The plane stays normal only if that yields strictly more capacity; a tie goes to SLC.
        // With t = 100000, a normal share of 30000 and an SLC share of 32000, t becomes 102000.
        if (capS[static_cast<size_t>(i)] < capT[static_cast<size_t>(i)]) {
          t += GainSlcBlocks(i, list);
        } else {
          t = t - capT[static_cast<size_t>(i)] + capS[static_cast<size_t>(i)];
          UseSlcPlane(i, list);
        }
      }
    }
    // A lower bin number is the better one, so normal use must reach a lower bin than pure SLC use
    // to go on.
    if (Bin(t, 0) >= Bin(s, 0)) return -1;
    // Order matters: TickBadBlock edits the block bytes and TickFillPages clears page bits, and
    // the recount after them has to see both changes. The sum in t up to here is only an estimate
    // and is replaced.
    if (TickBadBlock(m_errorBytes.data(), m_slcBlockBytes.data()) == 0) {
      AddEntryError(m_pEntry, kUnit, "After TickBadBlock, no good block");
      return -1;
    }
    TickFillPages(m_slcPageMasks.data());
    t = ReCalcCapacity(m_errorBytes.data(), m_pageMasks.data(), PreScanSectorMasks().data());
    LogMp(m_pEntry, 0, "Normal Mode, TLC Capacity:%d", static_cast<int>(t / 2048));
  } else {
    m_slcPageMasks.clear();
    uint64_t s = 0;
    if (slcScan != nullptr) {
      m_slcPageMasks.assign(static_cast<size_t>(planes) * pBytes, 0);
      m_slcBlockBytes.assign(static_cast<size_t>(blocks), kBlockNotScanned);
      const int slcFlag = (fs->NandEnableInfo & 0x20) != 0 || (fs->ExtFlag & 0x80000) != 0 ? 1 : 0;
      s = ConvertPage2Block_Buff(slcScan, m_slcBlockBytes.data(), m_slcPageMasks.data(), slcFlag, capS, 0);
      if (s == 0) {
        AddEntryError(m_pEntry, kUnit, "ConvertPage2Block_Buff APageMask fail");
        return -1;
      }
    }
    t = ConvertPage2Block_Buff(scan, m_errorBytes.data(), m_pageMasks.data(),
                               IsWordLineFlash() && slcScan == nullptr ? 1 : 0, capT, 0);
    if (t == 0) {
      AddEntryError(m_pEntry, kUnit, "ConvertPage2Block_Buff fail");
      return -1;
    }
    if (slcScan != nullptr) {
      // SLC wins on an equal or better bin. If normal use wins at first, it is tested again with
      // the two scans joined.
      bool useSlc = Bin(t, 0) >= Bin(s, 0);
      if (!useSlc) {
        std::vector<uint8_t> temp(static_cast<size_t>(blocks), kBlockNotScanned);
        std::vector<int> caps;
        ConvertPage2Block_Buff(slcScan, temp.data(), m_slcPageMasks.data(), 1, caps, 0);
        // The higher byte is the worse one, so after the merge a block passes only if both bytes
        // are within the limit. The capacity recounted from that can still hand the choice to SLC.
        for (int b = 0; b < blocks; ++b)
          m_errorBytes[static_cast<size_t>(b)] = std::max(m_errorBytes[static_cast<size_t>(b)], temp[static_cast<size_t>(b)]);
        t = ReCalcCapacity(m_errorBytes.data(), m_pageMasks.data(), m_sectorMasks.data());
        useSlc = Bin(t, 0) >= Bin(s, 0);
      }
      if (useSlc) {
        m_errorBytes = m_slcBlockBytes;
        m_pageMasks = m_slcPageMasks;
      }
    }
  }
  return static_cast<int>(ModeTail(t, inSearch, "BlockBuffer_Finnal_Nr.bin"));
}

// The SLC analysis gives the SLC capacity and block bytes; the word lines
// of the normal scan that fail in either scan are marked 250 and analysed
// trans-page style, and each plane then stays normal (gaining blocks that
// are good in SLC only) or switches to SLC.
int64_t CCollsetManager::TransPageWordLine(const uint8_t* scan, const uint8_t* slcScan, int inSearch) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int blocks = Blocks();
  std::vector<int> capS, capT;
  m_slcPageMasks.assign(static_cast<size_t>(planes) * pBytes, 0);
  m_slcBlockBytes.assign(static_cast<size_t>(blocks), kBlockNotScanned);
  const uint64_t s = ConvertPage2Block_Buff(slcScan, m_slcBlockBytes.data(), m_slcPageMasks.data(), 1, capS, 0);
  LogMp(m_pEntry, 0, "TransPage Mode, SLC Capacity:%d", static_cast<int>(s / 2048));

  const size_t wlBytes = static_cast<size_t>(blocks) * fs->ValidPageOfBlock;
  std::vector<uint8_t> wl(wlBytes, kBlockNotScanned), slcWl(wlBytes, kBlockNotScanned);
  const int n = flash->ConvertPageWordLineBuff(scan, blocks, wl.data());
  const int slcN = flash->ConvertSlcPage2WordLineBuff(slcScan, blocks, slcWl.data());
  // Both buffers hold n entries a block, block after block; a count the
  // buffers cannot hold (a script's answer) cannot be analysed.
  if (n <= 0 || slcN != n || static_cast<size_t>(n) * blocks > wlBytes) {
    AddEntryError(m_pEntry, kUnit, "ConvertPageWordLineBuff fail");
    return -1;
  }
  std::vector<int> limit(static_cast<size_t>(planes)), slcLimit(static_cast<size_t>(planes));
  for (int p = 0; p < planes; ++p) {
    limit[static_cast<size_t>(p)] = GetErrorLimit(p, 0, 0);
    slcLimit[static_cast<size_t>(p)] = GetErrorLimit(p, 1, 0);
  }
  for (int b = 0; b < blocks; ++b) {
    // If the plane index is negative, the cast makes it huge, so the one test below skips it
    // together with an index past the last plane.
    const size_t p = static_cast<size_t>(m_plain->GetPlaneIndex(b));
    if (p >= limit.size()) continue;
    // The entries of block b lie at b * n to (b + 1) * n - 1; with n = 128, block 2 owns 256 to
    // 383. A failure in one scan is enough to mark the word line, as the analysis below reads wl
    // alone.
    for (size_t k = static_cast<size_t>(b) * n; k < static_cast<size_t>(b + 1) * n; ++k)
      if (slcWl[k] > slcLimit[p] || wl[k] > limit[p]) wl[k] = kBlockWordLineOver;
  }
  if (inSearch == 0) DumpBytes(wl, "WordLineBuffer.bin");

  // The trans-page analysis of the word lines; the SLC masks follow the
  // chosen word lines.
  auto analyse = [&](const int* sizes) {
    const int r = ConvertPage2Block_BuffEx(wl.data(), m_errorBytes.data(), m_pageMasks.data(), m_pageBitmaps.data(), 0,
                                           capT, n, sizes);
    // This replaces the SLC masks of the first analysis. The chosen pages of each plane are
    // reduced in place to word lines first and then spread to SLC pages, and the second call needs
    // the output of the first.
    m_slcPageMasks = m_pageMasks;
    for (int p = 0; p < planes; ++p) {
      uint8_t* row = PlaneRow(m_slcPageMasks, p, pBytes);
      flash->GetWordlinePageMask(row);
      flash->GetSlcNormalPageMask(row, flash->GetPageMapSize());
    }
    return r;
  };
  int r = analyse(nullptr);
  if (r <= 0) return -1;

  // Block-info sizes: a block's replacement pairs must fit 64 bytes over
  // the normal pages of its SLC pages; sizes stay even.
  std::vector<int> sizes(static_cast<size_t>(planes), 0);
  std::vector<bool> corrected(static_cast<size_t>(planes), false);
  for (int j = 0; j < planes; ++j) {
    const int q = CountBits(PlaneRow(m_slcPageMasks, j, pBytes), pBytes, 1);
    if (q == 0) continue;
    const int pages = CountBits(PlaneRow(m_pageMasks, j, pBytes), pBytes, 1);
    const int rr = (pages + q - 1) / q;
    const int size = m_blockInfoSizes[static_cast<size_t>(j)];
    // With rr = 3, c is 21 - 2 = 19, and since (19 + 3) * 3 = 66 exceeds 64, even becomes 18. A
    // size of 20 needs (20 + 2) * 3 = 66 bytes, so 18 takes its place and needs 60. The added 2
    // matches the block number that CCollset::GetBlockEntry writes before the info bytes.
    const int c = 64 / rr - 2;
    const int even = (c + 3) * rr <= 64 ? c + 1 : c - 1;
    if ((size + 2) * rr > 64) {
      sizes[static_cast<size_t>(j)] = c % 2 != 0 ? even : c;
      corrected[static_cast<size_t>(j)] = true;
    } else if (size % 2 != 0) {
      sizes[static_cast<size_t>(j)] = even;
      corrected[static_cast<size_t>(j)] = true;
    }
  }
  if (std::find(corrected.begin(), corrected.end(), true) != corrected.end()) {
    // The rerun rebuilds every plane: a plane without a corrected size runs
    // again with its default pair limit (0), so it keeps its analysis.
    const std::vector<int> first = m_blockInfoSizes;
    r = analyse(sizes.data());
    if (r <= 0) return -1;
    for (int j = 0; j < planes; ++j)
      m_blockInfoSizes[static_cast<size_t>(j)] =
          corrected[static_cast<size_t>(j)] ? sizes[static_cast<size_t>(j)] : first[static_cast<size_t>(j)];
  }

  int64_t t = r;
  m_slcErrorBytes.assign(static_cast<size_t>(blocks), kBlockNotScanned);
  for (int l = 0; l < planes; ++l) {
    std::vector<int> list;
    m_plain->GetPhysicalBlocks(list, l, 0);
    if (capS[static_cast<size_t>(l)] < capT[static_cast<size_t>(l)]) {
      t += static_cast<int64_t>(GainSlcBlocks(l, list));
      continue;
    }
    // Signed arithmetic lets the exchange of the two shares be held at 0 if it would go negative.
    t = std::max<int64_t>(0, t - capT[static_cast<size_t>(l)] + capS[static_cast<size_t>(l)]);
    m_blockInfoSizes[static_cast<size_t>(l)] = 30;
    // All listed blocks of the plane get the same bitmap, the SLC page mask turned into word
    // lines, because the bitmaps of the normal analysis no longer fit the plane's new page mask.
    std::vector<uint8_t> bitmap(PlaneRow(m_slcPageMasks, l, pBytes), PlaneRow(m_slcPageMasks, l, pBytes) + pBytes);
    flash->GetSlcWordlinePageMask(bitmap.data());
    for (int b : list) std::copy(bitmap.begin(), bitmap.end(), m_pageBitmaps.begin() + static_cast<long>(b) * pBytes);
    UseSlcPlane(l, list);
  }
  if (Bin(static_cast<uint64_t>(t), 0) >= Bin(s, 0)) return -1;
  if (TickBadBlock(m_errorBytes.data(), m_slcBlockBytes.data()) == 0) {
    AddEntryError(m_pEntry, kUnit, "After TickBadBlock, no good block");
    return -1;
  }
  TickFillPages(m_slcPageMasks.data());
  const uint64_t total = ReCalcCapacity(m_errorBytes.data(), m_pageMasks.data(), PreScanSectorMasks().data());
  LogMp(m_pEntry, 0, "TransPage Mode, TLC Capacity:%d", static_cast<int>(total / 2048));
  return static_cast<int64_t>(total);
}

// Like ProcessNormalMode, but the analysis also fills m_pageBitmaps with one page mask per block,
// so that blocks can differ in their good pages. Returns the bin, or -1 if the chosen path finds
// no capacity or the word-line path gives up.
int CCollsetManager::ProcessTransPageMode(const uint8_t* scan, const uint8_t* slcScan, int inSearch) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int blocks = Blocks();
  if (m_pageMasks.empty()) AllocateBuffers();
  m_pageBitmaps.assign(static_cast<size_t>(blocks) * pBytes, 0);
  // The word-line path needs the SLC scan; without one the page path runs.
  if (IsWordLineMode() && slcScan != nullptr) {
    const int64_t wt = TransPageWordLine(scan, slcScan, inSearch);
    if (wt < 0) return -1;
    return static_cast<int>(ModeTail(static_cast<uint64_t>(wt), inSearch, "BlockBuffer_Finnal_Ex.bin"));
  }
  std::vector<int> caps;
  uint64_t t = 0;
  LogCode(m_pEntry, 1, "ConvertPage2Block_Buff");
  if (IsWordLineFlash() && IsSlcFallback()) {
    std::vector<uint8_t> wl(static_cast<size_t>(blocks) * fs->ValidPageOfBlock, kBlockNotScanned);
    const int n = flash->ConvertSlcPage2WordLineBuff(scan, blocks, wl.data());
    const int r = ConvertPage2Block_BuffEx(wl.data(), m_errorBytes.data(), m_pageMasks.data(), m_pageBitmaps.data(), 1,
                                           caps, n, nullptr);
    // A negative result becomes 0, since the cast to unsigned would make it a huge capacity.
    t = r > 0 ? static_cast<uint64_t>(r) : 0;
  } else if (slcScan != nullptr && (fs->ExtFlag & 0x80000) != 0) {
    m_slcPageMasks.assign(static_cast<size_t>(planes) * pBytes, 0);
    m_slcBlockBytes.assign(static_cast<size_t>(blocks), kBlockNotScanned);
    std::vector<int> capS;
    ConvertPage2Block_Buff(slcScan, m_slcBlockBytes.data(), m_slcPageMasks.data(), 1, capS, 0);
    const int r = ConvertPage2Block_BuffEx(scan, m_errorBytes.data(), m_pageMasks.data(), m_pageBitmaps.data(), 0, caps,
                                           0, nullptr);
    if (r <= 0) {
      AddEntryError(m_pEntry, kUnit, "ConvertPage2Block_BuffEx fail");
      return -1;
    }
    // Each block takes the worse of its two bytes, so the capacity returned above no longer holds
    // and is recounted.
    for (int b = 0; b < blocks; ++b)
      m_errorBytes[static_cast<size_t>(b)] = std::max(m_errorBytes[static_cast<size_t>(b)], m_slcBlockBytes[static_cast<size_t>(b)]);
    t = ReCalcCapacity(m_errorBytes.data(), m_pageMasks.data(), m_sectorMasks.data());
  } else {
    const int r = ConvertPage2Block_BuffEx(scan, m_errorBytes.data(), m_pageMasks.data(), m_pageBitmaps.data(), 0, caps,
                                           0, nullptr);
    t = r > 0 ? static_cast<uint64_t>(r) : 0;
  }
  if (t == 0) {
    AddEntryError(m_pEntry, kUnit, "ConvertPage2Block_BuffEx fail");
    return -1;
  }
  return static_cast<int>(ModeTail(t, inSearch, "BlockBuffer_Finnal_Ex.bin"));
}

// Ticks blocks that pass the normal limit but have too many SLC errors, and returns how many good
// ones remain; 0 makes the callers give up. Blocks already over the limit are left alone and not
// counted. Without SLC bytes it only counts.
int CCollsetManager::TickBadBlock(uint8_t* errorBytes, const uint8_t* slcBlockBytes) {
  int good = 0, ticked = 0;
  const int percent = Setting()->SlcEccPercent;
  for (int i = 0; i < Blocks(); ++i) {
    const int a = GetErrorLimit(m_plain->GetPlaneIndex(i), 0, 0);
    if (errorBytes[i] > a) continue;
    // The SLC bound is a percentage of the normal limit in whole numbers: at 150 percent a limit
    // of 40 allows 60 and a limit of 45 allows 67.
    if (slcBlockBytes != nullptr && slcBlockBytes[i] > a * percent / 100) {
      errorBytes[i] = kBlockSlcTicked;
      ++ticked;
    } else {
      ++good;
    }
  }
  LogMp(m_pEntry, 0, "Slc Ticked %d block", ticked);
  return good;
}

// Adds up blocks times pages times sectors per plane, plus the share of blocks usable only in SLC.
// 1000 blocks of 256 pages and 32 sectors give 8192000 sectors, or 4000 MB; 20 SLC blocks of 128
// pages add 81920, or 40 MB. It also edits m_slcErrorBytes, so it is more than a query.
uint64_t CCollsetManager::ReCalcCapacity(const uint8_t* errorBytes, const uint8_t* pageMasks, const uint8_t* sectorMasks) {
  CFlash* flash = Flash();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
  std::vector<int> good(static_cast<size_t>(planes), 0), slcLeft(static_cast<size_t>(planes), 0);
  const bool slcBytes = !m_slcErrorBytes.empty();
  for (int b = 0; b < Blocks(); ++b) {
    if (!flash->IsBlockValid(static_cast<unsigned>(b))) continue;
    const int p = m_plain->GetPlaneIndex(b);
    if (errorBytes[b] <= GetErrorLimit(p, 0, 0)) {
      ++good[static_cast<size_t>(p)];
      // A block good in normal use loses its SLC mark, so that it is not offered in both roles.
      if (slcBytes) m_slcErrorBytes[static_cast<size_t>(b)] = kBlockNotScanned;
    } else if (slcBytes && m_slcErrorBytes[static_cast<size_t>(b)] <= GetErrorLimit(p, 1, 1)) {
      ++slcLeft[static_cast<size_t>(p)];
    }
  }
  uint64_t total = 0;
  for (int i = 0; i < planes; ++i) {
    const int pages = CountBits(pageMasks + static_cast<size_t>(i) * pBytes, pBytes, 1);
    const int slcPages = m_slcPageMasks.empty() ? 0 : CountBits(PlaneRow(m_slcPageMasks, i, pBytes), pBytes, 1);
    const int sectors = CountBits(sectorMasks + static_cast<size_t>(i) * sBytes, sBytes, 1);
    const uint64_t cap = static_cast<uint64_t>(good[static_cast<size_t>(i)]) * pages * sectors;
    const uint64_t slcCap = static_cast<uint64_t>(slcLeft[static_cast<size_t>(i)]) * slcPages * sectors;
    LogMp(m_pEntry, 0, "ReCalcCapacity, Plane %d, GoodBlock %d * GoodPage %d * GoodSector %d = %d / 2048 = %d MB", i,
          good[static_cast<size_t>(i)], pages, sectors, static_cast<int>(cap), static_cast<int>(cap / 2048));
    LogMp(m_pEntry, 0, "ReaminSlcBlock Cap, Plane %d = %d MB", i, static_cast<int>(slcCap / 2048));
    total += cap + slcCap;
  }
  return total;
}

// Limits a plane's normal pages to four per SLC page by clearing whole word lines from the top.
// With 400 pages, 96 SLC pages and 3 cells the excess is 16, so (16 + 2) / 3 = 6 word lines go.
// Returns the largest excess found, not the number of pages cleared. A plane switched to SLC has
// equal masks and is left as it is.
int CCollsetManager::TickFillPages(const uint8_t* slcPageMasks) {
  if (!IsWordLineMode()) return 0;
  const FlashSetting* fs = Setting();
  const int pBytes = PageBytes();
  const uint8_t* slc = slcPageMasks != nullptr ? slcPageMasks : (m_slcPageMasks.empty() ? nullptr : m_slcPageMasks.data());
  const int cells = std::max<int>(1, fs->CellNum);
  int largest = 0;
  for (int i = 0; i < Planes(); ++i) {
    uint8_t* mask = PlaneRow(m_pageMasks, i, pBytes);
    const int slcPages = slc != nullptr ? CountBits(slc + static_cast<size_t>(i) * pBytes, pBytes, 1) : 0;
    const int e = CountBits(mask, pBytes, 1) - 4 * slcPages;
    if (e <= 0) continue;
    largest = std::max(largest, e);
    int remove = (e + cells - 1) / cells;
    for (int w = fs->ValidPageOfBlock / cells - 1; w >= 0 && remove > 0; --w) {
      if (!TestBit(mask, w * cells)) continue;
      for (int k = 0; k < cells; ++k) ClearBit(mask, w * cells + k);
      --remove;
    }
  }
  return largest;
}

// Tries the special page-mask settings on collsets whose page share is low and records the best
// one per plane. The collsets themselves stay unchanged; results go to m_planeSettings and
// m_pageMasks. Returns 1 once a collset was looked at, even if no setting won.
int CCollsetManager::ChoosePlanePageMaskSettings(CollsetList& singles) {
  const FlashSetting* fs = Setting();
  if (IsWordLineFlash() || (fs->ExtFlag & 0x20000) != 0 || (fs->ExtFlag & 0x80000) != 0) return 0;
  CFlash* flash = Flash();
  const int pBytes = PageBytes();
  int handled = 0;
  for (auto& c : singles) {
    ++handled;
    std::vector<int> planes;
    for (int p = 0; p < Planes(); ++p)
      if (TestBit(c->GetPlaneMask(), p)) planes.push_back(p);
    for (int p : planes) m_planeSettings[static_cast<size_t>(p)] = 0;
    // Enough pages already: 250 of 256 at 95 percent compares 25000 with 24320 and keeps setting
    // 0.
    if (c->GetPageCount() * 100 >= fs->ValidPageOfBlock * fs->FullPagePercent) continue;
    int winner = 0, bestBin = 255;
    uint64_t bestCap = 0;
    std::vector<uint8_t> winnerMask;
    for (int n = 1; n <= 254; ++n) {
      std::vector<uint8_t> setting(static_cast<size_t>(pBytes), 0);
      bool special = false;
      if (!flash->LoadPageMaskSetting(n, setting.data(), &special)) break;
      if (!special) continue;
      std::vector<uint8_t> trial = c->PageMask();
      AndMask(trial, setting.data(), setting.size());
      int pages = CountMaskBits(trial);
      // Fewer than 8 common pages count as none, which makes the capacity 0.
      if (pages < 8) pages = 0;
      const uint64_t cap = static_cast<uint64_t>(pages) * c->GetBlockCount() * c->GetSectorCount();
      const int bin = Bin(cap, 0);
      // A lower bin wins and the first of equals stays; only at the worst bin, 255, does the
      // larger capacity decide.
      if (bin < bestBin || (bin == 255 && bestBin == 255 && cap > bestCap)) {
        bestBin = bin;
        bestCap = cap;
        winner = n;
        winnerMask = trial;
      }
    }
    if (winner > 0 && bestCap > 0 && !planes.empty())
      std::copy(winnerMask.begin(), winnerMask.end(), PlaneRow(m_pageMasks, planes.front(), pBytes));
    for (int p : planes) m_planeSettings[static_cast<size_t>(p)] = bestCap > 0 ? winner : 0;
  }
  return handled > 0 ? 1 : 0;
}
