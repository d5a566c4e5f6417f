// The main job on a small station in every production mode in turn, each
// mode a fresh run of the program on the drives the previous one left: the
// good drives pass with the same capacity every time (their factory-bad
// blocks found, no plane dropped) and the faulty ones fail with the code of
// the step their fault reaches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "tests/support/TempFolder.h"

namespace {

// Three good drives (one controller family each, one with two chips and
// one with factory-bad blocks) and two with the faults of the production
// station: every factory-mark read (A6) fails; every RAM write after the
// identification fails.
const char kStation[] =
    "[station]\nseed=7\nkeepstate=1\n"
    "[hub usb1]\nports=4\nspeed=480\nversion=2.00\n"
    "[hub 1-1]\nports=4\nspeed=480\nversion=2.00\n"
    "[hub 1-2]\nports=4\nspeed=480\nversion=2.00\n"
    "[drive a]\nusb=1-1.1\ncontroller=chipX 2014\nserial=TSMALL01\nflashid=98DE98927672\nchips=1\nblocks=128\n"
    "pages=64\nluns=disk:32768\nfactorybad=9,100\n"
    "[drive b]\nusb=1-1.2\ncontroller=chipY 2016\nserial=TSMALL02\nflashid=2C84443249A9\nchips=2\nblocks=128\n"
    "pages=64\nluns=disk:32768\n"
    "[drive c]\nusb=1-1.3\ncontroller=chipY 2015\nbootstatus=1\nserial=TSMALL03\nflashid=45DE94937657\nchips=1\n"
    "blocks=128\npages=64\nluns=disk:32768\n"
    "[drive d]\nusb=1-2.1\ncontroller=chipX 2014\nserial=TSMALL04\nflashid=98DE98927672\nchips=1\nblocks=128\n"
    "pages=64\nluns=disk:32768\nfault=vendor:A6:fail\n"
    "[drive e]\nusb=1-2.2\ncontroller=chipY 2016\nserial=TSMALL05\nflashid=2C84443249A9\nchips=1\nblocks=128\n"
    "pages=64\nluns=disk:32768\nfault=vendor:A2:fail:100000:8\n";

struct Outcome {
  int port = 0;
  std::string result;  // PASS, FAIL or CLEARED
  int mb = 0;
  int code = 0;        // error code of a failure
  std::string found;   // the characterisation line of a pass
};

// Runs the program in `mode`; the outcome of every drive by serial number.
// `status` gets the program's exit status (a sanitizer's report makes it
// non-zero).
std::map<std::string, Outcome> RunStation(int mode, std::string* output, int* status) {
  const std::string command = std::string(STATION_PROGRAM) + " --mode " + std::to_string(mode) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::map<std::string, Outcome> out;
  if (pipe == nullptr) return out;
  output->clear();
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) *output += line;
  *status = pclose(pipe);
  static const std::regex result(R"(^port (\d+)\s+(PASS|FAIL|CLEARED)\s+(\d+) MB\s+(error (\d+)|warning|-)\s+\S+ s\s+(\S+))");
  std::string last;
  size_t at = 0;
  while (at < output->size()) {
    const size_t end = output->find('\n', at);
    const std::string text = output->substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? output->size() : end + 1;
    std::smatch m;
    if (std::regex_search(text, m, result)) {
      Outcome& o = out[m[6]];
      o.port = std::stoi(m[1]);
      o.result = m[2];
      o.mb = std::stoi(m[3]);
      o.code = m[5].matched ? std::stoi(m[5]) : 0;
      last = m[6];
    } else if (!last.empty() && text.rfind("         bad blocks", 0) == 0) {
      out[last].found = text.substr(9);
    }
  }
  return out;
}

}  // namespace

TEST(StationModes, GoodDrivesKeepTheirCapacityInEveryModeAndFaultyOnesFailWhereTheirFaultIs) {
  tandreltest::StationHome home;
  const std::string stationFile = home.Write("small.ini", kStation);
  setenv("TANDREL_STATION", ("sim:" + stationFile).c_str(), 1);
  struct Step {
    int mode;
    const char* result;  // of the good drives
    int codeD, codeE;    // of the faulty drives (0: cleared)
  } steps[] = {
      {4, "CLEARED", 0, 2},
      {2, "FAIL", 4, 2},  // nothing recorded after a clear
      {1, "PASS", 5, 2},  // the A6 fault hits the tables' read-back
      {2, "PASS", 4, 2},
      {0, "PASS", 2, 2},
      {2, "PASS", 4, 2},
      {3, "PASS", 2, 2},
      {2, "PASS", 4, 2},
      {1, "PASS", 5, 2},
  };
  std::map<std::string, int> capacity;  // of each good drive, from its first pass
  for (const Step& s : steps) {
    SCOPED_TRACE("mode " + std::to_string(s.mode));
    std::string output;
    int status = -1;
    const std::map<std::string, Outcome> runs = RunStation(s.mode, &output, &status);
    SCOPED_TRACE(output);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(runs.size(), 5u);
    // The hubs took their slots in the station's order: each drive sits at
    // its hub port, however the detections finished.
    const std::map<std::string, int> ports = {
        {"TSMALL01", 1}, {"TSMALL02", 2}, {"TSMALL03", 3}, {"TSMALL04", 5}, {"TSMALL05", 6}};
    for (const auto& [serial, port] : ports) EXPECT_EQ(runs.at(serial).port, port) << serial;
    for (const char* good : {"TSMALL01", "TSMALL02", "TSMALL03"}) {
      const Outcome& o = runs.at(good);
      EXPECT_EQ(o.result, s.result) << good;
      if (o.result != "PASS") continue;
      if (capacity.count(good) == 0) capacity[good] = o.mb;
      EXPECT_EQ(o.mb, capacity[good]) << good;
      const std::string blocks = std::string(good) == "TSMALL01" ? "bad blocks 2," : "bad blocks 0,";
      EXPECT_EQ(o.found.rfind(blocks, 0), 0u) << good << ": " << o.found;
      EXPECT_NE(o.found.find("planes dropped none"), std::string::npos) << good << ": " << o.found;
    }
    EXPECT_EQ(runs.at("TSMALL04").result, s.codeD == 0 ? "CLEARED" : "FAIL");
    EXPECT_EQ(runs.at("TSMALL04").code, s.codeD);
    EXPECT_EQ(runs.at("TSMALL05").result, "FAIL");
    EXPECT_EQ(runs.at("TSMALL05").code, s.codeE);
  }
  // A drive of one chip holds 128 blocks of 64 pages of 8 KiB: 64 MB, less
  // its factory-bad blocks, block 0 and the tables.
  EXPECT_GT(capacity["TSMALL03"], 40);
  EXPECT_LT(capacity["TSMALL01"], capacity["TSMALL03"]);
  EXPECT_GT(capacity["TSMALL02"], capacity["TSMALL03"]);
}
