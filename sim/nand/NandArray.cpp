/*
 * Simulates flash blocks by keeping a small state cell per page and computing contents and read
 * errors from a seeded hash. Reset must come first, because block numbering, defect flags and
 * fault lists all derive from its configuration. Erase, Program and ProgramBytes move pages
 * between erased, programmed and corrupted, and apply each change to the aliased blocks too.
 * ReadBytes turns the state back into bytes and flips the bits that ErrorBits lists. SaveState and
 * LoadState carry cells and kept bytes across a restart, while host data travels separately
 * through DataPages.
 */
#include "sim/nand/NandArray.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr std::uint8_t kFactoryBad = 1;
// A grown-bad block still erases and programs normally; the flag only adds error bits to each
// sector when the block is read.
constexpr std::uint8_t kGrownBad = 2;
constexpr std::uint8_t kEraseFails = 4;
constexpr int kGrownBadBitsPerSector = 200;

// This is the SplitMix64 step. It maps 64-bit values one to one, so two different seeds never end
// up as the same internal seed.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool Contains(const std::vector<int>& list, int v) { return std::find(list.begin(), list.end(), v) != list.end(); }

}  // namespace

// The chip count and blocks per chip have to be set before the first TotalBlocks call, since the
// vectors below are sized from it. Banks and blocks per bank must not be zero, because block
// numbers are divided by them. Defects listed beyond the geometry are ignored.
void NandArray::Reset(const NandConfig& config, int chips, std::uint32_t seed,
                      const std::vector<std::uint32_t>& eraseFails) {
  m_cfg = config;
  m_cfg.shapes = std::max(1, m_cfg.shapes);
  m_cfg.planes = std::max(1, m_cfg.planes);
  m_chips = std::clamp(chips, 1, 8);
  m_blocksPerChip = static_cast<std::uint32_t>(m_cfg.banks) * static_cast<std::uint32_t>(m_cfg.blocksPerBank);
  m_seed = Mix(seed);
  m_reads = 0;
  m_blockFlags.assign(TotalBlocks(), 0);
  m_pages.assign(TotalBlocks(), {});
  m_bytes.clear();
  m_data.Reset(TotalBlocks() * static_cast<std::uint32_t>(std::max(1, m_cfg.pages)), m_cfg.sectors);
  ++m_tableChanges;
  for (std::uint32_t b : m_cfg.factoryBad)
    if (b < TotalBlocks()) m_blockFlags[b] |= kFactoryBad;
  for (std::uint32_t b : m_cfg.grownBad)
    if (b < TotalBlocks()) m_blockFlags[b] |= kGrownBad;
  for (std::uint32_t b : eraseFails)
    if (b < TotalBlocks()) m_blockFlags[b] |= kEraseFails;
  const int planes = m_chips * m_cfg.banks * m_cfg.planes;
  m_planeColumns.assign(static_cast<std::size_t>(planes), {});
  // Faults are sorted by global plane once, so a read walks only the faults of its own plane. The
  // lists hold indexes into the configuration, not copies.
  for (std::size_t i = 0; i < m_cfg.columns.size(); ++i) {
    const ColumnFault& f = m_cfg.columns[i];
    if (f.plane < planes && f.bit < 8 * m_cfg.pageBytes)
      m_planeColumns[static_cast<std::size_t>(f.plane)].push_back(static_cast<int>(i));
  }
  m_weakPage.assign(static_cast<std::size_t>(m_cfg.pages), false);
  for (int p : m_cfg.weakPages)
    if (p < m_cfg.pages) m_weakPage[static_cast<std::size_t>(p)] = true;
  m_weakSector.assign(static_cast<std::size_t>(m_cfg.sectors), false);
  for (int s : m_cfg.weakSectors)
    if (s < m_cfg.sectors) m_weakSector[static_cast<std::size_t>(s)] = true;
}

// With 2 banks of 1024 blocks, block 5000 lies in chip 2 at offset 904, which is bank 0, so its
// die is 2 x 2 + 0 = 4.
int NandArray::DieOf(std::uint32_t block) const {
  const std::uint32_t inChip = block % m_blocksPerChip;
  return ChipOf(block) * m_cfg.banks + static_cast<int>(inChip / static_cast<std::uint32_t>(m_cfg.blocksPerBank));
}

