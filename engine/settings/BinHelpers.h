// Capacity-grade ("bin") look-ups on the settings record, and its store.
#pragma once
#include "engine/store/SettingsApi.h"
#include <cstdint>

struct UserSetting;
class CIniStore;

// The record's settings store (null when it has none).
SETTINGS_API CIniStore* GetUserSettingStore(const UserSetting* record);

// The grade of a capacity in MB: 255 for capacity 0 or no match. With user
// bins (Bins[0] not empty) the first bin whose capacity is at most the
// capacity (with tolerant, at most capacity x 1.05f) and *inRange = 0;
// otherwise the first internal range whose lowest capacity is at most the
// capacity, *inRange = 1 when it is also at most that range's highest.
SETTINGS_API int FindBinOfCapacity(uint32_t capacityMB, const UserSetting* record, int* inRange, int tolerant);
// 1 for bin 255 and for an empty bin (or one outside 0-79), else 0.
SETTINGS_API int IsBinEmpty(int bin, const UserSetting* record);
// The user bin's capacity; 1 for bin 255, 0 outside 0-79.
SETTINGS_API uint32_t GetBinCapacity(const UserSetting* record, int bin);
