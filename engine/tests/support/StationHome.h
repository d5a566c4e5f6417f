// Test fixture: a fresh station folder (TANDREL_HOME) for one test that can
// also hold protected files.
#pragma once
#include <string>

#include "tests/support/TempFolder.h"

class StationHome : public tandreltest::StationHome {
 public:
  // Writes a protected file below the folder (sub-folders are created).
  void WriteProtectedFile(const std::string& relative, const std::string& utf8) const;
};
