// Engineering commands on the simulated station: the dispatch table, the
// raw flash, erase and RAM commands checked by what the drive holds, the
// refusals that protect the drive, and the test thread next to a production.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/drive/DebugTest.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "sim/Station.h"

namespace {

// Drives CEntry::Test with word lists on one simulated drive and judges each command by the
// replies the engine passes to its callback, the bytes the simulated flash or RAM holds, and the
// vendor commands in the station's trace. The two dispatch tests need no drive and call the lookup
// and the number parser directly. Replies collect in one static, locked list, because they can
// come from the caller or from the test thread. A test therefore runs its commands, waits for idle
// if one was queued, and only then takes the list.
TEST(TestDispatch, WordAndCountPickTheCommand) {
  struct Case {
    int argc;
    const char* word;
    TestCommand command;
    bool threaded;
  };
  // The count includes the command word itself: rawwrite with 3 is word, page and unit count, and
  // 4 adds a file name. None marks a pair that matches no entry, while NotAvailable is a
  // recognised pair that may still have to go through the test thread.
  const Case cases[] = {
      {3, "rawwrite", TestCommand::RawWrite, false},
      {4, "rawwrite", TestCommand::RawWrite, false},
      {3, "rawread", TestCommand::RawRead, false},
      {2, "eraseblk", TestCommand::EraseBlock, false},
      {1, "downloadcode", TestCommand::DownloadCode, false},
      {2, "downloadcode", TestCommand::DownloadCode, false},
      {3, "writeram", TestCommand::WriteRam, false},
      {3, "readram", TestCommand::ReadRam, false},
      {1, "boot", TestCommand::CheckBoot, false},
      {4, "testbadcol", TestCommand::TestBadColumn, false},
      {2, "checksum", TestCommand::Checksum, false},
      {1, "TestHID", TestCommand::Nothing, false},
      {2, "bootpage", TestCommand::Nothing, false},
      {2, "pagemaskany", TestCommand::NotAvailable, true},
      {3, "pagemaskany", TestCommand::NotAvailable, true},
      {3, "testrand", TestCommand::NotAvailable, true},
      {6, "verifyseed", TestCommand::NotAvailable, true},
      {6, "logretry", TestCommand::NotAvailable, true},
      {3, "softscan", TestCommand::NotAvailable, true},
      {6, "softscan", TestCommand::NotAvailable, true},
      {1, "writeefuse", TestCommand::NotAvailable, false},
      {3, "format", TestCommand::NotAvailable, false},
      // Wrong count, another case, unknown words and counts outside 1..6.
      {2, "rawwrite", TestCommand::None, false},
      {2, "softscan", TestCommand::None, false},
      {1, "eraseblk", TestCommand::None, false},
      {3, "SoftScan", TestCommand::None, false},
      {1, "mpinfo", TestCommand::None, false},
      {2, "erase", TestCommand::None, false},
      {0, "boot", TestCommand::None, false},
      {7, "softscan", TestCommand::None, false},
  };
  for (const Case& c : cases) {
    const TestCommandInfo info = FindTestCommand(c.argc, c.word);
    EXPECT_EQ(info.command, c.command) << c.word << " with " << c.argc;
    EXPECT_EQ(info.threaded, c.threaded) << c.word << " with " << c.argc;
  }
}

TEST(TestDispatch, NumbersAreWholeDecimalTexts) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  // Blanks around the number and a sign are accepted, but the rest must be decimal digits to the
  // end. 2147483647 is the largest 32-bit int and must pass; 99999999999 must be refused, not
  // wrapped.
  const Case cases[] = {{"12", true, 12},     {"  -1", true, -1}, {"+7 ", true, 7}, {"", false, 0},
                        {"x", false, 0},      {"1x", false, 0},   {"0x10", false, 0},
                        {"99999999999", false, 0}, {"2147483647", true, 2147483647}};
  for (const Case& c : cases) {
    // No row expects -99, so a parser that reports success without storing a value fails the
    // comparison below.
    int v = -99;
    EXPECT_EQ(ParseTestNumber(c.text, &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// Holds its own copies of the texts, so a reply stays readable after the callback has returned. In
// these tests flags is 64 for a raw write that succeeded, 16 for refusals and failures, and 0 for
// a passed checksum.
struct Reply {
  std::string text, caption;
  unsigned flags;
};

// Everything is static because the engine takes a plain function pointer, which cannot carry an
// object.
class Replies {
 public:
  static int Callback(const char* text, const char* caption, unsigned flags) {
    std::lock_guard<std::mutex> hold(lock);
    // Building a std::string from a null pointer is undefined, so nulls are replaced first;
    // "(none)" keeps a missing caption distinct from an empty one.
    replies.push_back({text != nullptr ? text : "", caption != nullptr ? caption : "(none)", flags});
    return 1;
  }
  static std::vector<Reply> Take() {
    std::lock_guard<std::mutex> hold(lock);
    // Takes the list and empties it under one lock, so a reply arriving meanwhile lands in this
    // result or the next, never in both.
    return std::exchange(replies, {});
  }

 private:
  static inline std::mutex lock;
  static inline std::vector<Reply> replies;
};

// The section name must equal the flashid in kStation. The two texts also agree on 512 blocks of
// 64 pages, so valid blocks are 0 to 511 and valid pages 0 to 32767, limits the refusal test
// relies on.
const char kFlash[] =
    "[98DE98927672]\r\nName=TLC 1CE\r\nCellNum=2\r\nPlaneOfBank=2\r\nPhysicBlockOfBank=512\r\n"
    "ValidBlockOfBank=500\r\nErasePageOfBlock=64\r\nValidPageOfBlock=64\r\nSectorOfPage=16\r\nPageBytes=8640\r\n";
const char kStation[] =
    "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.2\nflashid=98DE98927672\nchips=1\n"
    "blocks=512\nplanes=2\npages=64\n";

// These callbacks do nothing, so a production's end is seen by polling GetState.
void NoMpEnd(int, int, int, int) {}
void NoProgress(int, int, int) {}
void NoEnd(int, int, int) {}

class DebugTestStation : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    WriteFlashFile(kFlash);
    setting.ScanLevel = 4;  // "Clear": a short production
    UseDrives(kStation);
    InitializeRuncore(portCount, &setting, &flashList, Replies::Callback, nullptr, 1);
    entry = OpenEntry(0);
    ASSERT_EQ(entry->Identify(), 1);
    entry->RegisterProc(NoProgress, NoMpEnd, NoEnd, NoEnd);
    // Identification talks to the drive too. Dropping its replies and trace here lets a test
    // expect exact reply counts and zero vendor commands.
    Replies::Take();
    station->ClearTrace();
  }
  // The words are taken by value because Test wants writable char pointers; argv points into this
  // copy, which lives until Run returns.
  void Run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    entry->Test(static_cast<int>(argv.size()), argv.data(), nullptr);
  }
  // Counts the trace records since the last ClearTrace whose command block starts with 0xF1.
  int VendorCount() {
    int n = 0;
    for (const sim::TraceRecord& r : station->Trace()) n += r.cdb[0] == 0xF1;
    return n;
  }
  // Copies the bytes while WithDrive still gives access to the drive. The result is empty when the
  // array holds nothing for that page.
  std::vector<uint8_t> PageBytes(uint32_t block, int page) {
    std::vector<uint8_t> bytes;
    station->WithDrive(0, [&](sim::SimDrive& d) {
      if (const std::vector<uint8_t>* b = d.nandArray.Bytes(block, page)) bytes = *b;
    });
    return bytes;
  }
  std::unique_ptr<CEntry> entry;
};

TEST_F(DebugTestStation, RawWriteLandsOnTheFlashAndEraseClearsIt) {
  // The data file's bytes go over each unit's payload; the headers stay.
  std::string data(1024, '\0');
  // As 7 is odd, the low byte runs through all 256 values before it repeats, so data shifted by a
  // few bytes would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  WriteFile(Home() + "raw.bin", data);
  // The quotes are part of the word, so the command has to strip them before it looks for the file
  // under Home.
  Run({"rawwrite", "64", "2", "\"raw.bin\""});
  std::vector<Reply> replies = Replies::Take();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "Raw write data succeed.");
  EXPECT_EQ(replies[0].caption, "RawDataTest");
  EXPECT_EQ(replies[0].flags, 64u);
  const std::vector<uint8_t> page = PageBytes(1, 0);  // page 64 is block 1's first
  ASSERT_GE(page.size(), 1024u);
  // Each 512-byte unit has 20 header bytes and 492 of payload, and the file is also stepped by
  // 512. For unit 1, byte 0, page[532] must equal data[512]; file bytes 492 to 511 of each step
  // are not compared.
  for (int u = 0; u < 2; ++u)
    for (int i = 0; i < 492; ++i)
      ASSERT_EQ(page[512 * u + 20 + i], static_cast<uint8_t>(data[512 * u + i])) << "unit " << u << " byte " << i;
  Run({"rawread", "64", "0"});
  EXPECT_EQ(Replies::Take().at(0).text, "Raw read data succeed.");

