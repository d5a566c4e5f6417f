/*
 * Serves the disks a simulated drive shows its host. A RAM write touching the disk information
 * block fills the drive's DiskModel; later SCSI commands map their unit to a disk, pass the
 * medium, readiness, range and protection checks, and reach ReadDisk or WriteDisk. These use
 * either a sparse file per disk or the NAND array, through a cached layout that is decoded again
 * when the tables change. Reads from the array also meet its cell errors and column faults. A disk
 * file is deleted with its last owner unless kept, and an export from flash relies on this to drop
 * a partial image.
 */
#include "sim/DiskModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "sim/Drive.h"
#include "sim/Station.h"
#include "sim/controller/Command.h"
#include "sim/controller/FlashLayout.h"

namespace sim {
namespace {

constexpr std::uint32_t kSector = 512;

std::mutex g_folderLock;
std::string g_folder;
std::atomic<unsigned> g_storeNumber{0};

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The process id and a running number keep names apart between processes and drives. The first
// file of process 70, for drive "a b" and disk 2, is disk-70-0-a_b-2.img.
std::string FileNameOf(const SimDrive& drive, int disk) {
  std::string name;
  for (char c : drive.config.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return "disk-" + std::to_string(::getpid()) + "-" + std::to_string(g_storeNumber++) + "-" + name + "-" +
         std::to_string(disk) + ".img";
}

}  // namespace

std::shared_ptr<DiskStore> DiskStore::Create(const std::string& path, std::uint32_t sectors) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The product is widened to 64 bits first: 8388608 sectors are 4 GiB, which would wrap to 0 in
  // 32 bits. The file is extended without writing, so it reads as zeros.
  if (::ftruncate(fd, static_cast<off_t>(std::uint64_t{sectors} * kSector)) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::shared_ptr<DiskStore>(new DiskStore(fd, path, sectors));
}

std::shared_ptr<DiskStore> DiskStore::Open(const std::string& path, std::uint32_t sectors) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(std::uint64_t{sectors} * kSector)) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<DiskStore>(new DiskStore(fd, path, sectors));
}

DiskStore::~DiskStore() {
  ::close(m_fd);
  if (!m_kept) ::unlink(m_path.c_str());
}

bool DiskStore::Keep() {
  m_kept = true;
  return true;
}

bool DiskStore::Resize(std::uint32_t sectors) {
  // m_sectors, which bounds Read and Write, changes after the file has its new length. Shrinking
  // cuts the tail; growing appends zeros.
  if (::ftruncate(m_fd, static_cast<off_t>(std::uint64_t{sectors} * kSector)) != 0) return false;
  m_sectors = sectors;
  return true;
}

bool DiskStore::Read(std::uint32_t lba, std::uint32_t count, std::uint8_t* out) const {
  const std::size_t bytes = std::size_t{count} * kSector;
  // The sum is taken in 64 bits so that a high lba cannot wrap past the check. A short transfer
  // counts as failure.
  return std::uint64_t{lba} + count <= m_sectors &&
         ::pread(m_fd, out, bytes, static_cast<off_t>(std::uint64_t{lba} * kSector)) == static_cast<ssize_t>(bytes);
}

bool DiskStore::Write(std::uint32_t lba, std::uint32_t count, const std::uint8_t* data) {
  const std::size_t bytes = std::size_t{count} * kSector;
  return std::uint64_t{lba} + count <= m_sectors &&
         ::pwrite(m_fd, data, bytes, static_cast<off_t>(std::uint64_t{lba} * kSector)) == static_cast<ssize_t>(bytes);
}

void DiskStore::Discard(std::uint32_t lba, std::uint32_t count) {
  if (std::uint64_t{lba} + count > m_sectors || count == 0) return;
  // Best effort: a file system without holes keeps the bytes, which no one reads.
  (void)::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(std::uint64_t{lba} * kSector),
                    static_cast<off_t>(std::uint64_t{count} * kSector));
}

