#include "tools/station/SimHome.h"

#include <filesystem>
#include <set>

#include "engine/device/FileHelpers.h"
#include "engine/device/IniStore.h"
#include "engine/device/TextHelpers.h"
#include "sim/CodeImage.h"
#include "sim/Station.h"

namespace stationtool {
namespace {

// Controller families whose boot code identification downloads.
const char* const kFamilies[] = {"8841", "8841B", "8851"};

// One small geometry for every simulated flash: 2 planes of 512 blocks a
// bank, 256 pages of 16 sectors, 8,640 bytes a page.
const char* const kGeometry[][2] = {
    {"CellNum", "3"},          {"BankOfChip", "1"},         {"PlaneOfBank", "2"},
    {"PhysicBlockOfBank", "1024"}, {"ValidBlockOfBank", "1000"}, {"ErasePageOfBlock", "256"},
    {"ValidPageOfBlock", "256"}, {"SectorOfPage", "16"},
    {"PageBytes", "8640"},     {"ShapeCount", "1"},
};

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool WriteCode(const std::string& path, const std::string& family, std::string& error) {
  const std::vector<uint8_t> image = sim::MakeCodeImage("mp", family);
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
  for (const char* family : kFamilies) {
    const std::string path = folder + "Code/" + family + "/extmp.bin";
    if (Exists(path)) continue;
    if (!WriteCode(path, family, error)) return false;
    written.push_back(path);
  }

  const std::string flashFile = folder + "config/flash.bin";
  if (!Exists(flashFile)) {
    CIniStore store;
    std::set<std::string> ids;
    for (int d = 0; d < station.DriveCount(); ++d)
      station.WithDrive(d, [&](sim::SimDrive& drive) {
        const std::vector<uint8_t>& id = drive.config.flashId;
        if (!id.empty()) ids.insert(FormatHexBytes(id.data(), static_cast<int>(id.size()), ""));
      });
    for (const std::string& id : ids) {
      store.SetString(id, "Name", "SIM " + id);
      store.SetString(id, "Name2", "SIM " + id + " x2");
      store.SetString(id, "Name4", "SIM " + id + " x4");
      for (const auto& kv : kGeometry) store.SetString(id, kv[0], kv[1]);
    }
    if (!WriteStore(flashFile, store, error)) return false;
    written.push_back(flashFile);
  }

  const std::string settingsFile = folder + "config/config.bin";
  if (!Exists(settingsFile)) {
    CIniStore store;
    store.SetString("Advance", "LockType", "2");  // "Board order": fixed port numbers
    if (!WriteStore(settingsFile, store, error)) return false;
    written.push_back(settingsFile);
  }
  return true;
}

}  // namespace stationtool