  // The argument is a block, not a page: block 1 covers pages 64 to 127, including the one just
  // written.
  Run({"eraseblk", "1"});
  replies = Replies::Take();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "EraseSpecBlocks Succeed!");
  const std::vector<uint8_t> erased = PageBytes(1, 0);
  // A page without stored bytes gives an empty vector and also counts as erased.
  for (uint8_t b : erased) ASSERT_EQ(b, 0xFF);
}

TEST_F(DebugTestStation, DownloadedCodeIsWhatTheControllerHolds) {
  std::string code(3000, '\0');
  // A period of 251 does not line up with power-of-two chunks, so repeated or swapped chunks would
  // show. The length of 3000 leaves a last part of 440 bytes after five blocks of 512.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<char>(i % 251);
  WriteFile(Home() + "Code/test/eng.bin", code);
  Run({"downloadcode", "\"Code/test/eng.bin\""});
  const std::vector<Reply> replies = Replies::Take();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "Download succeed!");
  std::vector<uint8_t> held(code.size());
  station->WithDrive(0, [&](sim::SimDrive& d) { d.ram[2].Read(0, held.data(), held.size()); });
  EXPECT_EQ(std::string(held.begin(), held.end()), code);
  Run({"readram", "0", "100"});
  Run({"writeram", "0", "0"});
  EXPECT_TRUE(Replies::Take().empty());  // both report nothing on success
}

