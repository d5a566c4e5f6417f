// The pre-scan's plane binding: how many planes of a bank the production
// binds into one logical plane. The flow file may fix the shifts; otherwise
// binding is tried only when the settings ask for it, no chip aliases, the
// sample blocks sit at one position in every plane, the bound planes have
// equal masks and ECC, and the bound read keeps the single-plane capacity.
#include <cstdlib>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/Flash.h"
#include "engine/flash/MaskAnalyzer.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"
#include "flow/FlowControl.h"

namespace {

constexpr uint16_t kNandEnableMultiPlane = 0x0100;
constexpr uint32_t kExtNoMultiPlaneCheck = 0x00000002;
constexpr int kMaxBoundUnits = 16;

}  // namespace

int CPreScan::CheckBind() {
  const UserSetting* us = User();
  CFlash* f = Flash();
  if (us == nullptr || f == nullptr) return -1;
  if (CFlowControl* flow = m_pEntry->GetFlowControl()) {
    int plane = 0, bank = 0, chip = 0;
    if (flow->GetScanBindInfo(plane, bank, chip) >= 0) {
      if (SetBindShifts(plane, bank, chip)) return 0;
      // A flow file's shifts beyond the flash: detected as without them.
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "CheckBind"), "scanbind %d %d %d out of range", plane, bank, chip);
    }
  }
  if (us->OptimizeType != 2) {
    SetBindShifts(0, 0, 0);
    return 0;
  }
  bool aliasing = false;
  for (int mask : m_chipAddrMasks) aliasing = aliasing || mask != 0;
  if (aliasing) {
    SetBindShifts(0, 0, 0);
  } else {
    // Bound planes are read at one block position: every plane's first
    // sample must sit where plane 0's does (for interleaved planes: plane
    // 0's first block + p).
    const int n = us->ScanBlockCount;
    CPlaneAddressMapper mapper(f, 0, 0, 0);
    bool aligned = n > 0 && m_sampleBlocks.size() >= static_cast<size_t>(n) * m_planes;
    int position = -1;
    if (aligned) {
      const int b = m_sampleBlocks[0];
      const int perPlane = m_planes > 0 ? f->m_totalBlocks / m_planes : 0;
      for (int k = 0; k < perPlane && position < 0; ++k)
        if (mapper.MakePhysicalBlock(k, 0) == b) position = k;
      aligned = position >= 0;
    }
    for (int p = 1; p < m_planes && aligned; ++p)
      aligned = m_sampleBlocks[static_cast<size_t>(p) * n] == mapper.MakePhysicalBlock(position, p);
    if (!aligned) {
      m_multiPlane = 0;
    } else if (DetectMultiPlane() < 0) {
      AddEntryError(m_pEntry, Location(SourceUnit::PreScan, "2310"), "Prescan DetectMultiPlane fail");
      return -1;
    }
    m_interLeave = 0;
    m_bindChip = 0;
    while ((1 << (m_multiPlane + m_interLeave + m_bindChip)) > kMaxBoundUnits) {
      if (m_interLeave != 0)
        m_interLeave >>= 1;
      else if (m_bindChip != 0)
        m_bindChip >>= 1;
      else
        m_multiPlane >>= 1;
    }
  }
  LogMp(m_pEntry, 1, "PreScan Check Bind, MultiPlane = %d, InterLeave = %d, BindChip = %d", m_multiPlane,
        m_interLeave, m_bindChip);
  return 0;
}

int CPreScan::DetectMultiPlane() {
  const FlashSetting* fs = Setting();
  if (fs == nullptr || !m_pAnalyzer) return -1;
  const std::vector<uint8_t>& masks = m_recyclePageMasks.empty() ? m_pageMasks : m_recyclePageMasks;
  int result = 0;
  if ((fs->NandEnableInfo & kNandEnableMultiPlane) != 0) {
    const int limit = CeilLog2(fs->PlaneOfBank);
    bool differs = false;
    for (int s = 1; s <= limit && !differs; s *= 2) {
      const int g = 1 << s;
      for (int i = 0; i < m_planes / g && !differs; ++i) {
        const int d = i * g;
        for (int e = d; e < d + g && !differs; ++e) {
          const char* why = nullptr;
          if (std::memcmp(masks.data() + static_cast<size_t>(e) * m_pageMaskBytes,
                          masks.data() + static_cast<size_t>(d) * m_pageMaskBytes, m_pageMaskBytes) != 0)
            why = "PageMask is difference, No mulitplane";
          else if (std::memcmp(GetSectorMask(e), GetSectorMask(d), m_sectorMaskBytes) != 0)
            why = "SectorMask is difference, No mulitplane";
          else if (m_pAnalyzer->GetPlaneEccBytes(e) != m_pAnalyzer->GetPlaneEccBytes(d))
            why = "SpareSize is difference, No mulitplane";
          if (why != nullptr) {
            LogMp(m_pEntry, 1, "%s", why);
            differs = true;
          }
        }
      }
      if (!differs) result = s;
    }
  }
  if (result > 0 && (fs->ExtFlag & kExtNoMultiPlaneCheck) == 0) {
    CMaskAnalyzer analyzer(m_pEntry, m_sampleBlocks, m_planeBitmap.data());
    analyzer.SetAnalyzers(m_pAnalyzer.get(), m_pSlcAnalyzer.get());
    const int f = FindBitValue(m_planeBitmap.data(), m_planeMaskBytes, 1, 1);
    // Read in the frames the sector masks were made in: read mode 3 (both
    // frame sizes allowed) comes from a 1 KiB-frame mask.
    const int frameMode = m_readMode == 1 ? 1 : 2;
    const int m = analyzer.RunMultiPlane(masks.data(), m_sectorMasks.data(), result, frameMode, m_slcMode,
                                         GetPlaneRetry(f));
    if (m < 0) return -1;
    // The bound read scores the sample blocks of every group, so it is held
    // against the single-plane capacities of all planes (good sample blocks
    // x pages x sectors of each plane's mask), not against one plane's.
    int64_t single = 0, t = 0;
    for (int p = 0; p < m_planes; ++p) {
      const uint8_t* pages = masks.data() + static_cast<size_t>(p) * m_pageMaskBytes;
      t += static_cast<int64_t>(CountBits(pages, m_pageMaskBytes, 1)) * CountBits(GetSectorMask(p), m_sectorMaskBytes, 1);
      single += GetPlaneCapacity(p, 0);
    }
    if (std::llabs(static_cast<int64_t>(m) - single) >= t / 2) {
      LogMp(m_pEntry, 1, "MultiPlane Capacity %d and Single Capacity %d is difference, No Multiplane", m,
            static_cast<int>(single));
      result = 0;
    }
  }
  m_multiPlane = result;
  return result;
}
