// Test fixture: a fresh station folder (TANDREL_HOME) for one test, removed
// afterwards, with the previous TANDREL_HOME restored.
#pragma once
#include <optional>
#include <string>

#include "engine/tests/support/StoreTestFiles.h"

class StationHome {
 public:
  StationHome();
  ~StationHome();
  StationHome(const StationHome&) = delete;
  StationHome& operator=(const StationHome&) = delete;

  // The folder with a trailing '/'.
  const std::string& Path() const { return m_folder.Path(); }
  // Writes a file below the folder (sub-folders are created).
  void WriteFile(const std::string& relative, const std::string& bytes) const;
  void WriteProtectedFile(const std::string& relative, const std::string& utf8) const;
  // The file's bytes; empty when missing.
  std::string ReadFile(const std::string& relative) const;

 private:
  storetest::TempFolder m_folder;
  std::optional<std::string> m_previous;
};
