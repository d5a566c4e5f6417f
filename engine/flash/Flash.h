// The engine's model of the flash behind one drive: the counts and mask sizes
// that follow from its FlashSetting and the number of chips fitted, the
// controller's chip-info reply, and the page-order rules between order pages
// (how scans, masks and tables count pages, PhysicPageOfBlock a block) and
// program pages (how the controller programs, ErasePageOfBlock a block),
// with the word-line forms of page masks and per-page buffers. Where a flash
// names a page-order script (BinScriptFileName), those conversions run it
// through the Pagewright library; every such call opens the script, makes one
// call and closes it again.
//
// One CFlash belongs to one drive's engine and is used by that drive's
// worker thread only. The other layers read its data members directly.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>
#include <memory>
#include <string>

#include "engine/settings/FlashSetting.h"

struct UserSetting;
class IFlashModelLink;

// 2a - b when b >= 2; else 2a - 2, plus 1 when a < 9 (used with frame counts).
int CalcDoubledCount(int a, int b);

class CFlash {
 public:
  static constexpr int kChipInfoBytes = 160;
  static constexpr int kMaxChips = 8;  // the chip-enable map has eight bits

  // Computes every count from the setting (not owned; the per-drive engine
  // owns it, and the model changes two of its fields in SetChipInfo).
  // userSetting is the drive's settings record whose store holds the
  // "PageMask" section (may be null: then no page-mask setting exists).
  // A geometry that the model cannot divide by (see IsUsable) leaves the
  // dependent counts 0.
  CFlash(int chipCount, FlashSetting* setting, const UserSetting* userSetting = nullptr);

  // The three operations, in this slot order.
  // Sectors (unit 0), pages (1) or blocks (2) of the whole flash; -1 otherwise.
  virtual int64_t GetTotalCount(int unit);
  // The errors allowed in `count` units for the ECC level that the spare
  // bytes of one frame of `sectorsPerFrame` sectors afford.
  virtual int GetErrorBitLimit(int count, int sectorsPerFrame, bool flag);
  // The block is inside the valid part of its bank and its chip answers.
  virtual bool IsBlockValid(unsigned block);
  // Virtual (after the three operations, so their slots stay first) so that
  // a model deleted through a base pointer is destroyed whole.
  virtual ~CFlash() = default;

  CFlash(const CFlash&) = delete;
  CFlash& operator=(const CFlash&) = delete;

  // False when the setting's geometry would divide by zero (a PlaneOfBank,
  // SectorOfPage, PhysicBlockOfBank, BankOfChip, ShapeCount or CellNum of 0,
  // no pages, more planes than blocks or more shapes than pages), a page of
  // more than 16 MiB (its bit counts would overflow) or a chip count that is
  // not 1 to 8. Identification then fails with GetSettingError().
  bool IsUsable() const { return m_settingError.empty(); }
  const std::string& GetSettingError() const { return m_settingError; }
  // The reason a setting cannot be modelled; empty when it can.
  static std::string CheckFlashSetting(const FlashSetting& setting, int chipCount);

  // ---- set-up

  // Copies the 160-byte flash-ID reply. With apply: chip type 2 sets
  // NandFlashFlag 0x0010; icVersion > 0 and a non-zero SLC access command in
  // the reply replace ESLCAccessCmd; NandFlashFlag 0x0200 is cleared.
  void SetChipInfo(const uint8_t* reply, int icVersion, bool apply);
  // Maps every set page p below ValidPageOfBlock of the bitmap to the number
  // of set pages below it (null empties the map).
  void SetPageOrderMap(const uint8_t* pageBitmap);
  // The drive's settings record whose store holds the page-mask settings.
  void SetUserSetting(const UserSetting* userSetting) { m_pUserSetting = userSetting; }

  // ---- queries

  // Spare bytes of one frame of `sectorsPerFrame` sectors (0 when the page
  // has none, or for a frame size that does not divide the page).
  int GetSparePerFrame(int sectorsPerFrame) const;
  int GetFrameCount(int sectorsPerFrame) const;
  bool IsToggleFlash() const;
  bool HasChipInfoFlag() const;
  // Chips that answer (set bits of the chip-enable map), not m_chipCount.
  int GetChipCount() const;
  // The index of the n-th answering chip; 255 when there is none.
  int GetChipByOrder(int n) const;
  int GetValidBlockCount() const;
  int GetShapeCount() const { return m_pSetting->ShapeCount; }
  // The same position within the first shape of the page's block.
  int GetShapeBasePage(unsigned page) const;
  // The page at the same position within shape `shape` of the same block.
  int GetShapePage(int page, int shape) const;
  bool IsScanRetry() const;
  bool IsRetryType23() const;
  int CountPageMaskBits(const uint8_t* mask) const;
  // type 2: values[0] <= limit; type 1: some page below ValidPageOfBlock set
  // in pageMask has values[page] <= limit; other types: false.
  bool HasPageWithinLimit(const uint8_t* values, int type, const uint8_t* pageMask, int limit) const;
  // The program index of an order page, or -1.
  int GetMappedPage(int orderPage) const;
  // The first order page (in key order) mapped to the program index, or -1.
  int FindMappedIndex(int programIndex) const;
  int GetPageMapSize() const { return static_cast<int>(m_pageOrderMap.size()); }
  // Callers keep column lengths and offsets even.
  bool NeedsEvenLength() const { return true; }

  // ---- page-mask settings ("PageMask%d_%d_%d" of PhysicPageOfBlock,
  // ScanMaskGroup and index, in the "PageMask" section of the settings store)

