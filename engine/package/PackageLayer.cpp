/*
 * Adapts the data package and the configuration table to the link interfaces the entry reads them
 * through. Both adapters own their object by value and construct it from the entry, and the
 * package adapter also keeps a reference to that entry, which must outlive it. Collset queries ask
 * the package for its active manager on every call, so they answer zero, false or null while there
 * is none. InstallPackageLayer registers the data package factory alone; a configuration link is
 * made by a direct call.
 */
#include "engine/package/PackageLayer.h"

#include <algorithm>

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/package/DataPackage.h"
#include "engine/table/ConfigTable.h"

namespace {

// The schema the production record is written in.
constexpr int kRecordSchema = 12;

class PackageLink : public IDataPackageLink {
 public:
  explicit PackageLink(CEntry& entry) : m_package(&entry), m_entry(entry) {}
  CDataPackage* GetDataPackage() override { return &m_package; }
  int GetCollsetCount() const override {
    CCollsetManager* m = m_package.GetActiveManager();
    return m != nullptr ? m->GetCollsetCount() : 0;
  }
  bool HasFirstCollsetInfo() const override {
    const CCollsetManager* m = m_package.GetActiveManager();
    return m != nullptr && m->GetFirstCollsetInfo() != nullptr;
  }
  const uint8_t* GetCollsetPageMask(int index) const override {
    CCollset* c = Collset(index);
    return c != nullptr ? c->GetPageMask() : nullptr;
  }
  const uint8_t* GetCollsetSectorMask(int index) const override {
    CCollset* c = Collset(index);
    return c != nullptr ? c->GetSectorMask() : nullptr;
  }
  uint32_t GetUsbInfo(int index) const override { return m_package.GetUsbInfo(index); }
  int DownloadDiskInfo(int lun, int disk, int clearProtection, int withRefresh) override {
    return m_package.DownloadDiskInfo(lun, disk, clearProtection, withRefresh);
  }
  bool SerializeCollsets(CArchive& archive) override {
    const IProductionRecordLink* record = m_entry.GetMpInfoLink();
    // A record with schema 9 is serialized as 9; no record, or a schema of 0, falls back to 12.
    const int schema = record != nullptr ? record->GetSchema() : kRecordSchema;
    return m_package.SerializeCollsets(archive, schema > 0 ? schema : kRecordSchema) != 0;
  }

 private:
  CCollset* Collset(int index) const {
    CCollsetManager* m = m_package.GetActiveManager();
    return m != nullptr ? m->GetCollset(index) : nullptr;
  }
  CDataPackage m_package;
  CEntry& m_entry;
};

class ConfigLink : public IConfigRecordLink {
 public:
  explicit ConfigLink(CEntry& entry) : m_config(&entry) { m_config.Build(); }
  CConfigTable* GetConfigTable() override { return &m_config; }
  void GetNandParam(uint8_t out[kNandParamBytes]) const override {
    if (m_config.GetNandParam(out, kNandParamBytes) < 0) std::fill(out, out + kNandParamBytes, 0);
  }
  bool GetFlatNandParam(uint8_t out[kNandParamBytes]) const override {
    // Only a full-length result counts as success, and out is not cleared otherwise, so check the
    // return value before reading it.
    return m_config.GetFlatNandParam(out, kNandParamBytes) == kNandParamBytes;
  }
  const uint8_t* GetTail() const override {
    // Until the table holds a whole record, callers get a static block of zeros. Afterwards the
    // pointer leads into the table itself and must not be used once this link is gone.
    return m_config.GetUsedLength() >= CConfigTable::kRecordBytes ? m_config.GetData() + kTailOffset : kZeroTail;
  }

 private:
  static constexpr uint8_t kZeroTail[kTailBytes] = {};
  CConfigTable m_config;
};

}  // namespace

std::unique_ptr<IConfigRecordLink> MakeConfigRecordLink(CEntry& entry) { return std::make_unique<ConfigLink>(entry); }

std::unique_ptr<IDataPackageLink> NewDataPackageLink(CEntry& entry) { return std::make_unique<PackageLink>(entry); }

void InstallPackageLayer(EntryLayerBuilders& builders) { builders.newDataPackage = NewDataPackageLink; }
