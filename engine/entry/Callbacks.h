// The callbacks the program gives the engine, one name per callback type.
// The four job callbacks are registered per drive; they are called on the
// drive's job threads.
#pragma once

using ProgressCallback = void (*)(int port, int percent, int reserved);
using MpEndCallback = void (*)(int port, int result, int capacityMb, int extra);
using EjectEndCallback = void (*)(int port, int ok, int reserved);
using RefreshEndCallback = void (*)(int port, int ok, int state);
