// Marks blocks whose failures follow a broken block-address line: per chip
// and bank, a vote over the indexes of the failed blocks finds the address
// bits they share, and every block with those bits is ticked (code 252).
// One object per BuildCollset call.
#pragma once
#include <cstdint>
#include <vector>

class CEntry;

class CBlockAddrRecord {
 public:
  explicit CBlockAddrRecord(CEntry* entry);

  // Ticks the blocks of every bank whose failed share reaches BBTPercent.
  void TickByAddressLine(uint8_t* blockBytes);
  // Gives back the unticked bytes of the blocks that a second vote over the
  // good blocks of the ticked pattern selects.
  void RestoreGoodAddresses(uint8_t* working, const uint8_t* unticked);
  // Per bit: set in more than high% of the values -> mask 1, value 1; in
  // fewer than low% -> mask 1, value 0. A mask of exactly -bound selects
  // nothing (mask 0, value -1), and so does an empty list.
  static void VoteBits(const std::vector<uint32_t>& values, int count, uint32_t bound, uint32_t* mask,
                       uint32_t* value, int high, int low);

  const std::vector<uint32_t>& Masks() const { return m_masks; }
  const std::vector<uint32_t>& Values() const { return m_values; }

 private:
  // Calls mark(block) for every block of the bank whose index matches (mask, value).
  template <typename Mark>
  void ForMatching(int chip, int bank, uint32_t mask, uint32_t value, Mark mark) const;
  int BankBase(int chip, int bank) const;
  int PowerBound() const;

  CEntry* m_pEntry;
  std::vector<uint32_t> m_masks;
  std::vector<uint32_t> m_values;
};
