// A8: the scan engine of the scan code. It reads the buffers the host left in
// controller RAM (scan parameter block with its group records, block list,
// page masks, NAND parameter block, retry records, bad-column table), acts on
// the flag bits of the command block in the order erase, program, read (with
// retries), erase-after, and answers in the reply format of the result type.
// The conventions it follows are written down in sim/PROTOCOL.md.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/controller/Handlers.h"

namespace sim {
namespace {

// Controller types 2 and up use the High addresses, lower types the Low ones. In both layouts the
// block list starts 128 bytes into the parameter block and its 128 two-byte entries end at offset
// 384, where the header fields that Decode reads begin: 0x38DC + 128 = 0x395C, and 0x395C + 256 =
// 0x38DC + 384.
constexpr std::uint32_t kParamsLow = 0x38DC, kParamsHigh = 0x37DC;
constexpr std::uint32_t kListLow = 0x395C, kListHigh = 0x385C;
constexpr std::uint32_t kNandScanParams = 0x379C;
constexpr std::uint32_t kSlcRetry = 0x33A8, kRetry = 0x33EC;
constexpr std::uint32_t kSlcRetryBytes = 68, kRetryBytes = 344;
constexpr std::uint32_t kMaskNormal = 0x3E88, kMaskSlc = 0x3F08, kMaskBlockSlc = 0x3F48;
constexpr std::uint32_t kEraseStatus = 0x4200;
constexpr std::uint32_t kMaxReply = 65536;
constexpr int kListEntries = 64;
constexpr int kEraseListEntries = 128;
// Error counters stop here instead of wrapping, and a page that is not in the programmed state
// gets this count in all its frames.
constexpr int kCountMax = 0x7F;

enum : std::uint16_t {
  kErase = 0x0001,
  kProgram = 0x0004,
  kImmediateRead = 0x0008,
  kRead = 0x0010,
  kEraseAfter = 0x0020,
  kKnownPattern = 0x0100,
  kRetryOnFail = 0x0200,
  kBadColumnGroups = 0x0400,
  kSlcRead = 0x0800,
  kExtraBlocks = 0x1000,
  kProgramStatus = 0x8000,
};

// One run of bytes inside a shape, with the frames it is divided into. Decode builds it; CountPage
// uses it to turn an error bit's position into a frame index.
struct GroupRecord {
  int shape = 0;
  int start = 0;
  int length = 0;
  int normalFrames = 0;  // the first frame-count field ("1K"): 1 KiB (normal-mode) frames
  int slcFrames = 0;     // the second ("512"): 512-byte (SLC-mode) frames
  int slcBase = 0, normalBase = 0;  // frames of the page before this record
  int tableOffset = 0xFFFF;
  std::vector<int> listed;  // bad bit columns left out, relative to the record's start
};

// A retry table as copied from RAM: a 21-byte head, then the steps back to back, stepBytes each.
struct RetryRecord {
  int steps = 0;     // listed steps (byte 4) inside the record's step area
  int listed = 0;    // the record's step count (byte 4)
  int capacity = 0;  // steps the step area holds
  int stepBytes = 0;
  std::vector<std::uint8_t> bytes;
  // Does no bounds check, so the caller must first see that k is below capacity.
  const std::uint8_t* Step(int k) const { return bytes.data() + 21 + static_cast<std::size_t>(k) * stepBytes; }
};

// The decoded command and its RAM buffers. HandleScan fills the first command fields, Decode the
// rest, and Engine then works from this copy without reading the buffers in RAM again.
struct Scan {
  // command block
  int start = 0, bind = 1, type = 0, groups = 0, startPage = 0, pagesPerRead = 0;
  std::uint16_t flags = 0;
  bool retryMax = false, extraArg = false;
  // parameter block
  std::uint16_t word = 0;
  // A parity of 0 switches its mode off: Decode skips that frame check, the retry test ignores the
  // mode and its half of a count reply stays 0. A limit is the highest error count that still
  // passes.
  int slcParity = 0, normalParity = 0, normalLimit = 0, slcLimit = 0;
  std::vector<std::vector<GroupRecord>> members;  // records of each member, page order
  int slcFrames = 0, normalFrames = 0;            // per page (member 0)
  std::vector<std::uint16_t> list;
  // A set mask bit selects a page for the scan, so these are the pages worked on, not the ones
  // left out.
  std::vector<int> masked;                        // masked pages, ascending
  RetryRecord retry;
  std::string error;
};

std::uint16_t Be16(const RamSpace& r, std::uint32_t a) {
  return static_cast<std::uint16_t>(r.At(a) << 8 | r.At(a + 1));
}

// One packed entry list from `at` to its terminator: bad bit columns.
void DecodeEntryList(const RamSpace& ram, std::uint32_t at, std::vector<int>& bits) {
  // Columns are counted in segments of 4096, as the short entry form has just 12 bits for the
  // column.
  int segment = 0;
  // The bound ends the walk when RAM holds no FF FF terminator.
  for (int guard = 0; guard < 8192; ++guard) {
    const std::uint8_t a = ram.At(at), b = ram.At(at + 1);
    if (a == 0xFF && b == 0xFF) return;
    // FF 9F 00 names no column; it moves on one segment. It has to be tested before the three-byte
    // form, whose high bit it also carries.
    if (a == 0xFF && b == 0x9F && ram.At(at + 2) == 0x00) {
      ++segment;
      at += 3;
      continue;
    }
    int c = 0;
    std::uint8_t mask = 0;
    // Three-byte form: column plus a mask of bits. 10 81 05 gives column 0x110 = 272 and mask
    // 0x05, so bit columns 8 * 272 + 0 = 2176 and 2178.
    if ((b & 0x80) != 0) {
      c = a | (b & 0x7F) << 8;
      mask = ram.At(at + 2);
      at += 3;
    } else {
      // Two-byte form: 12 bits of column and one bit number. 05 32 gives column 0x205 = 517 and
      // bit 3, so bit column 8 * 517 + 3 = 4139.
      c = a | (b & 0x0F) << 8;
      mask = static_cast<std::uint8_t>(1u << ((b >> 4) & 7));
      at += 2;
    }
    for (int k = 0; k < 8; ++k)
      if ((mask & (1u << k)) != 0) bits.push_back(8 * (segment * 4096 + c) + k);
    // Column 4095 closes its segment without a marker. Several bad bits in that column must
    // therefore share one masked entry, because a second entry would be counted in the next
    // segment.
    if (c == 4095) ++segment;
  }
}

// The step size is the product of two head fields, as in WriteChipSteps. With 4 bytes a step the
// 68-byte record holds (68 - 21) / 4 = 11 steps. A step size of 0 leaves capacity and steps at 0,
// so no step is ever fetched.
RetryRecord ReadRetryRecord(const RamSpace& ram, std::uint32_t at, std::uint32_t size) {
  RetryRecord r;
  r.bytes.resize(size);
  ram.Read(at, r.bytes.data(), size);
  const int d = (r.bytes[2] >> 4) & 7;
  const int regs = r.bytes[3] & 0x0F;
  r.stepBytes = d * regs;
  r.listed = r.bytes[4];
  if (r.stepBytes > 0) r.capacity = (static_cast<int>(size) - 21) / r.stepBytes;
  r.steps = std::min(r.listed, r.capacity);
  return r;
}

// Frames per page the controller's own geometry gives each mode.
int GeometrySlcFrames(const NandConfig& c) {
  // With 32 sectors, one shape gives 32 - 1 - 1 = 30 frames and two shapes give 2 * (16 - 1) = 30;
  // with 16 sectors in one shape it is 15.
  return c.shapes < 2 ? c.sectors - 1 - (c.sectors > 16 ? 1 : 0) : c.shapes * (c.sectors / c.shapes - 1);
}

// Turns the command and the RAM buffers into s and refuses what does not fit the flash. On false,
// s.error holds the reason, which HandleScan puts in the note and the log.
bool Decode(CommandCall& call, Scan& s) {
  SimDrive& d = call.drive;
  const RamSpace& ram = d.ram[0];
  const NandConfig& geo = d.nandArray.Config();
  const bool high = d.ControllerType() >= 2;
  const std::uint32_t params = high ? kParamsHigh : kParamsLow;
  s.start = static_cast<int>(call.Be(1, 2));
  s.bind = call.cdb[3];
  s.type = call.cdb[4];
  s.groups = static_cast<int>(call.Be(5, 2));
  // The flags come low byte first, unlike the other two-byte fields: bytes 14 02 are 0x0214, which
  // is program, read and retry on fail.
  s.flags = static_cast<std::uint16_t>(call.Le(7, 2));
  s.startPage = static_cast<int>(call.Be(9, 2));
  s.pagesPerRead = static_cast<int>(call.Be(11, 2));
  s.retryMax = (call.cdb[13] & 1) != 0;
  s.extraArg = (call.cdb[13] & 2) != 0;
  auto fail = [&](const std::string& why) {
    s.error = why;
    return false;
  };
  // start counts groups, not blocks. With bind 2 and start 10, 22 groups end exactly at entry 64
  // and 23 are refused. This keeps the list index in Engine::Run in range, and bind >= 1 protects
  // the divisions by it below.
  if (s.bind < 1 || s.groups < 1 || (s.start + s.groups) * s.bind > kListEntries)
    return fail("block range outside the 64-entry list");
  if (ram.At(kNandScanParams + 19) != s.bind) return fail("bind count differs from the NAND parameter block");
  // The RAM field is 16 bits wide, so just the low 16 bits of the page size are compared.
  if (Be16(ram, params + 384) != (geo.pageBytes & 0xFFFF)) return fail("page bytes differ from the flash");

  s.word = Be16(ram, params + 386);
  s.slcParity = ram.At(params + 388);
  s.normalParity = ram.At(params + 389);
  const int records = ram.At(params + 390);
  s.normalLimit = ram.At(params + 391);
  s.slcLimit = ram.At(params + 392);
  // Base address of the packed bad-column lists; a record's own table offset is added to it. Which
  // of the two pointers applies depends on whether the 1 KiB mode is on.
  const std::uint32_t table = s.normalParity != 0 ? Be16(ram, params + 396) : Be16(ram, params + 394);
  if (records == 0 || records % s.bind != 0) return fail("group records are not a whole number per member");
  const int recordBytes = high ? 14 : 9;
  const int perMember = records / s.bind;
  const int shapeBytes = geo.pageBytes / std::max(1, geo.shapes);
  s.members.assign(static_cast<std::size_t>(s.bind), {});
  for (int m = 0; m < s.bind; ++m) {
    int shape = -1, lastStart = -1, slcBase = 0, normalBase = 0;
    for (int i = 0; i < perMember; ++i) {
      // Records lie member by member. With 4 records a member, record 2 of member 1 is number 6,
      // so it starts 6 * 14 = 84 bytes into the area on the high layout and 54 on the low one.
      const std::uint32_t at = params + 398 + static_cast<std::uint32_t>((m * perMember + i) * recordBytes);
      const int startField = Be16(ram, at);
      const int start = startField & 0x7FFF;
      const bool valid = (ram.At(at + (high ? 12 : 6)) & 0x80) != 0;
      const int length = Be16(ram, at + 2);
      // A new shape begins at the first record, at a start without the top bit, or at a start that
      // does not rise. Start fields 0000, 9000, 0000, 9000 give shapes 0, 0, 1, 1.
      if (shape < 0 || (startField & 0x8000) == 0 || start <= lastStart) ++shape;
      lastStart = start;
      if (shape >= geo.shapes) return fail("group records run past the shapes of the page");
      // Skipped after the shape has been counted, so that an invalid record still keeps the
      // following ones in their right shape.
      if (!valid) continue;
      if (start + length > shapeBytes) return fail("a group runs past its shape");
      GroupRecord g;
      g.shape = shape;
      g.start = start;
      g.length = length;
      g.normalFrames = ram.At(at + (high ? 10 : 4));
      g.slcFrames = ram.At(at + (high ? 11 : 5));
      // The running sums give a record the index of its first frame in the page; they carry on
      // across shapes but restart for the next member.
      g.slcBase = slcBase;
      g.normalBase = normalBase;
      slcBase += g.slcFrames;
      normalBase += g.normalFrames;
      if (high) {
        g.tableOffset = Be16(ram, at + 6);
        if (g.tableOffset != 0xFFFF) {
          DecodeEntryList(ram, table + static_cast<std::uint32_t>(g.tableOffset), g.listed);
          // CountPage looks bits up with a binary search, which needs ascending order.
          std::sort(g.listed.begin(), g.listed.end());
        }
      }
      s.members[static_cast<std::size_t>(m)].push_back(std::move(g));
    }
    // The reply layout has one frame count for all members, so member 0 sets it and the others
    // must agree.
    if (m == 0) {
      s.slcFrames = slcBase;
      s.normalFrames = normalBase;
    } else if (slcBase != s.slcFrames || normalBase != s.normalFrames) {
      return fail("members of a group differ in their frames per page");
    }
  }
  if (s.members[0].empty()) return fail("no valid group record");
  // Groups that follow the bad-column table may leave frames out.
  bool listed = (s.flags & kBadColumnGroups) != 0;
  for (const auto& g : s.members[0]) listed = listed || g.tableOffset != 0xFFFF;
  const int slcGeo = GeometrySlcFrames(geo), normalGeo = geo.sectors / 2;
  // With bad-column groups fewer frames than the geometry gives are accepted, but never more;
  // without them the number must match exactly.
  if (s.slcParity != 0 && (s.slcFrames > slcGeo || (!listed && s.slcFrames != slcGeo)))
    return fail("512-byte frames per page " + std::to_string(s.slcFrames) + " where the page has " +
                std::to_string(slcGeo));
  if (s.normalParity != 0 && (s.normalFrames > normalGeo || (!listed && s.normalFrames != normalGeo)))
    return fail("1 KiB frames per page " + std::to_string(s.normalFrames) + " where the page has " +
                std::to_string(normalGeo));

  const std::uint32_t listAt = high ? kListHigh : kListLow;
  s.list.resize(kListEntries);
  for (int i = 0; i < kListEntries; ++i) s.list[static_cast<std::size_t>(i)] = Be16(ram, listAt + 2u * i);

  const bool slc = (s.flags & kSlcRead) != 0;
  // The SLC flag selects the page mask here and the retry record below, so both must have been
  // loaded for the mode being scanned.
  const std::uint32_t maskAt = !slc ? kMaskNormal : geo.maskBlock ? kMaskBlockSlc : kMaskSlc;
  // The lowest bit of a byte is its first page: page 10 is bit 2 of byte 1.
  for (int p = 0; p < geo.pages; ++p)
    if ((ram.At(maskAt + static_cast<std::uint32_t>(p / 8)) >> (p % 8)) & 1) s.masked.push_back(p);
  if (s.masked.empty()) return fail("empty page mask");
  s.retry = slc ? ReadRetryRecord(ram, kSlcRetry, kSlcRetryBytes) : ReadRetryRecord(ram, kRetry, kRetryBytes);
  return true;
}

// Per-frame error counts of one read of a page, for both modes.
struct PageCounts {
  std::vector<std::uint8_t> slc, normal;
  int Max(bool normalMode) const {
    const auto& v = normalMode ? normal : slc;
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
};

// Runs one decoded command. It keeps references to the call and the scan, so both must outlive it.
// ExpectedReply must be compared with the data phase before Run, because the methods that write
// the reply do not check its length.
class Engine {
 public:
  Engine(CommandCall& call, Scan& s) : m_call(call), m_s(s), m_nand(call.drive.nandArray) {
    m_chipNs.assign(static_cast<std::size_t>(m_nand.Chips()), 0);
  }

