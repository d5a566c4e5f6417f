// The callbacks the program gives the engine, one name per callback type.
// The four job callbacks are registered per drive; they are called on the
// drive's job threads.
#pragma once
#include <cstddef>

using ProgressCallback = void (*)(int port, int percent, int reserved);
using MpEndCallback = void (*)(int port, int result, int capacityMb, int extra);
using EjectEndCallback = void (*)(int port, int ok, int reserved);
using RefreshEndCallback = void (*)(int port, int ok, int state);

// Progress of an engineering command: the percent done.
using TestProgressCallback = void (*)(float percent);

class CEntry;
// On a detection thread, once per DetectDevice: the drive letter (255 for a
// detection by path), the link name (by letter; empty when none) or the
// device path, the opening result, the new entry (always, also when opening
// failed) and its port index (-1 when opening failed). The texts live only
// during the call.
using DetectCallback = void (*)(int driveLetter, const char* linkName, int ok, CEntry* entry, int portIndex);
// Shows a text of an engineering command or of the "Stand scan" mode;
// caption may be null; flags 0, 16 error, 64 information. The pressed button.
using MessageCallback = int (*)(const char* text, const char* caption, unsigned flags);
// Asks the operator for a text (kept; the generic build never calls it).
using InputCallback = int (*)(const char* prompt, char* out, std::size_t outSize, const char* initial);
