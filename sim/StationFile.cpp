/*
 * Turns station text into a StationConfig and holds the built-in text for a default station.
 * ParseStationText works in two passes: it reads the text line by line into hub and drive entries,
 * then checks that these entries form one USB tree. The small parsers above it each take one
 * value, return false when it is malformed and leave the wording of the error to the caller. USB
 * names pass through ParseChain and ChainName, so the second pass compares and stores them in one
 * spelling. The caller's config is written only after both passes succeed.
 */
#include "sim/StationFile.h"

#include "sim/nand/NandConfig.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace sim {
namespace {

// Hub sections stand before the hubs that hang on them, because the parser looks for a parent only
// among hubs already checked. Here 1-1 sits on port 1 of usb1, and the four drives fill its ports
// 1 to 4.
const char kDefaultStation[] = R"(; Built-in simulated station: four drives on one 4-port hub.
[station]
seed=20240601

[hub usb1]
ports=4
speed=480
version=2.00

[hub usb2]
ports=4
speed=5000
version=3.00

[hub 1-1]
ports=4
speed=480
version=2.00

[drive 1]
usb=1-1.1
controller=chipX 2014
serial=TDSIM0001
flashid=98DE98927672
chips=2
luns=disk:15663104

[drive 2]
usb=1-1.2
controller=chipY 2016
serial=TDSIM0002
flashid=2C84443249A9
chips=1
luns=disk:7831552

[drive 3]
usb=1-1.3
controller=chipY 2015
bootstatus=1
serial=TDSIM0003
flashid=45DE94937657
chips=4
luns=disk:31326208

[drive 4]
usb=1-1.4
controller=chipY 2015
bootstatus=2
product=Flash Disk Pro
flashid=AD3A14AB4250
chips=2
luns=disk:15663104
)";

// Text made only of blanks ends with b equal to e and gives an empty string. The casts matter
// because isspace is undefined for a negative char. A carriage return counts as a blank, so lines
// ending in CR LF parse like others.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The whole text must be a number no greater than `max`; `out` is untouched on failure. Base 0
// lets the prefix choose, so "0x10" is 16 and "010" is 8.
bool ParseUnsigned(const std::string& text, int base, unsigned long long max, unsigned long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  // strtoull accepts a minus sign and wraps the value round, so a large negative number could land
  // inside the range; hence the test of the first character. On overflow it returns the largest
  // value, which exceeds every `max` passed in this file.
  if (*end != '\0' || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* out) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  // 32 digits make 16 bytes. Blanks are already gone, so "98 DE" and "98DE" give the same two
  // bytes, and an empty text gives an empty list and succeeds.
  if (digits.size() % 2 != 0 || digits.size() > 32) return false;
  out->clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned long long v = 0;
    if (!ParseUnsigned(digits.substr(i, 2), 16, 0xFF, &v)) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Reads "disk:100,cdrom:200" into two units in the order written. A unit may have 0 sectors, but
// an empty list fails, as does one of more than 8 units. `out` may hold the units read so far when
// this returns false.
bool ParseLuns(const std::string& text, std::vector<LunConfig>* out) {
  out->clear();
  std::stringstream in(text);
  std::string item;
  // getline yields no item after a final comma, so "disk:100," is accepted as one unit, unlike in
  // ParseBlockList.
  while (std::getline(in, item, ',')) {
    item = Lower(Trim(item));
    const auto colon = item.find(':');
    if (colon == std::string::npos) return false;
    LunConfig lun;
    const std::string type = item.substr(0, colon);
    if (type == "disk") lun.type = LunType::Disk;
    else if (type == "cdrom") lun.type = LunType::CdRom;
    else if (type == "floppy") lun.type = LunType::Floppy;
    else return false;
    unsigned long long sectors = 0;
    if (!ParseUnsigned(item.substr(colon + 1), 10, 0xFFFFFFFFull, &sectors)) return false;
    lun.sectors = static_cast<std::uint32_t>(sectors);
    out->push_back(lun);
  }
  return !out->empty() && out->size() <= 8;
}

// One number of a USB name: decimal digits only (no sign, blank or other
// byte), 1 to 255. Leading zeros do not make another number.
bool ParsePortNumber(std::string_view text, int* out) {
  if (text.empty()) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Testing inside the loop keeps `v` from overflowing on a long run of digits: it never exceeds
    // 255 * 10 + 9 before the test.
    if (v > 255) return false;
  }
  if (v == 0) return false;
  *out = v;
  return true;
}