int NandArray::PlaneOf(std::uint32_t block) const {
  const std::uint32_t inBank = block % static_cast<std::uint32_t>(m_cfg.blocksPerBank);
  const int perPlane = std::max(1, m_cfg.blocksPerBank / m_cfg.planes);
  // The cap puts leftover blocks into the last plane when the division is uneven: with 1000 blocks
  // and 3 planes, perPlane is 333 and block 999 would otherwise land in plane 3.
  const int plane = m_cfg.contiguous ? std::min(m_cfg.planes - 1, static_cast<int>(inBank) / perPlane)
                                     : static_cast<int>(inBank % static_cast<std::uint32_t>(m_cfg.planes));
  return plane + DieOf(block) * m_cfg.planes;
}

bool NandArray::IsFactoryBad(std::uint32_t block) const {
  return block < TotalBlocks() && (m_blockFlags[block] & kFactoryBad) != 0;
}

// A block outside the array counts as failing. Being grown-bad alone does not make an erase fail.
bool NandArray::EraseFails(std::uint32_t block) const {
  const bool stuck = m_cfg.stuckErasePlane >= 0 && PlaneOf(block) == m_cfg.stuckErasePlane;
  return block >= TotalBlocks() || stuck || (m_blockFlags[block] & (kFactoryBad | kEraseFails)) != 0;
}

bool NandArray::IsWriteProtected(std::uint32_t block) const { return Contains(m_cfg.wpPlanes, PlaneOf(block)); }

std::uint32_t NandArray::StorageBlock(std::uint32_t block) const {
  const int chip = ChipOf(block);
  std::uint32_t inChip = block % m_blocksPerChip;
  // Clearing the masked address bits gives aliased blocks one common number: with mask 0x100,
  // blocks 0x005 and 0x105 both become 0x005.
  for (const auto& [aliasChip, mask] : m_cfg.aliases)
    if (aliasChip == chip) inChip &= ~mask;
  return static_cast<std::uint32_t>(chip) * m_blocksPerChip + inChip;
}

bool NandArray::IsMarkByte(int page, int byte) const {
  return Contains(m_cfg.factoryPages, page) && byte >= m_cfg.factoryColumn && byte < m_cfg.factoryColumn + 2;
}

// The nested mixing makes the position of each argument count, so swapping block and page gives
// another value. The result depends only on the seed and the arguments, which is what makes a run
// repeatable.
std::uint64_t NandArray::Hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
  return Mix(m_seed ^ Mix(a * 0x100000001B3ull ^ Mix(b * 0xC2B2AE3D27D4EB4Full ^ c)));
}

// The block itself comes first, followed by one partner for each mask bit, found by flipping that
// bit. With mask 0x100, block 0x005 gives 0x005 and 0x105. Partners past the end of the chip are
// left out.
std::vector<std::uint32_t> NandArray::Aliases(std::uint32_t block) const {
  std::vector<std::uint32_t> out{block};
  const int chip = ChipOf(block);
  const std::uint32_t inChip = block % m_blocksPerChip;
  for (const auto& [aliasChip, mask] : m_cfg.aliases) {
    if (aliasChip != chip) continue;
    for (int k = 0; k < 16; ++k) {
      if ((mask & (1u << k)) == 0) continue;
      const std::uint32_t other = inChip ^ (1u << k);
      if (other < m_blocksPerChip) out.push_back(static_cast<std::uint32_t>(chip) * m_blocksPerChip + other);
    }
  }
  return out;
}

// Cells are allocated on first use, and an empty vector stands for a fully erased block. The fill
// value 0 means Erased with pattern byte 0, so allocating does not change what a page reports. The
// caller checks the block number.
std::vector<std::uint16_t>& NandArray::Pages(std::uint32_t block) {
  std::vector<std::uint16_t>& pages = m_pages[block];
  if (pages.empty()) pages.assign(static_cast<std::size_t>(m_cfg.pages), 0);
  return pages;
}

