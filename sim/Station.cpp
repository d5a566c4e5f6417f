/*
 * Runs commands against a set of simulated drives and reports their units, USB tree, trace and
 * timing. Each drive sits in a slot whose lock guards the drive, its trace and its counters, so
 * commands for one drive queue up while different drives run side by side. A command passes
 * through Execute, which locks the slot, lets ExecuteLocked apply faults and dispatch, charges
 * virtual device time, records the trace and sleeps for pacing after the lock is released. A
 * sequence counter shared by all slots lets their traces be merged in order.
 */
#include "sim/Station.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/DiskModel.h"
#include "sim/DriveState.h"
#include "sim/InterfacePathText.h"
#include "sim/controller/Command.h"

namespace sim {
namespace {

// The monotonic clock, read without a system call: a thread-CPU clock read
// is one (about 1.4 us in a virtual machine), and two a command cost more
// than a small command's work. Unless the thread is preempted inside a
// command, its wall time there is its CPU time.
std::uint64_t HostClockNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

constexpr int kUnitsPerDrive = 8;

// atoi stops at the first character that is not a digit: "usb2" gives 2 and "1-1.2" gives 1.
int BusOf(const std::string& name) {
  if (name.rfind("usb", 0) == 0) return std::atoi(name.c_str() + 3);
  return std::atoi(name.c_str());
}

}  // namespace

Station::Station(StationConfig config) : m_config(std::move(config)) {
  m_pacing.store(m_config.pacing);
  // Made for all drives together, since drives that share a serial must be told apart.
  const std::vector<std::string> instances = StationInstanceTexts(m_config.drives);
  for (std::size_t i = 0; i < m_config.drives.size(); ++i) {
    m_slots.push_back(std::make_unique<Slot>());
    m_slots.back()->instance = instances[i];
    // Gives each drive its own repeatable seed; the unsigned arithmetic may wrap. With station
    // seed 0, drive 0 gets 1 and drive 1 gets 40504.
    m_slots.back()->seed = m_config.seed * 2654435761u + static_cast<std::uint32_t>(i) * 40503u + 1u;
    // Must come before the load, which takes the port name and the disk kind from the drive's
    // configuration and starts from its NAND array.
    m_slots.back()->drive.Reset(m_config.drives[i], m_slots.back()->seed);
    // A drive without saved state starts fresh.
    if (m_config.keepState) LoadDriveState(m_slots.back()->drive, DiskFolder(), nullptr);
  }
}

// Saves every drive, unplugged ones too. A destructor has no caller to tell, so failures are
// dropped.
Station::~Station() {
  if (!m_config.keepState) return;
  for (const auto& slot : m_slots) {
    std::lock_guard<std::mutex> lock(slot->lock);
    SaveDriveState(slot->drive, DiskFolder(), nullptr);
  }
}

bool Station::PowerCycle(int drive, std::string* error) {
  if (drive < 0 || drive >= static_cast<int>(m_slots.size())) {
    if (error != nullptr) *error = "no drive " + std::to_string(drive);
    return false;
  }
  Slot& slot = *m_slots[static_cast<std::size_t>(drive)];
  std::lock_guard<std::mutex> lock(slot.lock);
  // Saving comes first, so a failure here returns with the drive still as it was.
  if (!SaveDriveState(slot.drive, DiskFolder(), error)) return false;
  // The clock is not in the saved record, so it is carried across Reset by hand. Execute counts
  // its due times from it, and a smaller value would let paced commands run ahead.
  const std::uint64_t clock = slot.drive.deviceTimeNs;
  slot.drive.Reset(m_config.drives[static_cast<std::size_t>(drive)], slot.seed);
  slot.drive.deviceTimeNs = clock;  // the clock counts on
  // If this fails, the drive stays as Reset left it, with its clock kept.
  return LoadDriveState(slot.drive, DiskFolder(), error);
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
  // Collected locally because `error` may be null and because the path is put in front of the
  // reason.
  std::string why;
  auto station = FromText(text.str(), &why);
  if (!station && error) *error = path + ": " + why;
  return station;
}

int Station::DriveCount() const { return static_cast<int>(m_slots.size()); }

// Takes no lock and does not check the range: the caller holds the slot's lock and passes an
// existing unit.
std::string Station::UnitPath(const Slot& slot, int lun) const {
  const SimDrive& drive = slot.drive;
  return UnitPathText(drive.config, slot.instance, drive.luns[static_cast<std::size_t>(lun)].config.type, lun);
}

// Locks one drive at a time, so a drive may be unplugged while the others are still being listed.
std::vector<StorageUnit> Station::Units() const {
  std::vector<StorageUnit> units;
  for (std::size_t d = 0; d < m_slots.size(); ++d) {
    std::lock_guard<std::mutex> lock(m_slots[d]->lock);
    const SimDrive& drive = m_slots[d]->drive;
    if (!drive.present) continue;
    for (std::size_t l = 0; l < drive.luns.size() && l < kUnitsPerDrive; ++l) {
      StorageUnit u;
      u.path = UnitPath(*m_slots[d], static_cast<int>(l));
      u.drive = static_cast<int>(d);
      u.lun = static_cast<int>(l);
      u.type = drive.luns[l].config.type;
      // Numbers go by position in steps of eight, so unplugging one drive does not renumber the
      // rest: drive 1, unit 2 gets 8 + 2 + 1 = 11. A ninth unit would take the next drive's first
      // number, which is why the loop stops at eight.
      u.deviceNumber = static_cast<std::uint32_t>(d * kUnitsPerDrive + l + 1);
      units.push_back(u);
    }
  }
  return units;
}

UsbTree Station::GetUsbTree() const {
  UsbTree tree;
  // Hubs go in before the drives because a parent is looked up among the nodes already in the
  // tree.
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
      // A name without a dot hangs on a root hub: "1-1" has parent "usb1" and port 1. Otherwise
      // the last dot splits it: "1-1.4.2" has parent "1-1.4" and port 2.
      const bool onRoot = dot == std::string::npos;
      const std::string parent = onRoot ? "usb" + h.name.substr(0, dash) : h.name.substr(0, dot);
      n.parent = tree.Find(parent);
      n.port = std::atoi(h.name.c_str() + (onRoot ? dash + 1 : dot + 1));
    }
    tree.nodes.push_back(n);
  }
  for (std::size_t d = 0; d < m_slots.size(); ++d) {
    std::lock_guard<std::mutex> lock(m_slots[d]->lock);
    const SimDrive& drive = m_slots[d]->drive;
    if (!drive.present) continue;
    const DriveConfig& c = drive.config;
    UsbNode n;
    n.kind = UsbNodeKind::Device;
    n.name = c.usbName;
    n.bus = BusOf(c.usbName);
    const auto dot = c.usbName.rfind('.');
    const auto dash = c.usbName.find('-');
    // Drives follow the same naming rule as hubs.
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
    n.instanceId = m_slots[d]->instance;
    n.drive = static_cast<int>(d);
    for (std::size_t l = 0; l < drive.luns.size() && l < kUnitsPerDrive; ++l)
      n.interfacePaths.push_back(UnitPath(*m_slots[d], static_cast<int>(l)));
    tree.nodes.push_back(n);
  }
  return tree;
}

