// The engineering command dispatcher: a command word and up to five
// arguments, picked by the argument count and the exact word.
#include <cstring>
#include <string>
#include <vector>

#include "engine/drive/DebugTest.h"
#include "engine/entry/Entry.h"
#include "engine/support/BitHelpers.h"
#include "engine/support/RandomFill.h"

namespace {

// A row is found by argument count and word together, so one word can have several rows. The count
// includes the word itself. A threaded row is queued whatever its command says.
struct TestWord {
  int argc;
  const char* word;
  TestCommand command;
  bool threaded;
};

// Marks words that are known but have no command here. Keeping them in the table lets Test answer
// an unthreaded one with a message instead of silence.
constexpr TestCommand kNa = TestCommand::NotAvailable;

// In table order: the first equal word of the argument count wins.
constexpr TestWord kTestWords[] = {
    {1, "h2test", kNa, false},
    {1, "MPInfo", kNa, false},
    {1, "TestHID", TestCommand::Nothing, false},
    {1, "downloadcode", TestCommand::DownloadCode, false},
    {1, "readefuse", kNa, false},
    {1, "writeefuse", kNa, false},
    {1, "boot", TestCommand::CheckBoot, false},
    {2, "chkbct", kNa, false},
    {2, "h2test", kNa, false},
    {2, "testini", kNa, false},
    {2, "testotp", kNa, false},
    {2, "packpagemask", kNa, false},
    {2, "checksum", TestCommand::Checksum, false},
    {2, "luabin", kNa, false},
    {2, "testerr", kNa, false},
    {2, "bootpage", TestCommand::Nothing, false},
    {2, "eraseblk", TestCommand::EraseBlock, false},
    {2, "downloadcode", TestCommand::DownloadCode, false},
    {2, "pagemaskany", kNa, true},
    {2, "recordefuse", kNa, false},
    {2, "pagerw", kNa, false},
    {3, "copyfile", kNa, false},
    {3, "pagemaskany", kNa, true},
    {3, "h2test", kNa, false},
    {3, "testrand", kNa, true},
    {3, "freesect", kNa, false},
    {3, "rawread", TestCommand::RawRead, false},
    {3, "writeram", TestCommand::WriteRam, false},
    {3, "readram", TestCommand::ReadRam, false},
    {3, "rawwrite", TestCommand::RawWrite, false},
    {3, "softscan", kNa, true},
    {3, "decodeid", kNa, false},
    {3, "rootstart", kNa, false},
    {3, "format", kNa, false},
    {4, "packcfg", kNa, false},
    {4, "geturlbuf", kNa, false},
    {4, "rawwrite", TestCommand::RawWrite, false},
    {4, "softscan", kNa, true},
    {4, "bdeccdata", kNa, false},
    {4, "testbadcol", TestCommand::TestBadColumn, false},
    {5, "gensn", kNa, false},
    {5, "softscan", kNa, true},
    {6, "verifyseed", kNa, true},
    {6, "logretry", kNa, true},
    {6, "softscan", kNa, true},
};

// Thread message numbers of the queued tests.
int ThreadMessage(int argc, const std::string& word) {
  if (word == "testrand") return 1525;
  if (word == "verifyseed") return 1526;
  // The one word whose number depends on the argument count: 1527 with one argument after the
  // word, 1530 with two.
  if (word == "pagemaskany") return argc == 2 ? 1527 : 1530;
  if (word == "logretry") return 1528;
  return 1529;  // softscan
}

// Checksum self-test: the table checksum in the last word folds the whole
// buffer to zero.
void ChecksumTest(int length) {
  // The fold works on whole 32-bit words and needs at least one data word in front of the checksum
  // word, hence 8 bytes.
  if (length < 8 || length % 4 != 0) {
    ReportTest("checksum needs a length that is a multiple of 4 and at least 8.", nullptr, 16);
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  FillRandom(buffer.data(), static_cast<unsigned>(length), 0);
  const uint32_t sum = CalcTableChecksum(buffer.data(), length);
  std::memcpy(buffer.data() + length - 4, &sum, 4);
  // Reads word i with its first byte on top: bytes 12 34 56 78 give 0x12345678.
  auto word = [&](int i) {
    const uint8_t* p = buffer.data() + 4 * i;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
  };
  uint32_t h = word(0);
  // Each step rotates the fold right by one byte and mixes in the next word: 0x11223344 becomes
  // 0x44112233 before the XOR. The result is 0 exactly when the last word equals the rotated fold
  // of all the words before it.
  for (int i = 1; i < length / 4; ++i) h = (h >> 8 | h << 24) ^ word(i);
  if (h == 0) ReportTest("校验通过", nullptr, 0);
  else ReportTest("校验未通过", nullptr, 16);
}

}  // namespace

// The match is exact, including case, and needs the right count: "eraseblk" without a block number
// finds no row. No match returns a default TestCommandInfo.
TestCommandInfo FindTestCommand(int argc, const std::string& word) {
  for (const TestWord& w : kTestWords)
    if (w.argc == argc && word == w.word) return {w.command, w.threaded};
  return {};
}

// The lock covers only the reading of the pointer. The entry keeps ownership, and the result is
// null while no test object has been made.
CDebugTest* CEntry::GetDebugTest() {
  std::lock_guard<std::mutex> hold(m_debugTestLock);
  return m_pDebugTest.get();
}

// Claims the drive in two steps without waiting: the state must go from 0 to the test state, then
// the job event must be free. After true the caller must call EndDriveCommand; after false nothing
// is held.
bool CEntry::BeginDriveCommand() {
  unsigned idle = 0;
  if (!m_state.compare_exchange_strong(idle, kStateTest)) return false;
  if (m_hJobEvent.TryTake()) return true;  // an eject may still hold it
  // Clears only the test bit, so bits set by others in the meantime survive.
  m_state.fetch_and(~kStateTest);
  return false;
}

// Releases in the reverse order of BeginDriveCommand. If the state were cleared first, a new
// command could see an idle drive and still fail on the event.
void CEntry::EndDriveCommand() {
  m_hJobEvent.Release();
  m_state.fetch_and(~kStateTest);
}

// Looks the command up, then queues it, reports it as unavailable or runs it on the caller's
// thread. A bad argument count or a null argv is ignored without a message.
void CEntry::Test(int argc, char** argv, TestProgressCallback progress) {
  if (argc < 1 || argc > 6 || argv == nullptr) return;
  std::vector<std::string> args;
  // Copies the texts, so a queued test does not depend on the caller's array. A null argument
  // becomes an empty text.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  CDebugTest* test = nullptr;
  {
    // The test object is made at the first command; the lock keeps two threads from making two.
    std::lock_guard<std::mutex> hold(m_debugTestLock);
    if (!m_pDebugTest) m_pDebugTest = std::make_shared<CDebugTest>(this);
    test = m_pDebugTest.get();
  }
  const TestCommandInfo info = FindTestCommand(argc, args[0]);
  if (info.command == TestCommand::None || info.command == TestCommand::Nothing) return;
  // Must come before the NotAvailable check: the threaded rows of the table carry that command and
  // would otherwise be refused.
  if (info.threaded) {
    const int message = ThreadMessage(argc, args[0]);
    test->PostTest(message, std::move(args), progress);
    return;
  }
  if (info.command == TestCommand::NotAvailable) {
    ReportTest(("Command \"" + args[0] + "\" is not available in this build.").c_str(), "Test", 16);
    return;
  }
  // Numbers are decimal text; the commands that write or erase take numbers
  // only, so a typo never becomes block or page 0. The others read a
  // non-number as 0.
  const bool strict = info.command == TestCommand::EraseBlock || info.command == TestCommand::RawWrite ||
                      info.command == TestCommand::WriteRam;
  std::vector<int> n(args.size(), 0);
  // Bounds the arguments read as numbers. Downloadcode has none, as the loop starts at 1; rawwrite
  // has two, and its optional third stays text.
  const size_t numbers = info.command == TestCommand::DownloadCode ? 1
                         : info.command == TestCommand::RawWrite  ? 3
                                                                  : args.size();
  // n has the same indexes as args, with n[0] unused. A strict command is refused here, before any
  // test method has been called.
  for (size_t i = 1; i < numbers; ++i) {
    if (!ParseTestNumber(args[i], &n[i]) && strict) {
      ReportTest(("\"" + args[i] + "\" is not a number: " + args[0] + " refused.").c_str(), "Test", 16);
      return;
    }
  }
  // The indexes into n hold because the table fixes the argument count of each command; badcol,
  // for example, is listed only with 4. A new row with fewer arguments would read past the end of
  // n.
  switch (info.command) {
    case TestCommand::RawWrite: test->RawWriteTest(n[1], n[2], argc == 4 ? args[3] : std::string()); break;
    case TestCommand::RawRead: test->RawReadTest(n[1], n[2]); break;
    case TestCommand::EraseBlock: test->EraseBlock(n[1]); break;
    // Without a file argument an empty text is passed on.
    case TestCommand::DownloadCode: test->DownloadCodeFile(argc == 2 ? args[1] : std::string()); break;
    case TestCommand::WriteRam: test->WriteRam(); break;
    case TestCommand::ReadRam: test->ReadRam(n[1], n[2]); break;
    case TestCommand::CheckBoot: test->CheckBoot(); break;
    case TestCommand::TestBadColumn: test->TestBadColumn(n[1], n[2], n[3]); break;
    case TestCommand::Checksum: ChecksumTest(n[1]); break;
    default: break;
  }
}