TEST_F(DebugTestStation, RefusalsSendNothingToTheDrive) {
  struct Case {
    std::vector<std::string> words;
    const char* says;
    bool duringJob;
  };
  // Limits are tried at the first bad value: block 512, and page 32768, which is 512 * 64.
  const Case cases[] = {
      {{"eraseblk", "1"}, "job of this drive is running", true},
      {{"rawwrite", "0", "1"}, "job of this drive is running", true},
      {{"downloadcode", "raw.bin"}, "job of this drive is running", true},
      {{"readram", "0", "64"}, "job of this drive is running", true},
      {{"eraseblk", "one"}, "not a number", false},
      {{"eraseblk", ""}, "not a number", false},
      {{"rawwrite", "0x40", "1"}, "not a number", false},
      {{"rawwrite", "0", "2times"}, "not a number", false},
      {{"writeram", "a", "0"}, "not a number", false},
      {{"eraseblk", "512"}, "outside the flash", false},
      {{"eraseblk", "-1"}, "outside the flash", false},
      {{"rawwrite", "32768", "1"}, "outside the flash", false},
      {{"rawwrite", "-1", "1"}, "outside the flash", false},
      {{"rawwrite", "0", "100000"}, "above", false},
      {{"rawread", "0", "8200"}, "outside the page", false},
      {{"readram", "65500", "100"}, "outside", false},
      {{"readram", "0", "0"}, "outside", false},
      {{"downloadcode", "../raw.bin"}, "refused", false},
      {{"downloadcode", "/etc/hostname"}, "refused", false},
      {{"rawwrite", "0", "1", "\"../../raw.bin\""}, "refused", false},
      {{"downloadcode"}, "needs a file name", false},
  };
  // The file exists, so the download attempted during a job can only be refused because of the
  // job.
  WriteFile(Home() + "raw.bin", std::string(512, 'x'));
  for (const Case& c : cases) {
    if (c.duringJob) entry->GetJobTurnstile().Take();
    Run(c.words);
    // Released before the checks, since a failing ASSERT leaves the test at once and would keep
    // the turnstile taken.
    if (c.duringJob) entry->GetJobTurnstile().Release();
    const std::vector<Reply> replies = Replies::Take();
    ASSERT_EQ(replies.size(), 1u) << c.words[0];
    EXPECT_NE(replies[0].text.find(c.says), std::string::npos) << c.words[0] << ": " << replies[0].text;
    EXPECT_EQ(replies[0].flags, 16u) << c.words[0];
    // The trace is not cleared between rows, so one stray command fails its own row and all later
    // ones.
    EXPECT_EQ(VendorCount(), 0) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
  }
  EXPECT_TRUE(entry->GetJobTurnstile().IsFree());
  // Commands of families this build does not carry say so and fail.
  Run({"writeefuse"});
  Run({"softscan", "12", "-1"});
  // softscan with three words is queued, so its reply may come after Run returns; taking the list
  // earlier could miss it.
  entry->GetDebugTest()->WaitIdle();
  const std::vector<Reply> replies = Replies::Take();
  ASSERT_EQ(replies.size(), 2u);
  for (const Reply& r : replies) {
    EXPECT_NE(r.text.find("not available"), std::string::npos) << r.text;
    EXPECT_EQ(r.flags, 16u);
  }
  EXPECT_EQ(VendorCount(), 0);
}

