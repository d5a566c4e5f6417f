// The capacity planner of one drive: from the scan results of a run it
// decides which blocks, pages and sectors of every plane are used, with
// which ECC limit and in SLC or normal mode, and groups them into a short
// list of final collsets with the mapper that binds their planes. The data
// package creates one per run (normal or trans-page style, 512-byte or 1K
// sectors), calls BuildCollset and hands it to the system tables, which read
// it through the virtual operations only. It is stored in the production
// record and loaded from it in MP mode 2.
//
// Buffers: per-plane page, SLC page and sector masks; per-block error bytes
// (the codes of BlockCode), SLC error bytes and page bitmaps (trans-page
// style). A plain mapper (no binding) is always kept beside the bind mapper.
// Used on the drive's MP thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/collset/Collset.h"

class CArchive;
class CEntry;
class CFlash;
class CPlaneAddressMapper;
struct FlashSetting;
struct UserSetting;

using CollsetList = std::vector<std::unique_ptr<CCollset>>;

class CCollsetManager {
 public:
  CCollsetManager(CEntry* entry, int sectorMode);
  virtual ~CCollsetManager();
  CCollsetManager(const CCollsetManager&) = delete;
  CCollsetManager& operator=(const CCollsetManager&) = delete;

  // ---- the operations the tables read, in this order
  // The final collset; null for an index outside the list.
  virtual CCollset* GetCollset(int index);
  virtual int GetCollsetCount();
  virtual CCollset* GetSingleCollset(int index, int plane);
  virtual CPlaneAddressMapper* GetBindMapper();
  virtual CPlaneAddressMapper* GetPlainMapper();
  virtual int GetBlockSectors(int index);
  virtual int GetPageSectors(int index);
  virtual int GetBlockSectorsAt(int64_t sector);
  // Stores or loads (the archive's direction); false when a load failed.
  virtual bool Serialize(CArchive& archive, int version);
  virtual int IsSmart();

  void SetTransPage(const void* marker) { m_pMarker = marker; }
  const void* GetTransPage() const { return m_pMarker; }
  // Number of final collsets, or -1.
  int BuildCollset(const uint8_t* scan, const uint8_t* slcScan, int type, int searchBestEcc, int badColumnSectorMasks);
  int GetMaxBlockSectors();
  const void* GetFirstCollsetInfo() const { return m_pSetApart; }
  void RemoveCollset(int index);
  int ReTickBlocksByEcc(const std::vector<int>& limits, int dropSmall);
  int GetErrorLimit(int plane, int slc, int direct) const;
  int DumpFinalCollsets();
  int CombinationCollset(CollsetList& list);
  void ClearFillPage();

  // ---- capacity search (best ECC, bins)
  int GroupPlanes(std::vector<std::vector<uint8_t>>* out);
  int FindBestEcc(const uint8_t* scan, const uint8_t* slcScan, int targetBin);
  int FindBestSlcEcc(const uint8_t* slcScan, int targetBin, const std::vector<int>& candidates);

  // ---- capacity modes
  int ProcessNormalMode(const uint8_t* scan, const uint8_t* slcScan, int inSearch);
  int ProcessTransPageMode(const uint8_t* scan, const uint8_t* slcScan, int inSearch);
  int TickBadBlock(uint8_t* errorBytes, const uint8_t* slcBlockBytes);
  uint64_t ReCalcCapacity(const uint8_t* errorBytes, const uint8_t* pageMasks, const uint8_t* sectorMasks);
  int TickFillPages(const uint8_t* slcPageMasks);
  int ChoosePlanePageMaskSettings(CollsetList& singles);

  // ---- per-plane analysis
  uint64_t ConvertPage2Block_Buff(const uint8_t* scan, uint8_t* blockBytes, uint8_t* pageMasks, int slc,
                                  std::vector<int>& planeCapacities, int pageCount);
  int ConvertPage2Block_BuffEx(const uint8_t* scan, uint8_t* blockBytes, uint8_t* pageMasks, uint8_t* pageBitmaps,
                               int slc, std::vector<int>& planeCapacities, int pageCount, const int* blockInfoSizes);

  // ---- system reserve and the set-apart system collset
  int SetApartSystemCollset(const uint8_t* slcScan);
  int PlanPageMask(std::unique_ptr<CCollset>& collset);
  int PlanExtraCollset(const uint8_t* slcScan, std::vector<uint8_t>& pageMask, std::vector<uint8_t>& blockBitmap);

  // ---- group search
  uint64_t FindMaxCapacityGroups(CollsetList& singles, CollsetList& out);
  uint64_t FindGroups(uint64_t used, int count, std::vector<uint64_t>& out, const std::vector<uint64_t>& table,
                      int depth);
  uint64_t GroupCapacity(const CollsetList& singles, uint64_t group);
  uint64_t MergeGroupIntoCollset(const CollsetList& singles, uint64_t group, CCollset& out, int skipChecks);
  int ReduceSingleCollsets(CollsetList& singles);
  int MakeCellTable(const uint8_t* pageMask, const uint8_t* sectorMask, uint8_t* out) const;

