/*
 * Carries sector reads and writes either to a storage handle as SCSI commands or to an image file
 * by positioned I/O. On the storage side every command goes through one sender, which follows a
 * CHECK CONDITION with a second command to learn the cause. On the image side each transfer is
 * first held against the file's current size. Neither side retries, and a transfer that fails
 * midway may have moved part of its data.
 */
#include "platform/format/SectorTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/device/StorageBackend.h"

namespace format {

const char* StatusText(TargetStatus status) {
  switch (status) {
    case TargetStatus::Ok: return "ok";
    case TargetStatus::NotReady: return "unit not ready";
    case TargetStatus::WriteProtected: return "disk is write-protected";
    case TargetStatus::MediumError: return "medium error";
    case TargetStatus::OutOfRange: return "sector out of range";
    // Leaves the switch for the general text below, which also serves a value outside the enum.
    case TargetStatus::Failed: break;
  }
  return "command failed";
}

namespace {

constexpr std::uint32_t kMaxCommandSectors = 128;
constexpr std::uint8_t kCheckCondition = 0x02;

// SCSI command fields are big-endian: 0x00012345 is stored as 00 01 23 45.
void PutBe32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

// Commands go through m_handle in both ownership modes; m_owned is null for a borrowed handle and
// otherwise only keeps it alive.
class StorageTarget : public ISectorTarget {
 public:
  StorageTarget(device::IStorageHandle* handle, std::unique_ptr<device::IStorageHandle> owned)
      : m_handle(handle), m_owned(std::move(owned)) {}

  TargetStatus ReadCapacity(std::uint64_t* sectors) override {
    std::uint8_t cdb[10] = {0x25};
    std::uint8_t reply[8] = {};
    const TargetStatus s = Send(cdb, sizeof cdb, reply, sizeof reply, true);
    if (s != TargetStatus::Ok) return s;
    // The reply holds the last sector's address, not the count: 00 00 0B 3F is 2879, so the
    // capacity is 2880. The top byte is widened first because shifting it as an int could reach
    // the sign bit.
    const std::uint64_t last = (std::uint64_t{reply[0]} << 24) | (reply[1] << 16) | (reply[2] << 8) | reply[3];
    const std::uint32_t block = (std::uint32_t{reply[4]} << 24) | (reply[5] << 16) | (reply[6] << 8) | reply[7];
    // Transfers here are sized in 512-byte sectors, so a unit with other blocks is refused.
    if (block != kSectorSize) return TargetStatus::Failed;
    *sectors = last + 1;
    return TargetStatus::Ok;
  }

  TargetStatus Read(std::uint64_t lba, std::uint32_t count, void* out) override {
    return Transfer(0x28, lba, count, static_cast<std::uint8_t*>(out), true);
  }

  TargetStatus Write(std::uint64_t lba, std::uint32_t count, const void* data) override {
    return Transfer(0x2A, lba, count, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data)), false);
  }

  TargetStatus Sync() override {
    // Address and block count stay zero, which in this command means the whole medium.
    std::uint8_t cdb[10] = {0x35};
    return Send(cdb, sizeof cdb, nullptr, 0, false);
  }

 private:
  TargetStatus Transfer(std::uint8_t opcode, std::uint64_t lba, std::uint32_t count, std::uint8_t* data, bool in) {
    while (count > 0) {
      // 300 sectors go out as commands of 128, 128 and 44.
      const std::uint32_t n = std::min(count, kMaxCommandSectors);
      // Checked per command, so earlier pieces may already be transferred when this is returned.
      // Sector 0xFFFFFFFF is the last one that can be addressed.
      if (lba + n > 0x100000000ull) return TargetStatus::OutOfRange;  // past a 10-byte block's reach
      std::uint8_t cdb[10] = {opcode};
      PutBe32(cdb + 2, static_cast<std::uint32_t>(lba));
      // The address sits in bytes 2 to 5 and the sector count in bytes 7 and 8, high byte first.
      cdb[7] = static_cast<std::uint8_t>(n >> 8);
      cdb[8] = static_cast<std::uint8_t>(n);
      const TargetStatus s = Send(cdb, sizeof cdb, data, n * kSectorSize, in);
      if (s != TargetStatus::Ok) return s;
      lba += n;
      count -= n;
      data += static_cast<std::size_t>(n) * kSectorSize;
    }
    return TargetStatus::Ok;
  }

