// The engineering commands of one entry: the dispatch table, the test thread
// that runs the long tests one after the other, and the raw flash, erase,
// RAM and code download commands.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry/Callbacks.h"

class CEntry;

// What a command word does; the dispatcher's table maps (argc, word) to one.
enum class TestCommand {
  None,           // unknown word or argument count: ignored without a reply
  Nothing,        // a known word that does nothing ("TestHID", "bootpage")
  NotAvailable,   // a word of a family this build does not carry
  RawWrite,
  RawRead,
  EraseBlock,
  DownloadCode,
  WriteRam,
  ReadRam,
  CheckBoot,
  TestBadColumn,
  Checksum,
};

// Whether the command runs on the test thread.
struct TestCommandInfo {
  TestCommand command = TestCommand::None;
  bool threaded = false;
};

// The table look-up: exact, case-sensitive words for argc 1 to 6.
TestCommandInfo FindTestCommand(int argc, const std::string& word);

// Decimal text: leading blanks, optional sign, digits, nothing after them
// but blanks. False for anything else (also for values beyond 32 bits).
bool ParseTestNumber(const std::string& text, int* value);

class CDebugTest {
 public:
  explicit CDebugTest(CEntry* entry);
  // Ends the message loop after the running request and joins the thread.
  ~CDebugTest();
  CDebugTest(const CDebugTest&) = delete;
  CDebugTest& operator=(const CDebugTest&) = delete;

  // Queues a request for the thread; each request owns a copy of its
  // arguments. The thread starts on the first request.
  void PostTest(int message, std::vector<std::string> args, TestProgressCallback progress);
  // True once the first request started the thread.
  bool IsThreadStarted() const;
  // Blocks until every queued request has been handled (tests, shutdown).
  void WaitIdle();

  // Immediate commands; 1 done, 0 failed or refused (the reply says why).
  int RawWriteTest(int page, int count, const std::string& file);
  int RawReadTest(int page, int column);
  int EraseBlock(int block);
  int DownloadCodeFile(const std::string& file);
  int WriteRam();
  int ReadRam(int address, int length);
  int CheckBoot();
  int TestBadColumn(int a, int b, int c);

  static constexpr int kWriteRamBytes = 0x4000;
  static constexpr int kReadRamLimit = 0x10000;  // the RAM window B1 addresses
  static constexpr int kRawWriteCountLimit = 1024;  // writes of one page per command

 private:
  struct Request {
    int message = 0;
    std::vector<std::string> args;
    TestProgressCallback progress = nullptr;
  };
  void Loop();
  void Handle(const Request& request);
  // Geometry of the identified flash; false (and a reply) without one.
  bool PageRow(int page, const char* caption, int* chip, uint32_t* row);

  CEntry* m_pEntry;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<Request> m_queue;
  bool m_busy = false;
  bool m_quit = false;
  std::thread m_thread;
};

// One reply through the program's message callback.
void ReportTest(const char* text, const char* caption, unsigned flags);
