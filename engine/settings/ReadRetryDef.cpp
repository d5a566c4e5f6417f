/*
 * Builds the controller's read-retry records from one section of the protected file. Both loaders
 * open a fresh store per call, let ReadSection parse the header bytes and the value list into a
 * RetrySection, then copy as many whole steps as the step area may take. If the caller limits the
 * count, WriteLimitedSteps overwrites the steps after step 0 with a selection from the untouched
 * list. The normal form can also hand back steps that did not fit; the SLC form drops them.
 */
#include "engine/settings/ReadRetryDef.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/store/IniStore.h"
#include "engine/support/TextHelpers.h"
#include "platform/paths/StationPaths.h"

namespace {

// What both forms read of a section, already cut to the record's bit fields.
struct RetrySection {
  uint8_t head[kReadRetryStepsOffset] = {};  // bytes 0-20; byte 4 left 0
  int regNum = 0;
  int dataByteNum = 0;
  uint8_t values[kReadRetryValueBytes] = {};
  int valueCount = 0;
  const CIniStore* store = nullptr;
  std::string section;

  // At most 15 * 7 = 105 because of the masks in ReadSection. It is 0 when either factor is 0, and
  // the loaders must refuse that before calling ListedSteps, which divides by it.
  int StepBytes() const { return regNum * dataByteNum; }
  // Steps in the list; the record counts at most 255 of them in its byte.
  int ListedSteps() const { return valueCount / StepBytes(); }
};

// Fails only if the file does not load; a missing section shows up as a step size of 0, which the
// callers test.
bool ReadSection(int type, CIniStore& store, RetrySection& out) {
  if (!store.LoadFile(ReadRetryFilePath())) return false;
  out.store = &store;
  out.section = "ReadRetry_" + std::to_string(type);
  const std::string& s = out.section;
  out.regNum = store.GetInt(s, "RegNum", 0) & 0x0F;
  out.dataByteNum = store.GetInt(s, "DataByteNum", 0) & 0x07;
  out.head[0] = static_cast<uint8_t>(store.GetHex(s, "SetCmdReg", 0));
  out.head[1] = static_cast<uint8_t>(store.GetHex(s, "GetCmdReg", 0));
  // Values are masked before they are shifted, so an oversized one cannot spill into its
  // neighbour's bits. AddrCycle 1, AddrType 2, DataByteNum 4 and CmdEach 1 give 0x01 + 0x08 + 0x40
  // + 0x80 = 0xC9.
  out.head[2] = static_cast<uint8_t>((store.GetInt(s, "AddrCycle", 0) & 0x03) |
                                     (store.GetInt(s, "AddrType", 0) & 0x03) << 2 |
                                     out.dataByteNum << 4 | (store.GetInt(s, "CmdEach", 0) & 0x01) << 7);
  out.head[3] = static_cast<uint8_t>(out.regNum | (store.GetInt(s, "CEAlone", 0) & 0x01) << 5 |
                                     (store.GetInt(s, "SubDef", 0) & 0x01) << 6);
  HexStringToBytes(store.GetString(s, "RegAddr", ""), out.head + kReadRetryRegAddrOffset,
                   kReadRetryRegAddrBytes, ",");
  out.valueCount =
      HexStringToBytes(store.GetString(s, "RegValue", ""), out.values, sizeof out.values, ",");
  return true;
}

// Writes the chosen steps of a limited list: step 0, then for position k
// (1 .. maxSteps-1) the list step `source(k)`. Positions past `fit` steps of
// the record are left out; the list itself is never changed, so the order of
// the copies does not matter.
template <typename Source>
void WriteLimitedSteps(const RetrySection& def, uint8_t* steps, int fit, int maxSteps, Source source) {
  const int e = def.StepBytes();
  for (int k = 1; k < maxSteps && k < fit; ++k)
    std::memcpy(steps + k * e, def.values + source(k) * e, static_cast<size_t>(e));
}

}  // namespace

std::string ReadRetryFilePath() { return station::FolderPath(station::Folder::Config) + "ReadRetry.bin"; }

