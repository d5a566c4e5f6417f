// One node of the USB port tree: what the snapshot knows of the computer, a
// host controller, a hub or a device on a hub port.
#pragma once
#include <cstddef>
#include <string>
#include <utility>

namespace portlatch {

// Longest name or storage prefix a node keeps (the callers' buffers hold one
// more character for the terminator).
constexpr std::size_t kMaxNodeText = 259;

enum class PortNodeKind {
  Computer = 0,        // the root; name "Computer"
  HostController = 1,  // portIndex: 1-based order; portCount: 1 once its root hub was read
  Hub = 2,             // root hub (portIndex 0) or external hub; portCount: its ports
  UnreadHub = 3,       // external hub whose ports could not be read; portCount 1
  Device = 4,          // device on a hub port; portCount 1
};

// Connection speed codes as the engine reads them. SuperSpeed and faster
// links report kSpeedHigh: the engine only asks "high speed or not", and a
// USB 3 drive must not be treated as a slow one.
constexpr unsigned char kSpeedLow = 0;
constexpr unsigned char kSpeedFull = 1;
constexpr unsigned char kSpeedHigh = 2;

struct PortNodeData {
  std::string name;           // at most kMaxNodeText bytes
  std::string storagePrefix;  // device nodes of storage devices: the instance id of the storage function
  PortNodeKind kind = PortNodeKind::Computer;
  int portIndex = 0;          // 1-based port on the parent hub (see PortNodeKind)
  int portCount = 0;
  unsigned char speed = kSpeedLow;
};

class CPortNode {
 public:
  explicit CPortNode(PortNodeData data) : m_data(std::move(data)) {}
  CPortNode(const CPortNode&) = delete;
  CPortNode& operator=(const CPortNode&) = delete;

  const PortNodeData& Data() const { return m_data; }
  PortNodeData& Data() { return m_data; }
  CPortNode* Parent() const { return m_parent; }
  CPortNode* FirstChild() const { return m_firstChild; }
  CPortNode* NextSibling() const { return m_nextSibling; }

 private:
  friend class CPortTree;
  PortNodeData m_data;
  CPortNode* m_parent = nullptr;
  CPortNode* m_firstChild = nullptr;
  CPortNode* m_nextSibling = nullptr;
};

}  // namespace portlatch
