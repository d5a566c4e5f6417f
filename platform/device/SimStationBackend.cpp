// Storage backend over the simulated station.
#include <cstring>
#include <string>

#include "platform/device/SimBackend.h"
#include "platform/text/Ascii.h"
#include "sim/Station.h"

namespace device {
namespace {

// VolumeOf puts this before the decimal device number and UnitOfVolume strips it again, so both
// must use the same text.
constexpr char kVolumePrefix[] = "sim-volume-";

// Disk leaves the switch for the final return, which also catches a value outside the enumeration.
InterfaceClass ClassOf(sim::LunType type) {
  switch (type) {
    case sim::LunType::CdRom: return InterfaceClass::CdRom;
    case sim::LunType::Floppy: return InterfaceClass::Floppy;
    case sim::LunType::Disk: break;
  }
  return InterfaceClass::Disk;
}


// Copies the match out, so the caller does not depend on the lifetime of the unit list. On false,
// `unit` is left untouched.
bool FindUnit(sim::Station& station, const std::string& path, sim::StorageUnit* unit) {
  for (const sim::StorageUnit& u : station.Units())
    if (text::EqualsNoCase(u.path, path)) {
      *unit = u;
      return true;
    }
  return false;
}

// Shares ownership of the station, so a handle stays usable after its backend is gone. The unit is
// a copy made at opening; a drive unplugged since then shows only through the outcome of a
// command.
class SimHandle : public IStorageHandle {
 public:
  SimHandle(std::shared_ptr<sim::Station> station, sim::StorageUnit unit)
      : m_station(std::move(station)), m_unit(std::move(unit)) {}

  ScsiResult PassThrough(const ScsiRequest& request) override {
    ScsiResult result;
    // Bad requests end here without reaching the station, and the result keeps its default
    // outcome, Failed. A buffered request of 1024 bytes passes and one of 1025 fails; direct
    // requests have no limit here.
    if (request.cdb == nullptr || (request.data == nullptr && request.length > 0) ||
        (request.buffered && request.length > kBufferedLimit)) {
      result.systemError = 22;  // EINVAL
      return result;
    }
    sim::CommandRequest r;
    r.drive = m_unit.drive;
    r.lun = m_unit.lun;
    r.cdb = request.cdb;
    r.cdbLength = request.cdbLength;
    r.data = static_cast<std::uint8_t*>(request.data);
    r.length = request.length;
    r.dataIn = request.dataIn;
    r.buffered = request.buffered;
    r.timeoutSeconds = request.timeoutSeconds;
    const sim::CommandResult c = m_station->Execute(r);
    switch (c.outcome) {
      case sim::Outcome::Completed:
        result.outcome = PassThroughOutcome::Completed;
        result.status = c.status;
        break;
      case sim::Outcome::TimedOut:
        result.outcome = PassThroughOutcome::TimedOut;
        result.systemError = 110;  // ETIMEDOUT
        break;
      case sim::Outcome::Failed:
        result.outcome = PassThroughOutcome::Failed;
        // Presence is asked after the command, to tell a transport error on a present drive from a
        // drive that has vanished.
        result.systemError = m_station->IsPresent(m_unit.drive) ? 5 : 19;  // EIO, ENODEV
        break;
    }
    return result;
  }

  StorageNumber Number() const override { return {ClassOf(m_unit.type), m_unit.deviceNumber}; }
  std::string Path() const override { return m_unit.path; }

 private:
  std::shared_ptr<sim::Station> m_station;
  sim::StorageUnit m_unit;
};

class SimBackend : public IStorageBackend {
 public:
  explicit SimBackend(std::shared_ptr<sim::Station> station) : m_station(std::move(station)) {}

  std::string Describe() const override {
    return "simulated station, " + std::to_string(m_station->DriveCount()) + " drives";
  }

  std::vector<StorageInterface> Enumerate(InterfaceClass cls) override {
    std::vector<StorageInterface> out;
    for (const sim::StorageUnit& u : m_station->Units())
      if (ClassOf(u.type) == cls) out.push_back({u.path, u.deviceNumber});
    return out;
  }

  std::unique_ptr<IStorageHandle> Open(const std::string& path) override {
    sim::StorageUnit unit;
    if (!FindUnit(*m_station, path, &unit)) return nullptr;
    return std::make_unique<SimHandle>(m_station, unit);
  }

