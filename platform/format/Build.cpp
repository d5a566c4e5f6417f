/*
 * Puts a fresh file system on a sector target without letting a mkfs tool touch it. The layout is
 * computed first, the matching tool then formats a sparse image of the volume, and the image is
 * copied to the target behind an optional partition table. Sizes and data start come from the
 * Layout, so the FAT and exFAT builders read the boot sector back and fail if the tool placed the
 * data elsewhere. The copy writes the area before the data start in full and, after it, just the
 * image's allocated ranges.
 */
#include "platform/format/Build.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "platform/format/Tools.h"
#include "platform/format/Volume.h"
#include "platform/text/Utf.h"

namespace format {
namespace {

// 128 sectors of 512 bytes are 64 KiB, the most that one Read or Write call of the copy moves.
constexpr std::uint32_t kChunkSectors = 128;

// ftruncate gives the file its length without allocating blocks, so what the tool leaves untouched
// stays a hole that WriteImageRegions can skip.
bool MakeSparseFile(const std::string& path, std::uint64_t sectors) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(sectors * kSectorSize)) == 0;
  ::close(fd);
  return ok;
}

bool ReadBootSector(const std::string& path, std::uint8_t* sector) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::pread(fd, sector, kSectorSize, 0) == static_cast<ssize_t>(kSectorSize);
  ::close(fd);
  return ok;
}

// Cuts by UTF-16 units because exFAT and NTFS count labels that way. With 11 units and an emoji in
// units 11 and 12, the cut leaves its first half, which is dropped too, so 10 units remain.
std::string Utf16Cut(const std::string& utf8, std::size_t units) {
  std::u16string u = text::ToUtf16(utf8);
  if (u.size() > units) u.resize(units);
  if (!u.empty() && u.back() >= 0xD800 && u.back() <= 0xDBFF) u.pop_back();  // no half pair
  return text::ToUtf8(u);
}

// Tools print their reason last, so just the text after the last inner newline is kept. Trailing
// newlines go first, otherwise that last line would be empty.
std::string ToolFailure(const ToolResult& r) {
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  const std::size_t nl = out.rfind('\n');
  if (nl != std::string::npos) out = out.substr(nl + 1);
  return " failed (exit " + std::to_string(r.exitCode) + "): " + out;
}

// Runs a mkfs tool; false with its last line of output when it failed.
bool RunMkfs(const std::vector<std::string>& argv, std::string* error) {
  const ToolResult r = RunTool(argv);
  if (r.exitCode == 0) return true;
  *error = argv[0] + ToolFailure(r);
  return false;
}

// mkfs.fat sizes the FAT itself; the reserved sectors absorb any difference
// to the layout's bound so that the data area starts where the layout says.
bool MakeFat(const Layout& l, const std::string& image, const std::string& label, std::string* error) {
  // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors, and 0 entries take none.
  const std::uint64_t rootSectors = (std::uint64_t{l.rootEntries} * 32 + kSectorSize - 1) / kSectorSize;
  const std::uint64_t volumeData = l.dataStart - l.volumeStart;  // data start within the volume
  std::uint64_t fat = l.fatSectors;
  for (int round = 0; round < 5; ++round) {
    // What the FATs and the root directory leave free before the data start becomes reserved. With
    // 8192 sectors before the data and two FATs of 1000, that is 6192; if the tool then makes FATs
    // of 998, the next round asks for 6196. The subtraction is unsigned, so a FAT too large for
    // the space wraps to a huge number and fails the 0xFFFF test, the limit of the 16-bit boot
    // sector field.
    const std::uint64_t reserved = volumeData - l.fatCount * fat - rootSectors;
    if (reserved < l.minReserved || reserved > 0xFFFF) break;
    std::vector<std::string> argv = {"mkfs.fat", "-F", l.kind == FsKind::Fat12 ? "12" : l.kind == FsKind::Fat16 ? "16" : "32",
                                     "-s", std::to_string(l.clusterSectors), "-R", std::to_string(reserved),
                                     "-f", std::to_string(l.fatCount), "-S", "512", "-a", "--mbr=n",
                                     "-h", std::to_string(l.volumeStart), "-M", std::to_string(l.media)};
    if (l.rootEntries != 0) argv.insert(argv.end(), {"-r", std::to_string(l.rootEntries)});
    if (l.floppy) argv.insert(argv.end(), {"-g", "2/18"});
    const std::string fatLabel = FatLabel(label);
    if (!fatLabel.empty()) argv.insert(argv.end(), {"-n", fatLabel});
    argv.push_back(image);
    if (!RunMkfs(argv, error)) return false;
    std::uint8_t boot[kSectorSize];
    if (!ReadBootSector(image, boot)) break;
    // The 16-bit FAT size at offset 22 is zero on FAT32, which keeps a 32-bit size at offset 36.
    const std::uint32_t made = Le16(boot + 22) != 0 ? Le16(boot + 22) : Le32(boot + 36);
    // Only when both numbers match does the data area begin at l.dataStart; otherwise the size the
    // tool chose feeds the next round.
    if (Le16(boot + 14) == reserved && made == fat) return true;
    fat = made;
  }
  *error = "mkfs.fat did not reach the computed data start";
  return false;
}

