// The choice of plane binding (multi-plane, interleave, chip bind) from the
// single-plane collsets of a drive: candidate shifts, the capacity grade of
// every combination, and the final collsets, per-plane remainders and the
// leftover collset of the chosen one. Lives for one planning call.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/collset/CollsetManager.h"

class CCollsetCombiner {
 public:
  explicit CCollsetCombiner(CEntry* entry);
  ~CCollsetCombiner();

  // The singles are indexed by plane index (one per plane).
  int GetMultiPlaneShifts(CollsetList& singles, std::vector<int>& out);
  int GetChipBindShifts(CollsetList& singles, std::vector<int>& out);
  uint64_t FindBestBind(CollsetList& singles);
  uint64_t BuildFinalCollsets(CollsetList& singles, CollsetList& out, CollsetList& remainders);
  void BuildLeftover(CollsetList& remainders, CollsetList& out);

  int GetChipShift() const { return m_chipShift; }
  int GetInterleaveShift() const { return m_interleaveShift; }
  int GetMultiPlaneShift() const { return m_multiPlaneShift; }

 private:
  int AllowError() const;

  CEntry* m_pEntry;
  int m_chipShift = 0;
  int m_interleaveShift = 0;
  int m_multiPlaneShift = 0;
  std::vector<std::vector<uint8_t>> m_groupPlaneMasks;
  std::vector<int> m_groupBlockCounts;
  std::unique_ptr<CPlaneAddressMapper> m_bindMapper;
};