// A USB device name "B-P[.P...]" as its numbers: bus, then the port chain.
bool ParseChain(const std::string& name, std::vector<int>* numbers) {
  // "1-2.3" becomes {1, 2, 3}. Success means at least two numbers, the bus and one port, which
  // ParentOf relies on.
  numbers->clear();
  const auto dash = name.find('-');
  if (dash == std::string::npos) return false;
  int n = 0;
  if (!ParsePortNumber(std::string_view(name).substr(0, dash), &n)) return false;
  numbers->push_back(n);
  std::size_t at = dash + 1;
  while (true) {
    const std::size_t dot = name.find('.', at);
    const std::size_t end = dot == std::string::npos ? name.size() : dot;
    // After a trailing dot, as in "1-2.", the rest is empty and ParsePortNumber refuses it, so the
    // loop cannot run past the end.
    if (!ParsePortNumber(std::string_view(name).substr(at, end - at), &n)) return false;
    numbers->push_back(n);
    if (dot == std::string::npos) return true;
    at = dot + 1;
  }
}

// Writes the first `count` numbers back as a name: {1, 2, 3} gives "1-2.3" with count 3 and "1-2"
// with count 2, which is how ParentOf gets the parent. Needs a non-empty list and a count no
// larger than its size.
std::string ChainName(const std::vector<int>& numbers, std::size_t count) {
  std::string out = std::to_string(numbers[0]);
  for (std::size_t i = 1; i < count; ++i) out += (i == 1 ? "-" : ".") + std::to_string(numbers[i]);
  return out;
}

// Root hub "usbN" as its bus number.
bool ParseRootName(const std::string& name, int* bus) {
  return name.size() > 3 && name.compare(0, 3, "usb") == 0 && ParsePortNumber(std::string_view(name).substr(3), bus);
}

// A USB name in the spelling sysfs uses, its parent hub and its port: "1-2"
// hangs on port 2 of "usb1", "1-2.3" on port 3 of "1-2". False for names of
// another form.
bool ParentOf(const std::string& name, std::string* canonical, std::string* parent, int* port) {
  // "01-02.3" gives canonical "1-2.3", parent "1-2" and port 3. With only two numbers the parent
  // is a root hub, so "1-2" gives "usb1".
  std::vector<int> numbers;
  if (!ParseChain(name, &numbers)) return false;
  *canonical = ChainName(numbers, numbers.size());
  *port = numbers.back();
  *parent = numbers.size() == 2 ? "usb" + std::to_string(numbers[0]) : ChainName(numbers, numbers.size() - 1);
  return true;
}

bool ParseBlockList(const std::string& text, std::vector<std::uint32_t>* out) {
  out->clear();
  std::size_t start = 0;
  // The bound is inclusive so that an empty text or a trailing comma still yields one last, empty
  // item, which fails. For "5," the second round starts at 2, the size of the text. Without a
  // further comma, `start` becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = Trim(text.substr(start, end - start));
    unsigned long long n = 0;
    if (item.empty() || !ParseUnsigned(item, 10, 0xFFFFFFFFull, &n)) return false;
    out->push_back(static_cast<std::uint32_t>(n));
    start = end + 1;
  }
  return true;
}

}  // namespace

const char* DefaultStationText() { return kDefaultStation; }

// Builds the default station with plaindisks=1 in every drive section. The key goes right under
// the header, which works because keys within a section may come in any order.
std::string PlainDiskStationText() {
  std::string text;
  std::stringstream in(kDefaultStation);
  for (std::string line; std::getline(in, line);) {
    text += line + "\n";
    if (line.rfind("[drive", 0) == 0) text += "plaindisks=1\n";
  }
  return text;
}