NandArray::OpResult NandArray::Erase(std::uint32_t block) {
  if (block >= TotalBlocks()) return OpResult::Failed;
  const bool stuck = m_cfg.stuckErasePlane >= 0 && PlaneOf(block) == m_cfg.stuckErasePlane;
  if ((m_blockFlags[block] & kEraseFails) != 0) {
    // The cells stay half erased: what is programmed there later reads back
    // corrupted, as on a block whose erase fails.
    for (std::uint32_t b : Aliases(block)) {
      std::vector<std::uint16_t>& pages = Pages(b);
      // The state sits in the high byte, so each cell becomes 0x0200.
      for (std::uint16_t& cell : pages) cell = static_cast<std::uint16_t>(static_cast<unsigned>(PageState::Corrupted) << 8);
    }
    return OpResult::Failed;
  }
  // These blocks refuse the erase and keep their contents, unlike the case above, which spoils
  // them.
  if ((m_blockFlags[block] & kFactoryBad) != 0 || stuck) return OpResult::Failed;
  ++m_tableChanges;
  const std::uint32_t pages = static_cast<std::uint32_t>(m_cfg.pages);
  // One call is enough for the aliases as well, since they share the slots of their storage block.
  m_data.Drop(StorageBlock(block) * pages, pages);
  for (std::uint32_t b : Aliases(block)) {
    // Swapping with an empty vector frees the memory and returns the block to its erased form;
    // clear would keep the capacity.
    std::vector<std::uint16_t>().swap(m_pages[b]);
    // Keys carry the block in the upper 32 bits, so this range covers exactly the kept pages of
    // block b.
    m_bytes.erase(m_bytes.lower_bound(BytesKey(b, 0)), m_bytes.lower_bound(BytesKey(b + 1, 0)));
  }
  return OpResult::Ok;
}

NandArray::OpResult NandArray::Program(std::uint32_t block, int page, std::uint16_t word) {
  if (block >= TotalBlocks() || page < 0 || page >= m_cfg.pages) return OpResult::Failed;
  // Tested ahead of the factory-bad flag, so a block that is both reports WriteProtected.
  if (Contains(m_cfg.wpPlanes, PlaneOf(block))) return OpResult::WriteProtected;
  if ((m_blockFlags[block] & kFactoryBad) != 0) return OpResult::Failed;
  // Host data stored for this page no longer describes what the cells hold.
  m_data.Drop(StorageBlock(block) * static_cast<std::uint32_t>(m_cfg.pages) + static_cast<std::uint32_t>(page), 1);
  for (std::uint32_t b : Aliases(block)) {
    std::uint16_t& cell = Pages(b)[static_cast<std::size_t>(page)];
    const auto state = static_cast<PageState>(cell >> 8);
    // Programming without an erase in between spoils the page, yet still reports Ok. Word 0x1234
    // on an erased page gives cell 0x0134; a second program with 0x0056 gives 0x0256.
    const PageState next = state == PageState::Erased ? PageState::Programmed : PageState::Corrupted;
    cell = static_cast<std::uint16_t>(static_cast<unsigned>(next) << 8 | (word & 0xFF));
  }
  return OpResult::Ok;
}

NandArray::OpResult NandArray::ProgramBytes(std::uint32_t block, int page, const std::uint8_t* bytes,
                                            std::size_t size) {
  // The comparison has to happen before Program, which would turn the already programmed page
  // corrupt.
  if (block < TotalBlocks() && State(block, page) == PageState::Programmed) {
    const std::vector<std::uint8_t>* kept = Bytes(block, page);
    if (kept != nullptr && kept->size() == size && std::equal(kept->begin(), kept->end(), bytes)) return OpResult::Ok;
  }
  const OpResult result = Program(block, page, 0);
  if (result != OpResult::Ok) return result;
  ++m_tableChanges;
  // Each alias is judged by its own state after Program. One that became corrupt loses its kept
  // bytes, so Bytes returns null for it.
  for (std::uint32_t b : Aliases(block)) {
    if (State(b, page) == PageState::Programmed)
      m_bytes[BytesKey(b, page)].assign(bytes, bytes + size);
    else
      m_bytes.erase(BytesKey(b, page));
  }
  return OpResult::Ok;
}

