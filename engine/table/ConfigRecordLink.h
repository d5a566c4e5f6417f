// The entry's link to the run's configuration record: the lower layers
// (downloads, the address-line test, the A-mode switch) reach the record
// only through IConfigRecordLink.
#pragma once
#include <memory>

#include "engine/entry/EntryLinks.h"

class CConfigTable;

// The link owns the record.
std::unique_ptr<IConfigRecordLink> MakeConfigRecordLink(std::unique_ptr<CConfigTable> table);
