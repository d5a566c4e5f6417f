/*
 * Wires the production record into the per-drive context: InstallRecordLayer stores two factory
 * functions in the builders, and a link made by the first forwards its calls to the CMpInfoManager
 * it holds.
 */
#include "engine/record/RecordLayer.h"

#include "engine/record/MpInfoManager.h"
#include "engine/record/TableReader.h"

namespace {

class ProductionRecordLink final : public IProductionRecordLink {
 public:
  // The record keeps a pointer to the entry, so the entry must outlive this link.
  explicit ProductionRecordLink(CEntry& entry) : m_record(&entry) {}
  // The pointer stays owned by the link and dies with it.
  CMpInfoManager* GetMpInfoManager() override { return &m_record; }
  int Pack() override { return m_record.Pack(); }
  int GetSchema() const override { return m_record.GetSchemaVersion(); }

 private:
  CMpInfoManager m_record;
};

}  // namespace

std::unique_ptr<IProductionRecordLink> MakeProductionRecordLink(CEntry& entry) {
  return std::make_unique<ProductionRecordLink>(entry);
}

void InstallRecordLayer(EntryLayerBuilders& builders) {
  builders.newMpInfoManager = MakeProductionRecordLink;
  builders.readMpInfo = ReadProductionRecord;
}