// The pointer leads into the map, so it must not be held across an erase, a new program of the
// page, Reset or LoadState.
const std::vector<std::uint8_t>* NandArray::Bytes(std::uint32_t block, int page) const {
  if (State(block, page) == PageState::Erased) return nullptr;
  const auto it = m_bytes.find(BytesKey(block, page));
  return it == m_bytes.end() ? nullptr : &it->second;
}

// With 256 pages a block and 2048 blocks a chip, program page 1000 of chip 1 is block 2048 + 3 =
// 2051, page 232. On false the outputs are left untouched.
bool NandArray::Locate(int chip, std::uint32_t programPage, std::uint32_t* block, int* page) const {
  const std::uint32_t pages = static_cast<std::uint32_t>(m_cfg.pages);
  if (chip < 0 || chip >= m_chips || pages == 0 || programPage / pages >= m_blocksPerChip) return false;
  *block = static_cast<std::uint32_t>(chip) * m_blocksPerChip + programPage / pages;
  *page = static_cast<int>(programPage % pages);
  return true;
}

// Blocks or pages out of range report Erased, so Word and Bytes need no range check of their own.
NandArray::PageState NandArray::State(std::uint32_t block, int page) const {
  if (block >= TotalBlocks() || page < 0 || page >= m_cfg.pages || m_pages[block].empty()) return PageState::Erased;
  return static_cast<PageState>(m_pages[block][static_cast<std::size_t>(page)] >> 8);
}

std::uint16_t NandArray::Word(std::uint32_t block, int page) const {
  if (State(block, page) == PageState::Erased) return 0;
  const std::uint8_t low = static_cast<std::uint8_t>(m_pages[block][static_cast<std::size_t>(page)]);
  // Only the low byte was stored, so it fills both halves: 0x1234 comes back as 0x3434.
  // PatternByte uses just the low byte, so the pattern is unaffected.
  return static_cast<std::uint16_t>(low << 8 | low);
}

std::uint8_t NandArray::PatternByte(std::uint32_t block, int page, int byte, std::uint16_t word) const {
  // Eight bytes come from one hash.
  const std::uint64_t h = Hash(block, static_cast<std::uint64_t>(page), static_cast<std::uint64_t>(byte / 8));
  // Byte 13, for example, takes hash group 1 and shifts by 40 bits.
  return static_cast<std::uint8_t>((h >> (8 * (byte % 8))) ^ (word & 0xFF));
}

// The block must be in range, since the plane and flag lookups are not checked. Only flaky columns
// depend on the read counter; the other errors repeat on each read with the same mode. A bit may
// be listed twice, and the exclusive-or in ReadBytes then cancels it.
void NandArray::ErrorBits(std::uint32_t block, int page, const ReadMode& mode, std::vector<int>& bits) {
  bits.clear();
  ++m_reads;
  const int pageBits = 8 * m_cfg.pageBytes;
  const int sectorBits = pageBits / std::max(1, m_cfg.sectors);
  const std::uint16_t word = Word(block, page);
  // Column faults do not scale with the read mode: the cell is broken.
  for (int index : m_planeColumns[static_cast<std::size_t>(PlaneOf(block))]) {
    const ColumnFault& f = m_cfg.columns[static_cast<std::size_t>(index)];
    // A value of 0 or more is a stuck column, an error only where the pattern has the other bit. A
    // negative value marks a flaky column that flips in about f.percent of reads.
    if (f.value >= 0) {
      const int written = (PatternByte(block, page, f.bit / 8, word) >> (f.bit % 8)) & 1;
      if (written != f.value) bits.push_back(f.bit);
    } else if (static_cast<int>(Hash(block, m_reads, static_cast<std::uint64_t>(f.bit) | 1ull << 40) % 100) <
               f.percent) {
      bits.push_back(f.bit);
    }
  }
  auto scaled = [&](int n) { return mode.slc ? n * m_cfg.slcFactorPercent / 100 : n; };
  // The salt keeps the random flips (1) and the sectors (16 and up) on separate hash sequences.
  // The span must not be zero, as it is a divisor.
  auto scatter = [&](int count, int first, int span, std::uint64_t salt) {
    for (int i = 0; i < count; ++i)
      bits.push_back(first + static_cast<int>(Hash(block, static_cast<std::uint64_t>(page) << 8 | salt,
                                                   static_cast<std::uint64_t>(i)) %
                                              static_cast<std::uint64_t>(span)));
  };
  // Random flips: a mean per page kind, drawn per page.
  const int mean = m_cfg.flips[static_cast<std::size_t>(page % std::max(1, m_cfg.cells)) % m_cfg.flips.size()];
  if (mean > 0) {
    // The draw runs evenly from 0 to twice the mean, so a mean of 10 gives 0 to 20 flips and
    // averages 10.
    const int n = static_cast<int>(Hash(block, static_cast<std::uint64_t>(page), 7) %
                                   static_cast<std::uint64_t>(2 * mean + 1));
    scatter(scaled(n), 0, pageBits, 1);
  }
  const bool grown = (m_blockFlags[block] & kGrownBad) != 0;
  const bool weakPage = page < m_cfg.pages && m_weakPage[static_cast<std::size_t>(page)];
  for (int s = 0; s < m_cfg.sectors; ++s) {
    int n = mode.retryPenalty;
    if (grown) n += kGrownBadBitsPerSector;
    // Only the weak bits shrink in SLC mode. With a retry penalty of 3, a grown-bad block and 40
    // weak bits at 25 percent, a sector gets 3 + 200 + 10 = 213.
    if (weakPage || m_weakSector[static_cast<std::size_t>(s)]) n += scaled(m_cfg.weakBits);
    if (n > 0) scatter(n, s * sectorBits, sectorBits, 16 + static_cast<std::uint64_t>(s));
  }
}