  std::uint32_t ExpectedReply() const {
    // The extra-argument bit alone also asks for a reply; with no read or status flag nothing is
    // written to it and it stays zero.
    const bool reply = (m_s.flags & (kImmediateRead | kRead | kProgramStatus)) != 0 || m_s.extraArg;
    if (!reply) return 0;
    const std::uint32_t n = static_cast<std::uint32_t>(m_s.bind), g = static_cast<std::uint32_t>(m_s.groups);
    const std::uint32_t p = static_cast<std::uint32_t>(m_s.masked.size());
    // Each 1024 bytes hold 512 values for the 1 KiB mode and then 512 for SLC. Two members of 300
    // pages need 600 values, so 2 * 1024 = 2048 bytes a group.
    const std::uint32_t perPage = (n * p + 511) / 512 * 1024;
    if (m_s.retryMax || (m_s.flags & kProgramStatus) != 0) return g * perPage;
    switch (m_s.type) {
      case 0: {
        // Sized for the mode with more frames: 2 members * 100 pages * 30 frames = 6000 values,
        // which take 6 units of 2048 bytes.
        const std::uint32_t f = static_cast<std::uint32_t>(std::max(m_s.slcFrames, m_s.normalFrames));
        return g * ((n * p * f + 1023) / 1024 * 2048);
      }
      case 1: return g * perPage;
      // Rounded once over the whole command, as blocks of all groups are packed together: 3 groups
      // of 2 need 6 values and still take 1024 bytes.
      case 2: return (g * n + 511) / 512 * 1024;
      case 3: return g * n * static_cast<std::uint32_t>(m_s.pagesPerRead) * RawPageSize();
      // Larger than kMaxReply, so HandleScan refuses an unknown type.
      default: return 0xFFFFFFFFu;
    }
  }

