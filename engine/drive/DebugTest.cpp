// The engineering commands that reach below the production flow, and the
// test thread. Every command that touches the drive holds the drive's job
// turnstile for its whole length, so it never interleaves with a
// production, eject or refresh of the same drive; while a job holds it the
// command is refused, and a Start meanwhile is refused. Block, page and length arguments are checked against
// the identified flash and the buffer sizes before anything is sent.
#include "engine/drive/DebugTest.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/device/IcControl.h"
#include "engine/drive/EngineState.h"
#include "engine/entry/Entry.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/FileHelpers.h"
#include "engine/table/TableObject.h"
#include "platform/paths/StationPaths.h"

// Runs single low-level commands against one drive and hosts a worker thread for queued tests. A
// drive command takes a DriveTurn, returning 0 if the turn is not granted; most then check their
// arguments against the flash geometry, download the production code where they need it and send a
// controller command. Replies go through ReportTest, which does nothing when no message callback
// is set. The worker thread starts with the first posted request and shares its queue and flags
// with callers under one mutex; its handler takes no DriveTurn.
void ReportTest(const char* text, const char* caption, unsigned flags) {
  const EngineSetup setup = GetEngineSetup();
  if (setup.message != nullptr) setup.message(text, caption, flags);
}

// Writes *value only on success, so a caller's default survives bad input. " 42 " gives 42, while
// "42x", an empty text and 3000000000 are refused.
bool ParseTestNumber(const std::string& text, int* value) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '\0') return false;
  // strtoll signals overflow only through errno and never clears it, so a stale ERANGE would make
  // a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *value = static_cast<int>(v);
  return true;
}

namespace {

constexpr const char* kJobRunning = "A job of this drive is running: the command is refused.";

// Holds the drive (state bit and job turnstile) while a command uses it.
class DriveTurn {
 public:
  // Taking the turn can fail, and the refusal is reported here, so callers only test Held() and
  // return. The object must be a named local: a temporary would give the turn back at the end of
  // its own statement.
  DriveTurn(CEntry* entry, const char* caption) : m_entry(entry), m_held(entry->BeginDriveCommand()) {
    if (!m_held) ReportTest(kJobRunning, caption, 16);
  }
  ~DriveTurn() {
    // Only a granted turn is given back; without this test a refused command would end the turn of
    // the job that is running.
    if (m_held) m_entry->EndDriveCommand();
  }
  // A copy would end the same turn twice.
  DriveTurn(const DriveTurn&) = delete;
  DriveTurn& operator=(const DriveTurn&) = delete;
  bool Held() const { return m_held; }

 private:
  CEntry* m_entry;
  bool m_held = false;
};

// Rounds the larger of the two page counts up to a power of two, the block stride used for page
// numbers. With 258 valid and 256 erase pages the result is 512.
int PagesPerBlock(const FlashSetting& fs) {
  const int need = fs.ValidPageOfBlock > fs.ErasePageOfBlock ? fs.ValidPageOfBlock : fs.ErasePageOfBlock;
  int pages = 1;
  while (pages < need) pages <<= 1;
  return pages;
}

int64_t BlocksOfDrive(CEntry* entry, const FlashSetting& fs) {
  // The cast comes first so that the whole product is computed in 64 bits. 4 chips of 2 banks with
  // 2048 blocks each give 16384, so the last block is 16383.
  return static_cast<int64_t>(entry->GetChipCount()) * fs.BankOfChip * fs.PhysicBlockOfBank;
}

// The false it returns becomes 0 in the commands that return int, which is their failure result;
// one return statement therefore both replies and fails.
bool Refuse(const std::string& text, const char* caption) {
  ReportTest(text.c_str(), caption, 16);
  return false;
}

// A file name typed by the engineer: quotes removed, kept inside `folder`.
bool ResolveTypedFile(const std::string& typed, station::Folder folder, const char* caption, std::string* path) {
  std::string name;
  for (char c : typed)
    if (c != '"') name += c;
  // The cleaned name is resolved against the folder, and *path is set only when that succeeds.
  // Quotes are dropped wherever they stand, not just at the ends.
  const station::Resolved r = station::ResolveInside(station::FolderPath(folder), name, station::NameRule::RelativePath);
  if (!r.ok) return Refuse("File name refused: " + r.error, caption);
  *path = r.path;
  return true;
}

// The production code first; a failure is reported with the command's caption.
bool DownloadMpCode(CEntry* entry, const char* caption) {
  if (entry->DownloadCode(CODE_MP) == 1) return true;
  ReportTest("DownloadCode mp code fail!", caption, 64);
  return false;
}

}  // namespace

