// What the table layer gives the per-drive context: the read-retry data the
// pre-scan and the device scans download.
#pragma once
#include "engine/entry/EntryLinks.h"

void InstallTableLayer(EntryLayerBuilders& builders);
