// The tables of a copy whose inputs the data package gathers.
#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/package/CollsetTableLink.h"
#include "engine/package/DataPackage.h"
#include "engine/record/MpInfoManager.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/table/BootIndexTable.h"
#include "engine/table/ConfigTable.h"
#include "engine/table/DataTables.h"
#include "engine/table/PartitionTable.h"
#include "engine/table/ExternCodeTable.h"
#include "engine/table/RandSeedTable.h"
#include "engine/table/SysBadColumnTable.h"
#include "engine/table/ReadRetryTable.h"
#include "engine/table/UsbInfoTable.h"

namespace {

// Clamps the 64-bit sector total to 32 bits, so 0x100000000 sectors give 0xFFFFFFFF where a plain
// cast would wrap to 0.
uint32_t DataSectorsOf(const CTableManager* partitionManager) {
  if (partitionManager == nullptr) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(PartitionDataSectors(*partitionManager), UINT32_MAX));
}

// The partition's part of disk entry i: its zones and index blocks (with
// the second copy in pairs, main then second).
void PartitionDisk(const CTableManager& partitions, int i, const FlashSetting* fs, ConfigDiskInput& d) {
  const PackageTableHooks& hooks = GetPackageTableHooks();
  // An installed hook replaces the search below completely and fills d itself.
  if (hooks.configDisk) {
    hooks.configDisk(partitions, i, d);
    return;
  }
  for (int t = 0; t < partitions.GetTableCount(); ++t) {
    const auto* p = dynamic_cast<const CPartitionTable*>(partitions.GetTableAt(t));
    // The first partition table with index i ends the search. If none matches, d keeps the values
    // it came with.
    if (p == nullptr || p->GetPartitionIndex() != i) continue;
    d.zoneBlocks = static_cast<uint32_t>(p->GetZoneBlockCount());
    d.zoneBlocksPerZone = static_cast<uint32_t>(p->GetZoneBlocksPerZone());
    d.aModeFlag = p->GetAModeFlag() != 0;
    std::vector<int> main;
    p->GetIndexBlocks(main);
    std::vector<int> second;
    // Both the enable bit and the table's own second copy are needed; otherwise second stays empty
    // and the list holds the main blocks alone.
    if (fs != nullptr && (fs->NandEnableInfo & 0x800) != 0 && p->HasSecondCopy()) p->GetSecondIndexBlocks(second);
    d.indexBlocks.clear();
    for (size_t k = 0; k < main.size(); ++k) {
      d.indexBlocks.push_back(main[k]);
      // Main blocks 10, 11, 12 with second blocks 20, 21 give 10, 20, 11, 21, 12, 0. The zero
      // keeps the pairs aligned when the second list is shorter.
      if (!second.empty()) d.indexBlocks.push_back(k < second.size() ? second[k] : 0);
    }
    return;
  }
}

// The USB information table takes the partition manager's data area at
// every update (it is known only after the partition tables).
class PackageUsbInfoTable : public CUsbInfoTable {
 public:
  PackageUsbInfoTable(CEntry* entry, CTableManager& tables, CCollsetManager* collsets)
      : CUsbInfoTable(entry, &tables, entry->GetUserSetting()), m_tables(tables), m_collsets(collsets) {}
  // Sets the inputs before the base update runs, so that it works with current values. Without a
  // collset manager the layout facts are left as they were.
  int UpdateTable() override {
    if (m_collsets != nullptr)
      SetLayoutFacts(UsbLayoutFactsFrom(*m_collsets, DataSectorsOf(m_tables.GetPartitionManager()), 1));
    SetSerialNumber(m_entry->GetSerialNumber());
    return CUsbInfoTable::UpdateTable();
  }

 private:
  CTableManager& m_tables;
  CCollsetManager* m_collsets;
};

