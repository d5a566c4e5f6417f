// The pure tree and its queries on hand-built trees.
#include <gtest/gtest.h>

#include <cstring>

#include "portlatch/PortTree.h"

using namespace portlatch;

namespace {

PortNodeData Data(std::string name, PortNodeKind kind, int portIndex, int portCount,
                  unsigned char speed = kSpeedLow, std::string prefix = "") {
  return {std::move(name), std::move(prefix), kind, portIndex, portCount, speed};
}

CPortNode* Controller(CPortTree& t, const char* name) {
  CPortNode* root = const_cast<CPortNode*>(t.Root());
  int n = 1;
  for (const CPortNode* c = root->FirstChild(); c; c = c->NextSibling()) ++n;
  return t.AddChild(root, Data(name, PortNodeKind::HostController, n, 1));
}

CPortNode* Hub(CPortTree& t, CPortNode* parent, const std::string& name, int port, int ports) {
  return t.AddChild(parent, Data(name, PortNodeKind::Hub, port, ports));
}

CPortNode* Device(CPortTree& t, CPortNode* hub, const std::string& name, int port, std::string prefix = "",
                  unsigned char speed = kSpeedHigh) {
  return t.AddChild(hub, Data(name, PortNodeKind::Device, port, 1, speed, std::move(prefix)));
}

void StartTree(CPortTree& t) { t.SetRoot(Data("Computer", PortNodeKind::Computer, 1, 1)); }

}  // namespace

TEST(PortDevicePathKey, TakesTheTextBetweenTheLastTwoMarksUpperCased) {
  std::string key;
  ASSERT_TRUE(DevicePathKey(
      "\\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#0123abcd&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", &key));
  EXPECT_EQ(key, "0123ABCD&0");
  ASSERT_TRUE(DevicePathKey("x#7&1a2b3c4d&0&1#", &key));
  EXPECT_EQ(key, "7&1A2B3C4D&0&1");
  // Too few marks or nothing between them: no key at all.
  for (const char* bad : {"", "no marks", "#", "one#mark", "##", "a##b", "#x"}) {
    EXPECT_FALSE(DevicePathKey(bad, &key)) << bad;
    EXPECT_TRUE(key.empty()) << bad;
  }
  EXPECT_FALSE(DevicePathKey(nullptr, &key));
}

class PortLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTree(tree);
    CPortNode* root = Hub(tree, Controller(tree, "HC"), "USB#ROOT_HUB20#r#{g}", 0, 4);
    serial = Device(tree, root, "0123ABCD", 1, "0123ABCD");
    withLun = Device(tree, root, "SN77&0", 2);
    noSerial = Device(tree, root, "7&AAAA0000&0&3", 3, "7&1A2B3C4D&0");
    Device(tree, root, "", 4);  // a device whose name could not be read
  }
  CPortTree tree;
  const CPortNode* serial = nullptr;
  const CPortNode* withLun = nullptr;
  const CPortNode* noSerial = nullptr;
};

TEST_F(PortLookup, FindsADriveByEveryFormOfItsKey) {
  const struct {
    const char* key;
    const CPortNode* const* expect;
  } cases[] = {
      {"0123ABCD", &serial},            // the serial itself
      {"0123ABCD&0", &serial},          // cut before the last '&'
      {"0123ABCD&5", &serial},
      {"SN77", &withLun},               // no '&': retried with "&0"
      {"7&1A2B3C4D&0", &noSerial},      // the prefix itself
      {"7&1A2B3C4D&0&0", &noSerial},    // a child id made from the prefix
      {"7&1A2B3C4D&0&0&9", &noSerial},  // cut before the third '&'
      {"7&AAAA0000&0&3", &noSerial},    // by name
  };
  for (const auto& c : cases) EXPECT_EQ(tree.FindDevice(c.key), *c.expect) << c.key;
}

TEST_F(PortLookup, ComparesExactlyAndNeverMatchesEmptyTexts) {
  EXPECT_EQ(tree.FindDevice("0123abcd"), nullptr);  // case-sensitive
  EXPECT_EQ(tree.FindDevice("0123ABC"), nullptr);
  EXPECT_EQ(tree.FindDevice("7&1A2B3C4D"), nullptr);
  EXPECT_EQ(tree.FindDevice(""), nullptr);
  EXPECT_EQ(tree.FindDevice("&0"), nullptr);
  EXPECT_EQ(tree.FindDeviceByPath("no#key"), nullptr);
  EXPECT_EQ(tree.FindDeviceByPath("p#0123abcd&0#{g}"), serial);
}

