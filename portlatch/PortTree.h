// The snapshot tree of the USB topology and every question the library
// answers about it. Pure: no device access. Builders (PortTreeBuilder.h) fill
// it; CPortLatch owns one.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "portlatch/PortNode.h"

namespace portlatch {

// The size of the buffer the tree text is built in, terminator included.
constexpr std::size_t kTreeTextLimit = 32768;

// The look-up key of a device interface path: the text between its last two
// '#', upper-cased. False (key empty) when the path is null, holds fewer than
// two '#', or the key is empty.
bool DevicePathKey(const char* devicePath, std::string* key);

// Answer of the companion-port mapping (see CPortTree::CompanionPort).
struct CompanionPort {
  const CPortNode* hub = nullptr;  // the drive's hub
  bool usb20 = false;              // the drive sits under a USB 2.0 root hub
  int index = -1;                  // -1: no mapping
};

class CPortTree {
 public:
  CPortTree() = default;
  CPortTree(const CPortTree&) = delete;
  CPortTree& operator=(const CPortTree&) = delete;

  std::unique_ptr<CPortTree> Clone() const;

  void Clear();
  bool Empty() const { return m_nodes.empty(); }
  // Starts a new tree with this root (the old nodes are deleted).
  CPortNode* SetRoot(PortNodeData data);
  // Appends a child after the parent's last child; null when parent is null.
  CPortNode* AddChild(CPortNode* parent, PortNodeData data);
  const CPortNode* Root() const { return m_nodes.empty() ? nullptr : m_nodes.front().get(); }

  // Pre-order successor: a node, then its first child's subtree, then its
  // next sibling's subtree. Null after the last node.
  static const CPortNode* NextInPreOrder(const CPortNode* node);

  // The first node whose name equals the key, or whose storage prefix is set
  // and equals it (exact comparison). An empty key finds nothing.
  const CPortNode* FindNode(std::string_view key) const;
  // FindNode with the fall-backs that let a drive be found by its serial
  // number, its serial with "&0", its prefix or a child id made from it: the
  // key cut before its last '&' (a key without '&' gets "&0" appended
  // instead), then, for a key with at least three '&', the key cut before its
  // third '&'.
  const CPortNode* FindDevice(std::string_view key) const;
  // FindDevice of DevicePathKey(devicePath); null for a malformed path.
  const CPortNode* FindDeviceByPath(const char* devicePath) const;

  // The first device node in pre-order that holds no storage device.
  const CPortNode* FirstFreeConnection() const;

  // The number of 4-port groups that the device-holding hubs placed before
  // the drive's hub occupy, summed level by level up to the root; -1 when the
  // drive has no hub.
  static int DefaultIndex(const CPortNode* drive);

  // Maps the drive's hub onto the port numbering of the root hubs of the
  // other USB version. Under a root hub that is not USB 2.0 the index is the
  // hub's port plus the ports of the earlier root hubs of the same kind;
  // under a USB 2.0 root hub it is the hub's port counted into the ports of
  // the other root hubs, 1-based on the one it falls on.
  CompanionPort Companion(const CPortNode* drive) const;

  // "=>" and, for every node in pre-order, its name and speed tag, cut after
  // the last whole node that fits with its terminator in `limit` bytes.
  std::string Text(std::size_t limit = kTreeTextLimit) const;

 private:
  std::vector<std::unique_ptr<CPortNode>> m_nodes;  // creation order; [0] is the root
};

}  // namespace portlatch
