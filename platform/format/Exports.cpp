// The exported ordinals: argument checks, the target of each call, and the
// tracked threads of the read/write check.
#include "platform/format/FormatExports.h"

#include <array>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/device/StorageBackend.h"
#include "platform/format/Build.h"
#include "platform/format/Operations.h"
#include "platform/format/Tools.h"

namespace format {
namespace {

// Written by Fail and nowhere else, and not cleared by a successful call, so the text is that of
// the last failure on this thread. A read/write check that fails on its own thread reports through
// its callback instead.
thread_local std::string t_lastError;

// Stores the text and hands back the caller's failure value, so an export can fail in one return
// statement. The default 0 suits exports where non-zero is success; IsFileSystemReady passes -1
// for its errors.
int Fail(const std::string& error, int result = 0) {
  t_lastError = error;
  return result;
}

// Uses the first byte alone and checks nothing else: "E:\\" gives 'E', while null and "" both give
// 0, which is left for the letter lookup to judge.
unsigned char LetterOfRoot(const char* root) {
  return root == nullptr ? 0 : static_cast<unsigned char>(root[0]);
}

// The target of a call: the given handle, else the unit of the letter.
std::unique_ptr<ISectorTarget> TargetOf(device::IStorageHandle* handle, unsigned char letter, std::string* error) {
  // A given handle wins and the letter is then not looked at. Only a handle opened here from the
  // letter is moved into the target, which then owns it.
  if (handle != nullptr) return MakeStorageTarget(handle);
  std::unique_ptr<device::IStorageHandle> opened = OpenLetter(letter, error);
  if (!opened) return nullptr;
  return MakeOwningStorageTarget(std::move(opened));
}

// Folds NotReady, Unknown and Failed into false, leaving the reason in `error`. A caller that must
// tell them apart calls ProbeVolume itself, as IsFileSystemReady does.
bool FindVolume(ISectorTarget& target, VolumeInfo* volume, std::string* error) {
  return ProbeVolume(target, volume, error) == ProbeResult::Found;
}

// Shared body of ordinals 4 and 5. A copy goes straight to the volume, while a compare first
// extracts the volume's tree into a temporary folder and compares the two folders there, so it
// needs temporary space for the extracted files.
int CopyOrCompare(const char* root, const char* source, bool compare) {
  if (source == nullptr || *source == '\0') return Fail("no source folder");
  std::string error;
  std::unique_ptr<ISectorTarget> target = TargetOf(nullptr, LetterOfRoot(root), &error);
  if (!target) return Fail(error);
  VolumeInfo volume;
  if (!FindVolume(*target, &volume, &error)) return Fail(error);
  if (!compare) return CopyFolderIn(*target, volume, source, &error) ? 1 : Fail(error);
  WorkFolder work;
  if (!work.Ok()) return Fail("no temporary folder");
  const std::string tree = work.File("tree");
  if (!ExtractTree(*target, volume, tree, &error)) return Fail(error);
  return SameTree(source, tree, &error) ? 1 : Fail(error);
}

// Read/write checks: one thread each, kept until it is joined.
struct CheckThread {
  // The thread holds its own reference to `done`, so the flag stays valid for its final store
  // whatever happens to this entry.
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// `lock` guards both the list and the percentages. A list keeps its other entries in place when
// JoinEnded erases one.
struct CheckThreads {
  std::mutex lock;
  std::list<CheckThread> threads;
  std::array<int, 64> percent{};

  CheckThreads() { percent.fill(100); }
  // Destroying a std::thread that is still joinable terminates the process, so process exit waits
  // here for running checks.
  ~CheckThreads() { JoinAll(); }