TEST(PortFreeConnection, IsTheFirstDeviceWithoutStorageInPreOrder) {
  CPortTree tree;
  StartTree(tree);
  EXPECT_EQ(tree.FirstFreeConnection(), nullptr);
  CPortNode* root = Hub(tree, Controller(tree, "HC"), "R", 0, 4);
  CPortNode* hub = Hub(tree, root, "H", 1, 4);
  Device(tree, hub, "D1", 1, "D1");
  const CPortNode* deep = Device(tree, hub, "KBD", 3);
  Device(tree, root, "KBD2", 2);
  EXPECT_EQ(tree.FirstFreeConnection(), deep);  // the hub's subtree comes before the root hub's next port
}

// Hubs under one root hub: the default group index counts the 4-port groups
// that the device-holding hubs before the drive's hub occupy.
TEST(PortDefaultIndex, CountsTheGroupsOfEarlierHubsLevelByLevel) {
  CPortTree tree;
  StartTree(tree);
  CPortNode* c1 = Controller(tree, "HC1");
  CPortNode* r1 = Hub(tree, c1, "R1", 0, 8);
  CPortNode* first = Hub(tree, r1, "H1", 1, 4);
  const CPortNode* onFirst = Device(tree, first, "A", 2, "A");
  CPortNode* seven = Hub(tree, r1, "H7", 2, 7);
  Device(tree, seven, "B", 5, "B");
  CPortNode* third = Hub(tree, r1, "H3", 3, 4);
  const CPortNode* onThird = Device(tree, third, "C", 1, "C");
  CPortNode* empty = Hub(tree, r1, "HE", 4, 4);  // holds no device: weighs nothing
  CPortNode* fifth = Hub(tree, r1, "H5", 5, 4);
  const CPortNode* onFifth = Device(tree, fifth, "D", 1, "D");
  (void)empty;
  // A hub whose devices are split by a nested hub counts once per run.
  CPortNode* c2 = Controller(tree, "HC2");
  CPortNode* r2 = Hub(tree, c2, "R2", 0, 4);
  CPortNode* split = Hub(tree, r2, "HS", 1, 4);
  Device(tree, split, "E1", 1, "E1");
  CPortNode* nested = Hub(tree, split, "HN", 2, 4);
  Device(tree, nested, "E2", 1, "E2");
  Device(tree, split, "E3", 3, "E3");
  CPortNode* after = Hub(tree, r2, "HA", 2, 4);
  const CPortNode* onAfter = Device(tree, after, "F", 1, "F");
  const CPortNode* onRoot2 = Device(tree, r2, "G", 3, "G");

  EXPECT_EQ(CPortTree::DefaultIndex(onFirst), 0);   // first hub under the first root hub
  EXPECT_EQ(CPortTree::DefaultIndex(onThird), 3);   // H1 and H7: 4 + 7 ports -> 3 groups
  EXPECT_EQ(CPortTree::DefaultIndex(onFifth), 4);   // 4 + 7 + 4 ports -> 4 groups; HE adds nothing
  // Controller level: everything under HC1 (4 + 7 + 4 + 4 = 19 -> 5 groups);
  // root-hub level: HS with HN in between its devices, 4 + 4 + 4 -> 3 groups.
  EXPECT_EQ(CPortTree::DefaultIndex(onAfter), 5 + 3);
  EXPECT_EQ(CPortTree::DefaultIndex(onRoot2), 5);   // its hub is R2, first under HC2
  EXPECT_EQ(CPortTree::DefaultIndex(nullptr), -1);
  EXPECT_EQ(CPortTree::DefaultIndex(tree.Root()), -1);
}

