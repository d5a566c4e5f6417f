// The entry's link to the run's configuration record: the lower layers
// (downloads, the address-line test, the A-mode switch) reach the record
// only through IConfigRecordLink.
#pragma once
#include <memory>

#include "engine/entry/EntryLinks.h"

class CEntry;

// A record built from the entry at once; the link owns it.
std::unique_ptr<IConfigRecordLink> MakeConfigRecordLink(CEntry& entry);