  std::uint32_t RawPageSize() const {
    const NandConfig& c = m_nand.Config();
    const std::uint32_t unit = m_call.drive.ControllerType() >= 2 ? 8192 : 2048;
    const std::uint32_t shapeBytes = static_cast<std::uint32_t>(c.pageBytes / c.shapes);
    // Each shape is padded to whole units: 9216 bytes become 10240 with 2048-byte units and 16384
    // with 8192-byte ones.
    return static_cast<std::uint32_t>(c.shapes) * ((shapeBytes + unit - 1) / unit * unit);
  }

  // Device time: the members of a group on one chip are one multi-plane
  // operation (their array times overlap); chips work at once; every page
  // crosses the shared flash bus, one transfer at a time. A command takes
  // the longest chip (its array work and its own transfers) or the bus,
  // whichever is longer.
  void Run(std::uint8_t* reply) {
    const int n = m_s.bind;
    const std::size_t chips = m_chipNs.size();
    std::vector<std::uint64_t> groupNs(chips, 0), busNs(chips, 0);
    std::uint64_t serial = 0;
    for (int g = 0; g < m_s.groups; ++g) {
      std::fill(groupNs.begin(), groupNs.end(), 0);
      for (int j = 0; j < n; ++j) {
        // With bind 2 and start 1, the first group takes list entries 2 and 3.
        const std::uint32_t block = m_s.list[static_cast<std::size_t>((m_s.start + g) * n + j)];
        m_memberNs = 0;
        m_memberPages = 0;
        RunMember(reply, g, j, block);
        const std::size_t chip = static_cast<std::size_t>(m_nand.ChipOf(block)) % chips;
        const std::uint64_t bus = m_call.drive.timing.BusNs(m_memberPages * static_cast<std::uint64_t>(m_nand.Config().pageBytes));
        // Members of this group on the same chip overlap, so the longest counts; their bus
        // transfers add up. The next group on that chip waits, which is why groupNs is summed
        // below.
        groupNs[chip] = std::max(groupNs[chip], m_memberNs);
        busNs[chip] += bus;
        serial += m_memberNs + bus;
      }
      for (std::size_t c = 0; c < chips; ++c) m_chipNs[c] += groupNs[c];
    }
    std::uint64_t longest = 0, bus = 0;
    for (std::size_t c = 0; c < chips; ++c) {
      longest = std::max(longest, m_chipNs[c] + busNs[c]);
      bus += busNs[c];
    }
    // If chip 0 needs 5 ms of array time and chip 1 needs 4 ms, with 1 ms of bus each, the longest
    // chip is 6 ms and the bus 2 ms, so the command takes 6 ms. The serial figure for the same
    // work, with one member on each chip, is 11 ms.
    m_call.arrayNs += std::max(longest, bus);
    m_call.serialNs += serial;
    m_call.overlapped = true;
  }

