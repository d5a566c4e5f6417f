// The program's start-up pieces: the language rule, the station folder
// rule, one program per station folder, the start-up's failure messages
// and questions through the prompts, and the crash report of a crashing
// child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui/app/StartupServices.h"
#include "gui/app/TandrelApp.h"
#include "gui/tests/support/QtApp.h"
#include "platform/device/SimBackend.h"
#include "sim/Station.h"
#include "tests/support/TempFolder.h"
#include "tools/station/SimHome.h"

namespace {

using app::CTandrelApp;
using tandreltest::TempFolder;

// A locale that is neither English nor a listed Chinese form, the empty string included, gives
// index 1, so 1 is the fallback of the language rule.
TEST(StartupLanguage, LocaleGivesIndexAndIndexGivesLanguageId) {
  const struct {
    const char* locale;
    int index;
  } cases[] = {
      {"en_US.UTF-8", 0}, {"en", 0},         {"en_GB", 0},   {"zh_CN.UTF-8", 1}, {"zh_TW.UTF-8", 1},
      {"zh_HK.UTF-8", 2}, {"zh-Hant-TW", 2}, {"zh_MO", 2},   {"de_DE.UTF-8", 1}, {"C", 1},
      {"POSIX", 1},       {"", 1},           {"ja_JP", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(app::LanguageIndexOfLocale(c.locale), c.index) << c.locale;
  EXPECT_EQ(app::LanguageIdOfIndex(0), 1033);
  EXPECT_EQ(app::LanguageIdOfIndex(1), 2052);
  EXPECT_EQ(app::LanguageIdOfIndex(2), 1028);
  // An index outside 0 to 2 gets the id of index 1, matching the fallback for unknown locales.
  EXPECT_EQ(app::LanguageIdOfIndex(7), 2052);
}

TEST(StartupStationFolder, HomeThenProgramFolderWithConfigThenUserData) {
  TempFolder program, bare;
  // The config file is what makes the program's folder count as a station folder; `bare` has none
  // and is passed over for the user data folder.
  program.Write("config/config.bin", "x");
  // An explicit home wins even though the program folder also qualifies, and it comes back with a
  // trailing slash, because callers append file names directly to the folder.
  EXPECT_EQ(app::ChooseStationFolder("/st", program.Path(), "/data", "/home/u"), "/st/");
  EXPECT_EQ(app::ChooseStationFolder("", program.Path(), "/data", "/home/u"), program.Path());
  EXPECT_EQ(app::ChooseStationFolder("", bare.Path(), "/data", "/home/u"), "/data/tandrel/");
  EXPECT_EQ(app::ChooseStationFolder("", bare.Path(), "", "/home/u"), "/home/u/.local/share/tandrel/");
}

TEST(StartupInstance, SecondLockRefusedAndACrashedHolderLeavesNone) {
  TempFolder runtime, stationA, stationB;
  auto first = app::InstanceLock::Acquire(stationA.Path(), runtime.Path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(app::InstanceLock::Acquire(stationA.Path(), runtime.Path()));
  EXPECT_TRUE(app::InstanceLock::Acquire(stationB.Path(), runtime.Path())) << "another station runs beside it";
  // The key must be free before the fork, since the child takes the same station's lock itself.
  first.reset();
  // A holder that dies without any clean-up leaves its file behind, not its lock.
  const pid_t child = fork();
  if (child == 0) {
    // The lock is still held when `_exit` ends the child without running destructors, so only the
    // end of the process can release it. Exit status 0 tells the parent that the lock really was
    // held; without that the last check would prove nothing.
    auto lock = app::InstanceLock::Acquire(stationA.Path(), runtime.Path());
    _exit(lock ? 0 : 1);
  }
  int status = 0;
  // Waiting here makes sure the holder is dead before the parent tries the same lock.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(app::InstanceLock::Acquire(stationA.Path(), runtime.Path()));
}

// A station folder as the station program prepares it.
struct PreparedHome {
  TempFolder home;
  // The checks are EXPECT because gtest's ASSERT macros return from the function and can't be used
  // in a constructor. The && keeps a station that failed to load from being dereferenced, and
  // `error` then holds the reason.
  PreparedHome() {
    std::string error;
    auto station = sim::Station::FromFile(std::string(TANDREL_SOURCE_DIR) + "/tools/station/production.ini", &error);
    std::vector<std::string> written;
    EXPECT_TRUE(station && stationtool::PrepareSimHome(home.Path(), *station, written, error)) << error;
  }
};

// Plays the operator: it records what the start-up shows and asks, and answers with the preset
// `productType` and `yes`. The callbacks made by Prompts() keep a plain pointer to this object, so
// it must outlive the application that uses them; the tests declare it first for that reason.
struct Asked {
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  int productType = 1;
  bool yes = false;
  app::AppPrompts Prompts() {
    app::AppPrompts p;
    // The icon becomes a prefix of the recorded text, so one string comparison checks both.
    p.message = [this](const std::string& text, app::PromptIcon icon) {
      messages.push_back((icon == app::PromptIcon::Error ? "error: " : "info: ") + text);
    };
    p.confirm = [this](const std::string& caption, const std::string& text) {
      questions.push_back(caption + "|" + text);
      return yes;
    };
    p.productType = [this](int current) {
      EXPECT_EQ(current, -1) << "a fresh start preselects nothing";
      return productType;
    };
    return p;
  }
};

TEST(StartupOrder, FailuresAndAnswersEndBeforeTheMainWindow) {
  guitest::App();
  TempFolder runtime;
  {  // nothing in the folder
    TempFolder empty;
    Asked asked;
    CTandrelApp a(asked.Prompts());
    EXPECT_EQ(a.Prepare(empty.Path(), runtime.Path()), CTandrelApp::Start::NoUserConfig);
    EXPECT_EQ(asked.messages, std::vector<std::string>{"error: Can't load user config file!"});
  }
  // One prepared folder serves all the cases below, so each case must leave it as it found it.
  PreparedHome prepared;
  const std::string home = prepared.home.Path();
  // Product type 0 is the one that asks for confirmation, and `yes` decides between Ready and
  // Cancelled; -1 stands for a cancelled choice and ends without a question.
  const struct {
    const char* name;
    bool removeFlash;
    int productType;
    bool yes;
    CTandrelApp::Start start;
    std::size_t questions;
  } cases[] = {
      {"flash file missing", true, 1, false, CTandrelApp::Start::NoFlashConfig, 0},
      {"product type cancelled", false, -1, false, CTandrelApp::Start::Cancelled, 0},
      {"finished product not confirmed", false, 0, false, CTandrelApp::Start::Cancelled, 1},
      {"finished product confirmed", false, 0, true, CTandrelApp::Start::Ready, 1},
      {"test-rack sorting needs no question", false, 1, false, CTandrelApp::Start::Ready, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flash = home + "config/flash.bin";
    // Read before the removal, so the same bytes can be written back at the end of the case.
    const std::string kept = tandreltest::ReadFile(flash);
    if (c.removeFlash) std::filesystem::remove(flash);
    Asked asked;
    asked.productType = c.productType;
    asked.yes = c.yes;
    {
      // The application lives only in this inner block. Its hold on the station folder has to end
      // here, or the next case would be refused as a second instance on the same folder.
      CTandrelApp a(asked.Prompts());
      EXPECT_EQ(a.Prepare(home, runtime.Path()), c.start);
      // Fatal on a mismatch, because the next check reads the first question by index.
      ASSERT_EQ(asked.questions.size(), c.questions);
      if (c.questions) {
        EXPECT_EQ(asked.questions[0], std::string(app::kConfirmCaption) + "|" + app::kConfirmText);
      }
      if (c.start == CTandrelApp::Start::NoFlashConfig) {
        EXPECT_EQ(asked.messages, std::vector<std::string>{"error: Can't load falsh config file!"});
      }
      if (c.start == CTandrelApp::Start::Ready) {
        EXPECT_TRUE(asked.messages.empty());
        EXPECT_EQ(a.ProductType(), c.productType);
        EXPECT_EQ(a.PortCount(), 16);
        // While it runs, a second program on the same folder is refused.
        Asked second;
        // Prepared while `a` is still alive, with its own recorder, so the refusal can't mix with
        // the messages of the first program.
        CTandrelApp b(second.Prompts());
        EXPECT_EQ(b.Prepare(home, runtime.Path()), CTandrelApp::Start::SecondInstance);
        EXPECT_EQ(second.messages, std::vector<std::string>{"info: A same process is running!"});
      }
    }
    // Later cases expect Ready from this folder and need the flash file back.
    if (c.removeFlash) prepared.home.Write("config/flash.bin", kept);
  }
}

// The child crashes with its handler installed; the parent reads the report.
TEST(StartupCrash, ChildLeavesReportAndMarkAndDiesOfItsSignal) {
  // Each row pairs a way to crash with the signal the parent must see. std::terminate raises
  // nothing itself; its default handler calls abort, which ends in SIGABRT.
  const struct {
    const char* name;
    int signal;
    void (*crash)();
  } cases[] = {
      {"memory fault", SIGSEGV, [] { raise(SIGSEGV); }},
      {"terminate", SIGABRT, [] { std::terminate(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a report or mark from the previous crash can't satisfy the
    // checks.
    TempFolder station;
    // An old report is planted so that the check for its text further down can tell a rewritten
    // file from an appended one.
    station.Write("debug/dumpfile.dmp", "an older report\n");
    const std::string debug = station.Path() + "debug";
    const pid_t child = fork();
    if (child == 0) {
      // Installed after the fork, so the handler exists only in the child and the test process
      // keeps its own signal handling.
      app::InstallCrashHandler(debug);
      c.crash();
      // Reached only if the crash returns; the child then exits normally and the WIFSIGNALED check
      // fails. `_exit` keeps the child from running on into the parent's remaining tests.
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Writing the report must not swallow the fault: the parent has to see death by signal, not an
    // exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the process ends with the fault";
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string dump = station.Read("debug/dumpfile.dmp");
    EXPECT_NE(dump.find("signal: " + std::to_string(c.signal)), std::string::npos) << dump.substr(0, 200);
    EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
    EXPECT_NE(dump.find("memory map:\n"), std::string::npos);
    EXPECT_NE(dump.find("[stack]"), std::string::npos) << "the memory map is copied";
    EXPECT_EQ(dump.find("older report"), std::string::npos) << "the report is written anew";
    // Taking the mark also clears it, which is why the second call must return false.
    EXPECT_TRUE(app::TakeCrashMark(debug));
    EXPECT_FALSE(app::TakeCrashMark(debug)) << "the crash message comes once";
  }
}

}  // namespace
