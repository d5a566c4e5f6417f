/*
 * Hooks BuildEntryRetryData into the entry layer's table of builder callbacks.
 */
#include "engine/table/TableLayer.h"

#include "engine/table/ReadRetryTable.h"

void InstallTableLayer(EntryLayerBuilders& builders) { builders.buildRetryData = BuildEntryRetryData; }