namespace {

// Copies the data regions of `from` (the first `end` bytes) to `to`, so
// holes stay holes.
bool CopySparse(int from, int to, off_t end) {
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (off_t pos = 0; ok && pos < end;) {
    const off_t data = ::lseek(from, pos, SEEK_DATA);
    // SEEK_DATA fails when no data follows pos, so a trailing hole ends the loop with ok still
    // true.
    if (data < 0 || data >= end) break;
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t at = data; ok && at < hole;) {
      const ssize_t n = ::pread(from, buffer.data(), static_cast<std::size_t>(std::min<off_t>(hole - at, 1 << 20)), at);
      // A read of 0 bytes means the source ended early; it fails the copy, where going on would
      // loop forever.
      ok = n > 0 && ::pwrite(to, buffer.data(), static_cast<std::size_t>(n), at) == n;
      at += n;
    }
    pos = hole;
  }
  return ok;
}

}  // namespace

bool DiskStore::Export(const std::string& path, std::string* error) const {
  const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The target gets its full length first because CopySparse writes data regions alone: a hole at
  // the end would otherwise shorten the image.
  if (out < 0 || ::ftruncate(out, static_cast<off_t>(std::uint64_t{m_sectors} * kSector)) != 0) {
    if (out >= 0) ::close(out);
    *error = "cannot create " + path;
    return false;
  }
  const bool ok = CopySparse(m_fd, out, static_cast<off_t>(std::uint64_t{m_sectors} * kSector));
  ::close(out);
  if (!ok) *error = "cannot copy the disk to " + path;
  return ok;
}

std::shared_ptr<DiskStore> DiskStore::Import(const std::string& image, const std::string& path, std::uint32_t sectors) {
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return nullptr;
  std::shared_ptr<DiskStore> store = Create(path, sectors);
  // After a failed copy the store goes out of scope unkept, and its destructor removes the new
  // file. An image shorter than the disk leaves the remainder zero.
  const bool ok = store && CopySparse(in, store->m_fd, static_cast<off_t>(std::uint64_t{sectors} * kSector));
  ::close(in);
  return ok ? store : nullptr;
}

void SetDiskFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_folder = folder;
}

// The station folder as the station finds it: TANDREL_HOME, else the
// folder of the program.
std::string StationFolder() {
  if (const char* home = std::getenv("TANDREL_HOME"); home != nullptr && *home != '\0') return home;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::temp_directory_path(ec).string() : exe.parent_path().string();
}

std::string DiskFolder() {
  std::lock_guard<std::mutex> lock(g_folderLock);
  return g_folder.empty() ? StationFolder() + "/simstate" : g_folder;
}

void NoteDiskInfoWrite(SimDrive& drive, std::uint32_t address, std::uint32_t length) {
  // The test is an overlap of half-open ranges, so one byte inside the block is enough. The block
  // spans 0x3754 to 0x3786: a write of 0x54 bytes at 0x3700 stops just short, one of 0x55 bytes
  // applies it.
  if (address < kDiskInfoAddress + kDiskInfoLength && address + length > kDiskInfoAddress) ApplyDiskInfo(drive);
}

bool ApplyDiskInfo(SimDrive& drive) {
  std::uint8_t b[kDiskInfoLength];
  drive.ram[0].Read(kDiskInfoAddress, b, sizeof b);
  // Fields are decoded into a copy that replaces drive.disks at the end, so an early false return
  // leaves the drive's sizes, starts and unit map as they were.
  DiskModel next = drive.disks;
  for (int d = 0; d < 4; ++d) {
    // Bytes 00 01 00 00 at offset 4 make disk 1 65536 sectors long. RAM that was not written yet
    // reads as zero, which gives a size of 0 and so no new disk file.
    next.sizes[d] = Be32(b + 4 * d);
    next.starts[d] = Be32(b + 16 + 4 * d);
    next.fsOffsets[d] = static_cast<std::uint16_t>(b[32 + 2 * d] << 8 | b[33 + 2 * d]);
    next.types[d] = b[40 + d];
    next.lunDisk[d] = b[44 + d];
  }
  next.protection = b[48];
  next.count = b[49];
  std::string folder;
  for (int d = 0; d < 4 && drive.config.plainDisks; ++d) {
    if (next.sizes[d] == 0) continue;
    if (next.stores[d]) {
      if (next.stores[d]->Sectors() != next.sizes[d] && !next.stores[d]->Resize(next.sizes[d])) return false;
      continue;
    }
    if (folder.empty()) {
      folder = DiskFolder();
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
    }
    next.stores[d] = DiskStore::Create(folder + "/" + FileNameOf(drive, d), next.sizes[d]);
    if (!next.stores[d]) return false;
  }
  next.active = true;
  ++next.changes;
  drive.disks = next;
  return true;
}