 private:
  // Performs all requested steps on one block and leaves its array time in m_memberNs and its
  // transferred pages in m_memberPages, which Run clears beforehand and turns into device time.
  void RunMember(std::uint8_t* reply, int g, int j, std::uint32_t block) {
    const DeviceTiming& t = m_call.drive.timing;
    const int p = static_cast<int>(m_s.masked.size());
    std::uint64_t ns = 0;
    bool eraseFailed = false;
    if ((m_s.flags & kErase) != 0) {
      eraseFailed = m_nand.Erase(block) != NandArray::OpResult::Ok;
      ns += t.eraseNs;
    }
    std::vector<std::uint8_t> status(static_cast<std::size_t>(p), 0);
    if ((m_s.flags & kProgram) != 0) {
      for (int i = 0; i < p; ++i) {
        const auto r = m_nand.Program(block, m_s.masked[static_cast<std::size_t>(i)], m_s.word);
        // A failed erase outranks the program result: all pages then report 0x02, although
        // programming was still tried. Otherwise 0x80 means programmed and 0x01 failed.
        status[static_cast<std::size_t>(i)] = eraseFailed ? 0x02 : r == NandArray::OpResult::Ok ? 0x80 : 0x01;
      }
      ns += static_cast<std::uint64_t>(p) * t.programNs;
      m_memberPages += static_cast<std::uint64_t>(p);
    }
    const bool read = (m_s.flags & (kRead | kImmediateRead)) != 0;
    // Status takes the place of read results: with this flag no page is read, even if a read flag
    // is set. Without the program flag the bytes stay 0.
    if ((m_s.flags & kProgramStatus) != 0) {
      for (int i = 0; i < p; ++i) PutPerPage(reply, g, j, i, status[static_cast<std::size_t>(i)], true, true);
    } else if (m_s.type == 3 && read) {
      ns += ReadRaw(reply, g, j, block);
    } else if (read && m_s.retryMax) {
      ns += ReadRetrySweep(reply, g, j, block);
    } else if (read) {
      int worstSlc = 0, worstNormal = 0;
      for (int i = 0; i < p; ++i) {
        PageCounts pc;
        ns += ReadCounts(block, m_s.masked[static_cast<std::size_t>(i)], j, pc);
        if (m_s.type == 0) PutFrames(reply, g, j, i, pc);
        if (m_s.type == 1) PutPerPage(reply, g, j, i, 0, false, false, &pc);
        worstSlc = std::max(worstSlc, pc.Max(false));
        worstNormal = std::max(worstNormal, pc.Max(true));
      }
      if (m_s.type == 2) PutPerBlock(reply, g, j, worstSlc, worstNormal);
    }
    if ((m_s.flags & kEraseAfter) != 0) {
      // Has to stay last, since the reads above need the data still in the block.
      m_nand.Erase(block);
      ns += t.eraseNs;
    }
    m_memberNs = ns;
  }