  // False (mask unchanged) when the setting is missing or empty. Otherwise a
  // leading "[S]" (any case) sets *special (which may be null) and is
  // dropped, the mask's m_pageMaskBytes bytes are zeroed and filled from the
  // hexadecimal text; true.
  bool LoadPageMaskSetting(int index, uint8_t* mask, bool* special) const;
  // Bit page % PhysicPageOfBlock of setting index + 1; false when missing.
  bool IsPageInMaskSetting(unsigned page, int index) const;
  // Setting index exists and its m_pageMaskBytes bytes equal mask.
  bool MatchesPageMaskSetting(int index, const uint8_t* mask) const;

  // ---- page order

  // Program page within the chip, or -1.
  int OrderPage2ProgramPage(unsigned page, bool wholeBlock) const;
  // Order page across the flash, or -1. Never runs a script.
  int ProgramPage2OrderPage(unsigned page, int chip, bool halfStride) const;

  // ---- word-line forms (only with NandFlashFlag 0x0008; otherwise they
  // return PhysicPageOfBlock and leave the buffers alone, except the sector
  // forms, which then copy). A named script that cannot be opened, or a
  // null buffer, gives -1.

  // Page mask (m_pageMaskBytes bytes) -> word-line mask in place; returns
  // the word-line count. A null mask only asks for the count.
  int GetWordlinePageMask(uint8_t* mask) const;
  int GetSlcWordlinePageMask(uint8_t* mask) const;
  // Word-line mask of `count` word lines -> page mask in place; returns
  // PhysicPageOfBlock (a script: its own count), -1 for a null mask.
  int GetNormalPageMask(uint8_t* mask, int count) const;
  int GetSlcNormalPageMask(uint8_t* mask, int count) const;
  // Per-page bytes of `blocks` blocks (PhysicPageOfBlock a block) -> per
  // word-line bytes (the word-line count a block, rows that far apart);
  // returns the word lines a block. `out` holds outBytes bytes, by default
  // blocks x ValidPageOfBlock.
  int ConvertPageWordLineBuff(const uint8_t* in, int blocks, uint8_t* out, int outBytes = -1) const;
  int ConvertSlcPage2WordLineBuff(const uint8_t* in, int blocks, uint8_t* out, int outBytes = -1) const;
  // The same with SectorOfPage / sectorsPerFrame values a page; `out` holds
  // outBytes bytes, by default as many as `in` (blocks x PhysicPageOfBlock x
  // frames).
  int ConvertSectorWordLineBuff(const uint8_t* in, int sectorsPerFrame, int blocks, uint8_t* out,
                                int outBytes = -1) const;
  int ConvertSlcSectorWordLineBuff(const uint8_t* in, int sectorsPerFrame, int blocks, uint8_t* out,
                                   int outBytes = -1) const;

  // ---- data read by the other layers

  std::map<int, int> m_pageOrderMap;  // order page within a block -> program index
  int m_planeMaskBytes = 0;
  int m_pageMaskBytes = 0;
  int m_sectorMaskBytes = 0;
  int m_chipCount = 0;
  int m_blocksPerChip = 0;
  int m_totalBlocks = 0;
  int m_sectorsPerBlock = 0;
  int64_t m_pagesPerBank = 0;       // 64-bit: pages x blocks can pass 2^31
  int m_validSectorsPerBlock = 0;
  int64_t m_validPagesPerBank = 0;
  int m_totalPlanes = 0;
  int m_blocksPerPlane = 0;
  int m_nShapePageSize = 0;
  FlashSetting* m_pSetting = nullptr;
  uint8_t m_chipInfo[kChipInfoBytes] = {};

 private:
  bool HasScript() const;
  bool IsWordLine() const;
  int WordLines() const;
  int FramesPerPage(int sectorsPerFrame) const;
  // What the page-mask forms share: a flash without word lines passes, a
  // named script answers; otherwise `fill` builds the new mask into a cleared
  // copy that then replaces `mask`. The word-line forms (`toWordLines`) take
  // a null mask as every valid page and answer the word-line count, the
  // others refuse it and answer the pages of a block.
  template <int Ordinal, typename Fill>
  int MapPageMask(uint8_t* mask, bool toWordLines, Fill fill) const;
  // What the word-line conversions share: the checks, the copy or pass of a
  // flash without word lines, and the script when one is named; `rows`
  // converts one block's row (in, out, word lines) when none is.
  template <int Ordinal, typename Rows>
  int ConvertPages(const uint8_t* in, int blocks, uint8_t* out, int outBytes, Rows rows) const;
  template <int Ordinal, typename Rows>
  int ConvertSectors(const uint8_t* in, int sectorsPerFrame, int blocks, uint8_t* out, int outBytes, Rows rows) const;

  // A page-mask setting as parsed from the store. The lookup is reached per
  // page (good-page checks, page-to-block conversions), so each setting is
  // parsed once for the store and its revision: a store loaded or set again
  // (the program may save it between runs) is parsed afresh.
  struct StoredMask {
    bool found = false;
    bool special = false;
    std::vector<uint8_t> bytes;  // m_pageMaskBytes
  };
  const StoredMask* FindStoredMask(int index) const;  // under m_maskLock

  const UserSetting* m_pUserSetting = nullptr;
  std::string m_settingError;
  mutable std::mutex m_maskLock;
  mutable const void* m_maskStore = nullptr;
  mutable uint64_t m_maskRevision = 0;
  mutable std::map<std::tuple<int, int, int>, StoredMask> m_storedMasks;  // (pages, group, index)
};

// The per-drive context's link to its flash model (it owns the model).
std::unique_ptr<IFlashModelLink> MakeFlashModelLink(std::unique_ptr<CFlash> flash);
