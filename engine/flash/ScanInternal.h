// What the scan driver's source files share; not for other callers.
#pragma once
#include <cstdint>

#include "engine/entry/Entry.h"
#include "engine/entry/Location.h"

// Location of an error entry of the scan driver.
#define SCAN_HERE Location(SourceUnit::Scan, __LINE__)
// Adds the step's error entry and gives Run's failure result.
#define SCAN_FAIL(message) (AddEntryError(m_pEntry, SCAN_HERE, "%s", message), -1)

namespace scan_internal {

inline bool TestBit(const uint8_t* bits, int i) { return (bits[i / 8] >> (i % 8)) & 1; }

}  // namespace scan_internal
