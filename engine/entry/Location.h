// Where a failure detail entry says it arose: ".\<unit>:<place>", the place
// a function name or a line number. The units are the engine's source units
// whose names the detail entries carry; their texts live here only.
#pragma once
#include <string>

enum class SourceUnit { Entry, PreScan, Scan, ReadTable, Efuse, DataPackage, CollsetManager };

struct SourceUnitText {
  SourceUnit unit;
  const char* text;
};

inline constexpr SourceUnitText kSourceUnitTexts[] = {
    {SourceUnit::Entry, ".\\Entry"},
    {SourceUnit::PreScan, ".\\PreScan"},
    {SourceUnit::Scan, ".\\Scan"},
    {SourceUnit::ReadTable, ".\\ReadTable"},
    {SourceUnit::Efuse, ".\\Efuse"},
    {SourceUnit::DataPackage, ".\\DataPackage"},
    {SourceUnit::CollsetManager, ".\\CollsetManager"},
};

// The unit's own text (".\CollsetManager"), for entries without a place.
constexpr const char* UnitText(SourceUnit unit) {
  for (const SourceUnitText& row : kSourceUnitTexts)
    if (row.unit == unit) return row.text;
  return "";
}
// ".\<unit>:<place>".
std::string Location(SourceUnit unit, const char* place);
std::string Location(SourceUnit unit, int line);
