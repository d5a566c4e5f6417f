// The station's flow template and the way the flow editor turns it into a
// port's flow file that the engine then reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flow/FlowControl.h"
#include "flow/FlowPaths.h"
#include "flow/FlowXml.h"
#include "tests/support/TempFolder.h"

using tandreltest::ReadFile;
using tandreltest::StationHome;

namespace {

// The marker comes back alike for an absent element and an absent attribute; an attribute that is
// present but empty gives "".
std::string Attrib(const CFlowXml& xml, const std::string& element, const char* attribute) {
  char buf[256] = "<missing>";
  xml.GetAttrib(element.c_str(), attribute, buf, sizeof buf);
  return buf;
}

// The name buffer starts empty on each pass, so a position that yields no name appears as an empty
// string and the list keeps its length.
std::vector<std::string> Children(const CFlowXml& xml, const std::string& element) {
  std::vector<std::string> names;
  for (int i = 0; i < xml.GetChildItems(element.c_str()); ++i) {
    char name[256] = "";
    xml.GetChildItem(element.c_str(), i, name, sizeof name);
    names.push_back(name);
  }
  return names;
}

// Item name -> its "id", walked by position as the flow editor walks it.
std::map<std::string, int> Items(const CFlowXml& xml) {
  // Positions give the names, but the id is then looked up by name, so this relies on names being
  // unique in the document. An item without an "id" makes std::stoi throw on the marker text.
  std::map<std::string, int> items;
  for (const std::string& step : Children(xml, "flow"))
    for (const std::string& item : Children(xml, step)) items[item] = std::stoi(Attrib(xml, item, "id"));
  return items;
}

class FlowTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    templateBytes = ReadFile(FLOW_TEMPLATE_FILE);
    // ReadFile returns an empty string when the file cannot be opened, so this stops the test
    // early if the template is not found.
    ASSERT_FALSE(templateBytes.empty());
    station.Write("script/flowDefault.xml", templateBytes);
    // Written only to create the flow folder, since Save fails when the target folder does not
    // exist.
    station.Write("flow/.keep", "");
  }
  StationHome station;
  std::string templateBytes;
};

TEST_F(FlowTemplateTest, PathsComeFromTheStationFolder) {
  // Ports count from 0 while file names count from 1, so port 15 uses flow16.xml.
  EXPECT_EQ(flow::FlowFilePath(0), station.Path() + "flow/flow1.xml");
  EXPECT_EQ(flow::FlowFilePath(15), station.Path() + "flow/flow16.xml");
  EXPECT_EQ(flow::FlowTemplatePath(), station.Path() + "script/flowDefault.xml");
}

TEST_F(FlowTemplateTest, TemplateIsUtf8WithDeclarationAndCarriesWhatTheEditorNeeds) {
  EXPECT_EQ(templateBytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  CFlowXml xml;
  ASSERT_EQ(xml.Create(flow::FlowTemplatePath().c_str()), 1);
  EXPECT_NE(Attrib(xml, "flow", "flashid"), "<missing>");
  EXPECT_NE(Attrib(xml, "flow", "chipcount"), "<missing>");

  // Steps and items share one set with the root because CFlowXml finds elements by name alone; a
  // repeated name would hide one of them.
  std::set<std::string> names{"flow"};
  for (const std::string& step : Children(xml, "flow")) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(names.insert(step).second) << "name used twice";
    EXPECT_NE(Attrib(xml, step, "descript"), "<missing>");
    EXPECT_NE(Attrib(xml, step, "run"), "<missing>");
    for (const std::string& item : Children(xml, step)) {
      SCOPED_TRACE(item);
      EXPECT_TRUE(names.insert(item).second) << "name used twice";
      EXPECT_NE(Attrib(xml, item, "descript"), "<missing>");
      // An unedited item has spec "0" and no children.
      EXPECT_EQ(Attrib(xml, item, "spec"), "0");
      EXPECT_EQ(xml.GetChildItems(item.c_str()), 0);
      const int id = std::stoi(Attrib(xml, item, "id"));
      EXPECT_GE(id, 1000);
      // Only ids from 2000 to 2999 must carry "cmbstr".
      if (id >= 2000 && id < 3000) {
        EXPECT_NE(Attrib(xml, item, "cmbstr"), "<missing>");
      }
    }
  }
  // Every element the engine's queries read is there.
  for (const char* needed :
       {"prescan", "scan", "testretry", "boottest", "onebyone", "tableedit", "loadprescan", "loadscanresult",
        "loadmpinfo", "preblock", "specretrypage", "specscanblock", "goodblocks", "badcolumn", "pagemask",
        "sectormask", "goodpagemask", "goodsectormask", "scanbind", "mpbind", "specindexpage", "collsetcount",
        "specindex32SegPos", "specindexpatten", "specindex32bitmask", "testmode", "planemask"})
    EXPECT_EQ(names.count(needed), 1u) << needed;
}