// An EHCI root hub with two companion controllers of two ports each, and a
// SuperSpeed root hub after them.
class PortCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTree(tree);
    CPortNode* ehci = Hub(tree, Controller(tree, "EHCI"), "USB#ROOT_HUB20#e#{g}", 0, 6);
    CPortNode* onPort3 = Hub(tree, ehci, "USB#VID_1&PID_2#x&3#{g}", 3, 4);
    hub3 = onPort3;
    on3 = Device(tree, onPort3, "D3", 1, "D3");
    CPortNode* hub6 = Hub(tree, ehci, "H6", 6, 4);
    on6 = Device(tree, hub6, "D6", 1, "D6");
    Hub(tree, Controller(tree, "UHCI1"), "USB#ROOT_HUB#u1#{g}", 0, 2);
    CPortNode* u2 = Hub(tree, Controller(tree, "UHCI2"), "USB#ROOT_HUB#u2#{g}", 0, 2);
    CPortNode* hubU2 = Hub(tree, u2, "HU2", 2, 4);
    onU2 = Device(tree, hubU2, "DU2", 1, "DU2");
    CPortNode* off = Hub(tree, const_cast<CPortNode*>(tree.Root()), "ODD", 9, 4);  // under no root hub
    orphan = Device(tree, off, "ORPHAN", 1, "ORPHAN");
  }
  CPortTree tree;
  const CPortNode* hub3 = nullptr;
  const CPortNode *on3 = nullptr, *on6 = nullptr, *onU2 = nullptr, *orphan = nullptr;
};

TEST_F(PortCompanion, MapsPortsBetweenRootHubsOfBothVersions) {
  // Under the USB 2.0 root hub: port 3 falls on the second companion (2 + 1).
  CompanionPort p = tree.Companion(on3);
  EXPECT_TRUE(p.usb20);
  EXPECT_EQ(p.hub, hub3);
  EXPECT_EQ(p.index, 1);
  // Port 6 is past the four companion ports.
  EXPECT_EQ(tree.Companion(on6).index, -1);
  // Under a companion: its hub's port plus the ports of the earlier companions.
  p = tree.Companion(onU2);
  EXPECT_FALSE(p.usb20);
  EXPECT_EQ(p.index, 2 + 2);
  EXPECT_EQ(tree.Companion(orphan).index, -1);
  EXPECT_EQ(tree.Companion(nullptr).index, -1);
}

TEST(PortTreeText, PrintsEveryNodeWithItsSpeedAndStaysInItsBuffer) {
  CPortTree tree;
  EXPECT_EQ(tree.Text(), "=>");
  StartTree(tree);
  CPortNode* root = Hub(tree, Controller(tree, "HC"), "R", 0, 4);
  Device(tree, root, "FULL", 1, "", kSpeedFull);
  Device(tree, root, "ODD", 2, "", 3);  // an unknown code adds no tag, not even the line break
  Device(tree, root, "HIGH", 3, "", kSpeedHigh);
  EXPECT_EQ(tree.Text(),
            "=>Computer[LowSpeed].\r\nHC[LowSpeed].\r\nR[LowSpeed].\r\nFULL[FullSpeed].\r\nODDHIGH[HighSpeed].\r\n");

  // A tree larger than the buffer is cut after the last whole node.
  CPortTree big;
  StartTree(big);
  CPortNode* hub = Hub(big, Controller(big, "HC"), "R", 0, 4);
  for (int i = 0; i < 200; ++i) Device(big, hub, std::string(250, static_cast<char>('A' + i % 26)), i + 1);
  const std::string text = big.Text();
  EXPECT_LT(text.size(), kTreeTextLimit);
  EXPECT_GT(text.size(), kTreeTextLimit - 300);
  EXPECT_EQ(text.compare(text.size() - 14, 14, "[HighSpeed].\r\n"), 0);
  EXPECT_EQ(big.Text(24), "=>Computer[LowSpeed].\r\n");
  EXPECT_EQ(big.Text(23), "=>");
}

TEST(PortTreeClone, CopiesShapeAndRecords) {
  CPortTree tree;
  StartTree(tree);
  CPortNode* root = Hub(tree, Controller(tree, "HC"), "R", 0, 4);
  CPortNode* hub = Hub(tree, root, "H", 2, 4);
  Device(tree, hub, "A", 1, "PA");
  Device(tree, root, "B", 3);
  const auto copy = tree.Clone();
  EXPECT_EQ(copy->Text(), tree.Text());
  const CPortNode* a = copy->FindDevice("PA");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, tree.FindDevice("PA"));
  EXPECT_EQ(a->Parent()->Data().name, "H");
  EXPECT_EQ(a->Parent()->NextSibling()->Data().name, "B");
}
