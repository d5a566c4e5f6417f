// Marks what the settings library (TandrelSettings: the protected store and
// the records the engine and the program share) exports; everything else
// stays inside it.
#pragma once

#define SETTINGS_API __attribute__((visibility("default")))
