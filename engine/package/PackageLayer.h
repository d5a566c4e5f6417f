// Hands the per-drive context this layer's object: the data package.
#pragma once
#include <memory>

#include "engine/entry/EntryLinks.h"

class CConfigTable;

// The run's configuration record as the entry reads it: owns a
// CConfigTable, built from the entry when the link is made (Build again
// after a settings change).
std::unique_ptr<IConfigRecordLink> MakeConfigRecordLink(CEntry& entry);

// Fills this layer's builder (a new data package for an entry).
void InstallPackageLayer(EntryLayerBuilders& builders);