  NandArray::ReadMode Mode(std::uint32_t block, int step) const {
    NandArray::ReadMode mode;
    mode.slc = (m_s.flags & kSlcRead) != 0;
    // Tested against capacity, not the listed count, because the retry sweep also uses the step
    // just past that count. Without a stored step the mode keeps its default penalty.
    if (m_s.retry.capacity > step) mode.retryPenalty = m_nand.RetryPenalty(block, m_s.retry.Step(step), m_s.retry.stepBytes);
    return mode;
  }

  // Counts one read at a retry step into `pc`.
  void CountPage(std::uint32_t block, int page, int step, int member, PageCounts& pc) {
    pc.slc.assign(static_cast<std::size_t>(m_s.slcFrames), 0);
    pc.normal.assign(static_cast<std::size_t>(m_s.normalFrames), 0);
    // An erased or corrupted page has no pattern to compare with, so it is reported as the worst
    // possible instead of being measured.
    if (m_nand.State(block, page) != NandArray::PageState::Programmed) {
      std::fill(pc.slc.begin(), pc.slc.end(), kCountMax);
      std::fill(pc.normal.begin(), pc.normal.end(), kCountMax);
      return;
    }
    m_nand.ErrorBits(block, page, Mode(block, step), m_bits);
    const int shapeBits = 8 * (m_nand.Config().pageBytes / m_nand.Config().shapes);
    const auto& records = m_s.members[static_cast<std::size_t>(member)];
    for (int bit : m_bits) {
      // Bit 80000 with shapes of 9216 bytes (73728 bits) lies in shape 1 at bit 6272, byte 784. In
      // a record that starts at byte 512 that is relative byte 272.
      const int shape = bit / shapeBits;
      const int inShape = bit % shapeBits;
      for (const GroupRecord& r : records) {
        // Bits that fall in no record are not counted at all.
        if (r.shape != shape || inShape < 8 * r.start || inShape >= 8 * (r.start + r.length)) continue;
        const int rel = inShape - 8 * r.start;
        if (!r.listed.empty() && std::binary_search(r.listed.begin(), r.listed.end(), rel)) break;
        const int byte = rel / 8;
        if (r.slcFrames > 0) {
          // Frames share the record's bytes evenly: byte 1100 of 4400 with 8 frames is frame 1100
          // * 8 / 4400 = 2 of the record. A bit gets here only if it lies inside the record, so
          // length is not 0 and the index stays below the record's last frame.
          auto& v = pc.slc[static_cast<std::size_t>(r.slcBase + byte * r.slcFrames / r.length)];
          v = static_cast<std::uint8_t>(std::min(kCountMax, v + 1));
        }
        if (r.normalFrames > 0) {
          auto& v = pc.normal[static_cast<std::size_t>(r.normalBase + byte * r.normalFrames / r.length)];
          v = static_cast<std::uint8_t>(std::min(kCountMax, v + 1));
        }
        break;
      }
    }
  }