TEST_F(FlowTemplateTest, StampedTemplateAnswersLikeAnUneditedFlow) {
  CFlowXml xml;
  ASSERT_EQ(xml.Create(flow::FlowTemplatePath().c_str(), "98DE9892", 2, 1), 1);
  ASSERT_EQ(xml.Save(flow::FlowFilePath(0).c_str()), 1);
  // Stamping changes the loaded document, and the save goes to the port's path, so the template on
  // disk must stay byte for byte the same.
  EXPECT_EQ(ReadFile(flow::FlowTemplatePath()), templateBytes);

  const CFlowControl flow(flow::FlowFilePath(0).c_str(), "98de9892", 2);
  EXPECT_EQ(flow.IsRunPreScan(), 1);
  EXPECT_EQ(flow.IsRunScan(), 1);
  EXPECT_EQ(flow.IsTestRetry(), 0);
  EXPECT_EQ(flow.IsLoadScanResult(), 0);
  // A count of 0 means that the flow was accepted and lists no blocks; a flow for another flash
  // answers -1, as checked at the end of this test.
  EXPECT_EQ(flow.GetPreBlocks(nullptr, 0), 0);
  EXPECT_EQ(flow.GetGoodPageMask(nullptr, 8, 0), 0);
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(flow.GetMpBindInfo(a, b, c), -1);
  EXPECT_EQ(flow.GetMaxCollset(), -1);
  EXPECT_EQ(flow.GetTestMode(), -1);
  // The port's file is for this flash only.
  const CFlowControl other(flow::FlowFilePath(0).c_str(), "98DE9893", 2);
  EXPECT_EQ(flow.GetPreBlocks(nullptr, 0), 0);
  EXPECT_EQ(other.GetPreBlocks(nullptr, 0), -1);
}

TEST_F(FlowTemplateTest, EditedFlowReachesTheEngine) {
  // The editor's save: packed lists below id 2000, one "v" per value above.
  CFlowXml xml;
  ASSERT_EQ(xml.Create(flow::FlowTemplatePath().c_str(), "98DE9892", 2, 1), 1);
  const std::map<std::string, std::vector<std::uint32_t>> edits = {
      {"preblock", {8, 9}},      {"goodblocks", {3, 4, 5}}, {"goodpagemask", {0, 15}},
      {"scanbind", {1, 1, 0}},   {"loadscanresult", {0}},   {"collsetcount", {3}},
      {"specretrypage", {127}},  {"testmode", {0xFFFFFFFEu}},
  };
  const std::map<std::string, int> ids = Items(xml);
  for (const auto& [name, values] : edits) {
    ASSERT_EQ(ids.count(name), 1u) << name;
    ASSERT_EQ(xml.SetAttrib(name.c_str(), "spec", "1"), 1);
    // The last argument follows the id: below 2000 it is 1 and the values are packed into one "s",
    // otherwise each gets its own "v". The engine has to read both forms alike.
    ASSERT_EQ(xml.SetChildValues(name.c_str(), values.data(), static_cast<int>(values.size()), ids.at(name) < 2000), 1);
  }
  ASSERT_EQ(xml.SetAttrib("scan", "run", "0"), 1);
  ASSERT_EQ(xml.SetAttrib("testretry", "run", "1"), 1);
  // Port index 3 makes this flow4.xml, and the engine object below must be given the same path.
  ASSERT_EQ(xml.Save(flow::FlowFilePath(3).c_str()), 1);

  const CFlowControl flow(flow::FlowFilePath(3).c_str(), "98DE9892", 2);
  EXPECT_EQ(flow.IsRunScan(), 0);
  EXPECT_EQ(flow.IsTestRetry(), 1);
  std::uint32_t blocks[3] = {};
  EXPECT_EQ(flow.GetGoodBlocks(blocks, 3), 3);
  EXPECT_EQ(blocks[2], 5u);
  EXPECT_EQ(flow.GetPreBlocks(nullptr, 0), 2);
  unsigned char pages[2] = {};
  EXPECT_EQ(flow.GetGoodPageMask(pages, 16, sizeof pages), 2);
  // The mask holds one bit per page, lowest bit first. Page 0 is bit 0 of byte 0, giving 0x01;
  // page 15 is byte 15 / 8 = 1, bit 15 % 8 = 7, giving 0x80.
  EXPECT_EQ(pages[0], 0x01);
  EXPECT_EQ(pages[1], 0x80);
  int m = 0, i = 0, c = 0;
  EXPECT_EQ(flow.GetScanBindInfo(m, i, c), 3);
  // The stored values are 1, 1 and 0, so the sum is 2 whichever output receives which value.
  EXPECT_EQ(m + i + c, 2);
  // The stored value is 0 and the answer is still 1, unlike the unedited template, where it is 0.
  EXPECT_EQ(flow.IsLoadScanResult(), 1);
  EXPECT_EQ(flow.GetMaxCollset(), 3);
  EXPECT_EQ(flow.GetTestMode(), -2);  // written as "-2", read back as the same 32 bits
  // A null buffer with capacity 0 again asks for the count, here the single page 127.
  EXPECT_EQ(flow.GetRetryPages(nullptr, 0), 1);
}

}  // namespace