// A drive number out of range gets a default result and leaves no trace. Other requests are
// traced, including those ExecuteLocked refuses.
CommandResult Station::Execute(const CommandRequest& request) {
  if (request.drive < 0 || request.drive >= static_cast<int>(m_slots.size())) return CommandResult{};
  const std::uint64_t cpuStart = HostClockNs();
  Slot& slot = *m_slots[static_cast<std::size_t>(request.drive)];
  TraceRecord rec;
  rec.drive = request.drive;
  rec.lun = request.lun;
  if (request.cdb != nullptr && request.cdbLength > 0)
    rec.cdb.assign(request.cdb, request.cdb + std::min(request.cdbLength, 32));
  rec.dataIn = request.dataIn;
  rec.length = request.length;
  rec.buffered = request.buffered;
  rec.timeoutSeconds = request.timeoutSeconds;
  const bool traceData = m_traceData.load() && request.data != nullptr;
  const std::size_t keep = std::min<std::size_t>(request.length, kTracedDataLimit);
  // Outgoing bytes are copied before the command runs and returned bytes after it, so each copy
  // shows the buffer as that side handed it over.
  if (traceData && !request.dataIn) rec.dataOut.assign(request.data, request.data + keep);

  CommandResult result;
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    SimDrive& drive = slot.drive;
    std::uint64_t arrayNs = 0, serialNs = 0;
    result = ExecuteLocked(request, drive, &rec.note, &arrayNs, &serialNs);
    // A command that reached the device costs its phases, its data on the
    // wire and the NAND work it caused.
    if (drive.present) {
      // Presence is tested after the command, so the one that makes the drive vanish costs
      // nothing. A command ended by a fault before dispatch still pays for its phases and
      // transfer, with no array time.
      const DeviceTiming& t = drive.timing;
      const std::uint64_t overhead = t.commandNs + t.TransferNs(request.length);
      rec.deviceNs = overhead + arrayNs;
      drive.deviceTimeNs += rec.deviceNs;
      drive.overheadNs += overhead;
      drive.serialArrayNs += serialNs;
    }
    // Counted from the slot's start over the total device time, so inexact sleeps do not add up.
    // At scale 4, 8 ms of device time is due 2 ms after the start.
    due = slot.paceStart + std::chrono::nanoseconds(drive.deviceTimeNs / m_paceScale.load());
    rec.outcome = result.outcome;
    rec.status = result.status;
    if (traceData && request.dataIn) rec.dataReturned.assign(request.data, request.data + keep);
    // Taken under the slot's lock, so the order within one slot's trace agrees with the sequence
    // numbers.
    rec.sequence = m_sequence.fetch_add(1);
    Record(slot, std::move(rec));
    // Added before the pacing sleep, which therefore does not count as host work.
    slot.hostNs += HostClockNs() - cpuStart;
  }
  // Sleeps without the lock, so others can still reach the drive. A due time already past returns
  // at once.
  if (m_pacing.load()) std::this_thread::sleep_until(due);
  return result;
}