void NandArray::ReadBytes(std::uint32_t block, int page, int column, int bytes, const ReadMode& mode,
                          bool xorPattern, std::uint8_t* out) {
  const PageState state = State(block, page);
  const int pageBytes = m_cfg.pageBytes;
  for (int i = 0; i < bytes; ++i) {
    const int at = column + i;
    if (state == PageState::Erased) {
      // Inverting the pattern byte equals 0xFF exclusive-or the pattern, which is the difference
      // an erased cell shows.
      out[i] = xorPattern ? static_cast<std::uint8_t>(~PatternByte(block, page, at, 0)) : 0xFF;
    } else if (state == PageState::Corrupted) {
      // This noise does not depend on the read counter, so a corrupted page returns the same bytes
      // each time.
      out[i] = static_cast<std::uint8_t>(Hash(block, static_cast<std::uint64_t>(page) | 1ull << 32,
                                              static_cast<std::uint64_t>(at)));
    } else {
      // In difference mode a programmed page starts at zero, so only its error bits appear.
      out[i] = xorPattern || at >= pageBytes ? 0 : PatternByte(block, page, at, Word(block, page));
    }
  }
  if (state == PageState::Programmed) {
    std::vector<int> bits;
    ErrorBits(block, page, mode, bits);
    for (int b : bits) {
      // Error bits cover the whole page, so those outside the requested window are dropped. With
      // column 1000, bit 8195 is bit 3 of byte 1024 and flips out[24].
      const int at = b / 8 - column;
      if (at >= 0 && at < bytes) out[at] ^= static_cast<std::uint8_t>(1u << (b % 8));
    }
  }
  // The marks go in last so that neither the pattern nor error bits can change them.
  if (IsFactoryBad(block)) {
    for (int i = 0; i < bytes; ++i)
      if (IsMarkByte(page, column + i)) out[i] = 0x00;
  }
}

int NandArray::RetryPenalty(std::uint32_t block, const std::uint8_t* registers, int count) const {
  const int die = DieOf(block);
  for (const RetryOptimum& r : m_cfg.retry) {
    if (r.die != die) continue;
    int penalty = 0;
    for (int i = 0; i < count && i < static_cast<int>(r.bytes.size()); ++i) {
      if (Contains(m_cfg.retryDead, i)) continue;
      const int d = std::abs(static_cast<int>(registers[i]) - static_cast<int>(r.bytes[static_cast<std::size_t>(i)]));
      // Register distance wraps around at 256: 0xFE against 0x02 differs by 252, taken as 4, and
      // costs 2. Rounding up makes a distance of 1 cost 1.
      penalty += (std::min(d, 256 - d) + 1) / 2;  // any distance from the optimum costs
    }
    return penalty;
  }
  return 0;
}

