// Loads Format at run time and calls it only through its ordinal table, the
// way the engine binds it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include "platform/format/FormatExports.h"

namespace {

TEST(FormatOrdinalLoad, TableEntriesAreTheNamedExportsAndAnswer) {
  // A full path: under the sanitizers dlopen does not see this program's RUNPATH.
  const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  void* library = dlopen((folder / "libFormat.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto* table = static_cast<const FormatProc*>(dlsym(library, "FormatOrdinals"));
  ASSERT_NE(table, nullptr) << dlerror();
  const char* const names[kFormatOrdinalCount] = {
      nullptr, "FormatNtfsVolume", nullptr, "IsFileSystemReady", "CopyFolderToVolume", "CompareFolderWithVolume",
      "GetAlignmentCut", "StartReadWriteCheck", "GetDataStartSector", "FormatByImage"};
  for (int n = 0; n < kFormatOrdinalCount; ++n) {
    if (names[n] == nullptr) {
      EXPECT_EQ(table[n], nullptr) << n;
      continue;
    }
    EXPECT_EQ(reinterpret_cast<void*>(table[n]), dlsym(library, names[n])) << names[n];
  }
  EXPECT_EQ(formatlib::Bind<formatlib::kGetDataStart>(table)(2880, 0, 0, "FAT12", 0, 0, 0), 33u);
  dlclose(library);
}

}  // namespace
