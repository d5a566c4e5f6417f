#include "tools/station/SimHome.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "engine/support/FileHelpers.h"
#include "engine/support/ProfileFile.h"
#include "engine/store/IniStore.h"
#include "engine/support/TextHelpers.h"
#include "sim/CodeImage.h"
#include "sim/Station.h"

namespace stationtool {
namespace {

// Controller families whose boot code identification downloads.
const char* const kFamilies[] = {"8841", "8841B", "8851"};

// The flash file's geometry keys of a simulated NAND array.
void WriteGeometry(CIniStore& store, const std::string& id, const sim::NandConfig& nand) {
  const std::pair<const char*, int> keys[] = {
      {"CellNum", nand.cells},          {"BankOfChip", nand.banks},        {"PlaneOfBank", nand.planes},
      {"PhysicBlockOfBank", nand.blocksPerBank}, {"ValidBlockOfBank", nand.blocksPerBank},
      {"ErasePageOfBlock", nand.pages}, {"ValidPageOfBlock", nand.pages}, {"SectorOfPage", nand.sectors},
      {"PageBytes", nand.pageBytes},    {"ShapeCount", nand.shapes},
  };
  for (const auto& [key, value] : keys) store.SetInt(id, key, value);
  // The planes of a bank lie one after another instead of interleaved.
  if (nand.contiguous) store.SetString(id, "NandFlashFlag", "0x40");
  // Banks of more than one plane take multi-plane commands: the pre-scan
  // binds their planes when their masks agree.
  if (nand.planes > 1) store.SetString(id, "NandEnableInfo", "0x100");
}

// Pages of a block as the flash model counts them: the power of two at or
// above the block's pages (the page-mask keys carry it).
int PhysicPages(int pages) {
  int p = 1;
  while (p < pages) p <<= 1;
  return p;
}

// A page mask of `pages` pages as the settings spell it: two hexadecimal
// digits a byte, page i in bit i % 8 of byte i / 8; `kind` -1 sets every
// page, otherwise the pages of that cell kind (page % cells).
std::string PageMaskText(int pages, int cells, int kind) {
  std::vector<uint8_t> mask(static_cast<size_t>(PhysicPages(pages) + 7) / 8, 0);
  for (int page = 0; page < pages; ++page)
    if (kind < 0 || page % cells == kind) mask[static_cast<size_t>(page / 8)] |= static_cast<uint8_t>(1u << (page % 8));
  return FormatHexBytes(mask.data(), static_cast<int>(mask.size()), "");
}

// The mask group of each page geometry: flash of one page count but other
// cells gets a group of its own, since the page-mask keys tell flash apart
// only by pages and group. The first kind of a page count keeps group 0.
using MaskGroups = std::map<std::pair<int, int>, int>;  // (pages, cells) -> group

MaskGroups AssignMaskGroups(sim::Station& station) {
  MaskGroups groups;
  std::map<int, int> used;  // physical pages -> groups given out
  for (int d = 0; d < station.DriveCount(); ++d)
    station.WithDrive(d, [&](sim::SimDrive& drive) {
      const sim::NandConfig& nand = drive.config.nand;
      const std::pair<int, int> key{nand.pages, std::max(1, nand.cells)};
      if (!drive.config.flashId.empty() && groups.count(key) == 0) groups[key] = used[PhysicPages(nand.pages)]++;
    });
  return groups;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool WriteCode(const std::string& path, const char* kind, const std::string& family, std::string& error) {
  const std::vector<uint8_t> image = sim::MakeCodeImage(kind, family);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return WriteFileReplacing(path, image.data(), image.size(), &error);
}

bool WriteStore(const std::string& path, const CIniStore& store, std::string& error) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (store.SaveFile(path)) return true;
  error = "cannot write " + path;
  return false;
}

}  // namespace

bool PrepareSimHome(const std::string& folder, sim::Station& station, std::vector<std::string>& written,
                    std::string& error) {
  // The production code, the block scan's code and the formatting code of
  // every family.
  for (const char* family : kFamilies) {
    for (const auto& [kind, file] : {std::pair{"mp", "extmp.bin"}, std::pair{"scan", "extscan_nml.bin"},
                                     std::pair{"ext01", "extcode.bin01"}}) {
      const std::string path = folder + "Code/" + family + "/" + file;
      if (Exists(path)) continue;
      if (!WriteCode(path, kind, family, error)) return false;
      written.push_back(path);
    }
  }

  const MaskGroups groups = AssignMaskGroups(station);
  const std::string flashFile = folder + "config/flash.bin";
  if (!Exists(flashFile)) {
    // One section per flash id, with the geometry of the first drive that has it.
    CIniStore store;
    std::set<std::string> ids;
    for (int d = 0; d < station.DriveCount(); ++d)
      station.WithDrive(d, [&](sim::SimDrive& drive) {
        const std::vector<uint8_t>& raw = drive.config.flashId;
        if (raw.empty()) return;
        const std::string id = FormatHexBytes(raw.data(), static_cast<int>(raw.size()), "");
        if (!ids.insert(id).second) return;
        store.SetString(id, "Name", "SIM " + id);
        store.SetString(id, "Name2", "SIM " + id + " x2");
        store.SetString(id, "Name4", "SIM " + id + " x4");
        WriteGeometry(store, id, drive.config.nand);
        const int group = groups.at({drive.config.nand.pages, std::max(1, drive.config.nand.cells)});
        if (group != 0) store.SetInt(id, "ScanMaskGroup", group);
      });
    if (!WriteStore(flashFile, store, error)) return false;
    written.push_back(flashFile);
  }

  // The settings: kept when present, with the keys a production run needs
  // added when a folder of an older station lacks them.
  const std::string settingsFile = folder + "config/config.bin";
  CIniStore store;
  if (Exists(settingsFile) && !store.LoadFile(settingsFile)) {
    error = "cannot read " + settingsFile;
    return false;
  }
  struct Key {
    const char *section, *key, *value;
  };
  const Key keys[] = {
      {"Advance", "LockType", "2"},        // "Board order": fixed port numbers
      {"Config", "ScanLevel", "0"},        // production mode "Factory scan"
      {"PreScan", "ScanBlockCount", "4"},  // sample blocks a plane of the pre-scan
      {"Config", "OptimizeType", "2"},     // bind the planes the pre-scan finds alike
      // The share of a frame's ECC level its error bits may use; 0 allows
      // none, so one stuck bit would cost the frame's sectors.
      {"Config", "EccLevel", "8"},
      // One removable disk over the whole capacity, formatted FAT32.
      {"Config", "DiskNum", "1"},
      {"Config", "DiskType0", "0"},
      {"Config", "FatFormat0", "1"},
      {"Config", "Volume0", "TANDREL"},
      // Capacity grades in MB, best first.
      {"Bin", "Capacity0", "8000"},
      {"Bin", "Capacity1", "4000"},
      {"Bin", "Capacity2", "2000"},
      {"Bin", "Capacity3", "1000"},
      {"Bin", "Capacity4", "500"},
  };
  bool changed = false;
  for (const Key& k : keys) {
    if (!store.GetString(k.section, k.key, "").empty()) continue;
    store.SetString(k.section, k.key, k.value);
    changed = true;
  }
  // The stored page masks of every page geometry: setting 0 every page (a
  // candidate of the pre-scan, "[S]", whose columns it measures), settings
  // 1 .. cells the pages of each cell kind (1 the SLC pages, also a candidate).
  for (const auto& [geometry, group] : groups) {
    const auto [pages, cells] = geometry;
    for (int index = 0; index <= cells; ++index) {
      const std::string key = "PageMask" + std::to_string(PhysicPages(pages)) + "_" + std::to_string(group) + "_" +
                              std::to_string(index);
      if (!store.GetString("PageMask", key, "").empty()) continue;
      const std::string mask = PageMaskText(pages, cells, index - 1);
      store.SetString("PageMask", key, (index <= 1 ? "[S]" : "") + mask);
      changed = true;
    }
  }
  if (changed) {
    if (!WriteStore(settingsFile, store, error)) return false;
    written.push_back(settingsFile);
  }

  // The program's plain settings: a pass reports whether the drive makes
  // the SSD grade.
  const std::string uiFile = folder + "config/UIConfig.ini";
  if (!Exists(uiFile)) {
    if (!WriteProfileText(uiFile, "Config", "CheckSSD", "1")) {
      error = "cannot write " + uiFile;
      return false;
    }
    written.push_back(uiFile);
  }
  return true;
}

}  // namespace stationtool