// Maps a unit through the lunDisk bytes. With count 2 and lunDisk starting 1, 0, unit 0 shows disk
// 1, unit 1 shows disk 0 and unit 2 gives -1. A count of 0 is taken as 1, so unit 0 can still show
// a disk.
int DiskOfUnit(const SimDrive& drive, int lun) {
  const DiskModel& m = drive.disks;
  if (!m.active || lun < 0 || lun >= 4 || lun >= std::max<int>(m.count, 1)) return -1;
  const int d = m.lunDisk[static_cast<std::size_t>(lun)];
  if (d >= 4) return -1;
  if (drive.config.plainDisks) return m.stores[static_cast<std::size_t>(d)] ? d : -1;
  return m.sizes[static_cast<std::size_t>(d)] != 0 ? d : -1;
}

const FlashLayout& CurrentLayout(SimDrive& drive) {
  DiskModel& m = drive.disks;
  const std::uint64_t changes = drive.nandArray.TableChanges();
  // A failed decode is cached like a good one, so it is logged once per table change and not on
  // each command.
  if (!m.layout || m.layoutAt != changes) {
    auto layout = std::make_shared<FlashLayout>(DecodeFlashLayout(drive));
    if (!layout->ok) drive.Log("disks: the tables on the flash do not decode: " + layout->why);
    m.layout = std::move(layout);
    m.layoutAt = changes;
  }
  return *m.layout;
}

std::uint32_t DiskSectors(const SimDrive& drive, int disk) {
  if (disk < 0 || disk >= 4) return 0;
  const DiskModel& m = drive.disks;
  if (drive.config.plainDisks) return m.stores[static_cast<std::size_t>(disk)] ? m.stores[static_cast<std::size_t>(disk)]->Sectors() : 0;
  return m.sizes[static_cast<std::size_t>(disk)];
}

namespace {

// What a read of one page of the data area meets: the frames the page's
// plane uses and whether each corrects its cell errors.
struct PageRead {
  std::vector<Frame> frames;
  std::vector<bool> uncorrectable;  // per frame
};

// Asks the array for the page's wrong bits and counts them per frame by byte position; bits
// outside the frames count for none. The data itself is not looked at.
PageRead ReadPage(SimDrive& drive, const FlashLayout& layout, const Partition& part, std::uint32_t block, int page) {
  NandArray& nand = drive.nandArray;
  PageRead read;
  read.frames = FramesOfPlane(layout, part, nand.PlaneOf(block), nand.Config());
  read.uncorrectable.assign(read.frames.size(), false);
  std::vector<int> bits;
  NandArray::ReadMode mode;
  mode.slc = part.slc;
  nand.ErrorBits(block, page, mode, bits);
  // Column faults are not cell errors: they act on the data below.
  const int plane = nand.PlaneOf(block);
  std::vector<int> columnBits;
  for (const ColumnFault& f : nand.Config().columns)
    if (f.plane == plane) columnBits.push_back(f.bit);
  std::vector<int> errors(read.frames.size(), 0);
  for (int bit : bits) {
    if (std::find(columnBits.begin(), columnBits.end(), bit) != columnBits.end()) continue;
    const int byte = bit / 8;
    for (std::size_t f = 0; f < read.frames.size(); ++f)
      if (byte >= read.frames[f].start && byte < read.frames[f].start + read.frames[f].length) ++errors[f];
  }
  // The limit itself still corrects: with eccLevel 40, 40 errors pass and 41 make the frame
  // uncorrectable.
  for (std::size_t f = 0; f < errors.size(); ++f) read.uncorrectable[f] = errors[f] > part.eccLevel;
  return read;
}

// The bad columns of the plane that the frame table does not list, as they
// change the sectors of frame `f`: stuck bits read their value, flaky ones
// flip on some reads.
void ApplyColumns(SimDrive& drive, const Partition& part, std::uint32_t block, const Frame& frame, int frameIndex,
                  int firstSector, int sectors, std::uint8_t* out) {
  NandArray& nand = drive.nandArray;
  const int plane = nand.PlaneOf(block);
  for (const ColumnFault& c : nand.Config().columns) {
    if (c.plane != plane) continue;
    // Turns a physical column into a sector and byte of the caller's buffer. Take frame start 0,
    // column 530, two listed columns below it, 2 sectors per frame, frameIndex 3 and firstSector
    // 4: the data position is 528, so the sector is 3 * 2 + 1 - 4 = 3 and the byte 16.
    const int column = c.bit / 8 - frame.start;
    if (column < 0 || column >= frame.length) continue;
    int skipped = 0;
    bool listed = false;
    for (const FrameColumn& l : frame.listed) {
      if (l.column == column && (l.mask >> (c.bit % 8) & 1) != 0) listed = true;
      if (l.column < column) ++skipped;
    }
    const int at = column - skipped;  // listed columns hold no data
    if (listed || at >= 512 * part.sectorsPerFrame) continue;
    const int sector = frameIndex * part.sectorsPerFrame + at / 512 - firstSector;
    if (sector < 0 || sector >= sectors) continue;
    std::uint8_t& byte = out[static_cast<std::size_t>(sector) * kSector + static_cast<std::size_t>(at % 512)];
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (c.bit % 8));
    if (c.value == 0) byte = static_cast<std::uint8_t>(byte & ~bit);
    else if (c.value == 1) byte = static_cast<std::uint8_t>(byte | bit);
    else if (static_cast<int>(drive.NextRandom() % 100) < c.percent) byte ^= bit;
  }
}

