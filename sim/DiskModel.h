// The drive's disks as its logical units show them after a LUN change: the
// engine downloads the disk information block (controller RAM 0x3754, 51
// bytes: four 32-bit sizes, four 32-bit starts, four 16-bit file-system
// offsets, four type codes, four LUN bytes, the protection byte and the disk
// count, the 32-bit and 16-bit fields big-endian), and from then on LUN l
// shows disk `lun[l]` with its size and protection. Disk d's sector s is
// logical sector start[d] + s of the firmware, served from the flash
// through the system tables the drive holds (FlashLayout.h): a drive whose
// tables do not decode reports no medium. A drive whose station file says
// `plaindisks=1` keeps each disk in a sparse file of its own instead (for
// tests of the layers above the flash).
// A write to a write-protected disk answers DATA PROTECT; a not-ready count
// makes the next commands to a disk unit answer NOT READY (becoming ready).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class Station;
struct SimDrive;
struct CommandCall;
struct FlashLayout;

inline constexpr std::uint32_t kDiskInfoAddress = 0x3754;
inline constexpr std::uint32_t kDiskInfoLength = 51;

// One disk's sectors in a sparse file.
class DiskStore {
 public:
  // Null when the file cannot be made.
  static std::shared_ptr<DiskStore> Create(const std::string& path, std::uint32_t sectors);
  // An existing file sized to `sectors` sectors, removed with the store
  // unless kept; null when it cannot be opened.
  static std::shared_ptr<DiskStore> Open(const std::string& path, std::uint32_t sectors);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  std::uint32_t Sectors() const { return m_sectors; }
  bool Resize(std::uint32_t sectors);
  bool Read(std::uint32_t lba, std::uint32_t count, std::uint8_t* out) const;
  bool Write(std::uint32_t lba, std::uint32_t count, const std::uint8_t* data);
  // Gives the sectors' room back to the file system (they read zero).
  void Discard(std::uint32_t lba, std::uint32_t count);
  // Copies the disk to a new image file, keeping its holes.
  bool Export(const std::string& path, std::string* error) const;
  // A new disk file at `path` holding the sectors of an image Export wrote;
  // null when either file fails.
  static std::shared_ptr<DiskStore> Import(const std::string& image, const std::string& path, std::uint32_t sectors);
  const std::string& Path() const { return m_path; }
  // Leaves the file in place when the store goes; true.
  bool Keep();

 private:
  DiskStore(int fd, std::string path, std::uint32_t sectors) : m_fd(fd), m_path(std::move(path)), m_sectors(sectors) {}
  int m_fd;
  std::string m_path;
  std::uint32_t m_sectors;
  bool m_kept = false;
};

struct DiskModel {
  bool active = false;  // a disk information block has been downloaded
  std::array<std::uint32_t, 4> sizes{}, starts{};
  std::array<std::uint16_t, 4> fsOffsets{};
  std::array<std::uint8_t, 4> types{}, lunDisk{};
  std::uint8_t protection = 0;  // bit d: disk d write-protected; bit d + 4: read-protected
  std::uint8_t count = 0;
  std::array<std::shared_ptr<DiskStore>, 4> stores;  // plain disks only
  // The layout last decoded from the flash, and the table changes it saw.
  std::shared_ptr<const FlashLayout> layout;
  std::uint64_t layoutAt = ~std::uint64_t{0};
  int changes = 0;       // disk information downloads so far
  int notReadyLeft = 0;  // commands to a disk unit still answered NOT READY
  // Sectors whose reads come back changed (a failing flash cell), per disk.
  std::array<std::uint32_t, 4> flakySector{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
};

// The folder of the disk files: set here, else "<station folder>/simstate"
// (the station folder is TANDREL_HOME, else the program's folder).
void SetDiskFolder(const std::string& folder);
std::string DiskFolder();

// A RAM write of space 0 covering the disk information block applies it.
void NoteDiskInfoWrite(SimDrive& drive, std::uint32_t address, std::uint32_t length);
// Applies the block now in RAM; false (nothing changed) when a disk file
// cannot be made.
bool ApplyDiskInfo(SimDrive& drive);

// The disk a unit shows (-1 when the unit is not a disk of the model).
int DiskOfUnit(const SimDrive& drive, int lun);

// The flash layout as the drive's tables give it now (decoded again after
// any table page changed).
const FlashLayout& CurrentLayout(SimDrive& drive);

enum class DiskIo { Ok, NoMedium, OutOfRange, ReadError, WriteError };
std::uint32_t DiskSectors(const SimDrive& drive, int disk);
// Sectors of a disk as a host command moves them; a read error leaves
// the sectors before the failing one in `out`.
DiskIo ReadDisk(SimDrive& drive, int disk, std::uint32_t lba, std::uint32_t count, std::uint8_t* out);
DiskIo WriteDisk(SimDrive& drive, int disk, std::uint32_t lba, std::uint32_t count, const std::uint8_t* data);
// Answers a standard command to a disk unit; false when the model does not
// take the command (the unit's own handler answers it then).
bool HandleDiskCommand(CommandCall& call);

// Writes disk `disk` of drive `drive` to an image file (its sectors as a
// host reads them; unreadable ones zero).
bool ExportDisk(Station& station, int drive, int disk, const std::string& path, std::string* error);

}  // namespace sim
