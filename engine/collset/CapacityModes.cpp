// The capacity modes: per-plane page masks and block bytes from the scans,
// the choice of normal or SLC use per plane, the SLC ticking and the
// capacity recount, and the per-plane page-mask settings.
#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/collset/SystemReserve.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"

namespace {
constexpr const char* kUnit = ".\\CollsetManager";
}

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

int CCollsetManager::ProcessNormalMode(const uint8_t* scan, const uint8_t* slcScan, int inSearch) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int sBytes = SectorBytes();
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
        if (capS[static_cast<size_t>(i)] < capT[static_cast<size_t>(i)]) {
          int gained = 0;
          for (int b : list) {
            if (b < 1) continue;
            if (m_slcBlockBytes[static_cast<size_t>(b)] <= GetErrorLimit(i, 1, 1) &&
                m_errorBytes[static_cast<size_t>(b)] > GetErrorLimit(i, 0, 0)) {
              m_slcErrorBytes[static_cast<size_t>(b)] = m_slcBlockBytes[static_cast<size_t>(b)];
              ++gained;
            }
          }
          if (gained > 15)
            t += static_cast<uint64_t>(gained) * CountBits(PlaneRow(m_slcPageMasks, i, pBytes), pBytes, 1) *
                 CountBits(PlaneRow(m_sectorMasks, i, sBytes), sBytes, 1);
        } else {
          t = t - capT[static_cast<size_t>(i)] + capS[static_cast<size_t>(i)];
          for (int b : list) m_errorBytes[static_cast<size_t>(b)] = m_slcBlockBytes[static_cast<size_t>(b)];
          std::copy_n(PlaneRow(m_slcPageMasks, i, pBytes), pBytes, PlaneRow(m_pageMasks, i, pBytes));
        }
      }
    }
    if (Bin(t, 0) >= Bin(s, 0)) return -1;
    if (TickBadBlock(m_errorBytes.data(), m_slcBlockBytes.data()) == 0) {
      AddEntryError(m_pEntry, kUnit, "After TickBadBlock, no good block");
      return -1;
    }
    TickFillPages(m_slcPageMasks.data());
    std::vector<uint8_t> preSectors(static_cast<size_t>(planes) * sBytes, 0);
    for (int i = 0; i < planes; ++i)
      if (const uint8_t* m = m_pEntry->GetPreScanLink()->GetSectorMask(i)) std::copy_n(m, sBytes, PlaneRow(preSectors, i, sBytes));
    t = ReCalcCapacity(m_errorBytes.data(), m_pageMasks.data(), preSectors.data());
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
      bool useSlc = Bin(t, 0) >= Bin(s, 0);
      if (!useSlc) {
        std::vector<uint8_t> temp(static_cast<size_t>(blocks), kBlockNotScanned);
        std::vector<int> caps;
        ConvertPage2Block_Buff(slcScan, temp.data(), m_slcPageMasks.data(), 1, caps, 0);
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

int CCollsetManager::ProcessTransPageMode(const uint8_t* scan, const uint8_t* slcScan, int inSearch) {
  CFlash* flash = Flash();
  const FlashSetting* fs = Setting();
  const int planes = Planes();
  const int pBytes = PageBytes();
  const int blocks = Blocks();
  if (m_pageMasks.empty()) AllocateBuffers();
  m_pageBitmaps.assign(static_cast<size_t>(blocks) * pBytes, 0);
  std::vector<int> caps;
  uint64_t t = 0;
  LogCode(m_pEntry, 1, "ConvertPage2Block_Buff");
  if (IsWordLineFlash() && IsSlcFallback()) {
    std::vector<uint8_t> wl(static_cast<size_t>(blocks) * fs->ValidPageOfBlock, kBlockNotScanned);
    const int n = flash->ConvertSlcPage2WordLineBuff(scan, blocks, wl.data());
    const int r = ConvertPage2Block_BuffEx(wl.data(), m_errorBytes.data(), m_pageMasks.data(), m_pageBitmaps.data(), 1,
                                           caps, n, nullptr);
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

int CCollsetManager::TickBadBlock(uint8_t* errorBytes, const uint8_t* slcBlockBytes) {
  int good = 0, ticked = 0;
  const int percent = Setting()->SlcEccPercent;
  for (int i = 0; i < Blocks(); ++i) {
    const int a = GetErrorLimit(m_plain->GetPlaneIndex(i), 0, 0);
    if (errorBytes[i] > a) continue;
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
      if (pages < 8) pages = 0;
      const uint64_t cap = static_cast<uint64_t>(pages) * c->GetBlockCount() * c->GetSectorCount();
      const int bin = Bin(cap, 0);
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