// Storage block 3 with 256 pages per block and page 5 is index 773.
std::uint32_t StoragePage(const NandArray& nand, std::uint32_t block, int page) {
  return nand.StorageBlock(block) * static_cast<std::uint32_t>(nand.Config().pages) + static_cast<std::uint32_t>(page);
}

}  // namespace

DiskIo ReadDisk(SimDrive& drive, int disk, std::uint32_t lba, std::uint32_t count, std::uint8_t* out) {
  const std::uint32_t size = DiskSectors(drive, disk);
  if (size == 0) return DiskIo::NoMedium;
  if (std::uint64_t{lba} + count > size) return DiskIo::OutOfRange;
  DiskModel& m = drive.disks;
  if (drive.config.plainDisks) {
    if (!m.stores[static_cast<std::size_t>(disk)]->Read(lba, count, out)) return DiskIo::ReadError;
  } else {
    const FlashLayout& layout = CurrentLayout(drive);
    if (!layout.ok) return DiskIo::NoMedium;
    NandArray& nand = drive.nandArray;
    for (std::uint32_t i = 0; i < count;) {
      SectorPlace place;
      const std::uint32_t logical = m.starts[static_cast<std::size_t>(disk)] + lba + i;
      if (!PlaceOfSector(layout, logical, &place)) return DiskIo::ReadError;  // no block behind it
      const Partition& part = *place.partition;
      // Each pass stays within one page, because the next logical sector may lie in another block.
      // With 32 sectors per page, a read of 10 starting at sector 30 becomes a run of 2, then a
      // fresh lookup for the other 8.
      const int run = static_cast<int>(std::min<std::uint32_t>(count - i, static_cast<std::uint32_t>(part.sectorsPerPage - place.sector)));
      std::uint8_t* at = out + std::size_t{i} * kSector;
      const std::uint32_t storage = StoragePage(nand, place.block, place.page);
      if (!nand.Data().Read(storage, place.sector, run, at)) return DiskIo::ReadError;
      if (nand.Data().Holds(storage)) {
        const PageRead read = ReadPage(drive, layout, part, place.block, place.page);
        for (int s = place.sector; s < place.sector + run; ++s) {
          const int f = s / part.sectorsPerFrame;
          if (f >= static_cast<int>(read.frames.size()) || read.uncorrectable[static_cast<std::size_t>(f)])
            return DiskIo::ReadError;
        }
        // The loop above has checked that these frames exist. Column faults go in after it and do
        // not fail the read: the host gets the changed bytes with Ok.
        for (int f = place.sector / part.sectorsPerFrame; f <= (place.sector + run - 1) / part.sectorsPerFrame; ++f)
          ApplyColumns(drive, part, place.block, read.frames[static_cast<std::size_t>(f)], f, place.sector, run, at);
      }
      i += static_cast<std::uint32_t>(run);
    }
  }
  const std::uint32_t flaky = m.flakySector[static_cast<std::size_t>(disk)];
  // The first test keeps the subtraction from wrapping. The default 0xFFFFFFFF never matches, as a
  // range that passed the size check ends at 0xFFFFFFFE at the latest. One bit changes and the
  // result is still Ok.
  if (flaky >= lba && flaky - lba < count) out[std::size_t{flaky - lba} * kSector + 7] ^= 0x10;
  return DiskIo::Ok;
}