  // ---- single-plane collsets and their lists
  uint64_t CollectCollsets(uint8_t* errorBytes, CollsetList& out);
  uint64_t GetSinglePlaneInfos(const uint8_t* errorBytes, CollsetList& out, int requireMasks);
  uint64_t BuildSingleCollset(const uint8_t* errorBytes, const std::vector<uint8_t>& planeBitmap, CCollset& c,
                              int slcBuilder);
  uint64_t DropSmallCollsets(uint8_t* scan, uint8_t* slcScan, int type, CollsetList& list, int targetBin);
  uint64_t CollectCollsetsWithCombiner(uint8_t* errorBytes, CollsetList& out, uint64_t singleCapacity,
                                       std::unique_ptr<CPlaneAddressMapper>& mapper);

  // The exchange pass every ordering uses: the key of slot i is read once.
  enum class Order { FirstPlane, SlcFirstByMask, SlcFirstByFlag, PageCount, CapacityLargest, CapacitySmallest };
  void OrderCollsets(CollsetList& list, Order order) const;

  // ---- state readers (tables, data package, tests)
  CEntry* GetEntry() const { return m_pEntry; }
  int GetSectorMode() const { return m_sectorMode; }
  std::vector<uint8_t>& ErrorBytes() { return m_errorBytes; }
  std::vector<uint8_t>& SlcErrorBytes() { return m_slcErrorBytes; }
  std::vector<uint8_t>& PageMasks() { return m_pageMasks; }
  std::vector<uint8_t>& SlcPageMasks() { return m_slcPageMasks; }
  std::vector<uint8_t>& SectorMasks() { return m_sectorMasks; }
  std::vector<uint8_t>& PageBitmaps() { return m_pageBitmaps; }
  std::vector<int>& BlockInfoSizes() { return m_blockInfoSizes; }
  std::vector<int>& PlaneSettings() { return m_planeSettings; }
  std::vector<int>& BestEcc() { return m_bestEcc; }
  std::vector<int>& BestSlcEcc() { return m_bestSlcEcc; }
  CollsetList& FinalCollsets() { return m_final; }
  CollsetList& LeftoverCollsets() { return m_leftover; }
  CollsetList& Remainders() { return m_remainders; }
  int GetAnalyzerMode() const { return m_analyzerMode; }
  int GetPageMaskSettingResult() const { return m_pageMaskSettingResult; }
  // Allocates the per-plane and per-block buffers for the flash (tests that
  // call a step on its own, and the archive load).
  void AllocateBuffers();

 protected:
  CFlash* Flash() const;
  FlashSetting* Setting() const;
  const UserSetting* User() const;
  int Planes() const;
  int Blocks() const;
  int PageBytes() const;
  int SectorBytes() const;
  uint8_t* PlaneRow(std::vector<uint8_t>& rows, int plane, int bytes) const;
  uint8_t* BlockBitmaps() { return m_pageBitmaps.empty() ? nullptr : m_pageBitmaps.data(); }
  bool IsPlaneAnalysed(int plane) const;
  bool IsWordLineFlash() const;
  bool IsWordLineMode() const;
  bool IsSlcFallback() const;
  int Bin(uint64_t sectors, int tolerant) const;
  void DumpBytes(const std::vector<uint8_t>& bytes, const char* nameFormat, ...) const
      __attribute__((format(printf, 3, 4)));
  int BindCount() const;
  uint64_t ModeTail(uint64_t capacity, int inSearch, const char* dumpName);
  // The trans-page mode on a pre-scan in word-line mode: capacity, or -1.
  int64_t TransPageWordLine(const uint8_t* scan, const uint8_t* slcScan, int inSearch);
  // A plane that stays normal takes its blocks that are good only in SLC
  // into the per-block SLC bytes; the capacity they add (0 up to 15 blocks).
  uint64_t GainSlcBlocks(int plane, const std::vector<int>& blocks);
  // Switches a plane to its SLC analysis: error bytes and page mask.
  void UseSlcPlane(int plane, const std::vector<int>& blocks);
  // The pre-scan's sector masks of all planes, plane after plane.
  std::vector<uint8_t> PreScanSectorMasks() const;
  std::unique_ptr<CCollset> NewCollset(CPlaneAddressMapper* mapper, int blockInfoSize, int slc);
  int PairPageRule(uint8_t* mask) const;

  int m_sectorMode;
  uint8_t m_smart = 0;
  std::vector<int> m_blockInfoSizes;
  const void* m_pMarker = nullptr;
  int m_pageMaskSettingResult = 0;
  std::vector<int> m_planeSettings;
  int m_analyzerMode = 0;
  CEntry* m_pEntry;
  std::vector<uint8_t> m_pageMasks;
  std::vector<uint8_t> m_slcPageMasks;
  std::vector<uint8_t> m_sectorMasks;
  std::vector<uint8_t> m_pageBitmaps;
  std::vector<uint8_t> m_errorBytes;
  std::vector<uint8_t> m_slcErrorBytes;
  std::vector<uint8_t> m_slcBlockBytes;  // the SLC analysis of a capacity mode
  std::unique_ptr<CPlaneAddressMapper> m_plain;
  std::unique_ptr<CPlaneAddressMapper> m_bind;
  CollsetList m_final;
  CollsetList m_leftover;
  CollsetList m_remainders;
  std::vector<int> m_bestEcc;
  std::vector<int> m_bestSlcEcc;
  const void* m_pSetApart = nullptr;
  std::vector<uint8_t> m_extraBlockBitmap;
  std::vector<uint8_t> m_extraPageMask;
};

// A manager whose smart flag is 1; nothing else differs.
class CSmartCollManager : public CCollsetManager {
 public:
  CSmartCollManager(CEntry* entry, int sectorMode);
};