CDebugTest::CDebugTest(CEntry* entry) : m_pEntry(entry) {}

CDebugTest::~CDebugTest() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Set under the lock so that the thread cannot test its wait condition, miss the flag and then
    // sleep through the notification.
    m_quit = true;
  }
  m_wake.notify_all();
  // Requests still queued are handled before the thread ends, so destruction can take as long as
  // the remaining queue. A thread that was never started is not joinable and is skipped.
  if (m_thread.joinable()) m_thread.join();
}

void CDebugTest::PostTest(int message, std::vector<std::string> args, TestProgressCallback progress) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back(Request{message, std::move(args), progress});
    // Checked under the lock, so two simultaneous first posts cannot start two threads. The new
    // thread waits for the lock until this block ends and then finds the request in the queue.
    if (!m_thread.joinable()) m_thread = std::thread(&CDebugTest::Loop, this);
  }
  m_wake.notify_all();
}

bool CDebugTest::IsThreadStarted() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_thread.joinable();
}

void CDebugTest::WaitIdle() {
  std::unique_lock<std::mutex> hold(m_lock);
  // An empty queue is not enough, since the request being handled has already left it. Calling
  // this from a handler would block forever, because m_busy stays true until the handler returns.
  m_idle.wait(hold, [this] { return m_queue.empty() && !m_busy; });
}

void CDebugTest::Loop() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_wake.wait(hold, [this] { return m_quit || !m_queue.empty(); });
    if (m_queue.empty()) return;  // quit with nothing left
    Request request = std::move(m_queue.front());
    m_queue.pop_front();
    // Set before the lock is released; otherwise WaitIdle could see an empty queue and return
    // while the request is still being handled.
    m_busy = true;
    // Handling runs unlocked so that PostTest and IsThreadStarted do not wait for a whole test.
    hold.unlock();
    // An exception leaving a thread function terminates the process, so it ends here as a reply
    // and the loop goes on to clear m_busy.
    try {
      Handle(request);
    } catch (...) {
      ReportTest("The test ended with an internal error.", "Test", 16);
    }
    hold.lock();
    m_busy = false;
    m_idle.notify_all();
    if (m_quit && m_queue.empty()) return;
  }
}

void CDebugTest::Handle(const Request& request) {
  // The long tests (page-mask, seed, read-retry and soft-scan searches) are
  // not part of this build; each queued one says so.
  const std::string text = "Command \"" + (request.args.empty() ? std::string() : request.args[0]) +
                           "\" is not available in this build.";
  ReportTest(text.c_str(), "Test", 16);
}

// Splits a drive-wide page number into a chip and the program row within that chip. RawWriteTest
// and RawReadTest call it while holding the turn, and their later use of the flash setting and
// controller relies on its null checks.
bool CDebugTest::PageRow(int page, const char* caption, int* chip, uint32_t* row) {
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  CFlash* flash = m_pEntry->GetFlash();
  if (fs == nullptr || flash == nullptr || m_pEntry->GetIcControl() == nullptr)
    return Refuse("The drive has no identified flash.", caption);
  // With 2 banks, 1024 blocks per bank and a stride of 512, a chip has 1048576 pages, so page
  // 1048586 is page 10 of chip 1. A zero product is refused below before it can be a divisor.
  const int64_t pagesPerChip = static_cast<int64_t>(fs->BankOfChip) * PagesPerBlock(*fs) * fs->PhysicBlockOfBank;
  if (page < 0 || pagesPerChip == 0 || page >= pagesPerChip * m_pEntry->GetChipCount())
    return Refuse("Page " + std::to_string(page) + " is outside the flash.", caption);
  *chip = static_cast<int>(page / pagesPerChip);
  // The page within the chip goes through the shape mapping first and then the program order; a
  // negative result means there is no row to address.
  const int program = flash->OrderPage2ProgramPage(
      static_cast<unsigned>(flash->GetShapePage(static_cast<int>(page % pagesPerChip), 0)), false);
  if (program < 0) return Refuse("Page " + std::to_string(page) + " has no program page.", caption);
  *row = static_cast<uint32_t>(program);
  return true;
}

