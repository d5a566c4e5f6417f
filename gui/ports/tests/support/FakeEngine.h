// A scripted engine for the port manager's tests: detections complete when
// the test says so, every call is recorded, entries are plain records.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/ports/EngineApi.h"
#include "gui/ports/PortUiSink.h"

#include <gtest/gtest.h>

namespace portstest {

struct FakeEntry {
  std::string link;
  unsigned char letter = 255;
  int index = -1;
  int lockPortOK = 0;
  int nextPort = -1;
  int startResult = 1;
  bool running = false;
  bool endsOnStop = true;  // a stop ends the run at once with error 8, as the engine's does
  int mpComplete = 0;
  bool deleted = false;
  bool registered = false;
  int settingCopies = 0;
  ports::EntrySnapshot snapshot;
  std::string detail, mpInfo, fullError;
  std::vector<std::string> calls;  // "Start", "Stop", "Eject", "Refresh 1", ...
};

class FakeEngine : public ports::IEngine {
 public:
  struct Detection {
    unsigned char letter;
    std::string path;  // empty for a letter
    DetectCallback callback;
  };

  int DetectDevice(unsigned char letter, const char* path, DetectCallback callback) override;
  void ResetLoadIndex() override;
  void DelEntryObj(void* entry) override;
  std::string LinkNameOfLetter(unsigned char letter) override;
  std::unique_ptr<ports::IEntryHandle> Wrap(void* entry) override;

  // Test side.
  void SetLetterLink(unsigned char letter, const std::string& link);
  // Ends detection i as the engine would, on a thread of its own: a new
  // entry with `link` (the detection's path when empty), opened or not.
  FakeEntry* Complete(std::size_t i, bool ok, int portIndex, const std::function<void(FakeEntry&)>& setup = {});
  std::size_t DetectionCount();
  Detection DetectionAt(std::size_t i);
  int ResetCount();
  int DeletedCount();
  // Reads or changes an entry under the engine's lock.
  void With(FakeEntry* e, const std::function<void(FakeEntry&)>& fn);
  std::vector<std::string> Calls(FakeEntry* e);

  std::mutex lock;  // every entry's state

 private:
  std::vector<Detection> m_detections;
  std::vector<std::unique_ptr<FakeEntry>> m_entries;
  std::map<unsigned char, std::string> m_letters;
  int m_resets = 0;
  int m_deleted = 0;
  friend class FakeHandle;
};

class RecordingSink : public ports::IPortUiSink {
 public:
  void PortStarted(int port) override { Add("started " + std::to_string(port)); }
  void PortFinished(int port) override { Add("finished " + std::to_string(port)); }
  void PortIndexMissing() override { Add("index missing"); }
  void DeviceAccessProblem(const std::string& message) override { Add("access " + message); }
  std::vector<std::string> Events();

 private:
  void Add(std::string s);
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// Polls until `done` holds (`seconds` at most); false when it never did.
bool WaitUntil(const std::function<bool()>& done, int seconds = 30);

}  // namespace portstest
