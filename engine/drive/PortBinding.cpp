/*
 * Turns a drive's link name into a port index under two numbering rules and keeps the slots behind
 * them in the state file. A binding reads hub and socket from the topology, finds or claims a slot
 * where its rule needs one, and combines the numbers. Slot searches hold the file lock only while
 * they scan, so the binding lock has to span search and write. One atomic no-free-slot flag, read
 * before any lock is taken, stops both kinds of binding.
 */
#include "engine/drive/PortBinding.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "engine/entry/Entry.h"
#include "engine/support/ProcessObjects.h"
#include "engine/support/ProfileFile.h"
#include "engine/drive/EngineState.h"
#include "portlatch/PortLatch.h"

namespace {

constexpr char kLockSection[] = "LockPort";
constexpr char kHubSection[] = "HubPort";

std::atomic<bool> g_noFreeSlot{false};

constexpr char kLockKey[] = "Port";
constexpr char kHubKey[] = "HubPort";

int LockSlots() { return GetEnginePortCount() / kSocketsPerHub; }
int HubSlots() { return GetEnginePortCount() / kPortsPerBoard; }

// The drive's hub and socket on it: *lockFlag 1 when the drive's own socket
// is known; else a connected socket without storage stands in (0). -1 when
// neither is found.
int FindSocket(CPortLatch& latch, const std::string& path, std::string& hubName, int* lockFlag) {
  char hub[kPortNameSize] = "";
  int socket = -1;
  if (latch.GetFullHubName(path.c_str(), hub, false) != 0) {
    socket = latch.GetStorageIndex(path.c_str());
    if (socket >= 0) *lockFlag = 1;
  }
  if (*lockFlag == 0) {
    hub[0] = '\0';
    socket = latch.GetFreeConnectInfo(path.c_str(), hub);
  }
  hubName = hub;
  return socket;
}

// The first of `slots` slots whose value is taken and passes `match`, or
// without a match the first free one; -1 when none.
int FirstSlot(const char* section, const char* keyPrefix, int slots,
              const std::function<bool(const std::string&)>& match) {
  const std::string& file = GetStateFilePath();
  ProfileFileLock hold(file);
  for (int slot = 0; slot < slots; ++slot) {
    const std::string value = GetProfileText(file, section, keyPrefix + std::to_string(slot), "");
    // An empty std::function tests false and selects the free-slot search. With a match, the empty
    // check comes first, so match never sees an empty value.
    if (match ? !value.empty() && match(value) : value.empty()) return slot;
  }
  return -1;
}

// The hub rule can run past the end on a small station: with 8 ports, hub 3 and socket 1 give 1 +
// 12 - 4 = 9, so the result is -1.
int BelowPortCount(int index) { return index < GetEnginePortCount() ? index : -1; }

}  // namespace

int BindLockPort(CEntry* entry, int* lockFlag) {
  int flag = 0;
  int result = -1;
  if (entry != nullptr && !g_noFreeSlot.load()) {
    const std::string path = entry->GetLinkName();
    CPortLatch latch;
    latch.Init();
    std::string hubName;
    const int socket = FindSocket(latch, path, hubName, &flag);
    if (socket >= 0 && socket < kSocketsPerHub && !hubName.empty()) {
      // Held from look-up to write: otherwise two threads could claim the same free slot, or
      // record one new hub twice.
      std::unique_lock<std::mutex> hold(GetPortBindingLock());
      int slot = FindLockPortSlot(hubName);
      if (slot < 0) {
        // At any other speed the slot serves this one index but is not recorded, so it stays free
        // for the next search.
        const bool highSpeed = latch.GetSpeed(path.c_str()) == 2;
        slot = FindFreeLockPortSlot();
        if (slot < 0) {
          g_noFreeSlot.store(true);
          result = -2;
        } else if (highSpeed) {
          WriteLockPortSlot(slot, hubName);
        }
      }
      hold.unlock();
      if (slot >= 0) result = BelowPortCount(socket + kSocketsPerHub * slot);
    }
  }
  if (lockFlag != nullptr) *lockFlag = flag;
  return result;
}

