#include "sim/Station.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/InterfacePathText.h"
#include "sim/controller/Command.h"

namespace sim {
namespace {

constexpr std::size_t kTracedDataLimit = 1u << 20;
constexpr int kUnitsPerDrive = 8;

int BusOf(const std::string& name) {
  if (name.rfind("usb", 0) == 0) return std::atoi(name.c_str() + 3);
  return std::atoi(name.c_str());
}

}  // namespace

Station::Station(StationConfig config) : m_config(std::move(config)) {
  m_drives.resize(m_config.drives.size());
  for (std::size_t i = 0; i < m_drives.size(); ++i)
    m_drives[i].Reset(m_config.drives[i], m_config.seed * 2654435761u + static_cast<std::uint32_t>(i) * 40503u + 1u);
}

std::unique_ptr<Station> Station::Default() {
  StationConfig cfg;
  std::string error;
  ParseStationText(DefaultStationText(), &cfg, &error);
  return std::make_unique<Station>(std::move(cfg));
}

std::unique_ptr<Station> Station::FromText(const std::string& text, std::string* error) {
  StationConfig cfg;
  if (!ParseStationText(text, &cfg, error)) return nullptr;
  return std::make_unique<Station>(std::move(cfg));
}

std::unique_ptr<Station> Station::FromFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read station file " + path;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  auto station = FromText(text.str(), &why);
  if (!station && error) *error = path + ": " + why;
  return station;
}

int Station::DriveCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int>(m_drives.size());
}

std::string Station::UnitPath(const SimDrive& drive, int lun) const {
  return UnitPathText(drive.config, drive.luns[static_cast<std::size_t>(lun)].config.type, lun);
}

std::vector<StorageUnit> Station::Units() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<StorageUnit> units;
  for (std::size_t d = 0; d < m_drives.size(); ++d) {
    const SimDrive& drive = m_drives[d];
    if (!drive.present) continue;
    for (std::size_t l = 0; l < drive.luns.size() && l < kUnitsPerDrive; ++l) {
      StorageUnit u;
      u.path = UnitPath(drive, static_cast<int>(l));
      u.drive = static_cast<int>(d);
      u.lun = static_cast<int>(l);
      u.type = drive.luns[l].config.type;
      u.deviceNumber = static_cast<std::uint32_t>(d * kUnitsPerDrive + l + 1);
      units.push_back(u);
    }
  }
  return units;
}

UsbTree Station::GetUsbTree() const {
  std::lock_guard<std::mutex> lock(m_lock);
  UsbTree tree;
  for (const HubConfig& h : m_config.hubs) {
    UsbNode n;
    const bool root = h.name.rfind("usb", 0) == 0;
    n.kind = root ? UsbNodeKind::RootHub : UsbNodeKind::Hub;
    n.name = h.name;
    n.bus = BusOf(h.name);
    n.portCount = h.ports;
    n.speed = h.speed;
    n.version = h.version;
    n.vendorId = root ? 0x1D6B : 0x05E3;
    n.productId = root ? (h.version.rfind("3", 0) == 0 ? 0x0003 : 0x0002) : 0x0610;
    n.product = root ? "Host Controller" : "USB Hub";
    if (!root) {
      // The station file checked that the parent exists and comes first.
      const auto dot = h.name.rfind('.');
      const auto dash = h.name.find('-');
      const bool onRoot = dot == std::string::npos;
      const std::string parent = onRoot ? "usb" + h.name.substr(0, dash) : h.name.substr(0, dot);
      n.parent = tree.Find(parent);
      n.port = std::atoi(h.name.c_str() + (onRoot ? dash + 1 : dot + 1));
    }
    tree.nodes.push_back(n);
  }
  for (std::size_t d = 0; d < m_drives.size(); ++d) {
    const SimDrive& drive = m_drives[d];
    if (!drive.present) continue;
    const DriveConfig& c = drive.config;
    UsbNode n;
    n.kind = UsbNodeKind::Device;
    n.name = c.usbName;
    n.bus = BusOf(c.usbName);
    const auto dot = c.usbName.rfind('.');
    const auto dash = c.usbName.find('-');
    const bool onRoot = dot == std::string::npos;
    n.parent = tree.Find(onRoot ? "usb" + c.usbName.substr(0, dash) : c.usbName.substr(0, dot));
    n.port = std::atoi(c.usbName.c_str() + (onRoot ? dash + 1 : dot + 1));
    n.speed = c.speed;
    n.version = "2.00";
    n.vendorId = c.vendorId;
    n.productId = c.productId;
    n.manufacturer = c.vendor;
    n.product = c.product;
    n.serial = c.serial;
    n.massStorage = true;
    n.instanceId = InstanceText(c);
    n.drive = static_cast<int>(d);
    for (std::size_t l = 0; l < drive.luns.size() && l < kUnitsPerDrive; ++l)
      n.interfacePaths.push_back(UnitPath(drive, static_cast<int>(l)));
    tree.nodes.push_back(n);
  }
  return tree;
}

