// The fault station (faults.ini) run by the station's main job in every
// mode: each drive's outcome and what the pre-scan logged of its flash are
// checked against the faults its station file injects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/store/IniStore.h"
#include "support/TempFolder.h"

namespace {

constexpr int kDrives = 16;

struct PortResult {
  std::string verdict;  // PASS, FAIL or CLEARED
  int capacityMb = -1;
  int code = 0;
};

struct StationRun {
  std::string output;
  std::map<int, PortResult> ports;  // by port number (1-based); drive n sits at port n
};

class FaultStation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new tandreltest::TempFolder();
    const std::string detected = Station("--detect");
    // The detection binds the hubs to port groups in the order it meets
    // them, which parallel detection leaves open: put them in the order of
    // their hub ports, so that drive n sits at port n in every run.
    std::vector<std::string> hubs;
    const std::string ports = home->Read("bin.ini");
    const std::regex hub(R"(Port\d+=([^\r\n]+))");
    for (std::sregex_iterator it(ports.begin(), ports.end(), hub), end; it != end; ++it) hubs.push_back((*it)[1]);
    std::sort(hubs.begin(), hubs.end());
    std::string sorted = "[LockPort]\n";
    for (size_t i = 0; i < hubs.size(); ++i) sorted += "Port" + std::to_string(i) + "=" + hubs[i] + "\n";
    home->Write("bin.ini", sorted);
    CIniStore store;
    ASSERT_TRUE(store.LoadFile(home->File("config/config.bin"))) << detected;
    // The folder is the main job's; the fault station adds capacity bins,
    // none of them empty (an empty bin takes any capacity), so that a drive
    // can miss every bin.
    for (int n = 0; n < 80; ++n) store.SetString("Bin", "Capacity" + std::to_string(n), n == 0 ? "100" : "50");
    ASSERT_TRUE(store.SaveFile(home->File("config/config.bin")));
  }
  static void TearDownTestSuite() {
    delete home;
    home = nullptr;
  }

  static std::string Station(const std::string& args) {
    const std::string command = "TANDREL_STATION='sim:" FAULT_STATION_FILE "' TANDREL_HOME='" + home->Path() +
                                "' '" STATION_PROGRAM "' " + args + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  }

  // One production run of every drive in `mode`; `fresh` starts the drives
  // from erased flash (the state of earlier runs removed).
  static StationRun Produce(int mode, bool fresh) {
    if (fresh) std::filesystem::remove_all(home->File("simstate"));
    std::filesystem::remove_all(home->File("debug"));
    StationRun run;
    run.output = Station("--mode " + std::to_string(mode));
    const std::regex line(R"(port (\d+)\s+(PASS|FAIL|CLEARED)\s+(\d+) MB\s+(error (\d+)|warning|-))");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), line), end; it != end; ++it) {
      PortResult r;
      r.verdict = (*it)[2];
      r.capacityMb = std::stoi((*it)[3]);
      r.code = (*it)[5].matched ? std::stoi((*it)[5]) : 0;
      run.ports[std::stoi((*it)[1])] = r;
    }
    return run;
  }

  static std::string MpLog(int drive) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "debug/%02d/", drive);
    return home->Read(std::string(folder) + "MPLog.txt");
  }

  static tandreltest::TempFolder* home;
};

tandreltest::TempFolder* FaultStation::home = nullptr;

// Bits set in a mask logged as hexadecimal bytes, bit k in byte k / 8.
std::set<int> MaskBits(const std::string& hex) {
  std::set<int> bits;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
    for (int k = 0; k < 8; ++k)
      if ((byte >> k & 1) != 0) bits.insert(static_cast<int>(i / 2 * 8) + k);
  }
  return bits;
}

// The masks of the pre-scan result of each plane ("Plane%d PageMask: ...").
std::map<int, std::set<int>> ResultMasks(const std::string& log, const std::string& kind) {
  std::map<int, std::set<int>> masks;
  const std::regex line("Plane(\\d+) " + kind + ": ([0-9A-F]*)\\(");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    masks[std::stoi((*it)[1])] = MaskBits((*it)[2]);
  return masks;
}