TEST_F(DebugTestStation, ChecksumSelfTestPasses) {
  Run({"checksum", "4096"});
  Run({"checksum", "6"});
  const std::vector<Reply> replies = Replies::Take();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text, "校验通过");
  EXPECT_EQ(replies[0].flags, 0u);
  EXPECT_EQ(replies[1].flags, 16u);  // a length the fold cannot take
}

TEST_F(DebugTestStation, TestThreadAndCommandsBesideAProduction) {
  // The thread exists from the first command but runs only from the first
  // queued one.
  Run({"TestHID"});
  ASSERT_NE(entry->GetDebugTest(), nullptr);
  EXPECT_FALSE(entry->GetDebugTest()->IsThreadStarted());
  Run({"pagemaskany", "7"});
  EXPECT_TRUE(entry->GetDebugTest()->IsThreadStarted());

  std::atomic<bool> done{false};
  // Mixes a queued command with a direct erase, so both paths compete with the production for the
  // drive.
  std::thread engineer([&] {
    while (!done.load()) {
      Run({"softscan", "12", "-1", "FF", "0", "90"});
      Run({"eraseblk", "3"});
      // The pause leaves a gap in which Start can get the drive.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A Start is refused while a command holds the drive, so it may take a
  // few tries.
  int started = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline turns a Start that is refused forever into a failed test instead of a hang.
  while (started == 0 && std::chrono::steady_clock::now() < until) {
    started = entry->Start();
    if (started == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  while (started == 1 && entry->GetState() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  // Must come before the ASSERT below: leaving the test with a joinable std::thread would
  // terminate the process.
  engineer.join();
  ASSERT_EQ(started, 1);
  // Lets the softscans still queued finish, so their replies are in the list checked next.
  entry->GetDebugTest()->WaitIdle();
  // Every erase either ran whole or was refused; none ran inside the job.
  int erased = 0, refused = 0;
  for (const Reply& r : Replies::Take()) {
    erased += r.text == "EraseSpecBlocks Succeed!";
    refused += r.text.find("job of this drive is running") != std::string::npos;
    EXPECT_EQ(r.text.find("fail"), std::string::npos) << r.text;
  }
  // How the erases split depends on timing, so only their sum is checked.
  EXPECT_GT(erased + refused, 0);
  EXPECT_TRUE(entry->GetJobTurnstile().IsFree());
  entry.reset();  // joins the job and the test thread
}

}  // namespace
