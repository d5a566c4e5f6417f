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
// the data; only table and partition pages (A7, A4) keep the bytes written.
// A read of a programmed page differs from the pattern only at its
// error bits: stuck or flaky bit columns of the plane, random flips (a mean
// per page kind), weak pages and sectors, grown-bad blocks, and a penalty
// for read-retry registers away from the die's optimum. An erased or twice
// programmed page reads as noise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/nand/DataPages.h"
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
  bool EraseFails(std::uint32_t block) const;
  bool IsWriteProtected(std::uint32_t block) const;
  // The block whose cells hold the block's pages: blocks that the chip's
  // address lines alias share one.
  std::uint32_t StorageBlock(std::uint32_t block) const;
  // The firmware's host data in the data area, by storage page
  // (StorageBlock x pages + page).
  DataPages& Data() { return m_data; }
  const DataPages& Data() const { return m_data; }
  // Counts erases and kept-byte programs: the system tables may have changed.
  std::uint64_t TableChanges() const { return m_tableChanges; }
  // Whether byte `byte` of page `page` is one of the NAND's factory-mark
  // bytes (the two at the factory column of a factory page).
  bool IsMarkByte(int page, int byte) const;
  // Erases the block (and the blocks its chip's address lines alias to it).
  OpResult Erase(std::uint32_t block);
  // Programs one order page with the pattern of `word`.
  OpResult Program(std::uint32_t block, int page, std::uint16_t word);
  // Programs one page with `bytes` and keeps them (table and partition
  // pages). An erased page becomes programmed; a programmed one corrupt,
  // except when it is programmed again with the same bytes (pages written
  // twice on purpose stay readable).
  OpResult ProgramBytes(std::uint32_t block, int page, const std::uint8_t* bytes, std::size_t size);
  // The bytes a page was programmed with; null for an erased page and for
  // one programmed with a pattern.
  const std::vector<std::uint8_t>* Bytes(std::uint32_t block, int page) const;
  // Block and page of program page `programPage` of a chip (the controller
  // programs pages in order, so a program page is block x pages + page);
  // false outside the chip.
  bool Locate(int chip, std::uint32_t programPage, std::uint32_t* block, int* page) const;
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

  // What the array holds (page states, pattern words, kept bytes) as bytes,
  // for a drive whose flash outlives a power cycle. LoadState takes back
  // what SaveState gave for the same geometry; false (nothing changed) for
  // another geometry or damaged bytes.
  std::vector<std::uint8_t> SaveState() const;
  bool LoadState(const std::vector<std::uint8_t>& state);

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
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_bytes;  // block << 32 | page
  static std::uint64_t BytesKey(std::uint32_t block, int page) {
    return static_cast<std::uint64_t>(block) << 32 | static_cast<std::uint32_t>(page);
  }
  std::vector<std::vector<int>> m_planeColumns;     // fault indexes per global plane
  std::vector<bool> m_weakPage, m_weakSector;
  DataPages m_data;
  std::uint64_t m_tableChanges = 0;
};

}  // namespace sim
