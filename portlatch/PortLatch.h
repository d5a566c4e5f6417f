// CPortLatch: a snapshot of the machine's USB host controllers, hubs and
// ports that tells on which hub and port a drive sits and at what speed.
// Make one, Init it, ask, delete it; the snapshot is never refreshed in place.
//
// Texts are UTF-8. Queries that take a device path key it on the text
// between its last two '#' (for a drive's interface path: its serial number
// or synthetic id and logical unit); a path without two '#' finds nothing.
// Output buffers take their size (default kPortNameSize); a name that does
// not fit is not copied and the query fails. Nothing throws. One thread per
// object.
#pragma once
#include <cstddef>
#include <memory>

#include "portlatch/PortLatchApi.h"

namespace portlatch {
class CPortTree;
}

// Size of the callers' name buffers, terminator included.
constexpr std::size_t kPortNameSize = 260;

class PORTLATCH_API CPortLatch {
 public:
  CPortLatch();  // no snapshot: every query finds nothing
  ~CPortLatch();
  // Copies are deep: each object owns its own tree.
  CPortLatch(const CPortLatch& other);
  CPortLatch& operator=(const CPortLatch& other);

  // Replaces the snapshot with one taken now through the active builder
  // (portlatch/PortTreeBuilder.h).
  void Init();

  // Speed code of the drive's node (0 low, 1 full, 2 high speed or faster);
  // 0 when not found.
  unsigned char GetSpeed(const char* devicePath);
  // The drive's 0-based port on its hub; -1 when not found.
  int GetStorageIndex(const char* devicePath);
  // The name of the drive's hub (parentHub false) or of that hub's parent
  // (true; the host controller for a drive on a root hub) into outHub.
  // 1, or 0 when the drive or that node is not found.
  int GetFullHubName(const char* devicePath, char* outHub, bool parentHub, std::size_t outSize = kPortNameSize);
  // The first connected port that holds no storage device: its hub's name
  // into outHub and its 0-based port as result; -1 when there is none.
  // devicePath is not used.
  int GetFreeConnectInfo(const char* devicePath, char* outHub, std::size_t outSize = kPortNameSize);
  // The default group index of the drive's hub; -1 when not found.
  int GetDefaultIndex(const char* devicePath);
  // 1 with the drive's hub name in outHub when the drive sits under a USB 2.0
  // root hub and its hub's port maps onto a port of another root hub; else 0.
  int GetOtherVerHubName(const char* devicePath, char* outHub, std::size_t outSize = kPortNameSize);
  // The companion-port index of the drive's hub; -1 when not found.
  int GetOtherVerHubIndex(const char* devicePath);
  // 1 when a node is found for the text itself as key, else 0.
  int IsArrival(const char* id);
  // 1 when the node found for the text itself as key has a child, else 0.
  int IsChildConnect(const char* id);
  // Writes the snapshot as text into the file (created anew): "=>", then per
  // node its name and "[LowSpeed].\r\n", "[FullSpeed].\r\n" or
  // "[HighSpeed].\r\n", and a terminating NUL byte; at most 32768 bytes.
  void PrintTree(const char* fileName);

 private:
  std::unique_ptr<portlatch::CPortTree> m_tree;
};