int CDebugTest::RawWriteTest(int page, int count, const std::string& file) {
  static const char* kCaption = "RawDataTest";
  std::string path;
  // The name and count are checked before the turn is taken, so a bad argument never occupies the
  // drive.
  if (!file.empty() && !ResolveTypedFile(file, station::Folder::Root, kCaption, &path)) return 0;
  if (count > kRawWriteCountLimit)
    return Refuse("Count " + std::to_string(count) + " is above " + std::to_string(kRawWriteCountLimit) + ".", kCaption);
  DriveTurn turn(m_pEntry, kCaption);
  if (!turn.Held()) return 0;
  int chip = 0;
  uint32_t row = 0;
  if (!PageRow(page, kCaption, &chip, &row)) return 0;
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  if (!DownloadMpCode(m_pEntry, kCaption)) return 0;
  const int shapes = fs.ShapeCount > 0 ? fs.ShapeCount : 1;
  std::vector<uint8_t> image(static_cast<size_t>(fs.PageBytes) + 1024, 0);
  const int imageLength = BuildTestTableData(image.data(), static_cast<int>(image.size()),
                                             static_cast<int>(fs.PageBytes), shapes, 2);
  // The image spans all shapes but a single page is written, so only one shape's share is sent:
  // 55296 bytes over 3 shapes give 18432.
  const int writeLength = imageLength / shapes;
  if (writeLength <= 0) return Refuse("The page is too small for a test image.", kCaption);
  if (!path.empty()) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) {
      ReportTest("Open file fail!", "", 0);
      return 0;
    }
    // The file's bytes go over the unit payloads; the headers stay.
    for (int u = 0; (u + 1) * 512 <= writeLength; ++u) {
      const size_t from = static_cast<size_t>(u) * 512;
      if (from >= bytes.size()) break;
      // Each 512-byte unit keeps its first 20 bytes and takes up to 492 from the same 512-byte
      // stride of the file. For a 600-byte file, unit 1 receives file bytes 512 to 599 at image
      // offset 532; the rest of that unit keeps the generated data.
      const size_t n = std::min<size_t>(492, bytes.size() - from);
      std::memcpy(image.data() + from + 20, bytes.data() + from, n);
    }
  }
  CIcControl* ic = m_pEntry->GetIcControl();
  for (int i = 0; i < count; ++i) {
    // Every pass sends the same image to the same row with no erase in between, and the first
    // failure ends the command.
    if (ic->SendCmdA7(row, static_cast<uint8_t>(chip), 0, fs.NandFlashFlag & 0x2, fs.ESLCAccessCmd, image.data(),
                      writeLength) != 1) {
      ReportTest("Raw write data fail.", kCaption, 64);
      return 0;
    }
  }
  ReportTest("Raw write data succeed.", kCaption, 64);
  return 1;
}

int CDebugTest::RawReadTest(int page, int column) {
  static const char* kCaption = "RawDataTest";
  DriveTurn turn(m_pEntry, kCaption);
  if (!turn.Held()) return 0;
  int chip = 0;
  uint32_t row = 0;
  if (!PageRow(page, kCaption, &chip, &row)) return 0;
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  // The 512-byte read must end within the page: with 18592 page bytes the last accepted column is
  // 18080. The negative test comes first because the cast would turn -1 into a huge value.
  if (column < 0 || static_cast<uint32_t>(column) + 512 > fs.PageBytes)
    return Refuse("Column " + std::to_string(column) + " is outside the page.", kCaption);
  if (!DownloadMpCode(m_pEntry, kCaption)) return 0;
  uint8_t buffer[512];
  if (m_pEntry->GetIcControl()->SendCmdA6(static_cast<uint16_t>(column), static_cast<uint8_t>(chip),
                                          fs.NandFlashFlag & 0x2, fs.ESLCAccessCmd, 4, row, 512, 4, buffer,
                                          sizeof buffer) != 1) {
    ReportTest("Raw read data fail.", kCaption, 64);
    return 0;
  }
  ReportTest("Raw read data succeed.", kCaption, 64);
  return 1;
}

int CDebugTest::EraseBlock(int block) {
  static const char* kCaption = "EraseBlock";
  DriveTurn turn(m_pEntry, kCaption);
  if (!turn.Held()) return 0;
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (fs == nullptr || m_pEntry->GetFlash() == nullptr) return Refuse("The drive has no identified flash.", kCaption);
  // This bound has to precede the erase, which takes the block number as given.
  if (block < 0 || block >= BlocksOfDrive(m_pEntry, *fs))
    return Refuse("Block " + std::to_string(block) + " is outside the flash.", kCaption);
  if (!DownloadMpCode(m_pEntry, kCaption)) return 0;
  const CPlaneAddressMapper mapper(m_pEntry->GetFlash(), 0, 0, 0);
  if (m_pEntry->EraseBlocks(&block, 1, &mapper, 0) != 1) {
    ReportTest("EraseSpecBlocks fail!", kCaption, 64);
    return 0;
  }
  ReportTest("EraseSpecBlocks Succeed!", kCaption, 64);
  return 1;
}

