// The small drive the engine's archive targets load into: an entry with a
// flash model of 2 planes x 32 blocks, 16 pages of 4 sectors, and the
// record, pre-scan and package builders of the engine. The archives'
// seeds are stored from it (TANDREL_FUZZ_WRITE_SEEDS names their folder).
#pragma once
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/flash/PreScan.h"
#include "engine/package/DataPackage.h"
#include "engine/support/Archive.h"
#include "engine/tests/support/CollsetFixture.h"
#include "platform/faultbook/ErrorEx.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {

inline collsettest::Drive& EngineDrive() {
  static collsettest::Drive* drive = [] {
    Folder();
    GetEntryLayerBuilders().newPreScan = NewPreScanLink;
    GetEntryLayerBuilders().newDataPackage = NewDataPackageLink;
    auto* d = new collsettest::Drive(collsettest::Geometry{});
    d->SetPreScanMasks();
    d->entry()->SetErrorEx(std::make_shared<CErrorEx>());
    d->entry()->SetPortIndex(0);
    return d;
  }();
  return *drive;
}

// The stored form of an archived object (its Serialize in the store direction).
template <typename Archived, typename Version>
std::vector<std::uint8_t> Stored(Archived& object, Version version) {
  std::vector<std::uint8_t> bytes;
  CArchive ar(bytes, CArchive::store);
  object.Serialize(ar, version);
  return bytes;
}

// Writes a seed when asked to; true when the program should then end.
inline bool WriteSeed(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const char* folder = std::getenv("TANDREL_FUZZ_WRITE_SEEDS");
  if (folder == nullptr) return false;
  std::ofstream(std::string(folder) + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return true;
}

}  // namespace fuzzsupport
