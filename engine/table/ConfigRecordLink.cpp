/*
 * Wraps the configuration record behind a narrow interface and forwards its calls to the owned
 * table. Rebuild maps the table's result to a bool, and the NAND parameter getters check the
 * returned length.
 */
#include "engine/table/ConfigRecordLink.h"

#include <algorithm>

#include "engine/table/ConfigTable.h"

namespace {

class ConfigRecordLink final : public IConfigRecordLink {
 public:
  explicit ConfigRecordLink(std::unique_ptr<CConfigTable> table) : m_table(std::move(table)) {}
  CConfigTable* GetConfigTable() override { return m_table.get(); }
  void GetNandParam(uint8_t out[kNandParamBytes]) const override {
    // On a refused read the output is zeroed, so the caller gets no stale bytes.
    if (m_table->GetNandParam(out, kNandParamBytes) != kNandParamBytes) std::fill_n(out, kNandParamBytes, 0);
  }
  bool GetFlatNandParam(uint8_t out[kNandParamBytes]) const override {
    return m_table->GetFlatNandParam(out, kNandParamBytes) == kNandParamBytes;
  }
  // UpdateLba replaces the buffer, so a pointer taken earlier must not be used after it.
  const uint8_t* GetTail() const override {
    // The record's own bytes: a later Build rewrites them in place.
    if (m_table->GetUsedLength() < kTailOffset + kTailBytes || m_table->GetData() == nullptr) return nullptr;
    return m_table->GetData() + kTailOffset;
  }
  bool Rebuild() override { return m_table->Build() == 1; }

 private:
  std::unique_ptr<CConfigTable> m_table;
};

}  // namespace

std::unique_ptr<IConfigRecordLink> MakeConfigRecordLink(std::unique_ptr<CConfigTable> table) {
  if (!table) return nullptr;
  return std::make_unique<ConfigRecordLink>(std::move(table));
}