  // One read of a page with retry-on-fail; returns its array time.
  std::uint64_t ReadCounts(std::uint32_t block, int page, int member, PageCounts& pc) {
    const std::uint64_t tR = m_call.drive.timing.readNs;
    CountPage(block, page, 0, member, pc);
    std::uint64_t ns = tR;
    ++m_memberPages;
    if ((m_s.flags & kRetryOnFail) == 0) return ns;
    // A count equal to the limit passes; a mode without parity cannot fail.
    auto fails = [&](const PageCounts& x) {
      return (m_s.normalParity != 0 && x.Max(true) > m_s.normalLimit) ||
             (m_s.slcParity != 0 && x.Max(false) > m_s.slcLimit);
    };
    // Step 0 was the read above. With a limit of 40 and worst counts of 90, 60 and 35, the loop
    // stops after step 2 and three read times are charged.
    for (int step = 1; step < m_s.retry.steps && fails(pc); ++step) {
      PageCounts next;
      CountPage(block, page, step, member, next);
      ns += tR;
      ++m_memberPages;
      // Keeps the best read so far, so a worse retry cannot spoil the reported counts.
      if (std::max(next.Max(true), next.Max(false)) < std::max(pc.Max(true), pc.Max(false))) pc = next;
    }
    return ns;
  }