int LoadReadRetryDef(int type, uint8_t* record, int limit, int maxSteps, uint8_t* overflow,
                     int* overflowLength, int reserve) {
  if (record == nullptr) return -1;
  if (overflowLength != nullptr) *overflowLength = 0;
  CIniStore store;
  RetrySection def;
  if (!ReadSection(type, store, def) || def.StepBytes() == 0) return -1;

  // Saved before the memset wipes the caller's record; the head never sets this bit itself.
  const uint8_t callerBit = record[3] & 0x10;
  std::memset(record, 0, kReadRetryDefSize);
  std::memcpy(record, def.head, sizeof def.head);
  record[3] |= callerBit;

  const int e = def.StepBytes();
  const int steps = def.ListedSteps();
  record[4] = static_cast<uint8_t>(std::min(steps, 255));
  int capacity = kReadRetryStepBytes / e;
  // With 7-byte steps the area holds 320 / 7 = 45, and reserving 8 steps leaves (320 - 56) / 7 =
  // 37. Steps of more than 40 bytes would make the difference negative, so it is held at 0.
  if (reserve != 0) capacity = std::max(0, (kReadRetryStepBytes - kReadRetryReservedSteps * e) / e);
  uint8_t* stepArea = record + kReadRetryStepsOffset;
  std::memcpy(stepArea, def.values, static_cast<size_t>(capacity * e));

  // Ten listed steps and maxSteps 4 give the order 0, 3, 2, 1 with reserve and 0, 7, 8, 9 without.
  if (limit != 0 && steps > maxSteps && maxSteps >= 1) {
    if (reserve != 0)
      WriteLimitedSteps(def, stepArea, capacity, maxSteps, [&](int k) { return maxSteps - k; });
    else
      WriteLimitedSteps(def, stepArea, capacity, maxSteps, [&](int k) { return steps - maxSteps + k; });
    record[4] = static_cast<uint8_t>(std::min(maxSteps, 255));
  }

  if (overflow != nullptr && overflowLength != nullptr && record[4] > capacity) {
    // Never more than the list holds: record[4] <= listed steps.
    *overflowLength = (record[4] - capacity) * e;
    // With 100 unlimited steps of 4 bytes and room for 80, the 80 bytes from offset 320 of the
    // list go out.
    std::memcpy(overflow, def.values + capacity * e, static_cast<size_t>(*overflowLength));
  }

  const std::string& s = def.section;
  record[kReadRetryCellOffset] = static_cast<uint8_t>(store.GetHex(s, "CellARetryRegs", 0));
  record[kReadRetryCellOffset + 1] = static_cast<uint8_t>(store.GetHex(s, "CellBRetryRegs", 0));
  record[kReadRetryCellOffset + 2] = static_cast<uint8_t>(store.GetHex(s, "CellCRetryRegs", 0));
  return 0;
}

int LoadReadRetryDefSlc(int type, uint8_t* record, int limit, int maxSteps, int bit4) {
  if (record == nullptr) return -1;
  CIniStore store;
  RetrySection def;
  if (!ReadSection(type, store, def) || def.StepBytes() == 0) return -1;

  std::memset(record, 0, kReadRetryDefSlcSize);
  std::memcpy(record, def.head, sizeof def.head);
  if (bit4 != 0) record[3] |= 0x10;

  const int e = def.StepBytes();
  const int fit = kReadRetrySlcStepBytes / e;
  const int steps = def.ListedSteps();
  uint8_t* stepArea = record + kReadRetryStepsOffset;
  // The 47 bytes hold 11 steps of 4 bytes; a step longer than 47 bytes leaves a count of 0.
  const int kept = std::min(steps, fit);
  std::memcpy(stepArea, def.values, static_cast<size_t>(kept * e));
  record[4] = static_cast<uint8_t>(kept);
  if (limit != 0 && steps > maxSteps && maxSteps >= 1) {
    WriteLimitedSteps(def, stepArea, fit, maxSteps, [&](int k) { return maxSteps - k; });
    record[4] = static_cast<uint8_t>(std::min(maxSteps, fit));
  }
  return 0;
}