// The bad columns of each plane in the pre-scan's final list.
std::map<int, std::set<int>> FinalColumns(const std::string& log) {
  std::map<int, std::set<int>> columns;
  const size_t start = log.find("--------Final bacolumn--------");
  if (start == std::string::npos) return columns;
  const std::string tail = log.substr(start);
  const std::regex plane(R"(Plane (\d+) \((?:Normal|Slc)Mode\) BadColumn:\s*((?:[0-9a-f]{6}\s+)*))");
  for (std::sregex_iterator it(tail.begin(), tail.end(), plane), end; it != end; ++it) {
    std::set<int>& list = columns[std::stoi((*it)[1])];
    const std::string values = (*it)[2];
    const std::regex value("[0-9a-f]{6}");
    for (std::sregex_iterator v(values.begin(), values.end(), value); v != end; ++v)
      list.insert(std::stoi(v->str(), nullptr, 16));
  }
  return columns;
}

// Every block of the final collsets ("Coll Blocks:" lists of hex numbers).
std::set<int> CollsetBlocks(const std::string& log) {
  std::set<int> blocks;
  size_t at = log.rfind("-----------The finnal collsets info-------------");
  if (at == std::string::npos) return blocks;
  const std::regex list(R"(Coll Blocks:\s*((?:[0-9a-f]{4}\s+)+))");
  const std::string tail = log.substr(at);
  for (std::sregex_iterator it(tail.begin(), tail.end(), list), end; it != end; ++it) {
    const std::string values = (*it)[1];
    const std::regex value("[0-9a-f]{4}");
    for (std::sregex_iterator v(values.begin(), values.end(), value); v != end; ++v)
      blocks.insert(std::stoi(v->str(), nullptr, 16));
  }
  return blocks;
}

// What each drive of faults.ini has, and what mode 1 must make of it.
struct Injected {
  int drive;
  int maxMb;                                    // what its good blocks, pages and sectors hold
  std::vector<std::pair<int, int>> columns;     // (plane, bit column) to be found
  std::vector<int> weakPages, weakSectors;      // to be left out of every plane's masks
  std::vector<int> badBlocks;                   // to be left out of every collset
  int droppedPlane = -1;                        // CheckWP drops it
  int addressMask = 0;                          // the last chip's coinciding address bits
  int code = 0;                                 // the error code of a drive that must fail
};

// Bounds in MB of what a chip's good blocks, pages and sectors hold:
// 256 blocks of 64 pages of 16 sectors are 128 MB.
const Injected kInjected[] = {
    {1, 128, {}, {}, {}, {}},
    {2, 128, {{0, 1000}}, {}, {}, {}},
    {3, 128 * 62 / 64, {}, {5, 9}, {}, {}},
    {4, 128 * 15 / 16, {}, {}, {3}, {}},
    {5, 128 * 254 / 256, {}, {}, {}, {10, 21}},
    {6, 128 / 2, {}, {}, {}, {}, 1},
    {7, 128 / 2, {}, {}, {}, {}, -1, 0x40},
    {8, 128, {{0, 1000}, {0, 30000}, {1, 52000}, {1, 9000}}, {}, {}, {}},
    {9, 128, {{0, 1000}}, {}, {}, {}},
    {10, 128, {{0, 1000}, {0, 30000}, {1, 52000}, {1, 9000}}, {}, {}, {}},
    {11, 128 * 253 / 256, {}, {}, {}, {40, 41, 50}},
    {12, 128 * 62 / 64 * 15 / 16, {}, {5, 9}, {3}, {}},
    {13, 128 / 2, {}, {}, {}, {}, -1, 0x40},
    {14, 128, {}, {}, {}, {}},
    // Reaches no bin: the package still plans it, and the station's disk
    // does not fit what it holds.
    {15, 128 * 20 / 64, {}, {}, {}, {}, -1, 0, 6},
    // Two chips, the second holding half its blocks.
    {16, 128 + 128 / 2, {}, {}, {}, {}, -1, 0x40},
};

