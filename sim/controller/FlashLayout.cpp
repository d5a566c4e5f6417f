/*
 * Rebuilds the layout of the disks from table pages kept on the simulated flash, then translates
 * addresses with it. DecodeFlashLayout follows the tables in order, since each names the page or
 * block of the next, and gives up at the first contradiction with a reason in `why`. PlaceOfSector
 * and FramesOfPlane work only on that decoded result: the first turns a logical sector into block,
 * page and sector slot, the second gives the byte ranges of a page's frames. The drive is only
 * read.
 */
#include "sim/controller/FlashLayout.h"

#include <algorithm>

#include "sim/controller/TableImage.h"

namespace sim {
namespace {

constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kColumnTableLimit = 0x2F00;
constexpr int kWalkPages = 64;
constexpr std::size_t kConfigBytes = 640;
constexpr std::size_t kEntryStride = 256;
constexpr int kMaxDisks = 8;
constexpr int kIndexImageBytes = 2048;
// Offsets into the index image: the page mask (one bit a page, lowest bit first), the number of
// zone blocks, and their 2-byte block numbers.
constexpr int kIndexPageMask = 1772;
constexpr int kIndexZoneCount = 57;
constexpr int kIndexZoneDir = 360;

// Does no bounds check; callers make sure that `width` bytes exist.
std::uint32_t Be(const std::uint8_t* p, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// `ok` keeps its default of false, which marks the layout as unusable.
FlashLayout Fail(std::string why) {
  FlashLayout layout;
  layout.why = std::move(why);
  return layout;
}

// The kept page images of a block in page order, with their pages.
std::vector<std::pair<int, const std::vector<std::uint8_t>*>> KeptPages(const NandArray& nand, std::uint32_t block) {
  std::vector<std::pair<int, const std::vector<std::uint8_t>*>> pages;
  if (block >= nand.TotalBlocks()) return pages;
  for (int p = 0; p < nand.Config().pages; ++p)
    if (const std::vector<std::uint8_t>* bytes = nand.Bytes(block, p)) pages.emplace_back(p, bytes);
  return pages;
}

// Frame records of a plane group: first a 2-byte offset a frame, then
// the records (start, length, entry list ending FF FF).
bool ParseFrames(const std::vector<std::uint8_t>& t, std::size_t group, std::vector<Frame>* frames) {
  if (group + 2 > t.size()) return false;
  // The first record's offset also ends the offset list, so it gives the frame count: a group at
  // 10 whose first record is at 16 has (16 - 10) / 2 = 3 frames. Offsets count from the start of
  // `t`, not of the group.
  const std::size_t first = Be(&t[group], 2);
  if (first <= group || (first - group) % 2 != 0 || first > t.size()) return false;
  for (std::size_t at = group; at < first; at += 2) {
    std::size_t r = Be(&t[at], 2);
    if (r + 4 > t.size()) return false;
    Frame f;
    f.start = static_cast<int>(Be(&t[r], 2) & 0x7FFF);
    f.length = static_cast<int>(Be(&t[r + 2], 2) & 0x7FFF);
    for (r += 4;;) {
      if (r + 2 > t.size()) return false;
      // Must come before the test of the high bit, which FF FF would also pass as a three-byte
      // entry.
      if (t[r] == 0xFF && t[r + 1] == 0xFF) break;
      // High bit clear: two bytes with a 12-bit column and a bit number, so 34 21 is column 0x134,
      // mask 0x04. High bit set: three bytes with a 15-bit column and a whole mask, so 34 81 06 is
      // column 0x134, mask 0x06.
      if ((t[r + 1] & 0x80) == 0) {
        f.listed.push_back({t[r] | (t[r + 1] & 0x0F) << 8, static_cast<std::uint8_t>(1u << (t[r + 1] >> 4 & 7))});
        r += 2;
      } else {
        if (r + 3 > t.size()) return false;
        f.listed.push_back({t[r] | (t[r + 1] & 0x7F) << 8, t[r + 2]});
        r += 3;
      }
    }
    frames->push_back(std::move(f));
  }
  return true;
}

// The frame column table after the read-only header: per plane the offset
// of its group (0xFFFF none; the trailer's offset: a group without frames),
// then the trailer's offset.
bool ParseColumnTable(const std::vector<std::uint8_t>& t, int planes, std::vector<std::vector<Frame>>* out) {
  out->assign(static_cast<std::size_t>(planes), {});
  if (t.size() < 2 * static_cast<std::size_t>(planes + 1)) return false;
  const std::uint32_t trailer = Be(&t[2 * static_cast<std::size_t>(planes)], 2);
  for (int p = 0; p < planes; ++p) {
    const std::uint32_t group = Be(&t[2 * static_cast<std::size_t>(p)], 2);
    if (group == 0xFFFF || group == trailer) continue;
    if (!ParseFrames(t, group, &(*out)[static_cast<std::size_t>(p)])) return false;
  }
  return true;
}

}  // namespace

FlashLayout DecodeFlashLayout(const SimDrive& drive) {
  const NandArray& nand = drive.nandArray;
  const std::optional<BootPage> boot = FindBootPage(drive);
  if (!boot) return Fail("no boot page");
  const int chip = boot->chip;
  const std::vector<std::uint8_t> bad =
      ReadTableData(nand, chip, boot->badColumnPage, kHeaderBytes + kColumnTableLimit, kWalkPages);
  if (bad.size() < kHeaderBytes || Be(bad.data(), 4) != 0x4C544342) return Fail("no bad-column table header");
  const int tablePlanes = bad[5];
  FlashLayout layout;
  // The frame table's offsets count from the end of the header, so the header is cut off first.
  const std::vector<std::uint8_t> columns(bad.begin() + kHeaderBytes, bad.end());
  if (tablePlanes > 0 && !ParseColumnTable(columns, tablePlanes, &layout.planeFrames))
    return Fail("bad-column frame table does not decode");

  const std::uint32_t configPage = Be(&bad[0x0C], 4);
  const std::vector<std::uint8_t> config =
      ReadTableData(nand, chip, configPage, kConfigBytes + kEntryStride * kMaxDisks, kWalkPages);
  if (config.size() < kConfigBytes) return Fail("no configuration data");
  const int disks = config[512];
  // The disk count is checked before it sizes the entries, so the loop below stays inside
  // `config`.
  if (disks < 1 || disks > kMaxDisks || config.size() < kConfigBytes + kEntryStride * static_cast<std::size_t>(disks))
    return Fail("configuration data holds no disk entries");
  const int blockPages = static_cast<int>(Be(&config[32], 2));
  if (blockPages <= 0 || blockPages > nand.Config().pages) return Fail("configuration names another flash");
  const std::uint32_t allSectors = Be(&config[76], 4);

  for (int i = 0; i < disks; ++i) {
    const std::uint8_t* e = &config[kConfigBytes + kEntryStride * static_cast<std::size_t>(i)];
    Partition part;
    part.lba = i < 4 ? Be(&config[513 + 4 * static_cast<std::size_t>(i)], 4) : 0;
    const int goodPages = static_cast<int>(Be(e + 9, 2));
    part.sectorsPerPage = e[18];
    part.bind = e[19];
    part.eccLevel = e[27];
    const int flags = e[48] | e[49] << 8;
    part.sectorsPerFrame = (flags & 0x04) != 0 ? 2 : 1;
    part.slc = (flags & 0x08) != 0;
    const bool perBlockInfo = (flags & 0x2000) != 0;
    const std::string name = "partition " + std::to_string(i) + ": ";
    // The entry's group size must equal its factors, e.g. 16 sectors * 256 pages * 2 blocks =
    // 8192. As every factor is at least 1, the division by groupSectors below cannot be by zero.
    if (part.bind < 1 || part.sectorsPerPage < 1 || part.sectorsPerPage > nand.Config().sectors || goodPages < 1 ||
        Be(e, 4) != static_cast<std::uint32_t>(part.sectorsPerPage * goodPages * part.bind))
      return Fail(name + "disk entry does not decode");
    const int pageBytes = part.sectorsPerPage * 512;
    // Rounds up: pages of 1536 bytes need 2 to hold the 2048-byte image.
    const int indexPages = (kIndexImageBytes + pageBytes - 1) / pageBytes;

    std::vector<std::uint8_t> image;
    for (int k = 0; k < e[28] && k < 8 && static_cast<int>(image.size()) < kIndexImageBytes; ++k) {
      for (const auto& kept : KeptPages(nand, Be(e + 32 + 2 * k, 2))) {
        if (static_cast<int>(image.size()) >= indexPages * pageBytes) break;
        std::vector<std::uint8_t> bytes(*kept.second);
        // Each page is cut or filled to the same size, so that offsets into the image hold across
        // page borders.
        bytes.resize(static_cast<std::size_t>(pageBytes), 0xFF);
        image.insert(image.end(), bytes.begin(), bytes.end());
      }
    }
    // The image starts with a copy of the disk entry; a mismatch means that it belongs to another
    // partition or configuration.
    if (static_cast<int>(image.size()) < kIndexImageBytes || !std::equal(e, e + 56, image.begin()))
      return Fail(name + "no index image");
    for (int p = 0; p < blockPages; ++p)
      if (image[static_cast<std::size_t>(kIndexPageMask + p / 8)] >> (p % 8) & 1) part.pages.push_back(p);
    // PlaceOfSector sizes a group by pages.size(), so it has to agree with the entry.
    if (static_cast<int>(part.pages.size()) != goodPages) return Fail(name + "page mask does not match the entry");

    // A partition runs to the next stored start LBA, or to the total when there is none.
    const std::uint32_t next = i + 1 < disks && i + 1 < 4 ? Be(&config[513 + 4 * static_cast<std::size_t>(i + 1)], 4)
                                                          : allSectors;
    const std::uint32_t groupSectors = Be(e, 4);
    if (next < part.lba) return Fail(name + "LBAs go backwards");
    // A partial group at the end is dropped: 20000 sectors in groups of 8192 give 2 groups, and
    // the last 3616 sectors have no place.
    const std::uint32_t groups = (next - part.lba) / groupSectors;
    const std::size_t want = static_cast<std::size_t>(groups) * static_cast<std::size_t>(part.bind);
    // An entry starts with its 2-byte block number; longer entries only widen the stride.
    const int entryBytes = perBlockInfo ? std::max<int>(2, e[25]) : 2;
    const int perZone = pageBytes / entryBytes;
    for (int z = 0; z < image[kIndexZoneCount] && part.blocks.size() < want; ++z) {
      const std::uint32_t zoneBlock = Be(&image[static_cast<std::size_t>(kIndexZoneDir + 2 * z)], 2);
      const auto zone = KeptPages(nand, zoneBlock);
      if (zone.empty()) return Fail(name + "zone page missing");
      // Only the first kept page of a zone block is used.
      const std::vector<std::uint8_t>& page = *zone.front().second;
      part.zonePages.emplace_back(zoneBlock, zone.front().first);
      for (int k = 0; k < perZone && part.blocks.size() < want; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(entryBytes);
        // A kept page may be shorter than pageBytes, so each entry is checked against its real
        // size.
        if (at + 2 > page.size()) return Fail(name + "zone page cut short");
        const std::uint32_t block = Be(&page[at], 2);
        if (block >= nand.TotalBlocks()) return Fail(name + "zone list names no block");
        part.blocks.push_back(block);
      }
    }
    if (part.blocks.size() < want) return Fail(name + "zone list shorter than its LBAs");
    part.sectors = groups * groupSectors;
    layout.partitions.push_back(std::move(part));
  }
  layout.ok = true;
  return layout;
}

// Sectors run across the bound blocks first, then down the pages. With 16 sectors a page, 2 blocks
// bound and 256 pages, offset 8242 is group 1, sector 50 within it: blocks[3], pages[1], sector 2.
// `place` points into `layout`, which must outlive it, and is left unchanged on false.
bool PlaceOfSector(const FlashLayout& layout, std::uint32_t logical, SectorPlace* place) {
  for (const Partition& p : layout.partitions) {
    // Testing the lower bound first keeps the unsigned subtraction from wrapping.
    if (logical < p.lba || logical - p.lba >= p.sectors) continue;
    const std::uint32_t at = logical - p.lba;
    const std::uint32_t row = static_cast<std::uint32_t>(p.sectorsPerPage) * static_cast<std::uint32_t>(p.bind);
    const std::uint32_t groupSectors = row * static_cast<std::uint32_t>(p.pages.size());
    const std::uint32_t group = at / groupSectors, inGroup = at % groupSectors;
    const std::uint32_t member = inGroup % row / static_cast<std::uint32_t>(p.sectorsPerPage);
    place->partition = &p;
    place->block = p.blocks[group * static_cast<std::uint32_t>(p.bind) + member];
    place->page = p.pages[inGroup / row];
    place->sector = static_cast<int>(inGroup % static_cast<std::uint32_t>(p.sectorsPerPage));
    return true;
  }
  return false;
}

std::vector<Frame> FramesOfPlane(const FlashLayout& layout, const Partition& part, int plane, const NandConfig& nand) {
  const int count = (part.sectorsPerPage + part.sectorsPerFrame - 1) / part.sectorsPerFrame;
  if (!layout.planeFrames.empty()) {
    const std::vector<Frame>& listed = layout.planeFrames[static_cast<std::size_t>(plane) % layout.planeFrames.size()];
    // Surplus table frames are dropped; a plane listing too few, or none, falls through to the
    // even layout.
    if (static_cast<int>(listed.size()) >= count) return {listed.begin(), listed.begin() + count};
  }
  std::vector<Frame> frames;
  // Even layout: a 9216-byte page of 8 sectors with 2 a frame gives spans of 2304 bytes, with no
  // bad columns listed.
  const int span = nand.pageBytes / std::max(1, nand.sectors) * part.sectorsPerFrame;
  for (int f = 0; f < count; ++f) frames.push_back({f * span, span, {}});
  return frames;
}

}  // namespace sim
