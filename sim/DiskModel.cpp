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

namespace sim {
namespace {

constexpr std::uint32_t kSector = 512;

std::mutex g_folderLock;
std::string g_folder;
std::atomic<unsigned> g_storeNumber{0};

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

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
  if (::ftruncate(fd, static_cast<off_t>(std::uint64_t{sectors} * kSector)) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::shared_ptr<DiskStore>(new DiskStore(fd, path, sectors));
}

DiskStore::~DiskStore() {
  ::close(m_fd);
  ::unlink(m_path.c_str());
}

bool DiskStore::Resize(std::uint32_t sectors) {
  if (::ftruncate(m_fd, static_cast<off_t>(std::uint64_t{sectors} * kSector)) != 0) return false;
  m_sectors = sectors;
  return true;
}

bool DiskStore::Read(std::uint32_t lba, std::uint32_t count, std::uint8_t* out) const {
  const std::size_t bytes = std::size_t{count} * kSector;
  return std::uint64_t{lba} + count <= m_sectors &&
         ::pread(m_fd, out, bytes, static_cast<off_t>(std::uint64_t{lba} * kSector)) == static_cast<ssize_t>(bytes);
}

bool DiskStore::Write(std::uint32_t lba, std::uint32_t count, const std::uint8_t* data) {
  const std::size_t bytes = std::size_t{count} * kSector;
  return std::uint64_t{lba} + count <= m_sectors &&
         ::pwrite(m_fd, data, bytes, static_cast<off_t>(std::uint64_t{lba} * kSector)) == static_cast<ssize_t>(bytes);
}

namespace {

// Copies the data regions of `from` (the first `end` bytes) to `to`, so
// holes stay holes.
bool CopySparse(int from, int to, off_t end) {
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (off_t pos = 0; ok && pos < end;) {
    const off_t data = ::lseek(from, pos, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t at = data; ok && at < hole;) {
      const ssize_t n = ::pread(from, buffer.data(), static_cast<std::size_t>(std::min<off_t>(hole - at, 1 << 20)), at);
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
  if (address < kDiskInfoAddress + kDiskInfoLength && address + length > kDiskInfoAddress) ApplyDiskInfo(drive);
}

bool ApplyDiskInfo(SimDrive& drive) {
  std::uint8_t b[kDiskInfoLength];
  drive.ram[0].Read(kDiskInfoAddress, b, sizeof b);
  DiskModel next = drive.disks;
  for (int d = 0; d < 4; ++d) {
    next.sizes[d] = Be32(b + 4 * d);
    next.starts[d] = Be32(b + 16 + 4 * d);
    next.fsOffsets[d] = static_cast<std::uint16_t>(b[32 + 2 * d] << 8 | b[33 + 2 * d]);
    next.types[d] = b[40 + d];
    next.lunDisk[d] = b[44 + d];
  }
  next.protection = b[48];
  next.count = b[49];
  std::string folder;
  for (int d = 0; d < 4; ++d) {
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

int DiskOfUnit(const SimDrive& drive, int lun) {
  const DiskModel& m = drive.disks;
  if (!m.active || lun < 0 || lun >= 4 || lun >= std::max<int>(m.count, 1)) return -1;
  const int d = m.lunDisk[static_cast<std::size_t>(lun)];
  return d < 4 && m.stores[static_cast<std::size_t>(d)] ? d : -1;
}

bool HandleDiskCommand(CommandCall& call) {
  const int d = DiskOfUnit(call.drive, call.lun);
  if (d < 0) return false;
  DiskModel& m = call.drive.disks;
  DiskStore& store = *m.stores[static_cast<std::size_t>(d)];
  const std::uint8_t opcode = call.cdb[0];
  if (call.drive.NoMediumReported()) {
    call.CheckCondition(0x02, 0x3A, 0x00);  // medium not present
    return true;
  }
  if (m.notReadyLeft > 0 && opcode != 0x03 && opcode != 0x12) {
    --m.notReadyLeft;
    call.CheckCondition(0x02, 0x04, 0x01);  // becoming ready
    return true;
  }
  switch (opcode) {
    case 0x00:
    case 0x35: return true;  // TEST UNIT READY, SYNCHRONIZE CACHE: ready, nothing cached
    case 0x25: {
      const std::uint32_t last = store.Sectors() - 1;
      const std::uint8_t reply[8] = {static_cast<std::uint8_t>(last >> 24), static_cast<std::uint8_t>(last >> 16),
                                     static_cast<std::uint8_t>(last >> 8),  static_cast<std::uint8_t>(last),
                                     0, 0, 0x02, 0x00};
      call.Reply(reply, sizeof reply);
      return true;
    }
    case 0x28:
    case 0x2A: break;
    default: return false;
  }
  const std::uint32_t lba = call.Be(2, 4), count = call.Be(7, 2);
  if (std::uint64_t{lba} + count > store.Sectors()) {
    call.CheckCondition(0x05, 0x21, 0x00);  // LBA out of range
    return true;
  }
  if (std::uint64_t{count} * kSector > call.length || (count > 0 && call.data == nullptr)) {
    call.InvalidField();
    return true;
  }
  const bool write = opcode == 0x2A;
  if ((m.protection >> (write ? d : d + 4)) & 1) {
    call.CheckCondition(0x07, 0x27, 0x00);  // DATA PROTECT, write protected
    return true;
  }
  const bool ok = write ? store.Write(lba, count, call.data) : store.Read(lba, count, call.data);
  if (!ok) {
    call.CheckCondition(0x03, write ? 0x0C : 0x11, 0x00);  // write error / unrecovered read error
    return true;
  }
  const std::uint32_t flaky = m.flakySector[static_cast<std::size_t>(d)];
  if (!write && flaky >= lba && flaky - lba < count) call.data[std::size_t{flaky - lba} * kSector + 7] ^= 0x10;
  call.transferred = count * kSector;
  return true;
}

bool ExportDisk(Station& station, int drive, int disk, const std::string& path, std::string* error) {
  bool ok = false;
  const bool found = station.WithDrive(drive, [&](SimDrive& d) {
    if (disk < 0 || disk >= 4 || !d.disks.stores[static_cast<std::size_t>(disk)]) {
      *error = "no disk " + std::to_string(disk);
      return;
    }
    ok = d.disks.stores[static_cast<std::size_t>(disk)]->Export(path, error);
  });
  if (!found) *error = "no drive " + std::to_string(drive);
  return found && ok;
}

}  // namespace sim
