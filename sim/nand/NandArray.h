// The NAND array of one simulated drive: page states, block defects and the
// error sources a read meets, all deterministic from the drive's seed.
//
// Blocks are numbered as the controller numbers them: chip x blocks-per-chip
// + bank x blocks-per-bank + block in bank. Planes interleave by block % planes
// unless the geometry says contiguous; the global plane of a block is
// plane + (bank + banks x chip) x planes, its die chip x banks + bank.
//
// Data written is a pattern: byte(block, page, i) = hash(block, page, i) XOR
// the scan word's low byte, so the array stores one state byte a page, never
// the data. A read of a programmed page differs from the pattern only at its
// error bits: stuck or flaky bit columns of the plane, random flips (a mean
// per page kind), weak pages and sectors, grown-bad blocks, and a penalty
// for read-retry registers away from the die's optimum. An erased or twice
// programmed page reads as noise.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/nand/NandConfig.h"

namespace sim {

class NandArray {
 public:
  enum class PageState : std::uint8_t { Erased = 0, Programmed = 1, Corrupted = 2 };
  enum class OpResult { Ok, Failed, WriteProtected };

  void Reset(const NandConfig& config, int chips, std::uint32_t seed, const std::vector<std::uint32_t>& eraseFails);

  const NandConfig& Config() const { return m_cfg; }
  int Chips() const { return m_chips; }
  std::uint32_t BlocksPerChip() const { return m_blocksPerChip; }
  std::uint32_t TotalBlocks() const { return m_blocksPerChip * static_cast<std::uint32_t>(m_chips); }
  int ShapeBytes() const { return m_cfg.pageBytes / m_cfg.shapes; }
  int ChipOf(std::uint32_t block) const { return static_cast<int>(block / m_blocksPerChip); }
  int DieOf(std::uint32_t block) const;
  int PlaneOf(std::uint32_t block) const;  // global plane

  bool IsFactoryBad(std::uint32_t block) const;
  // Erases the block (and the blocks its chip's address lines alias to it).
  OpResult Erase(std::uint32_t block);
  // Programs one order page with the pattern of `word`.
  OpResult Program(std::uint32_t block, int page, std::uint16_t word);
  PageState State(std::uint32_t block, int page) const;
  std::uint16_t Word(std::uint32_t block, int page) const;

  std::uint8_t PatternByte(std::uint32_t block, int page, int byte, std::uint16_t word) const;

  struct ReadMode {
    bool slc = false;         // SLC / A-mode read: fewer errors
    int retryPenalty = 0;     // extra errors a frame shows for the registers in effect
  };
  // Page-relative error bits of one read of a programmed page (ascending
  // not guaranteed); each call advances the flaky columns' draw.
  void ErrorBits(std::uint32_t block, int page, const ReadMode& mode, std::vector<int>& bits);
  // `bytes` bytes of the page from byte `column` as the read returns them
  // (xorPattern: the difference from the written pattern instead). Erased
  // pages read 0xFF; factory-bad blocks carry 0x00 marks at the factory
  // column of the factory pages.
  void ReadBytes(std::uint32_t block, int page, int column, int bytes, const ReadMode& mode, bool xorPattern,
                 std::uint8_t* out);

  // The penalty of retry registers `registers` on the block's die: 0 when
  // the station file gives that die no optimum.
  int RetryPenalty(std::uint32_t block, const std::uint8_t* registers, int count) const;

 private:
  std::uint64_t Hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) const;
  std::vector<std::uint32_t> Aliases(std::uint32_t block) const;
  std::vector<std::uint16_t>& Pages(std::uint32_t block);

  NandConfig m_cfg;
  int m_chips = 1;
  std::uint32_t m_blocksPerChip = 0;
  std::uint64_t m_seed = 0;
  std::uint64_t m_reads = 0;
  std::vector<std::uint8_t> m_blockFlags;            // bit 0 factory-bad, 1 grown-bad, 2 erase fails
  // Per block (allocated when first programmed), per page: bits 0-7 the
  // pattern word's low byte, bits 8-9 the state.
  std::vector<std::vector<std::uint16_t>> m_pages;
  std::vector<std::vector<int>> m_planeColumns;     // fault indexes per global plane
  std::vector<bool> m_weakPage, m_weakSector;
};

}  // namespace sim