  // Reads all selected pages at each swept step and stores one byte per step: the worst count over
  // the pages and over the members of the group.
  std::uint64_t ReadRetrySweep(std::uint8_t* reply, int g, int member, std::uint32_t block) {
    const std::uint32_t perGroup = (static_cast<std::uint32_t>(m_s.bind * m_s.masked.size()) + 511) / 512 * 1024;
    std::uint8_t* out = reply + static_cast<std::size_t>(g) * perGroup;
    const bool normal = m_s.normalParity != 0;
    std::uint64_t ns = 0;
    // Step 0 is the base; the listed count of swept steps follows it.
    for (int v = 0; v < m_s.retry.listed && v + 1 < m_s.retry.capacity && static_cast<std::uint32_t>(v) < perGroup; ++v) {
      int worst = 0;
      for (int page : m_s.masked) {
        PageCounts pc;
        CountPage(block, page, v + 1, member, pc);
        worst = std::max(worst, pc.Max(normal));
        ns += m_call.drive.timing.readNs;
        ++m_memberPages;
      }
      // Members of a group write the same bytes, so the maximum merges them. This relies on
      // HandleScan having zeroed the reply.
      out[v] = static_cast<std::uint8_t>(std::max<int>(out[v], worst));
    }
    return ns;
  }

  std::uint64_t ReadRaw(std::uint8_t* reply, int g, int j, std::uint32_t block) {
    const NandConfig& c = m_nand.Config();
    const std::uint32_t rs = RawPageSize();
    const std::uint32_t slot = rs / static_cast<std::uint32_t>(c.shapes);
    const int shapeBytes = c.pageBytes / c.shapes;
    std::uint64_t ns = 0;
    for (int k = 0; k < m_s.pagesPerRead; ++k) {
      // startPage is a position among the selected pages, not a page number: with pages 0, 4, 8,
      // 12 selected, position 2 is page 8. Positions past the end leave their slots zero.
      const int index = m_s.startPage + k;
      if (index >= static_cast<int>(m_s.masked.size())) break;
      const int page = m_s.masked[static_cast<std::size_t>(index)];
      // Slots are ordered by group, member, then page. With bind 2 and 3 pages per read, page 1 of
      // group 1's first member is slot (1 * 2 + 0) * 3 + 1 = 7.
      std::uint8_t* at = reply + (static_cast<std::size_t>(g * m_s.bind + j) * m_s.pagesPerRead + k) * rs;
      for (int sh = 0; sh < c.shapes; ++sh)
        m_nand.ReadBytes(block, page, sh * shapeBytes, shapeBytes, Mode(block, 0), (m_s.flags & kKnownPattern) != 0,
                         at + static_cast<std::size_t>(sh) * slot);
      ns += m_call.drive.timing.readNs;
      ++m_memberPages;
    }
    return ns;
  }

  void PutFrames(std::uint8_t* reply, int g, int j, int i, const PageCounts& pc) {
    const std::uint32_t n = static_cast<std::uint32_t>(m_s.bind), p = static_cast<std::uint32_t>(m_s.masked.size());
    const std::uint32_t f = static_cast<std::uint32_t>(std::max(m_s.slcFrames, m_s.normalFrames));
    std::uint8_t* base = reply + static_cast<std::size_t>(g) * ((n * p * f + 1023) / 1024 * 2048);
    auto put = [&](const std::vector<std::uint8_t>& v, std::uint32_t half) {
      for (std::size_t k = 0; k < v.size(); ++k) {
        // Values are packed by the mode's own frame count, so the mode with fewer frames ends
        // earlier. With 100 pages and 30 frames, frame 5 of page 40 is value 1205: unit 1, offset
        // 181, which is byte 2229 for the 1 KiB mode and 3253 for SLC.
        const std::uint32_t idx = (static_cast<std::uint32_t>(j) * p + static_cast<std::uint32_t>(i)) *
                                      static_cast<std::uint32_t>(v.size()) + static_cast<std::uint32_t>(k);
        base[idx / 1024 * 2048 + half + idx % 1024] = v[k];
      }
    };
    if (m_s.normalParity != 0) put(pc.normal, 0);
    if (m_s.slcParity != 0) put(pc.slc, 1024);
  }

  void PutPerPage(std::uint8_t* reply, int g, int j, int i, std::uint8_t value, bool toNormal, bool toSlc,
                  const PageCounts* pc = nullptr) {
    const std::uint32_t p = static_cast<std::uint32_t>(m_s.masked.size());
    const std::uint32_t perGroup = (static_cast<std::uint32_t>(m_s.bind) * p + 511) / 512 * 1024;
    // With 300 pages, page 250 of member 1 is value 550, so byte 1024 + 38 = 1062 of the group,
    // and its SLC value is 512 bytes later.
    const std::uint32_t idx = static_cast<std::uint32_t>(j) * p + static_cast<std::uint32_t>(i);
    std::uint8_t* at = reply + static_cast<std::size_t>(g) * perGroup + idx / 512 * 1024 + idx % 512;
    // Counts go just to the modes that have parity; a status byte goes to the halves the caller
    // names.
    if (pc != nullptr) {
      if (m_s.normalParity != 0) at[0] = static_cast<std::uint8_t>(pc->Max(true));
      if (m_s.slcParity != 0) at[512] = static_cast<std::uint8_t>(pc->Max(false));
      return;
    }
    if (toNormal) at[0] = value;
    if (toSlc) at[512] = value;
  }

