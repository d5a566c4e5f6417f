// The per-drive engine object. This first form holds only what the device
// layer needs: the run's error object and the stop request.
#pragma once
#include <atomic>
#include <cstdarg>

class CErrorEx;

class CEntry {
 public:
  CEntry() = default;
  virtual ~CEntry() = default;
  CEntry(const CEntry&) = delete;
  CEntry& operator=(const CEntry&) = delete;

  // The run's error object; null outside a run. The entry does not own it here.
  CErrorEx* GetErrorEx() const { return m_pErrorEx; }
  void SetErrorEx(CErrorEx* error) { m_pErrorEx = error; }

  // Records the run's error code; nothing happens outside a run.
  void SetError(int code);

  int GetPortIndex() const { return m_portIndex; }
  void SetPortIndex(int index) { m_portIndex = index; }

  bool IsStopRequested() const { return (m_state.load() & 2) != 0; }
  void RequestStop() { m_state.fetch_or(2); }

 protected:
  std::atomic<unsigned> m_state{0};  // bit 0 running, 1 stop requested, 2 eject running
  int m_portIndex = 0;
  CErrorEx* m_pErrorEx = nullptr;
};

// Adds one detail entry to the run's error object; nothing happens outside a run.
void AddEntryError(CEntry* entry, const char* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
