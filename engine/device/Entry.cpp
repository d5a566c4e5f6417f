/*
 * Forwards error codes and formatted detail text to the run's error object, when there is one.
 */
#include "engine/device/Entry.h"

#include <cstdio>

#include "platform/faultbook/ErrorEx.h"

void CEntry::SetError(int code) {
  if (m_pErrorEx != nullptr) m_pErrorEx->SetError(code);
}

void AddEntryError(CEntry* entry, const char* location, const char* format, ...) {
  if (entry == nullptr || entry->GetErrorEx() == nullptr) return;
  // Longer text is cut to 2047 characters; an empty one is passed on as null.
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  entry->GetErrorEx()->AddError(location, text[0] != '\0' ? text : nullptr);
}