  void PutPerBlock(std::uint8_t* reply, int g, int j, int slc, int normal) {
    // Numbered through the whole command, without a fresh unit for each group, to match the type 2
    // size in ExpectedReply.
    const std::uint32_t idx = static_cast<std::uint32_t>(g * m_s.bind + j);
    std::uint8_t* at = reply + idx / 512 * 1024 + idx % 512;
    if (m_s.normalParity != 0) at[0] = static_cast<std::uint8_t>(normal);
    if (m_s.slcParity != 0) at[512] = static_cast<std::uint8_t>(slc);
  }

  CommandCall& m_call;
  Scan& m_s;
  NandArray& m_nand;
  std::vector<std::uint64_t> m_chipNs;
  std::uint64_t m_memberNs = 0;     // array time of the member just run
  std::uint64_t m_memberPages = 0;  // its pages over the flash bus
  std::vector<int> m_bits;
};

// On the erase-only path the last four values are still defaults, since Decode is what reads them.
std::string Fields(const Scan& s) {
  char text[200];
  std::snprintf(text, sizeof text, "start=%d bind=%d type=%d groups=%d flags=0x%04x page=%d pages=%d retrymax=%d extra=%d",
                s.start, s.bind, s.type, s.groups, s.flags, s.startPage, s.pagesPerRead, s.retryMax ? 1 : 0,
                s.extraArg ? 1 : 0);
  return text;
}

// Erase-only A8 (the scan-style erase): entries [start, start + groups) of
// the 128-entry list, status per block at 0x4200.
void EraseOnly(CommandCall& call, const Scan& s) {
  SimDrive& d = call.drive;
  const std::uint32_t listAt = d.ControllerType() >= 2 ? kListHigh : kListLow;
  if (s.groups < 1 || s.start + s.groups > kEraseListEntries) {
    call.InvalidField();
    return;
  }
  std::vector<std::uint8_t> list(2 * static_cast<std::size_t>(s.groups));
  // Here start and groups count single blocks; bind plays no part in the address.
  d.ram[0].Read(listAt + 2u * static_cast<std::uint32_t>(s.start), list.data(), list.size());
  const std::vector<std::uint8_t> status = EraseListedBlocks(d, list.data(), s.groups, &call.arrayNs, &call.serialNs);
  call.overlapped = true;
  // This form returns no data, so the status bytes are left in space 0, the one B1 reads.
  d.ram[0].Write(kEraseStatus, status.data(), status.size());
  call.Reply(nullptr, 0);
}

}  // namespace

void HandleScan(CommandCall& call) {
  SimDrive& d = call.drive;
  if (d.loadedCode != "scan") {
    d.Log("A8 refused: scan code is not loaded");
    call.note = "refused: no scan code";
    call.CheckCondition(0x05, 0x2C, 0x00);  // command sequence error
    return;
  }
  Scan s;
  // Read ahead of Decode because the erase-only form must work without valid group records, page
  // masks or retry tables.
  s.start = static_cast<int>(call.Be(1, 2));
  s.bind = call.cdb[3];
  s.type = call.cdb[4];
  s.groups = static_cast<int>(call.Be(5, 2));
  s.flags = static_cast<std::uint16_t>(call.Le(7, 2));
  // Flags 0x0001 take the erase-only path, 0x0011 (erase and read) the engine.
  if ((s.flags & (kProgram | kImmediateRead | kRead | kProgramStatus)) == 0 && (call.cdb[13] & 2) == 0) {
    call.note = Fields(s) + " erase";
    EraseOnly(call, s);
    return;
  }
  if (!Decode(call, s)) {
    call.note = Fields(s) + " refused: " + s.error;
    d.Log("A8 " + call.note);
    call.InvalidField();
    return;
  }
  Engine engine(call, s);
  const std::uint32_t expected = engine.ExpectedReply();
  call.note = Fields(s) + " reply=" + std::to_string(expected);
  // The data phase must match exactly. A command that returns nothing, such as erase and program
  // without status, expects 0 bytes and may come without a buffer.
  if (expected > kMaxReply || expected != call.length || (expected > 0 && call.data == nullptr)) {
    call.note += " refused: data phase " + std::to_string(call.length);
    d.Log("A8 " + call.note);
    call.InvalidField();
    return;
  }
  // Padding, unused mode halves and skipped slots are never written later, and the sweep takes
  // maxima with what is there, so the reply must start as zeros.
  if (expected > 0) std::memset(call.data, 0, expected);
  engine.Run(call.data);
  call.transferred = expected;
}

}  // namespace sim
