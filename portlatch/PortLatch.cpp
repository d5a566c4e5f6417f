/*
 * Answers questions about where a USB drive is connected by looking up nodes in a tree that the
 * object owns. Init fills that tree; until then it is empty and look-ups fail. Most queries turn a
 * device path into a node, then read the node, its parents or a position computed by the tree.
 * Tree ports are 1-based, while the storage and free-port queries return them 0-based.
 */
#include "portlatch/PortLatch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "portlatch/PortTree.h"
#include "portlatch/PortTreeBuilder.h"
#include "portlatch/TreeAssembly.h"

using portlatch::CPortNode;
using portlatch::CPortTree;

namespace {

bool CopyName(const std::string& name, char* out, std::size_t outSize) {
  if (out == nullptr || outSize == 0) return false;
  if (name.size() >= outSize) {
    // A name that does not fit leaves an empty string, never a shortened name that could pass for
    // another hub.
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace

CPortLatch::CPortLatch() : m_tree(std::make_unique<CPortTree>()) {}

// Defined here because the header only forward-declares CPortTree, and unique_ptr needs the
// complete type to delete it.
CPortLatch::~CPortLatch() = default;

CPortLatch::CPortLatch(const CPortLatch& other) : m_tree(other.m_tree->Clone()) {}

CPortLatch& CPortLatch::operator=(const CPortLatch& other) {
  if (this != &other) m_tree = other.m_tree->Clone();
  return *this;
}

void CPortLatch::Init() {
  m_tree->Clear();
  portlatch::UsbSnapshot snapshot;
  const auto builder = portlatch::ActiveTreeBuilder();
  // A failed collection may leave some devices behind; they are dropped so that no partial device
  // list reaches the tree. Assembly runs even then, or without a builder.
  if (builder && !builder->Collect(snapshot)) snapshot.devices.clear();
  portlatch::AssemblePortTree(snapshot, *m_tree);
}

unsigned char CPortLatch::GetSpeed(const char* devicePath) {
  const CPortNode* node = m_tree->FindDeviceByPath(devicePath);
  // 0 is also the low-speed code, so the result alone does not tell a slow drive from a missing
  // one.
  return node == nullptr ? 0 : node->Data().speed;
}

int CPortLatch::GetStorageIndex(const char* devicePath) {
  const CPortNode* node = m_tree->FindDeviceByPath(devicePath);
  return node == nullptr ? -1 : node->Data().portIndex - 1;
}

int CPortLatch::GetFullHubName(const char* devicePath, char* outHub, bool parentHub, std::size_t outSize) {
  const CPortNode* node = m_tree->FindDeviceByPath(devicePath);
  const CPortNode* hub = node == nullptr ? nullptr : node->Parent();
  if (parentHub && hub != nullptr) hub = hub->Parent();
  if (hub == nullptr) return 0;
  return CopyName(hub->Data().name, outHub, outSize) ? 1 : 0;
}

int CPortLatch::GetFreeConnectInfo(const char*, char* outHub, std::size_t outSize) {
  const CPortNode* node = m_tree->FirstFreeConnection();
  if (node == nullptr || node->Parent() == nullptr) return -1;
  if (!CopyName(node->Parent()->Data().name, outHub, outSize)) return -1;
  return node->Data().portIndex - 1;
}

int CPortLatch::GetDefaultIndex(const char* devicePath) {
  return CPortTree::DefaultIndex(m_tree->FindDeviceByPath(devicePath));
}

int CPortLatch::GetOtherVerHubName(const char* devicePath, char* outHub, std::size_t outSize) {
  const portlatch::CompanionPort port = m_tree->Companion(m_tree->FindDeviceByPath(devicePath));
  // Companion sets hub before it can set usb20, so hub is not null past this check. The name
  // copied is that of the drive's own hub.
  if (!port.usb20 || port.index < 0) return 0;
  return CopyName(port.hub->Data().name, outHub, outSize) ? 1 : 0;
}

int CPortLatch::GetOtherVerHubIndex(const char* devicePath) {
  return m_tree->Companion(m_tree->FindDeviceByPath(devicePath)).index;
}

int CPortLatch::IsArrival(const char* id) {
  // The text is used as it stands, without the upper-casing that device paths get, so its case
  // must match the node's. The null test must come first because a string_view cannot be built
  // from null.
  return id != nullptr && m_tree->FindDevice(id) != nullptr ? 1 : 0;
}

int CPortLatch::IsChildConnect(const char* id) {
  const CPortNode* node = id == nullptr ? nullptr : m_tree->FindDevice(id);
  return node != nullptr && node->FirstChild() != nullptr ? 1 : 0;
}

void CPortLatch::PrintTree(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return;
  const std::string text = m_tree->Text();
  std::FILE* file = std::fopen(fileName, "wb");
  if (file == nullptr) return;
  // The extra byte is the terminating NUL that c_str() guarantees.
  std::fwrite(text.c_str(), 1, text.size() + 1, file);
  std::fclose(file);
}
