// Error object of one production run: the last error code, detail entries in
// order, a warning code, the last system error, and their texts.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/faultbook/FailureCode.h"

class CErrorEx {
 public:
  CErrorEx() = default;
  CErrorEx(const CErrorEx&) = delete;
  CErrorEx& operator=(const CErrorEx&) = delete;

  void SetError(int code);
  void SetError(FailureCode failure) { SetError(Code(failure)); }
  int GetLastError() const;

  // Appends a detail entry; `message` may be null or empty.
  void AddError(const char* location, const char* message);
  int GetErrorCount() const;
  // The detail entries as one text, one "location: message\r\n" line each.
  std::string GetErrorList() const;
  // Text of the last error code.
  std::string GetErrorMsg() const;

  void SetSysError(unsigned long code);
  int GetLastSysError() const;
  std::string GetSysErrorMsg() const;

  void SetWarningCode(int code);
  int GetWarningCode() const;
  int HasWarning() const;
  std::string GetWarningMsg() const;

  // Texts of the codes, for callers without an object.
  static std::string ErrorText(int code);
  static std::string WarningText(int code);

 private:
  struct Entry {
    std::string location;
    std::string message;
  };
  // The run's thread writes; the program's threads read texts after the end.
  mutable std::mutex m_lock;
  int m_lastError = 0;
  int m_warning = 0;
  unsigned long m_sysError = 0;
  std::vector<Entry> m_entries;
};