  TargetStatus Send(const std::uint8_t* cdb, int cdbLength, void* data, std::uint32_t length, bool in) {
    // An owning target built from a null handle ends here with Failed.
    if (m_handle == nullptr) return TargetStatus::Failed;
    device::ScsiRequest r;
    r.cdb = cdb;
    r.cdbLength = cdbLength;
    r.data = data;
    r.length = length;
    r.dataIn = in;
    r.timeoutSeconds = 20;
    const device::ScsiResult res = m_handle->PassThrough(r);
    if (res.outcome != device::PassThroughOutcome::Completed) return TargetStatus::Failed;
    if (res.status == 0) return TargetStatus::Ok;
    if (res.status != kCheckCondition) return TargetStatus::Failed;
    return SenseStatus();
  }

  // REQUEST SENSE after CHECK CONDITION. Where the system took the sense
  // already (auto-sense), the answer is empty and the failure stays general.
  TargetStatus SenseStatus() {
    // The 18 bytes asked for include byte 12, the additional sense code read below.
    std::uint8_t cdb[6] = {0x03, 0, 0, 0, 18, 0};
    std::uint8_t sense[18] = {};
    device::ScsiRequest r;
    r.cdb = cdb;
    r.cdbLength = 6;
    r.data = sense;
    r.length = sizeof sense;
    r.dataIn = true;
    // Sent directly and not through Send, so a failing REQUEST SENSE can't trigger another one.
    const device::ScsiResult res = m_handle->PassThrough(r);
    if (res.outcome != device::PassThroughOutcome::Completed || res.status != 0) return TargetStatus::Failed;
    // The sense key is the low four bits; the upper bits are separate flags.
    switch (sense[2] & 0x0F) {
      case 0x02: return TargetStatus::NotReady;
      case 0x03: return TargetStatus::MediumError;
      case 0x07: return TargetStatus::WriteProtected;
      // An illegal request has many causes; only additional code 0x21 means the address was out of
      // range.
      case 0x05: return sense[12] == 0x21 ? TargetStatus::OutOfRange : TargetStatus::Failed;
      default: return TargetStatus::Failed;
    }
  }

  device::IStorageHandle* m_handle;
  std::unique_ptr<device::IStorageHandle> m_owned;
};

// Owns the descriptor and closes it on destruction.
class ImageTarget : public ISectorTarget {
 public:
  explicit ImageTarget(int fd) : m_fd(fd) {}
  ~ImageTarget() override { ::close(m_fd); }

  TargetStatus ReadCapacity(std::uint64_t* sectors) override {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return TargetStatus::Failed;
    *sectors = static_cast<std::uint64_t>(st.st_size) / kSectorSize;
    return TargetStatus::Ok;
  }

  TargetStatus Read(std::uint64_t lba, std::uint32_t count, void* out) override {
    if (!InRange(lba, count)) return TargetStatus::OutOfRange;
    const std::size_t bytes = static_cast<std::size_t>(count) * kSectorSize;
    return Whole(::pread(m_fd, out, bytes, static_cast<off_t>(lba * kSectorSize)), bytes);
  }

  TargetStatus Write(std::uint64_t lba, std::uint32_t count, const void* data) override {
    if (!InRange(lba, count)) return TargetStatus::OutOfRange;
    const std::size_t bytes = static_cast<std::size_t>(count) * kSectorSize;
    return Whole(::pwrite(m_fd, data, bytes, static_cast<off_t>(lba * kSectorSize)), bytes);
  }

  TargetStatus Sync() override { return ::fdatasync(m_fd) == 0 ? TargetStatus::Ok : TargetStatus::Failed; }

 private:
  // The size is read anew for each transfer. Without this check a write past the end would make
  // the file grow.
  bool InRange(std::uint64_t lba, std::uint32_t count) {
    std::uint64_t sectors = 0;
    return ReadCapacity(&sectors) == TargetStatus::Ok && lba + count <= sectors;
  }
  static TargetStatus Whole(ssize_t done, std::size_t bytes) {
    // A short transfer counts as a failure and isn't continued.
    return done == static_cast<ssize_t>(bytes) ? TargetStatus::Ok : TargetStatus::Failed;
  }

  int m_fd;
};

}  // namespace

std::unique_ptr<ISectorTarget> MakeStorageTarget(device::IStorageHandle* handle) {
  return std::make_unique<StorageTarget>(handle, nullptr);
}

std::unique_ptr<ISectorTarget> MakeOwningStorageTarget(std::unique_ptr<device::IStorageHandle> handle) {
  // Taken before the move, since the order in which arguments are evaluated isn't fixed.
  device::IStorageHandle* raw = handle.get();
  return std::make_unique<StorageTarget>(raw, std::move(handle));
}

std::unique_ptr<ISectorTarget> OpenImageTarget(const std::string& path) {
  // Without O_CREAT a missing file is an error; O_CLOEXEC keeps the descriptor out of programs
  // started later.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<ImageTarget>(fd);
}

}  // namespace format
