// Hands the per-drive context this layer's objects: the production record
// and the reader of the record kept on the flash.
#pragma once
#include <memory>

#include "engine/entry/EntryLinks.h"

class CMpInfoManager;

// The entry's production-record link over its own CMpInfoManager.
std::unique_ptr<IProductionRecordLink> MakeProductionRecordLink(CEntry& entry);
// Fills this layer's builders (the production record, the record read-back).
void InstallRecordLayer(EntryLayerBuilders& builders);