TEST_F(FaultStation, StandScanFindsWhatEachFlashHasAndHighScanKeepsIt) {
  const StationRun stand = Produce(1, true);
  ASSERT_EQ(stand.ports.size(), static_cast<size_t>(kDrives)) << stand.output;
  for (const Injected& d : kInjected) {
    SCOPED_TRACE("drive " + std::to_string(d.drive));
    const PortResult& r = stand.ports.at(d.drive);
    const std::string log = MpLog(d.drive);
    // The largest capacity the package planned (of either sector size), and its grade.
    int planned = -1, bin = -1;
    const std::regex graded(R"(Normal bin: (\d+)\(RealBin:\d+\), capacity: (\d+) MB)");
    for (std::sregex_iterator it(log.begin(), log.end(), graded), end; it != end; ++it)
      if (std::stoi((*it)[2]) > planned) bin = std::stoi((*it)[1]), planned = std::stoi((*it)[2]);
    EXPECT_LE(planned, d.maxMb);
    if (d.code != 0) {
      EXPECT_EQ(r.verdict, "FAIL");
      EXPECT_EQ(r.code, d.code);
      EXPECT_EQ(bin, 255);
    } else {
      EXPECT_EQ(r.verdict, "PASS") << r.code;
      EXPECT_LE(r.capacityMb, planned);
      EXPECT_GE(r.capacityMb, d.maxMb * 85 / 100) << "more lost than the faults cost";
    }

    const std::map<int, std::set<int>> found = FinalColumns(log);
    for (const auto& [plane, bit] : d.columns) {
      const auto it = found.find(plane);
      EXPECT_TRUE(it != found.end() && it->second.count(bit) != 0) << "column " << bit << " of plane " << plane;
    }
    for (const auto& [plane, pages] : ResultMasks(log, "PageMask"))
      for (int p : d.weakPages) EXPECT_EQ(pages.count(p), 0u) << "weak page " << p << " in plane " << plane;
    for (const auto& [plane, sectors] : ResultMasks(log, "SectorMask"))
      for (int s : d.weakSectors) EXPECT_EQ(sectors.count(s), 0u) << "weak sector " << s << " in plane " << plane;
    if (!d.badBlocks.empty()) {
      const std::set<int> used = CollsetBlocks(log);
      EXPECT_FALSE(used.empty());
      for (int b : d.badBlocks) EXPECT_EQ(used.count(b), 0u) << "bad block " << b;
    }
    if (d.droppedPlane >= 0) {
      EXPECT_NE(log.find("CheckWP: plane " + std::to_string(d.droppedPlane) + " has no page that programs, dropped"),
                std::string::npos);
    }
    // The last chip has the aliasing; the chips before it have none.
    const int chips = d.drive == 16 ? 2 : 1;
    for (int c = 0; c < chips; ++c) {
      char mask[64];
      std::snprintf(mask, sizeof mask, "CheckCoincideAddrLine Chip%d BlockAddrMask = 0x%08x", c,
                    c == chips - 1 ? d.addressMask : 0);
      EXPECT_NE(log.find(mask), std::string::npos) << mask;
    }
  }

  // High scan reads back what the stand scan produced.
  const StationRun high = Produce(2, false);
  for (const Injected& d : kInjected) {
    SCOPED_TRACE("drive " + std::to_string(d.drive));
    // A drive that failed has no production record to read back.
    EXPECT_EQ(high.ports.at(d.drive).verdict, d.code == 0 ? "PASS" : "FAIL");
    EXPECT_EQ(high.ports.at(d.drive).capacityMb, stand.ports.at(d.drive).capacityMb);
  }
}

TEST_F(FaultStation, FactoryScansTrustTheMarksHighScanKeepsThemAndClearClearsEveryDrive) {
  for (int mode : {0, 3}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const StationRun run = Produce(mode, true);
    ASSERT_EQ(run.ports.size(), static_cast<size_t>(kDrives)) << run.output;
    for (const auto& [port, r] : run.ports) {
      SCOPED_TRACE("drive " + std::to_string(port));
      EXPECT_EQ(r.verdict, "PASS") << r.code;
      const int raw = port == 16 ? 256 : 128;
      EXPECT_LE(r.capacityMb, raw);
      EXPECT_GE(r.capacityMb, raw * 85 / 100);
    }
    // The factory-bad blocks are the only faults these modes see.
    const std::set<int> used = CollsetBlocks(MpLog(11));
    EXPECT_FALSE(used.empty());
    EXPECT_EQ(used.count(40) + used.count(41), 0u);
    // High scan reads back what this mode produced.
    const StationRun high = Produce(2, false);
    ASSERT_EQ(high.ports.size(), run.ports.size()) << high.output;
    for (const auto& [port, r] : run.ports) {
      EXPECT_EQ(high.ports.at(port).verdict, "PASS") << "drive " << port;
      EXPECT_EQ(high.ports.at(port).capacityMb, r.capacityMb) << "drive " << port;
    }
  }
  const StationRun clear = Produce(4, false);
  ASSERT_EQ(clear.ports.size(), static_cast<size_t>(kDrives)) << clear.output;
  for (const auto& [port, r] : clear.ports) EXPECT_EQ(r.verdict, "CLEARED") << "drive " << port;
}

}  // namespace