int BindHubPort(CEntry* entry, int* lockFlag) {
  int flag = 0;
  if (lockFlag != nullptr) *lockFlag = 0;
  if (entry == nullptr || g_noFreeSlot.load()) return -1;
  const std::string path = entry->GetLinkName();
  CPortLatch latch;
  latch.Init();

  char hub[kPortNameSize] = "";
  int socket = -1;
  if (latch.GetFullHubName(path.c_str(), hub, false) != 0) {
    socket = latch.GetStorageIndex(path.c_str());
    if (socket >= 0) flag = 1;
  }
  // Written before the early returns below, so the caller gets the flag even when the board or
  // port look-up fails.
  if (lockFlag != nullptr) *lockFlag = flag;

  int boardSlot = 0;
  if (HubSlots() > 1) {
    char parent[kPortNameSize] = "";
    if (latch.GetFullHubName(path.c_str(), parent, true) == 0) return -1;
    const int board = GetHubNumber(parent);
    if (board < 0) return -1;
    std::lock_guard<std::mutex> hold(GetPortBindingLock());
    boardSlot = FindHubPortSlot(board);
    if (boardSlot < 0) {
      boardSlot = FindFreeHubPortSlot();
      if (boardSlot < 0) {
        g_noFreeSlot.store(true);
        return -2;
      }
      WriteHubPortSlot(board, boardSlot);
    }
  }

  std::string hubName = hub;
  if (flag == 0) {
    hub[0] = '\0';
    socket = latch.GetFreeConnectInfo(path.c_str(), hub);
    if (socket < 0) return -1;
    hubName = hub;
  }
  const int hubNumber = GetHubNumber(hubName);
  if (hubNumber <= 0 || hubNumber > kHubsPerBoard || socket < 0 || socket >= kSocketsPerHub) return -1;
  // Hub numbers start at 1, hence the subtraction: board slot 1, hub 2 and socket 3 give 16 + 3 +
  // 8 - 4 = 23.
  return BelowPortCount(boardSlot * kPortsPerBoard + socket + hubNumber * kSocketsPerHub - kSocketsPerHub);
}

uint8_t ReadUsbSpeed(CEntry* entry) {
  if (entry == nullptr) return 0;
  CPortLatch latch;
  latch.Init();
  return latch.GetSpeed(entry->GetLinkName().c_str());
}

void ResetBindingSlots() { g_noFreeSlot.store(false); }
bool IsBindingBlocked() { return g_noFreeSlot.load(); }

int FindLockPortSlot(const std::string& hubName) {
  // An empty name is found in every text, so it would match the first taken slot.
  if (hubName.empty()) return -1;
  return FirstSlot(kLockSection, kLockKey, LockSlots(),
                   [&](const std::string& value) { return value.find(hubName) != std::string::npos; });
}

int FindFreeLockPortSlot() { return FirstSlot(kLockSection, kLockKey, LockSlots(), nullptr); }

void WriteLockPortSlot(int slot, const std::string& hubName) {
  WriteProfileText(GetStateFilePath(), kLockSection, kLockKey + std::to_string(slot), hubName);
}

// A value without leading digits reads as 0, which matches no board because BindHubPort passes
// positive numbers only.
int FindHubPortSlot(int hubNumber) {
  return FirstSlot(kHubSection, kHubKey, HubSlots(),
                   [&](const std::string& value) { return std::atoi(value.c_str()) == hubNumber; });
}

int FindFreeHubPortSlot() { return FirstSlot(kHubSection, kHubKey, HubSlots(), nullptr); }

void WriteHubPortSlot(int hubNumber, int slot) {
  WriteProfileText(GetStateFilePath(), kHubSection, kHubKey + std::to_string(slot), std::to_string(hubNumber));
}

// Searches backwards from the brace mark: "x&12&3#{" gives 3, while "x&0#{" gives -1.
int GetHubNumber(const std::string& hubName) {
  const size_t guid = hubName.find("#{");
  if (guid == std::string::npos) return -1;
  const size_t amp = hubName.rfind('&', guid);
  if (amp == std::string::npos) return -1;
  const std::string digits = hubName.substr(amp + 1, guid - amp - 1);
  // At most nine digits keep atoi within the range of int; signs and letters are refused too.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int number = std::atoi(digits.c_str());
  return number > 0 ? number : -1;
}