bool MakeExFat(const Layout& l, const std::string& image, const std::string& label, std::string* error) {
  std::vector<std::string> argv = {"mkfs.exfat", "-b", std::to_string(std::uint64_t{l.alignment} * kSectorSize),
                                   "-c", std::to_string(std::uint64_t{l.clusterSectors} * kSectorSize)};
  const std::string cut = Utf16Cut(label, 11);
  if (!cut.empty()) argv.insert(argv.end(), {"-L", cut});
  argv.push_back(image);
  if (!RunMkfs(argv, error)) return false;
  std::uint8_t boot[kSectorSize];
  // Offset 88 holds the start of the cluster heap counted from the volume's first sector, so
  // volumeStart is added before comparing it with the disk-based dataStart.
  if (!ReadBootSector(image, boot) || l.volumeStart + Le32(boot + 88) != l.dataStart) {
    *error = "mkfs.exfat did not reach the computed data start";
    return false;
  }
  return true;
}

// -F is needed because the image is a plain file, not a block device. -p, -H and -S state the
// partition start and geometry, which mkntfs can't find out from a file.
bool MakeNtfs(const Layout& l, const std::string& image, const std::string& label, std::string* error) {
  std::vector<std::string> argv = {"mkntfs", "-Q", "-F", "-q", "-s", "512",
                                   "-c", std::to_string(std::uint64_t{l.clusterSectors} * kSectorSize),
                                   "-p", std::to_string(l.volumeStart), "-H", "255", "-S", "63"};
  const std::string cut = Utf16Cut(label, 128);
  if (!cut.empty()) argv.insert(argv.end(), {"-L", cut});
  argv.push_back(image);
  if (!RunMkfs(argv, error)) return false;
  return true;
}

// Fills the first of the four 16-byte entries at offset 446; the other three stay zero, which
// means unused. Start and length are 32-bit fields, so the layout must keep both below 2^32
// sectors.
void BuildPartitionTable(const Layout& l, std::uint8_t* sector) {
  std::memset(sector, 0, kSectorSize);
  std::uint8_t* e = sector + 446;
  e[0] = 0x00;
  // CHS fields say "use the LBA fields".
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = l.partitionType;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  PutLe32(e + 8, static_cast<std::uint32_t>(l.volumeStart));
  PutLe32(e + 12, static_cast<std::uint32_t>(l.volumeSectors));
  PutLe16(sector + 510, 0xAA55);
}

}  // namespace