// Before its update the record gets the history entry of this production
// (the data area the USB information table recorded).
class PackageMpInfoTable : public CMPInfoTable {
 public:
  PackageMpInfoTable(CEntry* entry, CTableManager& tables)
      : CMPInfoTable(entry, &tables, [entry] { return RecordBytes(entry); }), m_tables(tables) {}
  int UpdateTable() override {
    if (CMpInfoManager* record = m_entry->GetMpInfoManager()) {
      const auto* usb = dynamic_cast<const CUsbInfoTable*>(m_tables.GetTable(USBINFO_TABLE));
      // AddHistory also copies the changed header into the record's buffer, so it must come before
      // the base update for RecordBytes to return the new entry. A missing USB information table
      // is recorded as capacity 0.
      record->AddHistory(usb != nullptr ? usb->GetDataSectors() : 0);
    }
    return CMPInfoTable::UpdateTable();
  }
  // Returns a copy, because a later Pack or Unpack replaces the record's buffer; an unpacked
  // record gives an empty vector. It is static and takes the entry because the constructor hands
  // it to the base class before this object is complete.
  static std::vector<uint8_t> RecordBytes(CEntry* entry) {
    const CMpInfoManager* record = entry->GetMpInfoManager();
    if (record == nullptr || record->GetLength() <= 0) return {};
    return std::vector<uint8_t>(record->GetBuffer(), record->GetBuffer() + record->GetLength());
  }

 private:
  CTableManager& m_tables;
};

// Collects whatever exists at the moment of the call. A missing source leaves its fields at their
// defaults instead of failing, so the seed and USB information tables must be in place before
// their values can count.
ConfigLbaInput GatherLbaInput(CEntry* entry, CTableManager& tables, CCollsetManager* collsets) {
  ConfigLbaInput in;
  const CTableManager* partitions = tables.GetPartitionManager();
  in.dataSectors = DataSectorsOf(partitions);
  in.icVersion = entry->GetIcVersion();
  in.port = entry->GetPortIndex();
  if (IPreScanLink* pre = entry->GetPreScanLink()) in.slcFallback = pre->IsSlcFallback();
  if (const auto* seeds = dynamic_cast<const CRandSeedTable*>(tables.GetTable(RANDSEED_TABLE))) {
    in.seedSpace = seeds->GetSeedSpace();
    in.seedCount = seeds->GetSeedCount();
    in.extSeedCount = seeds->GetExtSeedCount();
  }
  if (const auto* usb = dynamic_cast<const CUsbInfoTable*>(tables.GetTable(USBINFO_TABLE))) {
    in.haveUsbInfo = true;
    in.disk0Sectors = usb->GetDiskEntry(0);
  }
  if (collsets == nullptr) return in;
  in.firstCollsetApart = collsets->GetFirstCollsetInfo() != nullptr;
  in.transPage = collsets->GetTransPage() != nullptr;
  in.sector1K = collsets->GetSectorMode() == 2;
  // A negative size becomes 0 before the cast, which would turn -1 into 4294967295.
  in.disk0GroupSectors = static_cast<uint32_t>(std::max(collsets->GetBlockSectors(0), 0));
  const FlashSetting* fs = entry->GetFlashSetting();
  // The bind count is at least 1, so that the row size computed from it below is not zeroed by a
  // count of 0.
  const int bind = collsets->GetBindMapper() != nullptr ? std::max<int>(1, collsets->GetBindMapper()->GetBindCount()) : 1;
  for (int i = 0; i < collsets->GetCollsetCount(); ++i) {
    CCollset* c = collsets->GetCollset(i);
    ConfigDiskInput d;
    d.goodSectorsPerPage = static_cast<uint32_t>(c->GetSectorCount());
    d.goodPages = static_cast<uint32_t>(c->GetPageCount());
    const uint8_t* a = c->GetAPageMask();
    // The A mask is copied with the length of the ordinary page mask, so the two must be equally
    // long.
    if (a != nullptr) d.aPageMask.assign(a, a + c->PageMask().size());
    d.goodAPages = static_cast<uint32_t>(CountMaskBits(d.aPageMask));
    d.bind = static_cast<uint32_t>(bind);
    d.wordLine = fs != nullptr && (fs->NandFlashFlag & kNandFlagWordLine) != 0;
    d.slc = c->GetSlcMode() != 0;
    d.blockInfoSize = c->GetBlockInfoSize();
    // The parity size depends on d.slc, which therefore has to be set first.
    if (IPreScanLink* pre = entry->GetPreScanLink()) d.eccParityBytes = pre->GetPlaneEccBytes(c->GetFirstPlane(), d.slc);
    d.pageMaskWithinDefault1 = entry->IsMaskWithinDefault(c->GetPageMask(), 1) != 0;
    d.pageMaskWithinDefault2 = entry->IsMaskWithinDefault(c->GetPageMask(), 2) != 0;
    d.aMaskWithinDefault1 = entry->IsMaskWithinDefault(a, 1) != 0;
    // With 32 good sectors per page and a bind of 2, a page row has 64 sectors.
    d.pageRowSectors = d.goodSectorsPerPage * d.bind;
    // Collset i is matched with partition index i. This runs last, so a configDisk hook sees the
    // collset values already filled in and may change them.
    if (partitions != nullptr) PartitionDisk(*partitions, i, fs, d);
    in.disks.push_back(std::move(d));
  }
  return in;
}

}  // namespace

