// A collset: blocks that are used together, one bind group of physical
// planes at a time, sharing one page mask, A-page mask, sector mask, plane
// mask, ECC limit and SLC flag. The planner (CCollsetManager) builds them
// from the scan results; the system tables read blocks, masks and the
// per-block page data of the block entries from them.
//
// Masks are owned vectors (empty = not set); the mapper, entry, trans-page
// marker and per-block page-bitmap buffer belong to the manager, which
// outlives its collsets. Used on the drive's MP thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class CArchive;
class CEntry;
class CFlash;
class CPlaneAddressMapper;
struct FlashSetting;

// Codes of the planner's per-block error bytes for blocks that must not be used.
enum BlockCode : uint8_t {
  kBlockTooManyErrors = 127,   // too many errors, or not chosen
  kBlockWordLineOver = 250,    // a word line over its limit (trans-page word-line buffer)
  kBlockDroppedSmall = 251,    // removed with a dropped small collset
  kBlockAddressLine = 252,     // removed by the address-line vote
  kBlockZero = 253,            // block 0, always reserved
  kBlockSlcTicked = 254,       // its SLC error count is too high
  kBlockNotScanned = 255,      // not scanned, or invalid
};

// Bitmap helpers over the LSB-first layout of every mask.
inline bool TestBit(const uint8_t* bits, int n) { return bits != nullptr && ((bits[n / 8] >> (n % 8)) & 1) != 0; }
inline void SetBit(uint8_t* bits, int n) { bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | (1u << (n % 8))); }
inline void ClearBit(uint8_t* bits, int n) { bits[n / 8] = static_cast<uint8_t>(bits[n / 8] & ~(1u << (n % 8))); }
int CountMaskBits(const std::vector<uint8_t>& mask);
// a = a AND b over a's length (b shorter: the rest is cleared).
void AndMask(std::vector<uint8_t>& a, const uint8_t* b, std::size_t bLength);
// Bits set in one mask and not the other, over `bytes` bytes.
int CountDifferentBits(const uint8_t* a, const uint8_t* b, int bytes);

class CCollset {
 public:
  // marker: non-null = trans-page style (per-block page bitmaps in table
  // entries); pageBitmaps: the manager's bitmaps, one page mask per physical
  // block (null: none).
  CCollset(CEntry* entry, CPlaneAddressMapper* mapper, const void* marker, int blockInfoSize, int slc,
           uint8_t* pageBitmaps);

  CCollset(const CCollset&) = delete;
  CCollset& operator=(const CCollset&) = delete;

  void SetPageMask(std::vector<uint8_t> mask) { m_pageMask = std::move(mask); }
  void SetSectorMask(std::vector<uint8_t> mask) { m_sectorMask = std::move(mask); }
  void SetPlaneMask(std::vector<uint8_t> mask) { m_planeMask = std::move(mask); }
  void SetAPageMask(std::vector<uint8_t> mask) { m_aPageMask = std::move(mask); }
  // Null when not set.
  uint8_t* GetPageMask() { return m_pageMask.empty() ? nullptr : m_pageMask.data(); }
  const uint8_t* GetPageMask() const { return m_pageMask.empty() ? nullptr : m_pageMask.data(); }
  uint8_t* GetSectorMask() { return m_sectorMask.empty() ? nullptr : m_sectorMask.data(); }
  const uint8_t* GetSectorMask() const { return m_sectorMask.empty() ? nullptr : m_sectorMask.data(); }
  uint8_t* GetPlaneMask() { return m_planeMask.empty() ? nullptr : m_planeMask.data(); }
  const uint8_t* GetPlaneMask() const { return m_planeMask.empty() ? nullptr : m_planeMask.data(); }
  // Builds the A-page mask when absent (null when there is no page mask).
  uint8_t* GetAPageMask();
  const std::vector<uint8_t>& PageMask() const { return m_pageMask; }
  const std::vector<uint8_t>& SectorMask() const { return m_sectorMask; }
  const std::vector<uint8_t>& PlaneMask() const { return m_planeMask; }
  const std::vector<uint8_t>& APageMask() const { return m_aPageMask; }

