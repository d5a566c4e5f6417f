// buyercheck [--seed N] [--only <text>] [--read-only]: the buyer's check of
// every drive the storage backend shows (TANDREL_STATION as for the
// station): each disk unit written with a pattern of its own in every
// sector and read back (--read-only: only read back what an earlier check
// with the same seed wrote, e.g. across a power cycle). Prints a line per
// unit; exits 1 when a checked unit lost data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/device/StorageBackend.h"
#include "tools/buyercheck/BuyerCheck.h"

int main(int argc, char** argv) {
  std::uint32_t seed = 1;
  std::string only;
  bool write = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--read-only") == 0) {
      write = false;
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: buyercheck [--seed N] [--only <text of the unit path>] [--read-only]\n");
      return 2;
    }
  }
  std::string error;
  std::shared_ptr<device::IStorageBackend> backend = device::BackendFromEnvironment(&error);
  if (!error.empty()) {
    std::fprintf(stderr, "buyercheck: %s\n", error.c_str());
    return 2;
  }
  std::printf("devices: %s\n", backend->Describe().c_str());
  int lost = 0, checked = 0, drives = 0;
  for (const std::vector<std::string>& units : buyercheck::DiskUnitsByDrive(*backend)) {
    bool any = false;
    for (const std::string& path : units) {
      if (!only.empty() && path.find(only) == std::string::npos) continue;
      if (!any) std::printf("drive %d\n", ++drives);
      any = true;
      std::unique_ptr<device::IStorageHandle> unit = backend->Open(path);
      if (!unit) {
        std::printf("  NOT CHECKED  %s: cannot open\n", path.c_str());
        continue;
      }
      const buyercheck::UnitReport report = buyercheck::CheckUnit(*unit, seed, write);
      std::printf("  %s\n", buyercheck::Describe(report).c_str());
      std::fflush(stdout);
      if (report.checked) ++checked;
      if (report.checked && !report.Passed()) ++lost;
    }
  }
  std::printf("%d units checked, %d lost data\n", checked, lost);
  return lost == 0 ? 0 : 1;
}
