#include "engine/tests/support/PackageFixture.h"

#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/package/CollsetTableLink.h"
#include "engine/package/PackageLayer.h"
#include "engine/record/RecordLayer.h"
#include "engine/table/TableManager.h"
#include "platform/faultbook/ErrorEx.h"

namespace packagetest {

namespace {

// A table of a fixed size whose data is its kind in every byte.
class FixedTable : public CTableObject {
 public:
  FixedTable(CEntry* entry, CTableManager& manager, int kind, int bytes)
      : CTableObject(entry, &manager, 0), m_bytes(bytes) {
    m_kind = kind;
  }
  // A size of zero reports failure without allocating, which is how a boot copy is made to fail.
  int AllocTable() override { return m_bytes > 0 ? AllocPages(m_bytes, "no validbyte", "Test") : 0; }
  int UpdateTable() override {
    std::vector<uint8_t> data(static_cast<size_t>(m_dataLength), static_cast<uint8_t>(0x40 + m_kind));
    return BuildPages(data.data());
  }

 private:
  int m_bytes;
};

// The boot index stand-in chooses collset 0 and its first plane (unless the
// copy has a plane already) and four slots a table page.
class BootTable : public FixedTable {
 public:
  BootTable(CEntry* entry, CTableManager& manager, CCollsetTableLink& link, int bytes)
      : FixedTable(entry, manager, INDEX_TABLE, bytes), m_manager(manager), m_link(link) {}
  int AllocTable() override {
    const int unit = static_cast<int>(m_entry->GetFlashSetting()->PageBytes) / 4;
    // A quarter page per slot: with 2,112-byte pages the unit is 528, so the slots start at 0,
    // 528, 1056 and 1584, each with 512 as its second value.
    m_link.SetSlots({0, unit, 2 * unit, 3 * unit}, {unit - 16, unit - 16, unit - 16, unit - 16});
    m_manager.SetCollIndex(0);
    // A negative plane means none was chosen yet; a plane already set for this copy is left alone.
    // Without a collset, plane 0 is used.
    if (m_manager.GetPlane() < 0) {
      CCollset* c = m_link.TableCollset(0);
      m_manager.SetPlane(c != nullptr ? c->GetFirstPlane() : 0);
    }
    return FixedTable::AllocTable();
  }

 private:
  CTableManager& m_manager;
  CCollsetTableLink& m_link;
};

// The partition stand-in, one per collset: its data area is the collset's
// blocks that no system copy took (the manager's used blocks).
class PartitionTable : public CTableObject {
 public:
  PartitionTable(CEntry* entry, CTableManager& manager, CCollsetManager& collsets, int index)
      : CTableObject(entry, &manager, 0), m_manager(manager), m_collsets(collsets), m_index(index) {
    m_kind = PARTITION_TABLE;
  }
  // The count is taken once, at this moment, so the system tables need their blocks first. Blocks
  // marked as used later are not subtracted.
  int AllocTable() override {
    CCollset* c = m_collsets.GetCollset(m_index);
    if (c == nullptr) return 0;
    uint64_t blocks = 0;
    for (int b : c->Blocks())
      if (!m_manager.IsBlockUsed(static_cast<uint32_t>(b))) ++blocks;
    // For example, 60 unused blocks of 16 pages with 4 sectors give 3,840 sectors.
    sectors = blocks * static_cast<uint64_t>(c->GetPageCount()) * static_cast<uint64_t>(c->GetSectorCount());
    return 1;
  }
  // Has no pages to build and just reports success.
  int UpdateTable() override { return 1; }
  uint64_t sectors = 0;

 private:
  CTableManager& m_manager;
  CCollsetManager& m_collsets;