DiskIo WriteDisk(SimDrive& drive, int disk, std::uint32_t lba, std::uint32_t count, const std::uint8_t* data) {
  const std::uint32_t size = DiskSectors(drive, disk);
  if (size == 0) return DiskIo::NoMedium;
  if (std::uint64_t{lba} + count > size) return DiskIo::OutOfRange;
  DiskModel& m = drive.disks;
  if (drive.config.plainDisks)
    return m.stores[static_cast<std::size_t>(disk)]->Write(lba, count, data) ? DiskIo::Ok : DiskIo::WriteError;
  const FlashLayout* layout = &CurrentLayout(drive);
  if (!layout->ok) return DiskIo::NoMedium;
  NandArray& nand = drive.nandArray;
  for (std::uint32_t i = 0; i < count;) {
    SectorPlace place;
    const std::uint32_t logical = m.starts[static_cast<std::size_t>(disk)] + lba + i;
    if (!PlaceOfSector(*layout, logical, &place)) {
      ++i;  // no block behind the sector: the firmware drops it
      continue;
    }
    const int run = static_cast<int>(
        std::min<std::uint32_t>(count - i, static_cast<std::uint32_t>(place.partition->sectorsPerPage - place.sector)));
    const std::uint32_t block = place.block;
    const std::uint32_t storage = StoragePage(nand, block, place.page);
    // Advanced before the checks so that a dropped run still moves the loop on; the write below
    // subtracts run again to find its data. Dropped runs leave the result Ok, so the host is told
    // nothing.
    i += static_cast<std::uint32_t>(run);
    // A write-protected plane or a bad block keeps nothing; a page that
    // holds data is written again only after an erase, which an
    // erase-fail block refuses (it keeps the old data).
    if (nand.IsWriteProtected(block) || nand.IsFactoryBad(block)) continue;
    if (nand.Data().Holds(storage) && nand.EraseFails(block)) continue;
    if (nand.Bytes(block, place.page) != nullptr) {
      // A table page in the way: the firmware erases the block for its data.
      if (nand.Erase(block) != NandArray::OpResult::Ok) continue;
      // Erasing a table page may make CurrentLayout replace the layout, which can free the old
      // one. That is why layout is a pointer that is set again, and why block, storage and run are
      // copied out of place beforehand.
      layout = &CurrentLayout(drive);
      if (!layout->ok) return DiskIo::WriteError;
    }
    if (!nand.Data().Write(storage, place.sector, run, data + std::size_t{i - static_cast<std::uint32_t>(run)} * kSector))
      return DiskIo::WriteError;
  }
  return DiskIo::Ok;
}