int CDebugTest::DownloadCodeFile(const std::string& file) {
  // No file dialog in the engine: the name has to be typed.
  if (file.empty()) return Refuse("downloadcode needs a file name.", "Download error");
  std::string path;
  if (!ResolveTypedFile(file, station::Folder::Root, "Download error", &path)) return 0;
  DriveTurn turn(m_pEntry, "Download error");
  if (!turn.Held()) return 0;
  std::vector<uint8_t> bytes;
  // An empty file counts as a read failure, so no zero-length download is sent.
  if (!ReadWholeFile(path, bytes) || bytes.empty()) {
    ReportTest("GetCodeBuffer fail!", "Download error", 64);
    return 0;
  }
  if (bytes.size() > 0xFFFF) return Refuse("The code file is larger than the controller's code RAM.", "Download error");
  if (m_pEntry->DownloadBufferToRam(2, 0, bytes.data(), static_cast<int>(bytes.size()), 0, nullptr) != 1) {
    ReportTest("Download code fail!", "Download error", 64);
    return 0;
  }
  ReportTest("Download succeed!", "Download OK", 64);
  return 1;
}

int CDebugTest::WriteRam() {
  DriveTurn turn(m_pEntry, "WriteRam");
  if (!turn.Held() || m_pEntry->GetIcControl() == nullptr) return 0;
  // Unlike DownloadMpCode, a failure here returns 0 without a reply.
  if (m_pEntry->DownloadCode(CODE_MP) != 1) return 0;
  std::vector<uint8_t> buffer(kWriteRamBytes, 0);
  return m_pEntry->GetIcControl()->SendCmdB2(buffer.data(), kWriteRamBytes) == 1 ? 1 : 0;
}

int CDebugTest::ReadRam(int address, int length) {
  // The sum is formed in 64 bits, so a large address plus length cannot wrap past the limit.
  if (address < 0 || length <= 0 || static_cast<int64_t>(address) + length > kReadRamLimit)
    return Refuse("RAM range outside the controller's window.", "ReadRam");
  DriveTurn turn(m_pEntry, "ReadRam");
  if (!turn.Held() || m_pEntry->GetIcControl() == nullptr) return 0;
  // The buffer is rounded up to whole 64-byte steps while the command still gets the exact length:
  // 100 bytes use a buffer of 128.
  std::vector<uint8_t> buffer(static_cast<size_t>((length + 63) / 64 * 64));
  return m_pEntry->GetIcControl()->SendCmdB1(static_cast<uint16_t>(address), static_cast<uint16_t>(length),
                                             buffer.data(), static_cast<int>(buffer.size())) == 1
             ? 1
             : 0;
}

int CDebugTest::CheckBoot() {
  DriveTurn turn(m_pEntry, "OK");
  if (!turn.Held() || m_pEntry->GetIcControl() == nullptr) return 0;
  if (m_pEntry->SetNoMedia(0, -1) != 1) return 0;
  uint8_t reply[2048] = {};
  if (m_pEntry->GetIcControl()->SendCmdA1(2, 0, 0, reply, sizeof reply) != 1) {
    ReportTest("SendCmdA1 fail!", "OK", 64);
    return 0;
  }
  // A zero in this byte means the boot table scan failed, even though the command itself
  // succeeded. Success returns 1 without a reply.
  if (reply[144] != 0) return 1;
  ReportTest("Scan boot table fail!", "OK", 64);
  return 0;
}

int CDebugTest::TestBadColumn(int a, int b, int c) {
  DriveTurn turn(m_pEntry, "TestBadCol");
  if (!turn.Held() || m_pEntry->GetIcControl() == nullptr) return 0;
  m_pEntry->DownloadCode(CODE_MP);  // the read goes on either way
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (m_pEntry->GetFlash() == nullptr || fs == nullptr) return 0;
  // Rounded up to whole 512-byte sectors: 18592 page bytes need a buffer of 18944.
  std::vector<uint8_t> buffer((fs->PageBytes + 511) / 512 * 512);
  return m_pEntry->GetIcControl()->SendCmdB7(static_cast<uint32_t>(a), static_cast<uint16_t>(b),
                                             static_cast<uint8_t>(c), static_cast<uint16_t>(fs->PageBytes),
                                             buffer.data(), static_cast<int>(buffer.size())) == 1
             ? 1
             : 0;
}