namespace {

constexpr char kStateMagic[8] = {'S', 'I', 'M', 'N', 'A', 'N', 'D', '1'};

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads little-endian words from a byte vector; every read past the end
// fails and stays failed.
struct StateReader {
  const std::vector<std::uint8_t>& in;
  std::size_t at = 0;
  bool ok = true;
  std::uint32_t Get32() {
    // The subtraction cannot wrap, because the position advances only after this check has passed.
    if (!ok || in.size() - at < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
    at += 4;
    return v;
  }
  const std::uint8_t* Take(std::size_t n) {
    if (!ok || in.size() - at < n) {
      ok = false;
      return nullptr;
    }
    at += n;
    return in.data() + at - n;
  }
};

}  // namespace

// Layout: magic, blocks, pages a block; per block its page cells (a count,
// 0 for a block never programmed since its erase, then two bytes a cell);
// the kept pages (count, then block, page, size and bytes each).
std::vector<std::uint8_t> NandArray::SaveState() const {
  std::vector<std::uint8_t> out(kStateMagic, kStateMagic + sizeof kStateMagic);
  Put32(out, TotalBlocks());
  Put32(out, static_cast<std::uint32_t>(m_cfg.pages));
  for (const std::vector<std::uint16_t>& cells : m_pages) {
    Put32(out, static_cast<std::uint32_t>(cells.size()));
    for (std::uint16_t c : cells) {
      out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
  }
  Put32(out, static_cast<std::uint32_t>(m_bytes.size()));
  // The map is ordered by block and page, so equal contents give equal bytes.
  for (const auto& [key, bytes] : m_bytes) {
    Put32(out, static_cast<std::uint32_t>(key >> 32));
    Put32(out, static_cast<std::uint32_t>(key));
    Put32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Everything is parsed into local containers and moved into place only after the last check, so a
// refused state leaves the array as it was.
bool NandArray::LoadState(const std::vector<std::uint8_t>& state) {
  StateReader r{state};
  const std::uint8_t* magic = r.Take(sizeof kStateMagic);
  if (magic == nullptr || !std::equal(magic, magic + sizeof kStateMagic, kStateMagic)) return false;
  if (r.Get32() != TotalBlocks() || r.Get32() != static_cast<std::uint32_t>(m_cfg.pages)) return false;
  std::vector<std::vector<std::uint16_t>> pages(TotalBlocks());
  for (std::vector<std::uint16_t>& cells : pages) {
    const std::uint32_t count = r.Get32();
    // A block is saved either without cells or with all of them, because Pages allocates them
    // together.
    if (count != 0 && count != static_cast<std::uint32_t>(m_cfg.pages)) return false;
    const std::uint8_t* raw = r.Take(2 * static_cast<std::size_t>(count));
    if (!r.ok) return false;
    cells.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      cells[i] = static_cast<std::uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
      if ((cells[i] >> 8) > static_cast<unsigned>(PageState::Corrupted)) return false;
    }
  }
  std::map<std::uint64_t, std::vector<std::uint8_t>> kept;
  const std::uint32_t count = r.Get32();
  // The loop ends at the first read past the end, so a wrong count cannot keep it running.
  for (std::uint32_t i = 0; i < count && r.ok; ++i) {
    const std::uint32_t block = r.Get32(), page = r.Get32(), size = r.Get32();
    const std::uint8_t* bytes = r.Take(size);
    if (!r.ok || block >= TotalBlocks() || page >= static_cast<std::uint32_t>(m_cfg.pages)) return false;
    kept[BytesKey(block, static_cast<int>(page))].assign(bytes, bytes + size);
  }
  // Leftover bytes are refused as well, since a valid state is consumed exactly.
  if (!r.ok || r.at != state.size()) return false;
  m_pages = std::move(pages);
  m_bytes = std::move(kept);
  return true;
}

}  // namespace sim
