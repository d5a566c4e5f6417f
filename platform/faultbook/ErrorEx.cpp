/*
 * Stores the codes and detail entries of a run behind one mutex and turns the codes into text.
 * Members that touch stored state take the lock themselves. The mutex is not recursive, so the
 * text getters fetch a code through its locking getter and build the text after the lock is
 * released. Texts are returned as copies and stay valid while another thread writes.
 */
#include "ErrorEx.h"

#include <cstring>

namespace {
constexpr std::size_t kMaxEntries = 4096;  // a runaway loop cannot eat memory
}

void CErrorEx::SetError(int code) {
  std::lock_guard g(m_lock);
  m_lastError = code;
}

int CErrorEx::GetLastError() const {
  std::lock_guard g(m_lock);
  return m_lastError;
}

void CErrorEx::AddError(const char* location, const char* message) {
  std::lock_guard g(m_lock);
  // A full list drops new entries silently: the earliest 4096 stay and the count stops there.
  if (m_entries.size() >= kMaxEntries) return;
  m_entries.push_back({location ? location : "", message ? message : ""});
}

int CErrorEx::GetErrorCount() const {
  std::lock_guard g(m_lock);
  return static_cast<int>(m_entries.size());
}

std::string CErrorEx::GetErrorList() const {
  std::lock_guard g(m_lock);
  std::string out;
  for (const Entry& e : m_entries) {
    out += e.location;
    // An entry without a message is its location alone, with no colon.
    if (!e.message.empty()) {
      out += ": ";
      out += e.message;
    }
    out += "\r\n";
  }
  return out;
}

std::string CErrorEx::GetErrorMsg() const { return ErrorText(GetLastError()); }

void CErrorEx::SetSysError(unsigned long code) {
  std::lock_guard g(m_lock);
  m_sysError = code;
}

int CErrorEx::GetLastSysError() const {
  std::lock_guard g(m_lock);
  return static_cast<int>(m_sysError);
}

std::string CErrorEx::GetSysErrorMsg() const {
  const int code = GetLastSysError();
  // Zero means no system error was recorded; strerror would give a success text for it.
  if (code == 0) return {};
  return std::strerror(code);
}

void CErrorEx::SetWarningCode(int code) {
  std::lock_guard g(m_lock);
  m_warning = code;
}

int CErrorEx::GetWarningCode() const {
  std::lock_guard g(m_lock);
  return m_warning;
}

int CErrorEx::HasWarning() const { return GetWarningCode() != 0 ? 1 : 0; }

std::string CErrorEx::GetWarningMsg() const { return WarningText(GetWarningCode()); }

std::string CErrorEx::ErrorText(int code) {
  // Code 2 gives "Vendor command failed"; 1 has no row and gives "Unknown error 1".
  for (const FailureCodeText& row : kFailureCodeTexts)
    if (Code(row.code) == code) return row.text;
  return "Unknown error " + std::to_string(code);
}

std::string CErrorEx::WarningText(int code) {
  switch (code) {
    case 0: return "";
    case 1: return "The drive is smaller than the fixed capacity asked for";
    case 2: return "Copying files failed";
    case 3: return "The file system did not become ready";
    case 4: return "The login password failed its read-back";
    case 5: return "The disks did not fit the capacity: the drive got one removable disk";
    default: return "Unknown warning " + std::to_string(code);
  }
}
