/*
 * Builds unit-and-place strings; the line-number form delegates to the text form.
 */
#include "engine/entry/Location.h"

std::string Location(SourceUnit unit, const char* place) { return std::string(UnitText(unit)) + ":" + place; }

std::string Location(SourceUnit unit, int line) { return Location(unit, std::to_string(line).c_str()); }