bool HandleDiskCommand(CommandCall& call) {
  const int d = DiskOfUnit(call.drive, call.lun);
  if (d < 0) return false;
  DiskModel& m = call.drive.disks;
  const std::uint8_t opcode = call.cdb[0];
  // Tested before the opcode filter, so every command to a disk unit gets this answer while no
  // medium is reported, even one the unit's own handler would take.
  if (call.drive.NoMediumReported()) {
    call.CheckCondition(0x02, 0x3A, 0x00);  // medium not present
    return true;
  }
  // Commands other than TEST UNIT READY, SYNCHRONIZE CACHE, READ CAPACITY, READ(10) and WRITE(10)
  // go back to the unit's own handler and do not use up the not-ready count.
  if (opcode != 0x00 && opcode != 0x35 && opcode != 0x25 && opcode != 0x28 && opcode != 0x2A) return false;
  if (!call.drive.config.plainDisks && !CurrentLayout(call.drive).ok) {
    call.CheckCondition(0x02, 0x3A, 0x00);  // no firmware data: no medium
    return true;
  }
  if (m.notReadyLeft > 0) {
    --m.notReadyLeft;
    call.CheckCondition(0x02, 0x04, 0x01);  // becoming ready
    return true;
  }
  const std::uint32_t sectors = DiskSectors(call.drive, d);
  switch (opcode) {
    case 0x00:
    case 0x35: return true;  // TEST UNIT READY, SYNCHRONIZE CACHE: ready, nothing cached
    case 0x25: {
      // READ CAPACITY returns the last address, not the number of sectors, then the sector size:
      // 65536 sectors give 00 00 FF FF 00 00 02 00.
      const std::uint32_t last = sectors - 1;
      const std::uint8_t reply[8] = {static_cast<std::uint8_t>(last >> 24), static_cast<std::uint8_t>(last >> 16),
                                     static_cast<std::uint8_t>(last >> 8),  static_cast<std::uint8_t>(last),
                                     0, 0, 0x02, 0x00};
      call.Reply(reply, sizeof reply);
      return true;
    }
    default: break;
  }
  const std::uint32_t lba = call.Be(2, 4), count = call.Be(7, 2);
  if (std::uint64_t{lba} + count > sectors) {
    call.CheckCondition(0x05, 0x21, 0x00);  // LBA out of range
    return true;
  }
  // ReadDisk and WriteDisk take no buffer size, so the whole transfer must be known to fit before
  // they are called. A count of 0 needs no buffer and moves nothing.
  if (std::uint64_t{count} * kSector > call.length || (count > 0 && call.data == nullptr)) {
    call.InvalidField();
    return true;
  }
  const bool write = opcode == 0x2A;
  // With protection 0x21, disk 0 refuses writes (bit 0) and disk 1 refuses reads (bit 5).
  if ((m.protection >> (write ? d : d + 4)) & 1) {
    call.CheckCondition(0x07, 0x27, 0x00);  // DATA PROTECT, write protected
    return true;
  }
  const DiskIo io = write ? WriteDisk(call.drive, d, lba, count, call.data) : ReadDisk(call.drive, d, lba, count, call.data);
  switch (io) {
    case DiskIo::Ok: call.transferred = count * kSector; break;
    case DiskIo::NoMedium: call.CheckCondition(0x02, 0x3A, 0x00); break;
    case DiskIo::OutOfRange: call.CheckCondition(0x05, 0x21, 0x00); break;
    default: call.CheckCondition(0x03, write ? 0x0C : 0x11, 0x00);  // write error / unrecovered read error
  }
  return true;
}

bool ExportDisk(Station& station, int drive, int disk, const std::string& path, std::string* error) {
  bool ok = false;
  const bool found = station.WithDrive(drive, [&](SimDrive& d) {
    const std::uint32_t sectors = DiskSectors(d, disk);
    if (sectors == 0) {
      *error = "no disk " + std::to_string(disk);
      return;
    }
    if (d.config.plainDisks) {
      ok = d.disks.stores[static_cast<std::size_t>(disk)]->Export(path, error);
      return;
    }
    std::shared_ptr<DiskStore> out = DiskStore::Create(path, sectors);
    if (!out) {
      *error = "cannot create " + path;
      return;
    }
    std::vector<std::uint8_t> chunk(std::size_t{kSector} * 256);
    const std::vector<std::uint8_t> zero(kSector, 0);
    for (std::uint32_t at = 0; at < sectors; at += 256) {
      const std::uint32_t n = std::min<std::uint32_t>(256, sectors - at);
      if (ReadDisk(d, disk, at, n, chunk.data()) != DiskIo::Ok) {
        // One bad sector fails the whole chunk, so it is read again sector by sector and just the
        // unreadable ones become zeros.
        for (std::uint32_t s = 0; s < n; ++s)
          if (ReadDisk(d, disk, at + s, 1, chunk.data() + std::size_t{s} * kSector) != DiskIo::Ok)
            std::copy(zero.begin(), zero.end(), chunk.begin() + static_cast<std::ptrdiff_t>(std::size_t{s} * kSector));
      }
      bool blank = true;
      for (std::size_t i = 0; i < std::size_t{n} * kSector && blank; ++i) blank = chunk[i] == 0;
      // An all-zero chunk is not written: Create made a file that reads as zero there, and the
      // image stays sparse.
      if (!blank && !out->Write(at, n, chunk.data())) {
        *error = "cannot write " + path;
        return;
      }
    }
    // Without Keep the destructor of out would delete the finished image, as it does with a
    // partial one after the early return above.
    ok = out->Keep();
  });
  if (!found) *error = "no drive " + std::to_string(drive);
  return found && ok;
}

}  // namespace sim