CommandResult Station::Execute(const CommandRequest& request) {
  std::lock_guard<std::mutex> lock(m_lock);
  TraceRecord rec;
  rec.drive = request.drive;
  rec.lun = request.lun;
  if (request.cdb != nullptr && request.cdbLength > 0)
    rec.cdb.assign(request.cdb, request.cdb + std::min(request.cdbLength, 32));
  rec.dataIn = request.dataIn;
  rec.length = request.length;
  rec.buffered = request.buffered;
  rec.timeoutSeconds = request.timeoutSeconds;
  if (!request.dataIn && request.data != nullptr)
    rec.dataOut.assign(request.data, request.data + std::min<std::size_t>(request.length, kTracedDataLimit));

  CommandResult result;
  if (request.drive >= 0 && request.drive < static_cast<int>(m_drives.size()))
    result = ExecuteLocked(request, m_drives[static_cast<std::size_t>(request.drive)]);
  rec.outcome = result.outcome;
  rec.status = result.status;
  if (m_trace.size() >= kTraceLimit) m_trace.erase(m_trace.begin(), m_trace.begin() + kTraceLimit / 4);
  m_trace.push_back(std::move(rec));
  return result;
}

CommandResult Station::ExecuteLocked(const CommandRequest& request, SimDrive& drive) {
  CommandResult result;
  result.outcome = Outcome::Failed;
  if (!drive.present) return result;
  if (request.cdb == nullptr || request.cdbLength < 6 || request.cdbLength > 16) return result;
  if (request.length > 0 && request.data == nullptr) return result;

  for (FaultState& f : drive.faults) {
    if (!f.rule.Matches(request.cdb, request.cdbLength)) continue;
    ++f.seen;
    if (f.seen <= f.rule.skip || (f.rule.count >= 0 && f.hits >= f.rule.count)) continue;
    ++f.hits;
    switch (f.rule.kind) {
      case FaultKind::Fail: return result;
      case FaultKind::Timeout: result.outcome = Outcome::TimedOut; return result;
      case FaultKind::Vanish: drive.present = false; return result;
      case FaultKind::Status:
        result.outcome = Outcome::Completed;
        result.status = f.rule.status;
        return result;
      case FaultKind::Garbage:
        if (request.dataIn)
          for (std::uint32_t i = 0; i < request.length; ++i)
            request.data[i] = static_cast<std::uint8_t>(drive.NextRandom() >> 11);
        result.outcome = Outcome::Completed;
        result.transferred = request.dataIn ? request.length : 0;
        return result;
    }
  }

  CommandCall call{drive};
  call.lun = request.lun;
  call.cdb = request.cdb;
  call.cdbLength = request.cdbLength;
  call.data = request.data;
  call.length = request.length;
  call.dataIn = request.dataIn;
  DispatchCommand(call);
  result.outcome = Outcome::Completed;
  result.status = call.status;
  result.transferred = call.transferred;
  return result;
}

void Station::AddFault(int drive, const FaultRule& rule) {
  WithDrive(drive, [&](SimDrive& d) { d.faults.push_back(FaultState{rule, 0, 0}); });
}

void Station::Unplug(int drive) {
  WithDrive(drive, [](SimDrive& d) { d.present = false; });
}

void Station::Replug(int drive) {
  WithDrive(drive, [](SimDrive& d) {
    d.present = true;
    for (SimLun& l : d.luns) l.ready = true;
  });
}

bool Station::IsPresent(int drive) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return drive >= 0 && drive < static_cast<int>(m_drives.size()) && m_drives[static_cast<std::size_t>(drive)].present;
}

void Station::CountDismount(int drive) {
  WithDrive(drive, [](SimDrive& d) { ++d.dismounts; });
}

std::vector<TraceRecord> Station::Trace() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_trace;
}

void Station::ClearTrace() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_trace.clear();
}

bool Station::WithDrive(int drive, const std::function<void(SimDrive&)>& fn) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (drive < 0 || drive >= static_cast<int>(m_drives.size())) return false;
  fn(m_drives[static_cast<std::size_t>(drive)]);
  return true;
}

}  // namespace sim
