// The engine's small helpers, all in one include.
#pragma once
#include "engine/support/BitHelpers.h"
#include "engine/support/FileHelpers.h"
#include "engine/support/TextHelpers.h"
