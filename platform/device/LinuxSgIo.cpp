// SCSI pass-through with the Linux SG_IO ioctl.
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/device/LinuxBackend.h"

namespace device {
namespace {

// Host and driver codes of the SCSI midlayer (scsi.h of the kernel).
constexpr std::uint16_t kDidOk = 0x00;
constexpr std::uint16_t kDidNoConnect = 0x01;
constexpr std::uint16_t kDidTimeOut = 0x03;
constexpr std::uint16_t kDriverTimeout = 0x06;
// Says that sense data is present, which is no transport failure; the SCSI status byte tells how
// the command ended.
constexpr std::uint16_t kDriverSense = 0x08;

int KernelSgIo(int fd, sg_io_hdr_t* header) { return ioctl(fd, SG_IO, header); }

// Atomic, so that a test can swap the call while another thread sends. It never holds null, which
// lets SendSgRequest call it unchecked.
std::atomic<SgIoCall> g_sgIo{&KernelSgIo};

}  // namespace

SgIoCall SetSgIoCall(SgIoCall call) { return g_sgIo.exchange(call != nullptr ? call : &KernelSgIo); }

// The order of the checks matters: after a failed ioctl the other fields say nothing, and a
// time-out must be picked out before the general host and driver errors. Host 0 with driver 0x08
// and status 0x02 is Completed with status 2, left for the caller to judge.
ScsiResult TranslateSgResult(const SgCompletion& c) {
  ScsiResult r;
  if (c.ioctlResult < 0) {
    r.outcome = c.ioctlErrno == ETIMEDOUT ? PassThroughOutcome::TimedOut : PassThroughOutcome::Failed;
    // A failure must not carry error 0, so a missing errno becomes EIO.
    r.systemError = c.ioctlErrno != 0 ? c.ioctlErrno : EIO;
    return r;
  }
  // Only the low four bits hold the driver code: 0x18 counts as 0x08.
  const std::uint16_t driver = c.driverStatus & 0x0F;
  if (c.hostStatus == kDidTimeOut || driver == kDriverTimeout) {
    r.outcome = PassThroughOutcome::TimedOut;
    r.systemError = ETIMEDOUT;
    return r;
  }
  if (c.hostStatus != kDidOk) {
    r.outcome = PassThroughOutcome::Failed;
    r.systemError = c.hostStatus == kDidNoConnect ? ENODEV : EIO;
    return r;
  }
  if (driver != 0 && driver != kDriverSense) {
    r.outcome = PassThroughOutcome::Failed;
    r.systemError = EIO;
    return r;
  }
  r.outcome = PassThroughOutcome::Completed;
  r.status = c.status;
  return r;
}

ScsiResult SendSgRequest(int fd, const ScsiRequest& request) {
  ScsiResult bad;
  bad.systemError = EINVAL;
  // These limits protect the copies below: the command goes into a 16-byte array and buffered data
  // into `area`. A request that breaks them never reaches the kernel.
  if (request.cdb == nullptr || request.cdbLength < 6 || request.cdbLength > 16 ||
      (request.data == nullptr && request.length > 0) ||
      (request.buffered && request.length > kBufferedLimit))
    return bad;

  // The buffered form carries the data in a request-owned area.
  unsigned char area[kBufferedLimit];
  void* data = request.data;
  if (request.buffered && request.length > 0) {
    std::memset(area, 0, sizeof area);
    // Only a write has data to bring along; for a read the area stays zeroed until the device
    // fills it.
    if (!request.dataIn) std::memcpy(area, request.data, request.length);
    data = area;
  }

  unsigned char sense[32] = {};
  unsigned char cdb[16] = {};
  std::memcpy(cdb, request.cdb, static_cast<std::size_t>(request.cdbLength));
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.interface_id = 'S';
  hdr.dxfer_direction = request.length == 0 ? SG_DXFER_NONE : (request.dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
  hdr.cmd_len = static_cast<unsigned char>(request.cdbLength);
  // Smaller than the 32-byte `sense` array, so the kernel cannot write past its end.
  hdr.mx_sb_len = 24;
  hdr.dxfer_len = request.length;
  hdr.dxferp = request.length == 0 ? nullptr : data;
  hdr.cmdp = cdb;
  hdr.sbp = sense;
  // The header wants milliseconds; a time-out of zero or less becomes 20 seconds, that is 20000.
  hdr.timeout = static_cast<unsigned>(request.timeoutSeconds > 0 ? request.timeoutSeconds : 20) * 1000u;

  SgCompletion c;
  c.ioctlResult = g_sgIo.load()(fd, &hdr);
  // Read straight after the call, before anything else can overwrite errno.
  c.ioctlErrno = c.ioctlResult < 0 ? errno : 0;
  c.status = hdr.status;
  c.hostStatus = hdr.host_status;
  c.driverStatus = hdr.driver_status;
  const ScsiResult r = TranslateSgResult(c);
  // A buffered read reaches the caller's memory only after completion, whatever the SCSI status;
  // on a time-out or failure that memory is left as it was.
  if (r.outcome == PassThroughOutcome::Completed && request.buffered && request.dataIn && request.length > 0)
    std::memcpy(request.data, area, request.length);
  return r;
}

}  // namespace device