// Stops at the first error and then leaves `config` as it was; `error` may be null.
bool ParseStationText(const std::string& text, StationConfig* config, std::string* error) {
  StationConfig cfg;
  std::string section, sectionName;
  HubConfig* hub = nullptr;
  DriveConfig* drive = nullptr;
  std::stringstream in(text);
  std::string raw;
  int lineNo = 0;
  // Returns false so that each check can report and leave in one statement. It reads `lineNo` at
  // the time of the call, which is why the second pass sets that variable again.
  auto fail = [&](const std::string& why) {
    if (error)
      *error = (lineNo > 0 ? "station file line " + std::to_string(lineNo) : std::string("station file")) + ": " + why;
    return false;
  };
  std::set<std::string> sections;
  // Lines that name each hub (its section) and each drive's port (its usb
  // key, else its section), for the checks that follow the reading.
  std::vector<int> hubLines, driveLines;
  while (std::getline(in, raw)) {
    ++lineNo;
    const std::string line = Trim(raw);
    // A comment must start its line; a ';' after a value belongs to the value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // This also catches a lone "[", so the subtraction of 2 below cannot wrap.
      if (line.back() != ']') return fail("unterminated section name");
      const std::string name = Trim(line.substr(1, line.size() - 2));
      const auto space = name.find(' ');
      section = Lower(name.substr(0, space));
      sectionName = space == std::string::npos ? "" : Trim(name.substr(space + 1));
      // Compared without case, so "[Hub A]" and "[hub a]" collide. Two spellings of one port, such
      // as "usb1" and "usb01", get through here and are caught in the second pass.
      if (!sections.insert(Lower(section + " " + sectionName)).second)
        return fail("section [" + name + "] appears twice");
      // At most one of the two pointers is set, and it decides which keys are valid below. Left
      // set, it would send the keys of a new section to the old entry.
      hub = nullptr;
      drive = nullptr;
      if (section == "hub") {
        if (sectionName.empty()) return fail("hub without a name");
        cfg.hubs.push_back(HubConfig{});
        hubLines.push_back(lineNo);
        // Points into the vector, so a later push_back may invalidate it; each new section
        // replaces it before it is used again.
        hub = &cfg.hubs.back();
        hub->name = sectionName;
      } else if (section == "drive") {
        cfg.drives.push_back(DriveConfig{});
        driveLines.push_back(lineNo);
        drive = &cfg.drives.back();
        // An unnamed drive takes its position among the drives, counted from 1 because the entry
        // is already in the list.
        drive->name = sectionName.empty() ? std::to_string(cfg.drives.size()) : sectionName;
      } else if (section != "station") {
        return fail("unknown section [" + name + "]");
      }
      continue;
    }
    // Only the first '=' separates, so a value may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key=value");
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string value = Trim(line.substr(eq + 1));
    unsigned long long n = 0;
    if (section == "station") {
      if (key == "pacing") {
        // Any value but "1" means off and is not an error, unlike a bad seed.
        cfg.pacing = value == "1";
      } else if (key == "keepstate") {
        cfg.keepState = value == "1";
      } else {
        if (key != "seed") return fail("unknown key " + key);
        if (!ParseUnsigned(value, 0, 0xFFFFFFFFull, &n)) return fail("bad seed");
        cfg.seed = static_cast<std::uint32_t>(n);
      }
    } else if (hub != nullptr) {
      if (key == "ports") {
        if (!ParseUnsigned(value, 10, 15, &n) || n == 0) return fail("ports must be 1 to 15");
        hub->ports = static_cast<int>(n);
      } else if (key == "speed") hub->speed = value;
      else if (key == "version") hub->version = value;
      else return fail("unknown key " + key);
    } else if (drive != nullptr) {
      if (key == "usb") {
        drive->usbName = value;
        // Later errors about the port then point at this key instead of the section header.
        driveLines.back() = lineNo;
      }
      else if (key == "controller") {
        if (value.size() > 10) return fail("controller text is at most 10 bytes");
        drive->controller = value;
      } else if (key == "bootstatus") {
        if (!ParseUnsigned(value, 0, 255, &n)) return fail("bad bootstatus");
        drive->bootStatus = static_cast<int>(n);
      } else if (key == "plaindisks") {
        if (!ParseUnsigned(value, 0, 1, &n)) return fail("bad plaindisks");
        drive->plainDisks = n != 0;
      } else if (key == "vendor") drive->vendor = value;
      else if (key == "product") drive->product = value;
      else if (key == "revision") drive->revision = value;
      else if (key == "serial") drive->serial = value;
      else if (key == "speed") drive->speed = value;
      else if (key == "vid" || key == "pid") {
        if (!ParseUnsigned(value, 16, 0xFFFF, &n)) return fail("bad " + key);
        (key == "vid" ? drive->vendorId : drive->productId) = static_cast<std::uint16_t>(n);
      } else if (key == "flashid") {
        if (!ParseHexBytes(value, &drive->flashId)) return fail("flashid must be up to 16 hex bytes");
      } else if (key == "chips") {
        if (!ParseUnsigned(value, 10, 8, &n) || n == 0) return fail("chips must be 1 to 8");
        drive->chips = static_cast<int>(n);
      } else if (key == "cemap") {
        if (!ParseUnsigned(value, 16, 0xFF, &n)) return fail("cemap must be a hex byte");
        drive->chipMap = static_cast<int>(n);
      } else if (key == "variantkind") {
        drive->variantKind = value == "1";
      } else if (key == "boottable") {
        drive->bootTable = value == "1";
      } else if (key == "luns") {
        if (!ParseLuns(value, &drive->luns)) return fail("luns must be type:sectors,... (disk, cdrom, floppy)");
      } else if (key == "badblocks") {
        // Any key that begins with "fault" adds a rule, so one drive can carry several, kept in
        // the order of the text.
        if (!ParseBlockList(value, &drive->badBlocks)) return fail("badblocks must be block numbers separated by ','");
      } else if (key.rfind("fault", 0) == 0) {
        FaultRule rule;
        std::string why;
        if (!ParseFaultRule(value, &rule, &why)) return fail(why);
        drive->faults.push_back(rule);
      } else {
        std::string why;
        // Keys not matched above are offered to the NAND settings last. The result separates a key
        // that nobody knows from a known key with a bad value, which brings its own reason.
        const NandKey parsed = ParseNandKey(key, value, &drive->nand, &why);
        if (parsed == NandKey::Unknown) return fail("unknown key " + key);
        if (parsed == NandKey::Bad) return fail(why);
      }
    } else {
      return fail("key outside a section");
    }
  }

  // The tree must hold together: parents exist, ports exist and are used
  // once. Names are compared, and kept, in the spelling sysfs uses, so one
  // port spelled two ways is one port.
  std::map<std::string, int> hubPorts;
  // Shared by hubs and drives, so a drive on "1-1" clashes with a hub of that name.
  std::set<std::string> used;
  // Hubs are checked in the order of the text and entered in `hubPorts` one by one, so a parent
  // must come before its children.
  for (std::size_t i = 0; i < cfg.hubs.size(); ++i) {
    HubConfig& h = cfg.hubs[i];
    lineNo = hubLines[i];
    int bus = 0;
    if (ParseRootName(h.name, &bus)) {
      h.name = "usb" + std::to_string(bus);
      if (hubPorts.count(h.name) != 0) return fail("root hub " + h.name + " defined twice");
    } else {
      std::string name, parent;
      int port = 0;
      if (!ParentOf(h.name, &name, &parent, &port)) return fail("hub name \"" + h.name + "\" is not a USB port chain");
      h.name = name;
      auto it = hubPorts.find(parent);
      if (it == hubPorts.end()) return fail("hub " + h.name + ": parent hub " + parent + " is not defined before it");
      // Only the upper bound needs a test, since ParsePortNumber has already refused 0.
      if (port > it->second) return fail("hub " + h.name + ": " + parent + " has no port " + std::to_string(port));
      if (!used.insert(h.name).second) return fail("port of hub " + h.name + " used twice");
    }
    hubPorts[h.name] = h.ports;
  }
  // All hubs are known by now, so a drive section may stand before the section of its hub.
  for (std::size_t i = 0; i < cfg.drives.size(); ++i) {
    DriveConfig& d = cfg.drives[i];
    lineNo = driveLines[i];
    // A drive without a luns key gets a single disk unit.
    if (d.luns.empty()) d.luns.push_back(LunConfig{LunType::Disk, 15663104});
    std::string name, parent;
    int port = 0;
    if (!ParentOf(d.usbName, &name, &parent, &port))
      return fail("drive " + d.name + ": usb must name a port chain like 1-1.2");
    d.usbName = name;
    auto it = hubPorts.find(parent);
    if (it == hubPorts.end()) return fail("drive " + d.name + ": hub " + parent + " is not defined");
    if (port > it->second) return fail("drive " + d.name + ": " + parent + " has no port " + std::to_string(port));
    if (!used.insert(d.usbName).second) return fail("drive " + d.name + ": port " + d.usbName + " used twice");
  }
  *config = std::move(cfg);
  return true;
}

}  // namespace sim