 public:
  // Public because the partitionIndex hook reads it.
  int m_index;
};

}  // namespace

ModePreScan::ModePreScan() = default;
ModePreScan::~ModePreScan() = default;

void ModePreScan::Analyse(CEntry* entry, const std::vector<int>& columns) {
  analyzer = std::make_unique<CBadColumnAnalyzer>(entry);
  analyzer->BuildFromColumnList(columns);
}

// One byte for each physical page of every block: 64 blocks of 16 pages take 1,024 bytes.
std::vector<uint8_t> PageScan(collsettest::Drive& d, uint8_t value) {
  return std::vector<uint8_t>(static_cast<size_t>(d.flash()->m_totalBlocks) * d.setting()->PhysicPageOfBlock, value);
}

PackageDrive::PackageDrive(const collsettest::Geometry& geometry, const std::vector<std::string>& pageMaskSettings,
                           uint32_t extFlag, uint16_t nandFlag)
    : m_drive(geometry, pageMaskSettings, extFlag, nandFlag) {
  EntryLayerBuilders& builders = GetEntryLayerBuilders();
  // Both layers go into the shared builders before the entry's config table and data package links
  // are made below.
  InstallRecordLayer(builders);
  InstallPackageLayer(builders);
  auto pre = std::make_unique<ModePreScan>();
  m_pre = pre.get();
  // Takes the place of the fake that the drive installed, so the masks are filled in again through
  // m_pre.
  entry()->SetPreScan(std::move(pre));
  const int planes = m_drive.flash()->m_totalPlanes;
  m_pre->pageMasks.assign(static_cast<size_t>(planes), m_drive.Pages(0, geometry.pages));
  m_pre->sectorMasks.assign(static_cast<size_t>(planes), m_drive.Sectors(0, geometry.sectors));
  // Chip enable 0 answers (chip information byte 8).
  m_drive.flash()->m_chipInfo[8] = static_cast<uint8_t>((1u << geometry.chips) - 1);
  entry()->SetErrorEx(std::make_shared<CErrorEx>());
  entry()->SetConfigTable(MakeConfigRecordLink(*entry()));
  entry()->SetDataPackage(NewDataPackageLink(*entry()));
  UserSetting* user = entry()->GetUserSetting();
  user->BackupCount = 1;
  user->AvgEccPercent = 150;
  user->DiskNum = 1;
  user->Disk[0].DiskType = 0;
  FlashSetting* fs = entry()->GetFlashSetting();
  fs->ESLCAccessCmd = 0xA2;
  fs->ESLCAbortCmd = 0xA3;

  PackageTableHooks& hooks = GetPackageTableHooks();
  // The old hooks are saved before the reset, which also clears any hook that is not assigned
  // below.
  m_saved = hooks;
  hooks = PackageTableHooks{};
  hooks.createTable = [this](int kind, CTableManager& manager, CCollsetTableLink& link) -> std::unique_ptr<CTableObject> {
    if (!standIns) return nullptr;
    if (kind == INDEX_TABLE) {
      // Counts every boot table asked for, failing ones included. With failingCopies holding 1,
      // the second copy gets size 0 and its AllocTable returns 0.
      const int copy = bootCopiesMade++;
      return std::make_unique<BootTable>(entry(), manager, link, failingCopies.count(copy) != 0 ? 0 : bootBytes);
    }
    if (kind == BADCOLUMN_TABLE) return std::make_unique<FixedTable>(entry(), manager, kind, columnBytes);
    return nullptr;
  };
  hooks.allocPartitions = [this](CTableManager& manager, CCollsetManager& collsets) {
    for (int p = 0; p < collsets.GetCollsetCount(); ++p) {
      auto table = std::make_unique<PartitionTable>(entry(), manager, collsets, p);
      // Stops at the first failure; partitions added before it stay in the manager.
      if (table->AllocTable() == 0) return 0;
      manager.AddTable(std::move(table));
    }
    return 1;
  };
  hooks.dataSectors = [](const CTableManager& manager) -> uint64_t {
    uint64_t sectors = 0;
    for (int t = 0; t < manager.GetTableCount(); ++t)
      if (const auto* table = dynamic_cast<const PartitionTable*>(manager.GetTableAt(t))) sectors += table->sectors;
    return sectors;
  };
  hooks.partitionIndex = [](const CTableObject& t) {
    const auto* p = dynamic_cast<const PartitionTable*>(&t);
    // Other tables also give 0, the same as the first partition, so the result means something
    // only for a partition table.
    return p != nullptr ? p->m_index : 0;
  };
}

std::string PackageDrive::Errors() { return entry()->GetErrorEx()->GetErrorList(); }

// The body runs before the members are destroyed, so the hooks are back before the drive goes.
// Objects whose lifetimes overlap have to end in reverse order, or an older set of hooks would be
// put back too early.
PackageDrive::~PackageDrive() { GetPackageTableHooks() = m_saved; }

}  // namespace packagetest