  void JoinAll() {
    // The entries are taken out under the lock and joined without it, so a long check does not
    // block other threads that start checks or set percentages. Checks started after the swap are
    // not waited for.
    std::list<CheckThread> taken;
    {
      std::lock_guard<std::mutex> guard(lock);
      taken.swap(threads);
    }
    // An entry can lack a running thread when the std::thread constructor threw in
    // StartReadWriteCheck; joining it would throw.
    for (CheckThread& t : taken)
      if (t.thread.joinable()) t.thread.join();
  }
  // Under `lock`: joins the checks that have ended, so the list stays short.
  void JoinEnded() {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done->load()) {
        // `done` is stored as the last statement of the thread, after the callback has returned,
        // so this join is brief even though the lock is held.
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Built on first use, with initialization that is thread-safe by the language, so exports on
// different threads can race to be first.
CheckThreads& Checks() {
  static CheckThreads checks;
  return checks;
}

std::string Hex(std::uint64_t v) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes, so 24 suffice.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// 2048 sectors of 512 bytes make 1 MiB and the division rounds down: 5000 sectors are shown as 2
// MiB. An error text outranks `passed`, so an outcome with an error is always a FAIL.
void ReportCheck(void* context, unsigned char letter, const CheckOutcome& outcome, FormatCheckCallback callback) {
  const std::string text1 = "Tested " + std::to_string(outcome.testedSectors / 2048) + " MiB of drive " +
                            static_cast<char>(letter) + ":";
  const std::string text2 = "Bad sectors: " + std::to_string(outcome.badSectors);
  std::string result;
  if (!outcome.error.empty())
    result = "FAIL: " + outcome.error;
  else if (!outcome.passed)
    result = "FAIL: first bad sector " + Hex(outcome.firstBad);
  else
    result = "PASS";
  // The three texts are locals of this function; a callback that needs them later must copy them
  // before it returns.
  callback(context, text1.c_str(), text2.c_str(), result.c_str());
}

// The check thread's body: whatever the check throws ends it as a failed
// check, reported like any other; nothing leaves the thread.
void RunCheck(void* context, int percent, unsigned char letter, bool write, FormatCheckCallback callback) noexcept {
  CheckOutcome outcome;
  try {
    std::string error;
    // The letter is opened here, on the check's thread, so a letter without a unit is reported
    // through the callback and not by the return value of StartReadWriteCheck.
    std::unique_ptr<ISectorTarget> target = TargetOf(nullptr, letter, &error);
    VolumeInfo volume;
    if (!target)
      outcome.error = error;
    else if (!FindVolume(*target, &volume, &error))
      outcome.error = error;
    else
      outcome = RunReadWriteCheck(*target, volume, percent, write);
  } catch (const std::exception& e) {
    outcome = CheckOutcome{};
    outcome.error = std::string("internal failure: ") + e.what();
  } catch (...) {
    outcome = CheckOutcome{};
    outcome.error = "internal failure";
  }
  if (callback == nullptr) return;
  // The function is noexcept, so an exception from the callback, or from building its texts, would
  // end the process if it were not stopped here.
  try {
    ReportCheck(context, letter, outcome, callback);
  } catch (...) {
  }
}

}  // namespace
}  // namespace format

using namespace format;

extern "C" {

int FormatNtfsVolume(int, unsigned char letter, const char* label, const char* fsName, int,
                     device::IStorageHandle* handle) {
  try {
    std::string error;
    std::unique_ptr<ISectorTarget> target = TargetOf(handle, letter, &error);
    if (!target) return Fail(error);
    Layout written;
    // Null and "" both mean NTFS here, unlike in FormatByImage, where null is FAT32 and "" chooses
    // by size. Any other name is passed on unchanged.
    const char* name = fsName != nullptr && *fsName != '\0' ? fsName : "NTFS";
    return FormatTarget(*target, 0, 0, name, label ? label : "", &written, &error) ? 1 : Fail(error);
  } catch (...) {
    return Fail("internal failure");
  }
}

int IsFileSystemReady(unsigned char letter, const char* label) {
  try {
    std::string error;
    std::unique_ptr<ISectorTarget> target = TargetOf(nullptr, letter, &error);
    if (!target) return Fail(error, -1);
    VolumeInfo volume;
    // NotReady maps to 0, which tells the caller to try again; Unknown and Failed map to -1.
    switch (ProbeVolume(*target, &volume, &error)) {
      case ProbeResult::Found: break;
      case ProbeResult::NotReady: return Fail(error, 0);
      case ProbeResult::Unknown:
      case ProbeResult::Failed: return Fail(error, -1);
    }
    // On NTFS the label comes from this separate read after the probe, and a failure to read it is
    // an error, not a mismatch.
    if (volume.kind == FsKind::Ntfs && !NtfsLabel(*target, volume, &volume.label, &error)) return Fail(error, -1);
    std::string expected = label != nullptr ? label : "";
    // On FAT volumes the wanted label goes through FatLabel before the exact comparison below;
    // exFAT and NTFS compare it as given. A null label expects an empty one.
    if (volume.kind != FsKind::ExFat && volume.kind != FsKind::Ntfs) expected = FatLabel(expected);
    if (volume.label != expected) return Fail("the volume's label is \"" + volume.label + "\"", 0);
    return 1;
  } catch (...) {
    return Fail("internal failure", -1);
  }
}

int CopyFolderToVolume(const char* destinationRoot, const char* source) {
  try {
    return CopyOrCompare(destinationRoot, source, false);
  } catch (...) {
    return Fail("internal failure");
  }
}

int CompareFolderWithVolume(const char* destinationRoot, const char* source) {
  try {
    return CopyOrCompare(destinationRoot, source, true);
  } catch (...) {
    return Fail("internal failure");
  }
}

int GetAlignmentCut(std::uint32_t sectors, int layoutFlag, std::uint32_t, std::uint32_t blockSectors,
                    std::uint32_t pageSectors, const char* fsName, int) {
  try {
    // A non-zero block size wins over the page size. With both zero ShortenCount returns 0, so 0
    // can mean an aligned disk, no group size or no usable layout.
    return static_cast<int>(ShortenCount(sectors, layoutFlag, fsName, blockSectors != 0 ? blockSectors : pageSectors));
  } catch (...) {
    return Fail("internal failure");
  }
}

int StartReadWriteCheck(void* context, int portIndex, const char*, unsigned char letter, int flag,
                        FormatCheckCallback callback) {
  try {
    CheckThreads& checks = Checks();
    std::lock_guard<std::mutex> guard(checks.lock);
    // The share is copied under the lock at the start, so a later SetReadWriteCheckPercent affects
    // new checks only. A port outside 0 to 63 gets 100.
    const int percent = portIndex >= 0 && portIndex < static_cast<int>(checks.percent.size())
                            ? checks.percent[static_cast<std::size_t>(portIndex)]
                            : 100;
    checks.JoinEnded();
    CheckThread& started = checks.threads.emplace_back();
    // Everything is captured by value because this function returns while the check runs.
    // `context` is only a pointer, so what it points to must outlive the callback.
    started.thread = std::thread([context, percent, letter, write = flag != 0, callback, done = started.done] {
      RunCheck(context, percent, letter, write, callback);
      done->store(true);
    });
    return 1;
  } catch (...) {
    return Fail("cannot start the check");
  }
}

std::uint32_t GetDataStartSector(std::uint32_t sectors, int layoutFlag, std::uint32_t, const char* fsName, int, int,
                                 int) {
  try {
    Layout l;
    std::string error;
    if (!ComputeLayout(sectors, layoutFlag, fsName, &l, &error)) return Fail(error, 0);
    // The cast loses nothing: ComputeLayout refuses disks above 0xFFFFFFFF sectors and the data
    // start lies inside the disk. An unpartitioned NTFS layout also yields 0, as its data starts
    // with the volume.
    return static_cast<std::uint32_t>(l.dataStart);
  } catch (...) {
    return Fail("internal failure", 0);
  }
}

int FormatByImage(device::IStorageHandle* handle, unsigned char letter, const char* label, std::uint32_t sectors,
                  int formatHint, const char* fsName, int, const char*, int* systemError) {
  // Cleared before any work, so a failure that matches none of the cases below leaves 0.
  if (systemError != nullptr) *systemError = 0;
  try {
    std::string error;
    std::unique_ptr<ISectorTarget> target = TargetOf(handle, letter, &error);
    if (!target) {
      if (systemError != nullptr) *systemError = ENODEV;
      return Fail(error);
    }
    Layout written;
    if (FormatTarget(*target, sectors, formatHint, fsName, label ? label : "", &written, &error)) return 1;
    // The errno value is derived from the wording of the error text, so rewording messages can
    // change it. The write-protect test comes first because such a message may also mention a
    // sector.
    if (systemError != nullptr && error.find("write-protected") != std::string::npos) *systemError = EROFS;
    else if (systemError != nullptr && error.find("sector") != std::string::npos) *systemError = EIO;
    return Fail(error);
  } catch (...) {
    return Fail("internal failure");
  }
}

void SetReadWriteCheckPercent(int portIndex, int percent) {
  try {
    CheckThreads& checks = Checks();
    std::lock_guard<std::mutex> guard(checks.lock);
    if (portIndex < 0 || portIndex >= static_cast<int>(checks.percent.size())) return;
    // Clamped to 1 to 500: 0 becomes 1 and 900 becomes 500. Ports outside the table were ignored
    // above.
    checks.percent[static_cast<std::size_t>(portIndex)] = percent < 1 ? 1 : percent > 500 ? 500 : percent;
  } catch (...) {
  }
}

// The pointer refers to this thread's string and is good only until the next failing call on the
// same thread.
const char* FormatLastError(void) { return t_lastError.c_str(); }

void WaitReadWriteChecks(void) {
  try {
    Checks().JoinAll();
  } catch (...) {
  }
}

// The static_cast compiles only if the function has exactly the type that OrdinalType gives for
// the ordinal; the reinterpret_cast alone would accept any function. Bind casts back to that same
// type before a call.
#define FORMAT_ENTRY(ordinal, function) \
  reinterpret_cast<FormatProc>(static_cast<formatlib::OrdinalType<formatlib::ordinal>::type>(&function))

// The position in the list decides the ordinal, and the macro checks only the type. Swapping the
// two folder entries would still compile, as both are FolderFn.
const FormatProc FormatOrdinals[kFormatOrdinalCount] = {
    nullptr,
    FORMAT_ENTRY(kFormatNtfs, FormatNtfsVolume),
    nullptr,
    FORMAT_ENTRY(kIsFileSystemReady, IsFileSystemReady),
    FORMAT_ENTRY(kCopyFolder, CopyFolderToVolume),
    FORMAT_ENTRY(kCompareFolder, CompareFolderWithVolume),
    FORMAT_ENTRY(kGetAlignmentCut, GetAlignmentCut),
    FORMAT_ENTRY(kStartReadWriteCheck, StartReadWriteCheck),
    FORMAT_ENTRY(kGetDataStart, GetDataStartSector),
    FORMAT_ENTRY(kFormatByImage, FormatByImage),
};

#undef FORMAT_ENTRY

}  // extern "C"