// Keeps tracedBytes equal to the data bytes held by the slot's records; the caller holds the
// slot's lock. Records arrive one at a time, so dropping one is enough to stay within the limit.
void Station::Record(Slot& slot, TraceRecord rec) {
  slot.tracedBytes += rec.dataOut.size() + rec.dataReturned.size();
  if (slot.trace.size() >= kTraceLimit) {
    const TraceRecord& old = slot.trace.front();
    slot.tracedBytes -= old.dataOut.size() + old.dataReturned.size();
    slot.trace.pop_front();
  }
  slot.trace.push_back(std::move(rec));
  // Over the budget the oldest records give up their data phases first.
  for (TraceRecord& r : slot.trace) {
    // With a budget of 100 and records of 60, 30 and 30 bytes, emptying the first leaves 60 and
    // the loop stops. Commands and results stay in the trace; only data is given up, even the
    // newest record's if it alone exceeds the budget.
    if (slot.tracedBytes <= kTracedDataBudget) break;
    slot.tracedBytes -= r.dataOut.size() + r.dataReturned.size();
    // Swapping with an empty vector releases the memory, which clear() need not do.
    std::vector<std::uint8_t>().swap(r.dataOut);
    std::vector<std::uint8_t>().swap(r.dataReturned);
  }
}

