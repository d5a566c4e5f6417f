// Loads Pagewright at run time and calls it only through its ordinal table,
// the way the engine binds it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "pagescript/PageScriptExports.h"
#include "tests/support/TempFolder.h"

namespace {

// Holds the library and its table for one test. The scripts are written below "bin/" of the
// station folder.
class OrdinalLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beside the test program, as the station finds its libraries beside itself.
    // (A full path: under the sanitizers dlopen does not see this program's RUNPATH.)
    const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
    // library's names out of the global symbol scope.
    library = dlopen((folder / "libPagewright.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    table = static_cast<const PagewrightProc*>(dlsym(library, "PagewrightOrdinals"));
    ASSERT_NE(table, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the handle may be null.
    if (library != nullptr) dlclose(library);
  }
  void WriteScript(const std::string& name, const std::string& text) { station.Write("bin/" + name, text); }

  tandreltest::StationHome station;
  void* library = nullptr;
  const PagewrightProc* table = nullptr;
};

TEST_F(OrdinalLoad, TableEntriesAreTheNamedExports) {
  // Slot 0 is empty, so an ordinal is used directly as the index.
  EXPECT_EQ(table[0], nullptr);
  const char* const names[kPagewrightOrdinalCount] = {
      nullptr,
      "RunScript",
      "InitScript",
      "ShutDownScript",
      "LoadFlashSetting",
      "LoadPageMask",
      "ConvertPageWordLineBuff",
      "ConvertSectorWordLineBuff",
      "GetWordlinePageMask",
      "GetNormalPageMask",
      "GetUrlBuffer",
      "ConvertSlcPage2WordLineBuff",
      "GetSlcNormalPageMask",
      "OrderPage2ProgramPage",
      "ProgramPage2OrderPage",
      "GetSlcWordlinePageMask",
      "ConvertSlcSectorWordLineBuff",
      "GetEfuseParams",
  };
  // The array has the size of the ordinal count, so an ordinal added without a name here leaves a
  // null entry and fails the test.
  for (int n = 1; n < kPagewrightOrdinalCount; ++n) {
    void* named = dlsym(library, names[n]);
    ASSERT_NE(named, nullptr) << names[n];
    EXPECT_EQ(reinterpret_cast<void*>(table[n]), named) << "ordinal " << n;
  }
}

// Follows one host from start to shutdown; the settings go in before the calls because the script
// reads Fill and Shift while it runs.
TEST_F(OrdinalLoad, EngineSequenceThroughOrdinals) {
  WriteScript("flash.lua", R"(
    function GetWordlinePageMask(mask, pages)
      local out = ByteArray.new(2, Param.getInt('Fill'))
      ByteArray.set(out, 1, ByteArray.get(mask, 1))
      return pages, out
    end
    function OrderPage2ProgramPage(page, pages) return page + Param.getInt('Shift') end
    function GetEfuseParams(text) return 1, 0x42, ByteArray.new(1, 9), ByteArray.new(4, 1) end)");
  using namespace pagewright;
  ScriptHost* host = Bind<kInitScript>(table)("flash.lua");
  ASSERT_NE(host, nullptr);
  // The literal's own terminator follows the last NUL and forms the empty item that ends the list,
  // so sizeof is the right count.
  const char settings[] = "Fill=170\0Shift=3\0";
  EXPECT_EQ(Bind<kLoadFlashSetting>(table)(host, settings, sizeof settings), 1);
  EXPECT_EQ(Bind<kLoadPageMask>(table)(host, "\0", 1), 1);
  unsigned char mask[2] = {0, 0x5A};
  // The script fills two bytes with Fill, 170, then copies byte 1 of the mask over the second:
  // 170, 0x5A. It returns the page count, 64.
  EXPECT_EQ(Bind<kGetWordlinePageMask>(table)(host, mask, 2, 64), 64);
  EXPECT_EQ(mask[0], 170);
  EXPECT_EQ(mask[1], 0x5A);
  // Page 4 plus Shift 3.
  EXPECT_EQ(Bind<kOrderPage2ProgramPage>(table)(host, 4, 64), 7);
  unsigned char header = 0;
  unsigned char items[32] = {};
  unsigned char values[128] = {};
  EXPECT_EQ(Bind<kGetEfuseParams>(table)(host, "", &header, items, values, 32), 1);
  EXPECT_EQ(header, 0x42);
  EXPECT_EQ(items[0], 9);
  // The host must go before TearDown unloads the library that contains its code.
  Bind<kShutDownScript>(table)(host);
  // A name that leads out of the script folder gives no host.
  EXPECT_EQ(Bind<kInitScript>(table)("../flash.lua"), nullptr);
}

}  // namespace
