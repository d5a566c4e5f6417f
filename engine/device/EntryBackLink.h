// What device access asks of its drive's context (CEntry). Declared here and
// defined with the context (engine/entry/Entry.cpp), so that device access
// includes nothing of the layer above it.
#pragma once

class CEntry;

// A command that the transport gave up on: error 2 on the entry's run
// (nothing outside a run).
void NoteTransportFailure(CEntry* entry);
