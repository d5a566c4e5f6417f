/*
 * Maps a capacity to a grade index and answers questions about that grade. The first user bin
 * decides which table applies: when it is filled the user's bins are searched, otherwise the
 * internal ranges.
 */
#include "engine/settings/BinHelpers.h"

#include "engine/settings/UserSetting.h"

namespace {

constexpr int kBins = 80;
constexpr int kNoBin = 255;
constexpr float kTolerance = 1.05f;  // 1.0499999523162842 in extended precision

bool UserBinsDefined(const UserSetting* record) { return record->Bins[0].Capacity != 0; }

}  // namespace

CIniStore* GetUserSettingStore(const UserSetting* record) {
  return record != nullptr ? ResolveIniStore(record->Store) : nullptr;
}

int FindBinOfCapacity(uint32_t capacityMB, const UserSetting* record, int* inRange, int tolerant) {
  if (capacityMB == 0 || record == nullptr) return kNoBin;
  if (UserBinsDefined(record)) {
    if (inRange != nullptr) *inRange = 0;
    // For 1000 MB the reach is just under 1050, so a bin of 1049 matches and one of 1050 does not.
    const long double reach = static_cast<long double>(capacityMB) * static_cast<long double>(kTolerance);
    for (int n = 0; n < kBins; ++n) {
      const uint32_t bin = record->Bins[n].Capacity;
      if (tolerant != 0 ? static_cast<long double>(bin) <= reach : bin <= capacityMB) return n;
    }
    return kNoBin;
  }
  for (int n = 0; n < kBins; ++n) {
    const uint64_t range = record->CapacityRange[n];
    // The low half holds the range's lowest capacity, the high half its highest. With 900 to 1000,
    // a capacity of 1200 still returns this bin, but with *inRange 0.
    if (static_cast<uint32_t>(range) > capacityMB) continue;
    if (inRange != nullptr) *inRange = capacityMB <= static_cast<uint32_t>(range >> 32) ? 1 : 0;
    return n;
  }
  return kNoBin;
}

int IsBinEmpty(int bin, const UserSetting* record) {
  if (bin == kNoBin || record == nullptr || bin < 0 || bin >= kBins) return 1;
  if (UserBinsDefined(record)) return record->Bins[bin].Capacity == 0 ? 1 : 0;
  return static_cast<uint32_t>(record->CapacityRange[bin]) == 0 ? 1 : 0;
}

uint32_t GetBinCapacity(const UserSetting* record, int bin) {
  // Must precede the range check, which would turn 255 into 0.
  if (bin == kNoBin) return 1;
  if (record == nullptr || bin < 0 || bin >= kBins) return 0;
  return record->Bins[bin].Capacity;
}
