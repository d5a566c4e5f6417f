/*
 * Stores the USB topology as linked nodes and computes look-ups, group indexes and companion ports
 * from it. The vector owns the nodes in creation order, while parent, first-child and next-sibling
 * pointers give the shape that the walks follow. Look-ups and the text output go through the tree
 * in pre-order, so the first match wins and sibling order matters. The index calculations climb
 * from a drive towards the root and count ports of hubs placed earlier. Setting a root or clearing
 * the tree invalidates every node pointer handed out before.
 */
#include "portlatch/PortTree.h"

#include <cstring>
#include <unordered_map>

namespace portlatch {
namespace {

constexpr std::string_view kRootHubMark = "USB#ROOT_HUB";
// Needs its own mark: the "3" before "#" keeps the general root hub mark from matching. The
// general mark does match USB 2.0 root hubs, so telling those apart takes the longer mark below.
constexpr std::string_view kIntelRootHubMark = "IUSB3#ROOT_HUB";
constexpr std::string_view kUsb20RootHubMark = "USB#ROOT_HUB20";

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool IsRootHubName(const std::string& name) {
  return Contains(name, kRootHubMark) || Contains(name, kIntelRootHubMark);
}

bool IsUsb20RootHub(const CPortNode* hub) { return Contains(hub->Data().name, kUsb20RootHubMark); }

// Root hubs are the hub children of host-controller nodes.
bool IsRootHubOf(const CPortNode* child) {
  return child->Data().kind == PortNodeKind::Hub && child->Parent() != nullptr &&
         child->Parent()->Data().kind == PortNodeKind::HostController;
}

// Port-count weight of the subtree below `node` (the node itself excluded):
// every device node adds its hub's port count, once for each run of devices
// on the same hub.
int DescendantWeight(const CPortNode* node, const CPortNode*& lastHub) {
  int weight = 0;
  const CPortNode* end = node;  // the walk leaves the subtree when it climbs to or above `node`
  const CPortNode* n = node->FirstChild();
  while (n != nullptr) {
    // lastHub belongs to the caller and carries over from one subtree to the next. Only a change
    // of hub adds weight: two devices in a row on a 4-port hub add 4, but devices on hub A, then
    // on nested hub B, then on A again add A's ports twice.
    if (n->Data().kind == PortNodeKind::Device && n->Parent() != lastHub) {
      weight += n->Parent()->Data().portCount;
      lastHub = n->Parent();
    }
    if (n->FirstChild() != nullptr) {
      n = n->FirstChild();
      continue;
    }
    while (n != end && n->NextSibling() == nullptr) n = n->Parent();
    // Reaching end means the subtree is used up; moving on to its sibling would count nodes
    // outside it.
    n = n == end ? nullptr : n->NextSibling();
  }
  return weight;
}

const char* SpeedTag(unsigned char speed) {
  switch (speed) {
    case kSpeedLow: return "[LowSpeed].\r\n";
    case kSpeedFull: return "[FullSpeed].\r\n";
    case kSpeedHigh: return "[HighSpeed].\r\n";
    default: return "";
  }
}

}  // namespace

bool DevicePathKey(const char* devicePath, std::string* key) {
  key->clear();
  if (devicePath == nullptr) return false;
  const std::string_view path(devicePath);
  const std::size_t last = path.rfind('#');
  // A '#' at position 0 has nothing before it, and last - 1 would wrap round and make the next
  // search cover the whole path again.
  if (last == std::string_view::npos || last == 0) return false;
  const std::size_t before = path.rfind('#', last - 1);
  if (before == std::string_view::npos) return false;
  // "a#b#abc&0#x" gives "abc&0", stored as "ABC&0". FindNode compares exactly, so a key made here
  // can only match node text without lower-case ASCII letters.
  const std::string_view part = path.substr(before + 1, last - before - 1);
  if (part.empty()) return false;
  key->reserve(part.size());
  for (char c : part) *key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return true;
}

std::unique_ptr<CPortTree> CPortTree::Clone() const {
  auto copy = std::make_unique<CPortTree>();
  // Maps each original node to its copy, so that a child can be attached to the copy of its parent
  // rather than to a node of the old tree.
  std::unordered_map<const CPortNode*, CPortNode*> copies;
  // Parents are created before their children and siblings in chain order,
  // so creation order rebuilds the same shape.
  for (const auto& node : m_nodes) {
    CPortNode* made = node->Parent() == nullptr ? copy->SetRoot(node->Data())
                                                : copy->AddChild(copies.at(node->Parent()), node->Data());
    copies[node.get()] = made;
  }
  return copy;
}

void CPortTree::Clear() { m_nodes.clear(); }

CPortNode* CPortTree::SetRoot(PortNodeData data) {
  m_nodes.clear();
  m_nodes.push_back(std::make_unique<CPortNode>(std::move(data)));
  return m_nodes.front().get();
}

CPortNode* CPortTree::AddChild(CPortNode* parent, PortNodeData data) {
  if (parent == nullptr) return nullptr;
  // The vector may reallocate, but that moves only the owning pointers; the nodes stay put and
  // links to them remain valid. The parent must belong to this tree, or its links would outlast
  // the child.
  m_nodes.push_back(std::make_unique<CPortNode>(std::move(data)));
  CPortNode* child = m_nodes.back().get();
  child->m_parent = parent;
  if (parent->m_firstChild == nullptr) {
    parent->m_firstChild = child;
  } else {
    CPortNode* last = parent->m_firstChild;
    while (last->m_nextSibling != nullptr) last = last->m_nextSibling;
    last->m_nextSibling = child;
  }
  return child;
}

// Climbs as far as the root when a branch ends, so a walk started at an inner node runs on past
// that node's subtree.
const CPortNode* CPortTree::NextInPreOrder(const CPortNode* node) {
  if (node == nullptr) return nullptr;
  if (node->FirstChild() != nullptr) return node->FirstChild();
  while (node != nullptr && node->NextSibling() == nullptr) node = node->Parent();
  return node == nullptr ? nullptr : node->NextSibling();
}

const CPortNode* CPortTree::FindNode(std::string_view key) const {
  if (key.empty()) return nullptr;
  for (const CPortNode* n = Root(); n != nullptr; n = NextInPreOrder(n)) {
    const PortNodeData& d = n->Data();
    if (d.name == key || (!d.storagePrefix.empty() && d.storagePrefix == key)) return n;
  }
  return nullptr;
}

const CPortNode* CPortTree::FindDevice(std::string_view key) const {
  if (const CPortNode* n = FindNode(key)) return n;
  const std::size_t lastAmp = key.rfind('&');
  // "ABC&0" is retried as "ABC", and "ABC" as "ABC&0". The exact match was tried first, so these
  // looser keys cannot displace it.
  const CPortNode* n = lastAmp == std::string_view::npos ? FindNode(std::string(key) + "&0")
                                                         : FindNode(key.substr(0, lastAmp));
  if (n != nullptr) return n;
  // npos marks that no '&' has been found yet and makes the first search start at 0.
  // "7&1A&0&SER&0" is retried as "7&1A&0", after "7&1A&0&SER" has failed.
  std::size_t amp = std::string_view::npos;
  for (int seen = 0; seen < 3; ++seen) {
    amp = key.find('&', amp == std::string_view::npos ? 0 : amp + 1);
    if (amp == std::string_view::npos) return nullptr;
  }
  return FindNode(key.substr(0, amp));
}

const CPortNode* CPortTree::FindDeviceByPath(const char* devicePath) const {
  std::string key;
  if (!DevicePathKey(devicePath, &key)) return nullptr;
  return FindDevice(key);
}

const CPortNode* CPortTree::FirstFreeConnection() const {
  for (const CPortNode* n = Root(); n != nullptr; n = NextInPreOrder(n))
    if (n->Data().kind == PortNodeKind::Device && n->Data().storagePrefix.empty()) return n;
  return nullptr;
}

int CPortTree::DefaultIndex(const CPortNode* drive) {
  if (drive == nullptr || drive->Parent() == nullptr) return -1;
  int groups = 0;
  // Starts at the drive's hub, so other devices on that hub do not count; each level adds only
  // what lies before x among its siblings.
  for (const CPortNode* x = drive->Parent(); x->Parent() != nullptr; x = x->Parent()) {
    const CPortNode* y = x->Parent();
    if (y->FirstChild() == x) continue;
    // Starts afresh at each level but is shared by the siblings within it, so the runs of devices
    // in DescendantWeight continue across them.
    const CPortNode* lastHub = nullptr;
    int weight = 0;
    for (const CPortNode* s = y->FirstChild(); s != nullptr && s != x; s = s->NextSibling())
      weight += DescendantWeight(s, lastHub);
    // Rounds up at each level separately: 6 ports give (6 + 3) / 4 = 2 groups, and two levels of 6
    // give 4 groups, not the 3 that 12 ports together would.
    groups += (weight + 3) / 4;
  }
  return groups;
}

CompanionPort CPortTree::Companion(const CPortNode* drive) const {
  CompanionPort answer;
  if (drive == nullptr || drive->Parent() == nullptr) return answer;
  // The root hub is recognised by its name on the way up, whereas the counting below goes by node
  // kind and parent.
  const CPortNode* rootHub = drive;
  while (rootHub != nullptr && !IsRootHubName(rootHub->Data().name)) rootHub = rootHub->Parent();
  if (rootHub == nullptr || rootHub->Parent() == nullptr || Root() == nullptr) return answer;
  const CPortNode* hub = drive->Parent();
  const int port = hub->Data().portIndex;
  // Filled in before a mapping is known, so a set hub does not mean success; callers must look at
  // index, which stays -1 when the ports run out.
  answer.hub = hub;
  answer.usb20 = IsUsb20RootHub(rootHub);

  if (!answer.usb20) {
    int offset = 0;
    for (const CPortNode* c = Root()->FirstChild(); c != nullptr && c != rootHub->Parent(); c = c->NextSibling())
      for (const CPortNode* k = c->FirstChild(); k != nullptr; k = k->NextSibling())
        if (IsRootHubOf(k) && !IsUsb20RootHub(k)) offset += k->Data().portCount;
    // With one earlier root hub of 4 ports that is not USB 2.0, a hub on port 2 gets index 6. Only
    // root hubs under controllers before this one are added.
    answer.index = port + offset;
    return answer;
  }
  int total = 0;
  for (const CPortNode* c = Root()->FirstChild(); c != nullptr; c = c->NextSibling())
    for (const CPortNode* k = c->FirstChild(); k != nullptr; k = k->NextSibling()) {
      if (!IsRootHubOf(k) || IsUsb20RootHub(k)) continue;
      const int before = total;
      total += k->Data().portCount;
      // With root hubs of 4 and 6 ports, port 7 passes the first (total 4) and falls on the second
      // (total 10), giving 7 - 4 = 3.
      if (total >= port) {
        answer.index = port - before;
        return answer;
      }
    }
  return answer;
}

std::string CPortTree::Text(std::size_t limit) const {
  std::string text;
  // "=>" and its terminator need 3 bytes; a smaller limit gives an empty text.
  if (limit < 3) return text;
  text = "=>";
  for (const CPortNode* n = Root(); n != nullptr; n = NextInPreOrder(n)) {
    const char* tag = SpeedTag(n->Data().speed);
    // The 1 reserves room for the terminator. Stopping here, rather than skipping the node, keeps
    // the text an unbroken beginning of the walk even if a later, shorter name would fit.
    if (text.size() + n->Data().name.size() + std::strlen(tag) + 1 > limit) break;
    text += n->Data().name;
    text += tag;
  }
  return text;
}

}  // namespace portlatch
