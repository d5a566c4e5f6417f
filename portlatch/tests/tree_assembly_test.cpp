// From a hand-built snapshot to the port tree: the port rule, node kinds,
// names in the interface-path grammar and the speed codes.
#include <gtest/gtest.h>

#include "platform/device/InterfacePath.h"
#include "portlatch/TreeAssembly.h"
#include "portlatch/tests/support/FixedBuilder.h"

using namespace portlatch;
using portlatch::testing::Record;

namespace {

std::vector<const CPortNode*> Children(const CPortNode* node) {
  std::vector<const CPortNode*> out;
  for (const CPortNode* c = node->FirstChild(); c; c = c->NextSibling()) out.push_back(c);
  return out;
}

// The hub number the port binding reads from a hub name: the text before the
// first "#{", from there the number after its last '&'.
int HubNumber(const std::string& name) {
  const std::size_t brace = name.find("#{");
  if (brace == std::string::npos) return -1;
  const std::size_t amp = name.rfind('&', brace);
  if (amp == std::string::npos) return -1;
  const int n = std::atoi(name.substr(amp + 1, brace - amp - 1).c_str());
  return n > 0 ? n : -1;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(PortRule, FourPortHubsListEveryDeviceOtherHubsOnlyStorage) {
  UsbSnapshot s;
  s.devices = {
      Record("usb1", true, 4, "480"),
      Record("1-1", false, -1, "1.5"),                // keyboard on a 4-port root hub
      Record("1-2", true, 7, "480"),                  // 7-port hub
      Record("1-2.1", false, -1, "1.5", "KB"),        // keyboard: no node
      Record("1-2.3", false, -1, "480", "", true),    // storage without serial
      Record("1-2.9", false, -1, "480", "PAST", true),  // past the hub's last port
      Record("1-3", true, -1, "12"),                  // hub whose ports cannot be read
      Record("1-3.1", false, -1, "480", "HIDDEN", true),
      Record("1-4", false, -1, "480", "s1#x", true),  // storage with a serial the grammar must mend
  };
  CPortTree tree;
  AssemblePortTree(s, tree);
  const CPortNode* root = tree.Root()->FirstChild()->FirstChild();
  ASSERT_EQ(root->Data().kind, PortNodeKind::Hub);
  const auto ports = Children(root);
  ASSERT_EQ(ports.size(), 4u);

  EXPECT_EQ(ports[0]->Data().kind, PortNodeKind::Device);
  EXPECT_EQ(ports[0]->Data().portIndex, 1);
  EXPECT_TRUE(ports[0]->Data().storagePrefix.empty());
  EXPECT_EQ(ports[0]->Data().speed, kSpeedLow);
  EXPECT_EQ(ports[0]->Data().name, Upper(std::string("7&977676f0&0") + "&1"));
  EXPECT_EQ(tree.FirstFreeConnection(), ports[0]);

  EXPECT_EQ(ports[1]->Data().kind, PortNodeKind::Hub);
  EXPECT_EQ(ports[1]->Data().portCount, 7);
  EXPECT_EQ(ports[1]->Data().speed, kSpeedLow);  // a read hub keeps no speed
  const auto onSeven = Children(ports[1]);
  ASSERT_EQ(onSeven.size(), 1u);
  EXPECT_EQ(onSeven[0]->Data().portIndex, 3);
  EXPECT_EQ(onSeven[0]->Data().storagePrefix, Upper(std::string("7&7b97b7ac&0")));
  EXPECT_EQ(tree.FindDevice("KB"), nullptr);

  EXPECT_EQ(ports[2]->Data().kind, PortNodeKind::UnreadHub);
  EXPECT_EQ(ports[2]->Data().portCount, 1);
  EXPECT_EQ(ports[2]->Data().speed, kSpeedFull);
  EXPECT_EQ(ports[2]->FirstChild(), nullptr);

  EXPECT_EQ(ports[3]->Data().name, "S1_X");
  EXPECT_EQ(ports[3]->Data().storagePrefix, "S1_X");
  // The path device access builds for that drive finds it.
  const std::string path = device::BuildInterfacePath(device::InterfaceClass::Disk, "v", "p", "r", "s1#x", 0);
  EXPECT_EQ(tree.FindDeviceByPath(path.c_str()), ports[3]);
}

TEST(PortControllers, RootHubsOfOneControllerShareItsNode) {
  UsbSnapshot s;
  UsbDeviceRecord usb1 = Record("usb1", true, 2, "480"), usb2 = Record("usb2", true, 2, "5000");
  UsbDeviceRecord usb10 = Record("usb10", true, 2, "12"), usb3 = Record("usb3", true, -1, "480");
  usb1.controller = usb2.controller = "0000:00:14.0";
  s.devices = {usb10, usb2, usb3, usb1};  // any order: buses sort by number
  CPortTree tree;
  AssemblePortTree(s, tree);
  const auto controllers = Children(tree.Root());
  ASSERT_EQ(controllers.size(), 3u);
  EXPECT_EQ(controllers[0]->Data().name, "0000:00:14.0");
  EXPECT_EQ(controllers[0]->Data().portCount, 1);
  const auto xhci = Children(controllers[0]);
  ASSERT_EQ(xhci.size(), 2u);
  const std::string guid = "#{f18a0e88-c30c-11d0-8815-00a0c9baf377}";
  EXPECT_EQ(xhci[0]->Data().name, "USB#ROOT_HUB20#" + std::string("7&9a606a8f&0") + guid);
  EXPECT_EQ(xhci[1]->Data().name, "USB#ROOT_HUB30#" + std::string("7&945e2286&0") + guid);
  EXPECT_EQ(xhci[0]->Data().portIndex, 0);

  // A controller without a known device name is numbered; a root hub whose
  // ports cannot be read keeps the controller's record.
  EXPECT_EQ(controllers[1]->Data().name, "HCD1");
  EXPECT_EQ(controllers[1]->Data().portIndex, 2);
  EXPECT_EQ(controllers[1]->Data().portCount, 0);
  EXPECT_EQ(controllers[1]->FirstChild()->Data().kind, PortNodeKind::HostController);
  EXPECT_EQ(controllers[1]->FirstChild()->Data().name, "HCD1");
  EXPECT_EQ(controllers[2]->FirstChild()->Data().name, "USB#ROOT_HUB#" + std::string("7&2f7cf040&0") + guid);
}

TEST(PortHubNames, CarryTheirPortForTheHubBinding) {
  UsbSnapshot s;
  UsbDeviceRecord board = Record("1-2", true, 4, "480");
  board.vendorId = 0x05e3;
  board.productId = 0x0610;
  s.devices = {Record("usb1", true, 8, "480"), board, Record("1-2.3", true, 4, "480"),
               Record("1-2.3.4", false, -1, "480", "X", true)};
  CPortTree tree;
  AssemblePortTree(s, tree);
  const CPortNode* drive = tree.FindDevice("X");
  ASSERT_NE(drive, nullptr);
  const std::string& hub = drive->Parent()->Data().name;
  const std::string& parent = drive->Parent()->Parent()->Data().name;
  EXPECT_EQ(parent, "USB#VID_05E3&PID_0610#" + std::string("7&977676f0&0") +
                        "&2#{f18a0e88-c30c-11d0-8815-00a0c9baf377}");
  EXPECT_EQ(HubNumber(hub), 3);
  EXPECT_EQ(HubNumber(parent), 2);
  EXPECT_EQ(HubNumber(drive->Parent()->Parent()->Parent()->Data().name), -1);  // root hub
  EXPECT_EQ(parent.find(hub), std::string::npos);
  EXPECT_EQ(hub.find(parent), std::string::npos);
}

TEST(PortSpeedCodes, SuperSpeedCountsAsHighSpeed) {
  const struct {
    const char* sysfs;
    unsigned char code;
  } cases[] = {{"1.5", kSpeedLow}, {"12", kSpeedFull},   {"480", kSpeedHigh}, {"5000", kSpeedHigh},
               {"10000", kSpeedHigh}, {"20000", kSpeedHigh}, {"53.3-480", kSpeedFull}, {"", kSpeedLow},
               {"unknown", kSpeedLow}};
  for (const auto& c : cases) EXPECT_EQ(SpeedCode(c.sysfs), c.code) << c.sysfs;
}

TEST(PortAssembly, SurvivesLoopingParentsAndOverlongNames) {
  UsbSnapshot s;
  UsbDeviceRecord root = Record("usb1", true, 4, "480");
  root.controller = std::string(400, 'c');
  UsbDeviceRecord self = Record("1-1", true, 4, "480");
  self.sysName = "usb1";  // claims to hang on itself
  self.parent = "usb1";
  s.devices = {root, self, self};
  CPortTree tree;
  AssemblePortTree(s, tree);
  EXPECT_EQ(tree.Root()->FirstChild()->Data().name, std::string(kMaxNodeText, 'c'));
  int nodes = 0;
  for (const CPortNode* n = tree.Root(); n; n = CPortTree::NextInPreOrder(n)) ++nodes;
  EXPECT_LE(nodes, 5);

  CPortTree empty;
  AssemblePortTree(UsbSnapshot{}, empty);
  EXPECT_EQ(empty.Text(), "=>Computer[LowSpeed].\r\n");
}
