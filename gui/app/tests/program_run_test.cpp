// The real program under Xvfb on the simulated sixteen-drive station: its
// autopilot presses Start once every drive is attached; afterwards the
// panels show twelve passes and the four failures the station file puts on
// drives 13 to 16, Log.txt has one line per port, Setting is enabled again,
// and the window's pictures (idle, running, finished) are in the build
// folder. And the program without its library names it and ends cleanly.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/Utf.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs the command; its exit status, its output in `output`.
int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::stringstream s(line);
  std::string part;
  while (std::getline(s, part, sep)) parts.push_back(part);
  return parts;
}

TEST(ProgramRun, SixteenDrivesUnderXvfb) {
  if (!OnPath("Xvfb") || !OnPath("xvfb-run")) GTEST_SKIP() << "Xvfb is not installed";
  tandreltest::TempFolder home;
  const std::string ini = std::string(TANDREL_SOURCE_DIR) + "/tools/station/production.ini";
  // As ./scripts/run.sh --gui does: the station program prepares the station
  // folder, and its detection gives the
  // fresh station's hubs their Board-order slots in the station's order (an
  // operator plugs hub after hub; the simulated station plugs all at once),
  // so drive n sits at port n.
  std::string output;
  const std::string station = "env TANDREL_STATION='sim:" + ini + "' TANDREL_HOME='" + home.Path() + "' ";
  ASSERT_EQ(RunCommand(station + "'" + TANDREL_STATION_TOOL + "' --detect", output), 0) << output;
  const std::string shots = std::string(TANDREL_BINARY_DIR) + "/tandrel-screens";
  fs::remove_all(shots);
  fs::create_directories(shots);
  const std::string command = station + "XDG_RUNTIME_DIR='" + home.Path() + "' LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 " +
                              "QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' '" +
                              TANDREL_PROGRAM + "' --product-type 1 --autopilot '" + shots + "'";
  ASSERT_EQ(RunCommand(command, output), 0) << output;

  SCOPED_TRACE("program output:\n" + output);
  std::ifstream report(shots + "/panels.txt");
  ASSERT_TRUE(report) << output;
  std::string line;
  std::getline(report, line);
  EXPECT_EQ(line, "setting\tenabled") << "Setting is enabled again at the end";
  std::map<int, std::vector<std::string>> ports;
  while (std::getline(report, line)) {
    auto f = Split(line, '\t');
    if (f.size() >= 9 && f[0] == "port") ports[std::stoi(f[1])] = f;
  }
  ASSERT_EQ(ports.size(), 16u);
  int passes = 0, failures = 0;
  for (auto& [port, f] : ports) {
    // port n button enabled flashColour flashGround stateColour time flashText stateText
    const std::string& flashText = f[8];
    if (port <= 12) {
      EXPECT_NE(flashText.find("Succeed, Times="), std::string::npos) << port << ": " << flashText;
      EXPECT_EQ(f[4], "004000") << port << " passes in dark green";
      EXPECT_EQ(f[3], "1");
      passes += flashText.find("Succeed") != std::string::npos;
    } else {
      EXPECT_EQ(flashText, "Fail, ErrorCode=2") << port;
      // A drive that vanished in its run shows its removal: greyed, button off.
      EXPECT_TRUE((f[3] == "1" && f[4] == "0000FF" && f[6] == "0000FF") || (f[3] == "0" && f[4] == "C0C0C0"))
          << port << ": " << line;
      failures += flashText.find("Fail") == 0;
    }
  }
  EXPECT_EQ(passes, 12);
  EXPECT_EQ(failures, 4);

  const std::string raw = tandreltest::ReadFile(home.File("Log.txt"));
  const std::string log =
      text::ToUtf8(text::FromUtf16Le(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  std::map<int, int> lines;
  for (const std::string& l : Split(log, '\n')) {
    const std::size_t at = l.find("ChannelNo:");
    if (at == std::string::npos) continue;
    const int channel = std::atoi(l.c_str() + at + 10);
    ++lines[channel];
    EXPECT_NE(l.find(channel <= 12 ? "Capacity:" : "Fail(2)!"), std::string::npos) << l;
  }
  for (int p = 1; p <= 16; ++p) EXPECT_EQ(lines[p], 1) << "one Log.txt line for port " << p;

  if (HasFailure()) {  // the engine's per-port logs stay beside the pictures for a look
    std::error_code ec;
    fs::copy(home.File("debug"), shots + "/debug", fs::copy_options::recursive, ec);
    fs::copy_file(home.File("Log.txt"), shots + "/Log.txt", ec);
  }
  for (const char* picture : {"idle.png", "running.png", "finished.png"})
    EXPECT_GT(fs::exists(shots + "/" + picture) ? fs::file_size(shots + "/" + picture) : 0u, 10000u) << picture;
}

TEST(ProgramRun, MissingLibraryIsNamedAndTheProgramEnds) {
  tandreltest::TempFolder alone;
  fs::copy_file(TANDREL_PROGRAM, alone.File("Tandrel"));
  fs::permissions(alone.File("Tandrel"), fs::perms::owner_all);
  std::string output;
  const int code = RunCommand("env QT_QPA_PLATFORM=offscreen '" + alone.File("Tandrel") + "'", output);
  EXPECT_EQ(code, 3) << output;
  EXPECT_NE(output.find("libTandrelApp.so"), std::string::npos) << output;

  // The program's library in bin/ is found there; what it needs is not.
  fs::create_directories(alone.File("bin"));
  // (A link: the library's own folder for its siblings is the one it is loaded from.)
  fs::create_symlink(fs::path(TANDREL_PROGRAM).parent_path() / "libTandrelApp.so", alone.File("bin/libTandrelApp.so"));
  EXPECT_EQ(RunCommand("env QT_QPA_PLATFORM=offscreen LD_LIBRARY_PATH= '" + alone.File("Tandrel") + "'", output), 3);
  EXPECT_EQ(output.find("libTandrelApp.so:"), std::string::npos) << output;
  EXPECT_NE(output.find(".so: cannot open shared object file"), std::string::npos) << output;
}

}  // namespace
