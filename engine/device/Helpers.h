// The engine's small helpers, all in one include.
#pragma once
#include "engine/device/BinHelpers.h"
#include "engine/device/BitHelpers.h"
#include "engine/device/FileHelpers.h"
#include "engine/device/TextHelpers.h"