namespace {

// Poke faults: a READ(10) that covers the rule's sector shows its byte.
void PokeReadData(SimDrive& drive, const CommandRequest& request, const CommandCall& call) {
  if (!request.dataIn || request.cdbLength < 10 || request.cdb[0] != 0x28 || call.status != 0) return;
  // Address and count are big-endian in the command. The cast keeps a top byte of 0x80 or more
  // from being shifted into an int's sign bit.
  const std::uint32_t lba = static_cast<std::uint32_t>(request.cdb[2]) << 24 | request.cdb[3] << 16 |
                            request.cdb[4] << 8 | request.cdb[5];
  const std::uint32_t count = static_cast<std::uint32_t>(request.cdb[7] << 8 | request.cdb[8]);
  for (FaultState& f : drive.faults) {
    if (f.rule.kind != FaultKind::Poke) continue;
    const std::int64_t sector = f.rule.page;
    if (sector < lba || sector >= std::int64_t{lba} + count) continue;
    // For a rule on sector 2048 with offset 95, a read starting at 2044 gives 4 * 512 + 95 = 2143.
    // If the transfer ended before that byte, the rule neither changes it nor counts the command.
    const std::uint64_t at = static_cast<std::uint64_t>(sector - lba) * 512 + f.rule.link;
    if (at >= call.transferred) continue;
    ++f.seen;
    if (f.seen <= f.rule.skip || (f.rule.count >= 0 && f.hits >= f.rule.count)) continue;
    ++f.hits;
    request.data[at] = f.rule.status;
  }
}

}  // namespace