  void SetCapacity(uint64_t sectors) { m_capacity = sectors; }
  uint64_t GetCapacity() const { return m_capacity; }
  void SetSpareSize(int size) { m_spareSize = size; }
  int GetSpareSize() const { return m_spareSize; }
  void SetEcc(int ecc) { m_ecc = ecc; }
  int GetEcc() const { return m_ecc; }
  void SetBlockInfoSize(int size) { m_blockInfoSize = size; }
  int GetBlockInfoSize() const { return m_blockInfoSize; }
  void SetSlcMode(int slc) { m_slc = slc; }
  int GetSlcMode() const { return m_slc; }
  void SetMapper(CPlaneAddressMapper* mapper) { m_pMapper = mapper; }
  CPlaneAddressMapper* GetMapper() const { return m_pMapper; }
  const void* GetTransPage() const { return m_pMarker; }
  int GetAMaskFallback() const { return m_aMaskFallback; }
  int GetBitmapWithoutMarker() const { return m_bitmapWithoutMarker; }

  void SetBlocks(const std::vector<int>& blocks) { m_blocks = blocks; }
  void SetBlocksFromBitmap(const uint8_t* bitmap, int bytes);
  int GetBlocks(std::vector<int>& out) const;
  const std::vector<int>& Blocks() const { return m_blocks; }
  int GetBlockCount() const { return static_cast<int>(m_blocks.size()); }
  int GetBlockAt(int index) const { return m_blocks[static_cast<std::size_t>(index)]; }
  void EraseBlockAt(int index) { m_blocks.erase(m_blocks.begin() + index); }
  int RemoveBlock(int block);
  int ContainsBlock(int block, int plane) const;
  int GetPageCount() const { return CountMaskBits(m_pageMask); }
  int GetSectorCount() const { return CountMaskBits(m_sectorMask); }
  int GetFirstPlane() const;
  int FindBlockInPlane(int plane) const;
  void RemovePlaneBlocks(int plane);
  void Merge(const CCollset& other);
  CCollset* Clone() const;
  void CopyFrom(const CCollset& other);

  void BuildAPageMask();
  void RebuildAPageMask();
  void UseAPageMask();
  int IsWordLineMode() const;
  int IsPageUsable(int block, int page, int useAMask, int checkGoodPage);
  int IsAddressUsable(int64_t absolutePage, int plane, int useAMask, int checkGoodPage);
  int64_t GetNextUsablePage(int64_t absolutePage, int useSetting);
  int IsBlockPageBitmapValid(int block);
  // Table block entry of `block` into out (GetBlockInfoSize() + 2 bytes).
  int GetBlockEntry(int block, uint8_t* out);
  void SortAndTrimBlocks(const uint8_t* errorBytes);

  // Archive form of the production record; false when a load failed (a
  // truncated stream, a block count or block number beyond the flash).
  bool Serialize(CArchive& archive);

 private:
  CFlash* Flash() const;
  const FlashSetting* Setting() const;
  int PageMaskBytes() const;
  // The stored A-type setting (1 when CellNum is above 1, else 0); empty when none.
  std::vector<uint8_t> LoadASetting() const;
  uint8_t* BlockBitmap(int block) const;
  void LogBlocks() const;

  CPlaneAddressMapper* m_pMapper;
  const void* m_pMarker;
  CEntry* m_pEntry;
  int m_aMaskFallback = 0;
  std::vector<uint8_t> m_pageMask;
  std::vector<uint8_t> m_aPageMask;
  std::vector<uint8_t> m_sectorMask;
  std::vector<int> m_blocks;
  uint64_t m_capacity = 0;
  std::vector<uint8_t> m_planeMask;
  int m_bitmapWithoutMarker;
  uint8_t* m_pPageBitmaps;
  int m_spareSize = 0;
  int m_ecc = 0;
  int m_blockInfoSize;
  int m_slc;
};