// The limit counts characters put out, not bytes read. "Müll:1" becomes "M_LL_1": the first byte
// of the ü gives '_', its second is skipped, and the colon is refused. A label of spaces ends up
// empty, and MakeFat then passes no -n.
std::string FatLabel(const std::string& utf8) {
  std::string out;
  for (unsigned char c : utf8) {
    if (out.size() == 11) break;
    if (c >= 0x80) {
      if ((c & 0xC0) == 0x80) continue;  // one '_' per character
      out.push_back('_');
      continue;
    }
    if (c < 0x20 || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) {
      out.push_back('_');
      continue;
    }
    out.push_back(static_cast<char>(std::toupper(c)));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Holes past `wholeSectors` are skipped, so the target keeps its old content there. The first
// sectors can't be treated that way, since stale bytes in a FAT or bitmap would be taken for real
// ones.
bool WriteImageRegions(const std::string& image, ISectorTarget& target, std::uint64_t offset,
                       std::uint64_t wholeSectors, bool onlyChanged, std::string* error) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the image";
    return false;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  std::vector<std::uint8_t> chunk(std::size_t{kChunkSectors} * kSectorSize), current(chunk.size());
  bool ok = true;
  auto writeRange = [&](std::uint64_t first, std::uint64_t last) {  // sectors [first, last)
    for (std::uint64_t s = first; ok && s < last;) {
      // Ends each piece on a multiple of 128 image sectors: the range 100 to 300 goes out as 28,
      // 128 and 44 sectors.
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkSectors - s % kChunkSectors, last - s));
      const std::size_t bytes = std::size_t{n} * kSectorSize;
      const ssize_t got = ::pread(fd, chunk.data(), bytes, static_cast<off_t>(s * kSectorSize));
      if (got < 0) {
        *error = "cannot read the image";
        ok = false;
        break;
      }
      // A read that runs past the end of the image is short; the rest of the chunk must be zeros,
      // not bytes of the previous chunk.
      std::memset(chunk.data() + got, 0, bytes - static_cast<std::size_t>(got));
      // A failed Read counts as a difference, so the chunk is written anyway.
      if (onlyChanged && target.Read(offset + s, n, current.data()) == TargetStatus::Ok &&
          std::memcmp(current.data(), chunk.data(), bytes) == 0) {
        s += n;
        continue;
      }
      const TargetStatus st = target.Write(offset + s, n, chunk.data());
      if (st != TargetStatus::Ok) {
        *error = std::string("write at sector ") + std::to_string(offset + s) + ": " + StatusText(st);
        ok = false;
        break;
      }
      s += n;
    }
  };
  const std::uint64_t endSector = (static_cast<std::uint64_t>(end) + kSectorSize - 1) / kSectorSize;
  writeRange(0, std::min(wholeSectors, endSector));
  off_t pos = static_cast<off_t>(wholeSectors * kSectorSize);
  while (ok && pos < end) {
    const off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;  // no data after pos
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    // The start is rounded down and the end up, so a region that begins or ends inside a sector is
    // still copied whole.
    writeRange(static_cast<std::uint64_t>(data) / kSectorSize,
               (static_cast<std::uint64_t>(hole) + kSectorSize - 1) / kSectorSize);
    pos = hole;
  }
  ::close(fd);
  return ok;
}

// `error` must point to a string; `written` may be null and is filled only after the sync
// succeeded.
bool FormatTarget(ISectorTarget& target, std::uint64_t diskSectors, int layoutFlag, const char* fsName,
                  const std::string& label, Layout* written, std::string* error) {
  std::uint64_t capacity = 0;
  const TargetStatus cap = target.ReadCapacity(&capacity);
  if (cap != TargetStatus::Ok) {
    *error = std::string("read capacity: ") + StatusText(cap);
    return false;
  }
  if (diskSectors == 0) diskSectors = capacity;
  if (diskSectors > capacity) {
    *error = "the disk has " + std::to_string(capacity) + " sectors, fewer than " + std::to_string(diskSectors);
    return false;
  }
  Layout l;
  if (!ComputeLayout(diskSectors, layoutFlag, fsName, &l, error)) return false;
  WorkFolder work;
  if (!work.Ok()) {
    *error = "no temporary folder";
    return false;
  }
  const std::string image = work.File("volume.img");
  if (!MakeSparseFile(image, l.volumeSectors)) {
    *error = "cannot create the image file";
    return false;
  }
  // The target has only been asked for its capacity so far, so a tool that is absent or fails
  // leaves the disk's content as it was.
  bool made = false;
  switch (l.kind) {
    case FsKind::Fat12:
    case FsKind::Fat16:
    case FsKind::Fat32: made = MakeFat(l, image, label, error); break;
    case FsKind::ExFat: made = MakeExFat(l, image, label, error); break;
    case FsKind::Ntfs: made = MakeNtfs(l, image, label, error); break;
  }
  if (!made) return false;
  if (l.partitioned) {
    std::uint8_t mbr[kSectorSize];
    BuildPartitionTable(l, mbr);
    const TargetStatus s = target.Write(0, 1, mbr);
    if (s != TargetStatus::Ok) {
      *error = std::string("write partition table: ") + StatusText(s);
      return false;
    }
  }
  if (!WriteImageRegions(image, target, l.volumeStart, l.dataStart - l.volumeStart, false, error)) return false;
  const TargetStatus s = target.Sync();
  if (s != TargetStatus::Ok) {
    *error = std::string("sync: ") + StatusText(s);
    return false;
  }
  if (written != nullptr) *written = l;
  return true;
}

}  // namespace format