CommandResult Station::ExecuteLocked(const CommandRequest& request, SimDrive& drive, std::string* note,
                                     std::uint64_t* arrayNs, std::uint64_t* serialNs) {
  CommandResult result;
  // Every early return below reports a failed transport unless it sets another outcome.
  result.outcome = Outcome::Failed;
  if (!drive.present) return result;
  // Checked ahead of the fault rules, so a malformed command uses up no rule's skip or count.
  if (request.cdb == nullptr || request.cdbLength < 6 || request.cdbLength > 16) return result;
  if (request.length > 0 && request.data == nullptr) return result;

  // Rules are tried in the order they were added, and the first that hits ends the command, so
  // later rules do not count it. A rule still skipping, or used up, lets the search go on.
  for (FaultState& f : drive.faults) {
    if (IsReplyFault(f.rule.kind) || !f.rule.Matches(request.cdb, request.cdbLength)) continue;
    ++f.seen;
    // With skip 5 and count 1, commands one to five pass, the sixth is hit, and later ones pass
    // because hits has reached the count.
    if (f.seen <= f.rule.skip || (f.rule.count >= 0 && f.hits >= f.rule.count)) continue;
    ++f.hits;
    switch (f.rule.kind) {
      case FaultKind::Fail: return result;
      case FaultKind::Timeout: result.outcome = Outcome::TimedOut; return result;
      // The drive stays absent, failing each later command at the first check, until Replug.
      case FaultKind::Vanish: drive.present = false; return result;
      case FaultKind::Status:
        result.outcome = Outcome::Completed;
        result.status = f.rule.status;
        return result;
      case FaultKind::Garbage:
        // The bytes come from the drive's own seeded generator, so garbage can be repeated. For
        // outgoing data the host's buffer is left alone.
        if (request.dataIn)
          for (std::uint32_t i = 0; i < request.length; ++i)
            request.data[i] = static_cast<std::uint8_t>(drive.NextRandom() >> 11);
        result.outcome = Outcome::Completed;
        result.transferred = request.dataIn ? request.length : 0;
        return result;
      default: break;  // reply faults: the handlers apply them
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
  // Runs after dispatch because it overwrites bytes the handler has placed in the reply.
  PokeReadData(drive, request, call);
  *note = std::move(call.note);
  *arrayNs = call.arrayNs;
  *serialNs = call.overlapped ? call.serialNs : call.arrayNs;
  // A dispatched command counts as completed even if the drive answered with an error status, so
  // callers must look at both fields.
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

// Only the presence and ready flags change. Unlike PowerCycle, this neither resets the drive nor
// goes through the saved record, so controller RAM keeps its contents.
void Station::Replug(int drive) {
  WithDrive(drive, [](SimDrive& d) {
    d.present = true;
    for (SimLun& l : d.luns) l.ready = true;
  });
}

bool Station::IsPresent(int drive) const {
  if (drive < 0 || drive >= static_cast<int>(m_slots.size())) return false;
  std::lock_guard<std::mutex> lock(m_slots[static_cast<std::size_t>(drive)]->lock);
  return m_slots[static_cast<std::size_t>(drive)]->drive.present;
}

void Station::CountDismount(int drive) {
  WithDrive(drive, [](SimDrive& d) { ++d.dismounts; });
}

std::vector<TraceRecord> Station::Trace() const {
  std::vector<TraceRecord> all;
  for (const auto& slot : m_slots) {
    std::lock_guard<std::mutex> lock(slot->lock);
    all.insert(all.end(), slot->trace.begin(), slot->trace.end());
  }
  // Slots are copied one after another, so the shared sequence number restores the order across
  // drives. The numbers are unique, so an unstable sort will do.
  std::sort(all.begin(), all.end(),
            [](const TraceRecord& a, const TraceRecord& b) { return a.sequence < b.sequence; });
  return all;
}

void Station::ClearTrace() {
  for (const auto& slot : m_slots) {
    std::lock_guard<std::mutex> lock(slot->lock);
    slot->trace.clear();
    // Must go to 0 together with the records, or the next Record call would count bytes that are
    // gone and strip data too early.
    slot->tracedBytes = 0;
  }
}

std::uint64_t Station::DeviceTimeNs(int drive) const {
  if (drive < 0 || drive >= static_cast<int>(m_slots.size())) return 0;
  std::lock_guard<std::mutex> lock(m_slots[static_cast<std::size_t>(drive)]->lock);
  return m_slots[static_cast<std::size_t>(drive)]->drive.deviceTimeNs;
}

Station::DeviceWork Station::Work(int drive) const {
  if (drive < 0 || drive >= static_cast<int>(m_slots.size())) return {};
  const Slot& slot = *m_slots[static_cast<std::size_t>(drive)];
  std::lock_guard<std::mutex> lock(slot.lock);
  const NandConfig& c = slot.drive.nandArray.Config();
  DeviceWork w;
  w.deviceNs = slot.drive.deviceTimeNs;
  w.overheadNs = slot.drive.overheadNs;
  w.serialArrayNs = slot.drive.serialArrayNs;
  // The number of NAND units that can work side by side: 2 chips of 2 banks and 2 planes give 8.
  // It is at least 1, so it can serve as a divisor.
  w.units = std::max(1, slot.drive.nandArray.Chips() * c.banks * c.planes);
  return w;
}

std::uint64_t Station::HostNs(int drive) const {
  if (drive < 0 || drive >= static_cast<int>(m_slots.size())) return 0;
  std::lock_guard<std::mutex> lock(m_slots[static_cast<std::size_t>(drive)]->lock);
  return m_slots[static_cast<std::size_t>(drive)]->hostNs;
}

// Runs `fn` under the drive's lock, or returns false without calling it when there is no such
// drive. The mutex is not recursive, so `fn` must not call a Station method that locks the same
// drive.
bool Station::WithDrive(int drive, const std::function<void(SimDrive&)>& fn) {
  if (drive < 0 || drive >= static_cast<int>(m_slots.size())) return false;
  std::lock_guard<std::mutex> lock(m_slots[static_cast<std::size_t>(drive)]->lock);
  fn(m_slots[static_cast<std::size_t>(drive)]->drive);
  return true;
}

}  // namespace sim
