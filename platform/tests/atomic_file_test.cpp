// The project's one atomic writer: content, permission bits, failures that
// keep the old file, and no umask games while other threads create files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/AtomicFile.h"
#include "tests/support/TempFolder.h"

namespace {

using tandreltest::TempFolder;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int FilesIn(const std::string& folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Sets the umask for one test and puts the old one back.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(AtomicFile, ReplacesTheContentAndKeepsTheOldModeOrGivesTheUsualOne) {
  TempFolder dir;
  ScopedUmask mask(027);
  const std::string path = dir.File("a.bin");
  // A new file: 0666 under the umask, not the 0600 of a private temporary.
  ASSERT_TRUE(files::ReplaceFile(path, std::string_view("first")));
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(tandreltest::ReadFile(path), "first");

  // An existing file keeps bits that neither default would give.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(files::ReplaceFile(path, std::string_view("second, longer")));
  EXPECT_EQ(ModeOf(path), 0604u);
  EXPECT_EQ(tandreltest::ReadFile(path), "second, longer");
  ASSERT_TRUE(files::ReplaceFile(path, nullptr, 0));
  EXPECT_EQ(tandreltest::ReadFile(path), "");
  EXPECT_EQ(FilesIn(dir.Path()), 1);  // no temporary left beside it
}

TEST(AtomicFile, FailuresKeepWhatWasThereAndLeaveNoTemporary) {
  TempFolder dir;
  std::string error;
  EXPECT_FALSE(files::ReplaceFile("", std::string_view("x"), &error));
  EXPECT_EQ(error, "empty file name");

  EXPECT_FALSE(files::ReplaceFile(dir.File("missing/a.bin"), std::string_view("x"), &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos);

  // A folder in the target's place cannot be renamed over: it stays, and
  // the temporary goes.
  const std::string folder = dir.File("taken");
  std::filesystem::create_directory(folder);
  dir.Write("taken/inside.txt", "keep");
  EXPECT_FALSE(files::ReplaceFile(folder, std::string_view("x"), &error));
  EXPECT_NE(error.find("cannot write " + folder), std::string::npos);
  EXPECT_EQ(dir.Read("taken/inside.txt"), "keep");
  EXPECT_EQ(FilesIn(dir.Path()), 0);

  EXPECT_FALSE(files::ReplaceFile(dir.File("b.bin"), nullptr, 3, &error));
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.bin")));
}

// A writer that read the umask by setting it to 0 and back would let a file
// that another thread creates in that moment come out world-writable.
TEST(AtomicFile, SavesNeverChangeTheModeOfFilesOtherThreadsCreate) {
  TempFolder dir;
  ScopedUmask mask(022);
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 400; ++i) files::ReplaceFile(dir.File("saved.bin"), std::string_view("x"));
    done = true;
  });
  int created = 0, wrong = 0;
  while (!done || created < 100) {
    const std::string name = dir.File("other" + std::to_string(created++));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    wrong += ModeOf(name) != 0644u ? 1 : 0;
    ::unlink(name.c_str());
  }
  saver.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ModeOf(dir.File("saved.bin")), 0644u);
}

// A save killed half way (here by the file-size signal, whose default ends
// the process inside write()) leaves its temporary file beside the target.
// The next save of that file removes such leftovers of its own pattern; a
// temporary of a process that still runs, and files of other names, stay.
TEST(AtomicFile, NextSaveRemovesTheTemporariesOfKilledSaves) {
  TempFolder dir;
  const std::string path = dir.File("config.bin");
  ASSERT_TRUE(files::ReplaceFile(path, std::string_view("old")));
  const std::string big(64 * 1024, 'n');
  for (int kill = 0; kill < 2; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit none {}, small {};
      ::setrlimit(RLIMIT_CORE, &none);
      ::getrlimit(RLIMIT_FSIZE, &small);
      small.rlim_cur = 1024;
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::signal(SIGXFSZ, SIG_DFL);
      files::ReplaceFile(path, std::string_view(big));
      ::_exit(0);  // not reached: the signal ends the save
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  }
  EXPECT_EQ(dir.Read("config.bin"), "old");
  ASSERT_EQ(FilesIn(dir.Path()), 3);  // the file and two temporaries

  const std::string live = "config.bin.tmp" + std::to_string(::getppid()) + "_7";
  const char* others[] = {"other.bin.tmp1_0", "config.bin.tmpx_0", "config.bin.tmp12", "config.bin.tmp12_3.bak"};
  dir.Write(live, "a save that still runs");
  for (const char* name : others) dir.Write(name, "not ours");

  ASSERT_TRUE(files::ReplaceFile(path, std::string_view("new")));
  EXPECT_EQ(dir.Read("config.bin"), "new");
  EXPECT_TRUE(std::filesystem::exists(dir.File(live)));
  for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
  EXPECT_EQ(FilesIn(dir.Path()), 2 + static_cast<int>(std::size(others)));
}

// Threads that save one file at the same time sweep beside each other: none
// may take another's temporary file while it is being written.
TEST(AtomicFile, ThreadsSavingOneFileNeverSweepEachOthersTemporary) {
  TempFolder dir;
  const std::string path = dir.File("shared.bin");
  std::atomic<int> failed{0};
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([&, t] {
      const std::string text(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i)
        if (!files::ReplaceFile(path, std::string_view(text))) ++failed;
    });
  for (std::thread& s : savers) s.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(FilesIn(dir.Path()), 1);
  EXPECT_EQ(dir.Read("shared.bin").size(), 4096u);
}
