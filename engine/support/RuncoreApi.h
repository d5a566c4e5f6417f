// Marks what the engine libraries (Runcore, RuncoreZet) export; everything
// else stays inside them.
#pragma once

#define RUNCORE_API __attribute__((visibility("default")))
