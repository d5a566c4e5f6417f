// The engine library's plain exports and the callbacks its caller gives it.
// The caller (the operator program) hands over the station's settings once,
// turns every drive arrival into a DetectDevice and owns each CEntry that a
// DetectCallback brings from then on (wrapping it in a CEntryInterface or
// deleting it with DelEntryObj). Texts are UTF-8; the callback types are in
// engine/entry/Callbacks.h.
#pragma once
#include <cstddef>

#include "engine/entry/Callbacks.h"
#include "engine/support/RuncoreApi.h"

class CEntry;
class CFlashList;
struct UserSetting;


extern "C" {

// Stores the port count, the caller's settings record and flash list (both
// stay the caller's and must live as long as the engine), the two callbacks
// and the product type. May be called again to replace them: it first waits
// until every detection that already read the old values has finished with
// them. Must come before the first DetectDevice. With the simulated station
// it also gives the port topology the station's USB tree.
RUNCORE_API void InitializeRuncore(int portCount, UserSetting* setting, CFlashList* flashList,
                                   MessageCallback message, InputCallback input, int productType);
// Starts one detection thread, by device path when devicePath is not null
// (the letter is then ignored), else by drive letter. Returns 1 at once for
// a letter; for a path once the thread has copied it. The callback is one
// process-wide value: the latest one given serves every running detection.
RUNCORE_API int DetectDevice(unsigned char driveLetter, const char* devicePath, DetectCallback callback);
// Lets the port binding bind again after a hub found no free slot.
RUNCORE_API void ResetLoadIndex();
// Destroys an entry that a detection brought; null is ignored.
RUNCORE_API void DelEntryObj(CEntry* entry);
}
