/*
 * Finds faulty block-address bits in each bank of a flash and marks the blocks that share them.
 * TickByAddressLine collects the indexes of failed blocks, lets VoteBits turn them into a mask and
 * a value, and has ForMatching tick the matching blocks. It keeps the pairs in m_masks and
 * m_values, one slot per bank, and RestoreGoodAddresses reads them, so that method does nothing
 * before the tick has run.
 */
#include "engine/collset/BlockAddrRecord.h"

#include "engine/collset/Collset.h"
#include "engine/entry/Entry.h"
#include "engine/entry/LogFile.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"

namespace {
// Bytes up to and including 72 count as good; failure starts at 73.
constexpr uint8_t kFailedAbove = 72;
}

CBlockAddrRecord::CBlockAddrRecord(CEntry* entry) : m_pEntry(entry) {}

// Largest power of two not above ValidBlockOfBank, so 1100 gives 1024; 0 tells the callers that
// there is nothing to vote on.
int CBlockAddrRecord::PowerBound() const {
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  return fs->ValidBlockOfBank > 0 ? 1 << FloorLog2(fs->ValidBlockOfBank) : 0;
}

int CBlockAddrRecord::BankBase(int chip, int bank) const {
  const CFlash* flash = m_pEntry->GetFlash();
  return chip * flash->m_blocksPerChip + bank * flash->m_pSetting->PhysicBlockOfBank;
}

template <typename Mark>
void CBlockAddrRecord::ForMatching(int chip, int bank, uint32_t mask, uint32_t value, Mark mark) const {
  const int bound = PowerBound();
  const int valid = m_pEntry->GetFlashSetting()->ValidBlockOfBank;
  const int base = BankBase(chip, bank);
  for (int j = 0; j < valid; ++j) {
    // Blocks past the power of two are tested by their folded index: with bound 1024, j = 1030 is
    // judged as 6. The vote itself uses only indexes below the bound.
    const uint32_t index = static_cast<uint32_t>(j < bound ? j : j % bound);
    if ((index & mask) == value) mark(base + j);
  }
}

void CBlockAddrRecord::VoteBits(const std::vector<uint32_t>& values, int count, uint32_t bound, uint32_t* mask,
                                uint32_t* value, int high, int low) {
  *mask = 0;
  *value = 0;
  // No values: no bit is decided. Left to the fractions, a count of 0
  // divides by zero and a mask of 0 with value 0 would select every block.
  if (count <= 0 || values.empty()) {
    *value = 0xFFFFFFFFu;
    return;
  }
  for (int b = 0; b < 32; ++b) {
    int set = 0;
    for (int i = 0; i < count && i < static_cast<int>(values.size()); ++i) set += (values[static_cast<size_t>(i)] >> b) & 1;
    const float s = static_cast<float>(set) / static_cast<float>(count);
    if (s > static_cast<float>(high) / 100.0f) {
      *mask |= 1u << b;
      *value |= 1u << b;
    } else if (s < static_cast<float>(low) / 100.0f) {
      *mask |= 1u << b;
    }
  }
  // Indexes below the bound have no higher bits set, so with a positive low share those bits are
  // decided as 0. With bound 1024 a mask of 0xFFFFFC00 therefore means that no real address bit
  // was decided, and it would match the whole bank.
  if (*mask == static_cast<uint32_t>(-static_cast<int64_t>(bound))) {
    *mask = 0;
    *value = 0xFFFFFFFFu;
  }
}

void CBlockAddrRecord::TickByAddressLine(uint8_t* blockBytes) {
  const CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = flash->m_pSetting;
  const UserSetting* us = m_pEntry->GetUserSetting();
  const int banks = flash->m_chipCount * fs->BankOfChip;
  m_masks.assign(static_cast<size_t>(banks), 0);
  m_values.assign(static_cast<size_t>(banks), 0);
  const int bound = PowerBound();
  if (bound == 0) return;
  for (int c = 0; c < flash->m_chipCount; ++c)
    for (int k = 0; k < fs->BankOfChip; ++k) {
      LogMp(m_pEntry, 0, "Chip %d, Bank %d BlockAddr Data:", c, k);
      const int base = BankBase(c, k);
      std::vector<uint32_t> failed;
      for (int j = 0; j < bound; ++j)
        if (blockBytes[base + j] > kFailedAbove) failed.push_back(static_cast<uint32_t>(j));
      // A skipped bank keeps mask 0 and value 0, which in RestoreGoodAddresses matches each index.
      if (failed.empty() || static_cast<int>(failed.size()) * 100 / bound < us->BBTPercent) continue;
      uint32_t mask = 0, value = 0;
      VoteBits(failed, static_cast<int>(failed.size()), static_cast<uint32_t>(bound), &mask, &value, us->BBTHValue,
               us->BBTLValue);
      ForMatching(c, k, mask, value, [&](int block) { blockBytes[block] = kBlockAddressLine; });
      const size_t slot = static_cast<size_t>(c * fs->BankOfChip + k);
      m_masks[slot] = mask;
      m_values[slot] = value;
    }
}

void CBlockAddrRecord::RestoreGoodAddresses(uint8_t* working, const uint8_t* unticked) {
  const CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = flash->m_pSetting;
  const UserSetting* us = m_pEntry->GetUserSetting();
  const int bound = PowerBound();
  if (bound == 0 || m_masks.empty()) return;
  for (int c = 0; c < flash->m_chipCount; ++c)
    for (int k = 0; k < fs->BankOfChip; ++k) {
      const size_t slot = static_cast<size_t>(c * fs->BankOfChip + k);
      const int base = BankBase(c, k);
      std::vector<uint32_t> good;
      for (int j = 0; j < bound; ++j)
        if ((static_cast<uint32_t>(j) & m_masks[slot]) == m_values[slot] && unticked[base + j] <= kFailedAbove)
          good.push_back(static_cast<uint32_t>(j));
      // The share is taken of the whole bound, not of the ticked pattern: if the pattern fixes one
      // bit, half of the indexes match and the share cannot pass 50.
      if (good.empty() || static_cast<int>(good.size()) * 100 / bound < us->GoodPercent) continue;
      uint32_t mask = 0, value = 0;
      VoteBits(good, static_cast<int>(good.size()), static_cast<uint32_t>(bound), &mask, &value, us->GoodHValue,
               us->GoodLValue);
      ForMatching(c, k, mask, value, [&](int block) { working[block] = unticked[block]; });
    }
}
