#include "engine/tests/support/StationHome.h"

#include <filesystem>

#include "engine/tests/support/StoreTestFiles.h"

void StationHome::WriteProtectedFile(const std::string& relative, const std::string& utf8) const {
  const std::filesystem::path path = File(relative);
  std::filesystem::create_directories(path.parent_path());
  storetest::WriteProtected(path.string(), utf8);
}