// The returned factory keeps raw pointers to the collset manager and the link, so both must
// outlive it. The entry is looked up on each call, and without one no table is made. The link is
// dereferenced only when a createTable hook is installed.
CTableManager::TableFactory MakeTableFactory(CDataPackage* /*package*/, CCollsetManager* collsets,
                                             CCollsetTableLink* link) {
  return [collsets, link](int kind, CTableManager& tables) -> std::unique_ptr<CTableObject> {
    CEntry* entry = collsets != nullptr ? collsets->GetEntry() : nullptr;
    if (entry == nullptr) return nullptr;
    const PackageTableHooks& hooks = GetPackageTableHooks();
    if (hooks.createTable) {
      // A hook can decline a kind by returning null, and the built-in choice below then applies.
      if (std::unique_ptr<CTableObject> table = hooks.createTable(kind, tables, *link)) return table;
    }
    const FlashSetting* fs = entry->GetFlashSetting();
    switch (kind) {
      case INDEX_TABLE:
        // The last argument tells apart two kinds that share a class: 0 for the plain kind and 1
        // for the NEW one, as with the extern code and read retry tables.
        return std::make_unique<CBootIndexTable>(entry, tables, 0);
      case INDEX_NEW_TABLE:
        return std::make_unique<CBootIndexTable>(entry, tables, 1);
      case BADCOLUMN_TABLE:
        return std::make_unique<CSysBadColumnTable>(entry, tables);
      case CONFIG_TABLE: {
        CConfigTable* config = entry->GetConfigTable();
        if (config == nullptr) return nullptr;
        auto table = std::make_unique<CConfigDataTable>(entry, &tables, config, collsets->GetCollsetCount());
        CTableManager* site = &tables;
        // The input is gathered when the callback runs, not here, since the tables it looks up may
        // not exist yet. The callback holds pointers to the table manager, entry and collsets,
        // which must stay alive as long as it can be called.
        table->SetLbaInput([entry, site, collsets] { return GatherLbaInput(entry, *site, collsets); });
        return table;
      }
      case EXTERNCODE_TABLE:
        return std::make_unique<CExternCodeTable>(entry, &tables, 0);
      case EXTERNCODE_NEW_TABLE:
        return std::make_unique<CExternCodeTable>(entry, &tables, 1);
      case READRETRY_TABLE:
      case READRETRY_NEW_TABLE: {
        auto table = std::make_unique<CReadRetryTable>(entry, &tables, fs, kind == READRETRY_NEW_TABLE ? 1 : 0);
        RetryOtpInput otp;
        // A chip count of 0 is raised to 1, while the retry type keeps its default when the entry
        // has no flash object.
        otp.chips = std::max(1, entry->GetChipCount());
        if (CFlash* flash = entry->GetFlash()) otp.retryType23 = flash->IsRetryType23();
        table->SetOtpInput(std::move(otp));
        return table;
      }
      case RANDSEED_TABLE:
        return std::make_unique<CRandSeedTable>(entry, &tables, fs);
      case USBINFO_TABLE:
        return std::make_unique<PackageUsbInfoTable>(entry, tables, collsets);
      case MPINFO_TABLE:
        return std::make_unique<PackageMpInfoTable>(entry, tables);
      default:
        return nullptr;
    }
  };
}
