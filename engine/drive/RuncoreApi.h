// Marks what the engine libraries (Runcore, RuncoreZet) export.
#pragma once

#define RUNCORE_API __attribute__((visibility("default")))