  StorageNumber NumberOf(const std::string& path) override {
    sim::StorageUnit unit;
    if (!FindUnit(*m_station, path, &unit)) return {};
    return {ClassOf(unit.type), unit.deviceNumber};
  }

  std::string VolumeOf(std::uint32_t deviceNumber) override {
    // The test for 0 keeps "no unit" from ever naming a volume.
    for (const sim::StorageUnit& u : m_station->Units())
      if (u.deviceNumber == deviceNumber && deviceNumber != 0) return kVolumePrefix + std::to_string(deviceNumber);
    return {};
  }

  StorageNumber NumberOfVolume(const std::string& volume) override {
    sim::StorageUnit unit;
    if (!UnitOfVolume(volume, &unit)) return {};
    return {ClassOf(unit.type), unit.deviceNumber};
  }

  bool DismountVolume(const std::string& volume) override {
    sim::StorageUnit unit;
    if (!UnitOfVolume(volume, &unit)) return false;
    // The count is kept by drive, so dismounting volumes of two units of one drive counts twice
    // for that drive.
    m_station->CountDismount(unit.drive);
    return true;
  }

  bool RequestEject(const std::string& path, std::uint64_t) override {
    sim::StorageUnit unit;
    if (!FindUnit(*m_station, path, &unit)) return true;  // gone already
    // START STOP UNIT with the eject bit, the same command the Linux backend sends.
    const std::uint8_t stop[6] = {0x1B, 0, 0, 0, 0x02, 0};
    sim::CommandRequest r;
    r.drive = unit.drive;
    r.lun = unit.lun;
    r.cdb = stop;
    r.cdbLength = 6;
    r.timeoutSeconds = 20;
    // The command's outcome is ignored and the unplug follows regardless. Unplug takes the drive,
    // not the lun, so the other units of the drive are affected too. Only the presence test
    // decides the result.
    m_station->Execute(r);
    m_station->Unplug(unit.drive);
    return !m_station->IsPresent(unit.drive);
  }

 private:
  // Numbers are compared as text, so "sim-volume-3" finds unit 3 but "sim-volume-03" finds
  // nothing. The size of the prefix array includes its terminating zero, hence the minus one.
  bool UnitOfVolume(const std::string& volume, sim::StorageUnit* unit) {
    if (volume.rfind(kVolumePrefix, 0) != 0) return false;
    const std::string number = volume.substr(sizeof kVolumePrefix - 1);
    for (const sim::StorageUnit& u : m_station->Units())
      if (std::to_string(u.deviceNumber) == number) {
        *unit = u;
        return true;
      }
    return false;
  }

  std::shared_ptr<sim::Station> m_station;

 public:
  const std::shared_ptr<sim::Station>& Station() const { return m_station; }
};

}  // namespace

std::shared_ptr<sim::Station> SimStationOf(const std::shared_ptr<IStorageBackend>& backend) {
  // The cast gives null both for a null backend and for one of another type, so callers can probe
  // any backend.
  const auto* sim = dynamic_cast<const SimBackend*>(backend.get());
  return sim != nullptr ? sim->Station() : nullptr;
}

std::shared_ptr<IStorageBackend> MakeSimBackend(std::shared_ptr<sim::Station> station) {
  // Null selects the built-in station, so a caller that wants an empty one must pass it
  // explicitly.
  if (!station) station = sim::Station::Default();
  return std::make_shared<SimBackend>(std::move(station));
}

// Never returns null. `error` may be null and is written only on failure, so clear it beforehand
// if its emptiness is to mean success. "sim:lab.txt" loads "lab.txt".
std::shared_ptr<IStorageBackend> MakeSimBackendFor(const std::string& choice, std::string* error) {
  if (choice == "sim") return MakeSimBackend(sim::Station::Default());
  if (choice.rfind("sim:", 0) == 0) {
    std::string why;
    std::shared_ptr<sim::Station> station = sim::Station::FromFile(choice.substr(4), &why);
    if (!station) {
      if (error) *error = why;
      // Without this replacement, MakeSimBackend would take the null station as a request for the
      // built-in one and hide the failed load.
      station = std::make_shared<sim::Station>(sim::StationConfig{});
    }
    return MakeSimBackend(std::move(station));
  }
  if (error) *error = "TANDREL_STATION must be empty, sim or sim:<station file>, not \"" + choice + "\"";
  return MakeSimBackend(std::make_shared<sim::Station>(sim::StationConfig{}));
}

}  // namespace device
