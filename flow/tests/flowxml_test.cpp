/*
 * Exercises CFlowXml on real files in a temporary station folder. Most tests have the fixture
 * write a small flow document and open it, then read or edit it by element name and compare
 * results in memory. Where the saved form matters, they call Save and open the file with a second
 * object, so that state left in the first cannot hide a bad write. The string helpers fill their
 * buffer with a marker before the call, which lets a test tell a call that wrote nothing from one
 * that delivered an empty text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "flow/FlowXml.h"
#include "tests/support/TempFolder.h"

using tandreltest::ReadFile;
using tandreltest::StationHome;

namespace {

// The closing newline counts: the encoding test expects a saved file to begin with exactly these
// bytes.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The error_code overload reports a failing lookup as false instead of throwing, so the result can
// go straight into an expectation.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Names of the entries of a folder, sorted.
std::string ListFolder(const std::string& folder) {
  // A directory iterator has no defined order; the set supplies it, so a whole listing can be
  // compared with one literal. A space follows each name, hence the trailing blank in the expected
  // strings.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// Sizes the buffer with GetChildCount and then trims it to the number GetChildValues reports. If
// the two calls disagree, the returned vector differs from the expected list.
std::vector<std::uint32_t> Values(const CFlowXml& xml, const char* element) {
  std::vector<std::uint32_t> v(static_cast<std::size_t>(xml.GetChildCount(element)));
  v.resize(static_cast<std::size_t>(xml.GetChildValues(element, v.data(), v.size())));
  return v;
}

// The return code is dropped on purpose of the marker: "<untouched>" comes back when the call left
// the buffer alone, while an attribute that exists but is empty gives "".
std::string Attrib(const CFlowXml& xml, const char* element, const char* attribute) {
  char buf[256] = "<untouched>";
  xml.GetAttrib(element, attribute, buf, sizeof buf);
  return buf;
}

std::string NodeValue(const CFlowXml& xml, const char* element) {
  char buf[256] = "<untouched>";
  xml.GetNodeValue(element, buf, sizeof buf);
  return buf;
}

// Joins the names by position, each followed by a space. An index below the reported count that
// yields no name ends the text with "<fail>", so a wrong count shows up in the comparison.
std::string ChildNames(const CFlowXml& xml, const char* element) {
  std::string out;
  for (int i = 0; i < xml.GetChildItems(element); ++i) {
    char name[64];
    if (xml.GetChildItem(element, i, name, sizeof name) == 0) return out + "<fail>";
    out += std::string(name) + " ";
  }
  return out;
}

// Holds one document object for the whole test. Load may be called repeatedly and each call
// reopens the same object on a rewritten file; path keeps the name for reading the file back after
// a save.
class FlowXmlTest : public ::testing::Test {
 protected:
  // Loads a flow document built from the given body of element "flow".
  void Load(const std::string& body) {
    path = station.Write("flow/flow1.xml", std::string(kDecl) + "<flow flashid=\"abcd\" chipcount=\"2\">" + body + "</flow>");
    // A fatal assertion in a helper leaves only the helper, so after a failed load the test body
    // still runs on and reports further failures.
    ASSERT_EQ(xml.Create(path.c_str()), 1);
  }
  StationHome station;
  std::string path;
  CFlowXml xml;
};

// In an "s" list a number counts only when a comma follows, so "1,2,3" gives 1 and 2, and an empty
// entry ends the list. A "v" gives one number even when it is empty or not numeric, namely 0.
// Decimals clamp to the signed 32-bit range before being stored as unsigned, while hexadecimal
// clamps at 0xFFFFFFFF. The "0x" prefix works only at the very start of a "v": " 0x10" stops after
// the 0. Other elements and loose text add nothing.
TEST_F(FlowXmlTest, ValueTextsFollowTheNumberAndListRules) {
  struct Case {
    const char* children;
    std::vector<std::uint32_t> values;
  } cases[] = {
      {"<s>1,2,3</s>", {1, 2}},
      {"<s>1,2,3,</s>", {1, 2, 3}},
      {"<s>1,,2,</s>", {1}},
      {"<s>,1,</s>", {}},
      {"<s>0x10,0X1f,-2, 7,</s>", {16, 31, 0xFFFFFFFEu, 7}},
      {"<v>0x1F</v>", {31}},
      {"<v>0XfF</v>", {255}},
      {"<v>0x</v>", {0}},
      {"<v> 0x10</v>", {0}},
      {"<v>-1</v>", {4294967295u}},
      {"<v>abc</v>", {0}},
      {"<v/>", {0}},
      {"<v>  +12abc</v>", {12}},
      {"<v>0x12g4</v>", {0x12}},
      {"<v>0x1FFFFFFFF</v>", {0xFFFFFFFFu}},
      {"<v>99999999999</v>", {2147483647u}},
      {"<v>-99999999999</v>", {0x80000000u}},
      {"<v><![CDATA[9]]></v>", {9}},
      {"<v>1<b>2</b></v>", {12}},
      {"<V>7</V><S>8,</S>", {7, 8}},
      {"<v>1</v><!-- note --><s>2,3,</s><v>4</v>", {1, 2, 3, 4}},
      {"<x>5</x>text<v>6</v><sv>7</sv>", {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    Load(std::string("<item>") + c.children + "</item>");
    EXPECT_EQ(xml.GetChildCount("item"), static_cast<int>(c.values.size()));
    // A null buffer with capacity 0 is the way to ask for the count; it must agree with
    // GetChildCount.
    EXPECT_EQ(xml.GetChildValues("item", nullptr, 0), static_cast<int>(c.values.size()));
    EXPECT_EQ(Values(xml, "item"), c.values);
  }
}

TEST_F(FlowXmlTest, ValueReadStopsAtTheCallersCapacity) {
  Load("<item><s>1,2,3,4,</s></item>");
  // The 77s are guards. With a capacity of 2 and four values in the document, a write past the
  // limit would change out[2].
  std::uint32_t out[4] = {0, 0, 77, 77};
  EXPECT_EQ(xml.GetChildValues("item", out, 2), 2);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 2u);
  EXPECT_EQ(out[2], 77u);
  EXPECT_EQ(xml.GetChildValues("missing", out, 4), 0);
}

// The last argument of SetChildValues picks the form: 1 writes a single "s" list, 0 writes one "v"
// per value. Either way the old children, comments included, are replaced, and a count of 0 just
// removes them. A missing element is refused, not created.
TEST_F(FlowXmlTest, WrittenValuesReadBackPackedAndUnpacked) {
  Load("<packed spec=\"0\"><v>9</v><!-- old --><s>1,</s></packed><unpacked>text</unpacked><empty><v>1</v></empty>");
  // The largest value checks the sign handling: it is written as the signed text "-1" and must
  // come back as 4294967295.
  const std::uint32_t values[] = {5, 7, 4294967295u};
  ASSERT_EQ(xml.SetChildValues("packed", values, 3, 1), 1);
  ASSERT_EQ(xml.SetChildValues("unpacked", values, 3, 0), 1);
  ASSERT_EQ(xml.SetChildValues("empty", values, 0, 1), 1);
  EXPECT_EQ(xml.SetChildValues("missing", values, 3, 1), 0);

  EXPECT_EQ(ChildNames(xml, "packed"), "s ");
  EXPECT_EQ(NodeValue(xml, "packed"), "5,7,-1,");
  EXPECT_EQ(ChildNames(xml, "unpacked"), "v v v ");
  // The three "v" texts 5, 7 and -1 run together because node text is joined without separators.
  EXPECT_EQ(NodeValue(xml, "unpacked"), "57-1");
  EXPECT_EQ(xml.GetChildItems("empty"), 0);

  ASSERT_EQ(xml.Save(nullptr), 1);
  CFlowXml again;
  ASSERT_EQ(again.Create(path.c_str()), 1);
  const std::vector<std::uint32_t> expected(std::begin(values), std::end(values));
  EXPECT_EQ(Values(again, "packed"), expected);
  EXPECT_EQ(Values(again, "unpacked"), expected);
  EXPECT_EQ(again.GetChildItems("empty"), 0);
  EXPECT_EQ(again.GetChildItems("missing"), 0);
  // Looks at the raw bytes, so an element added by the refused write could not go unnoticed.
  EXPECT_EQ(ReadFile(path).find("missing"), std::string::npos);
}

TEST_F(FlowXmlTest, ChildNodesCountEveryKindButIndentation) {
  Load("\n  <step>\n    <a/>\n    <!-- c -->\n    text\n    <![CDATA[raw]]>\n    <?pi x?>\n    <b/>\n  </step>");
  // The six are the two elements, the comment, the text, the CDATA section and the processing
  // instruction. Whitespace-only runs between them do not count, so indexes 0 to 5 are valid and 6
  // is the first one past the end.
  EXPECT_EQ(xml.GetChildItems("step"), 6);
  EXPECT_EQ(ChildNames(xml, "step"), "a #comment #text #cdata-section pi b ");
  EXPECT_EQ(ChildNames(xml, "flow"), "step ");
  // The preset text shows that a failing GetChildItem leaves the caller's buffer as it was.
  char name[8] = "keep";
  EXPECT_EQ(xml.GetChildItem("step", 6, name, sizeof name), 0);
  EXPECT_EQ(xml.GetChildItem("step", -1, name, sizeof name), 0);
  EXPECT_EQ(xml.GetChildItem("missing", 0, name, sizeof name), 0);
  EXPECT_STREQ(name, "keep");
  EXPECT_EQ(xml.GetChildItems("missing"), 0);
}

TEST_F(FlowXmlTest, AttributesAreChangedOnlyWhereTheyExist) {
  Load("<step descript=\"\xE9\xA2\x84\xE6\x89\xAB\xE6\x8F\x8F\" run=\"1\"/>");  // 预扫描
  EXPECT_EQ(Attrib(xml, "step", "descript"), "\xE9\xA2\x84\xE6\x89\xAB\xE6\x8F\x8F");
  EXPECT_EQ(Attrib(xml, "step", "spec"), "<untouched>");
  EXPECT_EQ(Attrib(xml, "missing", "run"), "<untouched>");

  EXPECT_EQ(xml.SetAttrib("step", "run", "0"), 1);
  // Setting an absent attribute fails and must not add it; the read of "spec" below confirms that.
  EXPECT_EQ(xml.SetAttrib("step", "spec", "1"), 0);
  EXPECT_EQ(xml.SetAttrib("missing", "run", "1"), 0);
  EXPECT_EQ(Attrib(xml, "step", "run"), "0");
  EXPECT_EQ(Attrib(xml, "step", "spec"), "<untouched>");

  // A short buffer gets a cut, terminated text that never splits a character.
  char small[5];
  // Five bytes leave four for text. The first character takes three and the second would need six
  // in total, so one character is kept, and a cut text still counts as success.
  EXPECT_EQ(xml.GetAttrib("step", "descript", small, sizeof small), 1);
  EXPECT_STREQ(small, "\xE9\xA2\x84");
  // With size 0 there is no room even for the terminator, so the call fails.
  EXPECT_EQ(xml.GetAttrib("step", "descript", small, 0), 0);
}

TEST_F(FlowXmlTest, NodeValueIsTheTextOfAllDescendants) {
  Load("<item>a<v>1</v><!-- not text --><b><c>2</c>3</b></item>");
  // Text is gathered in document order through all levels: "a", then 1, 2 and 3. The comment
  // between them is left out.
  EXPECT_EQ(NodeValue(xml, "item"), "a123");
  EXPECT_EQ(NodeValue(xml, "missing"), "<untouched>");
  char small[3];
  EXPECT_EQ(xml.GetNodeValue("item", small, sizeof small), 1);
  EXPECT_STREQ(small, "a1");

  EXPECT_EQ(xml.SetNodeValue("item", "new"), 1);
  // Setting the text drops the whole former content, elements too, and leaves one text node.
  EXPECT_EQ(ChildNames(xml, "item"), "#text ");
  EXPECT_EQ(NodeValue(xml, "item"), "new");
  EXPECT_EQ(xml.GetChildItems("b"), 0);  // gone with the old content
  EXPECT_EQ(xml.SetNodeValue("missing", "x"), 0);
}

TEST_F(FlowXmlTest, LookupPrefersADirectChildThenSearchesDepthFirst) {
  // At "flow" the direct child wins over the earlier, deeper one.
  Load("<a><x id=\"deep\"/></a><x id=\"direct\"/>");
  // The search starts at the root "flow", so "direct" is found on its own level although "deep"
  // comes first in the file.
  EXPECT_EQ(Attrib(xml, "x", "id"), "direct");
  // Without a direct child the first subtree is searched to its end first.
  Load("<a><c><x id=\"first-subtree\"/></c></a><b><x id=\"second-subtree\"/></b>");
  EXPECT_EQ(Attrib(xml, "x", "id"), "first-subtree");
  // The root is found, names are case-sensitive.
  EXPECT_EQ(Attrib(xml, "flow", "flashid"), "abcd");
  EXPECT_EQ(Attrib(xml, "FLOW", "flashid"), "<untouched>");
  EXPECT_EQ(Attrib(xml, "", "flashid"), "<untouched>");
}

TEST_F(FlowXmlTest, DeepNestingNeitherCrashesNorLosesTheLookup) {
  // Deep enough that one stack frame per level could exhaust the stack in loading, searching,
  // collecting text, saving or destroying the tree.
  constexpr int kDepth = 200000;
  std::string body;
  for (int i = 0; i < kDepth; ++i) body += "<a>";
  body += "<x>7</x>";
  for (int i = 0; i < kDepth; ++i) body += "</a>";
  Load(body + "<y/>");
  EXPECT_EQ(xml.GetChildCount("x"), 0);  // "x" holds text, not values
  EXPECT_EQ(NodeValue(xml, "a"), "7");
  EXPECT_EQ(xml.GetChildItems("y"), 0);
  // "x" sits below all the nested elements, so this edit succeeds only if the search reaches the
  // bottom.
  EXPECT_EQ(xml.SetNodeValue("x", "8"), 1);
  ASSERT_EQ(xml.Save(nullptr), 1);
  CFlowXml again;
  ASSERT_EQ(again.Create(path.c_str()), 1);
  EXPECT_EQ(NodeValue(again, "x"), "8");
}

TEST_F(FlowXmlTest, ReadingOpenChecksTheFlashIdWithoutRegardToCase) {
  const std::string file = station.Write("flow/flow2.xml", "<flow flashid=\"abcd\" chipcount=\"1\"/>");
  // The chip count passed here is 4 while the file says 1: a reading open compares the flash id
  // alone.
  EXPECT_EQ(xml.Create(file.c_str(), "ABCD", 4, 0), 1);
  // The whole id must match; sharing the first four letters is not enough.
  EXPECT_EQ(xml.Create(file.c_str(), "ABCDE", 4, 0), 0);
  EXPECT_EQ(Attrib(xml, "flow", "flashid"), "abcd");  // stays loaded after a mismatch
  EXPECT_EQ(Attrib(xml, "flow", "chipcount"), "1");   // and a reading open stamps nothing

  struct Case {
    const char* name;
    const char* bytes;
  } rejected[] = {
      {"no attribute", "<flow chipcount=\"1\"/>"},
      {"no flow element", "<other flashid=\"abcd\"/>"},
      {"malformed", "<flow flashid=\"abcd\"><open></flow>"},
      {"truncated", "<flow flashid=\"abcd\" chip"},
      {"empty", ""},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.name);
    const std::string p = station.Write("flow/bad.xml", c.bytes);
    // A new object per case keeps a document from an earlier case out of the result.
    CFlowXml x;
    EXPECT_EQ(x.Create(p.c_str(), "abcd", 1, 0), 0);
  }
  EXPECT_EQ(xml.Create((station.Path() + "flow/none.xml").c_str(), "abcd", 1, 0), 0);
  EXPECT_EQ(xml.Create(nullptr, "abcd", 1, 0), 0);
}

// A last argument of 1 makes Create write the given id and chip count into the loaded document
// instead of comparing them. A missing attribute is skipped and the open still succeeds; a missing
// file still fails.
TEST_F(FlowXmlTest, WritingOpenStampsOnlyExistingAttributes) {
  const std::string full = station.Write("script/full.xml", "<flow flashid=\"\" chipcount=\"0\"/>");
  EXPECT_EQ(xml.Create(full.c_str(), "98DE9892", 4, 1), 1);
  EXPECT_EQ(Attrib(xml, "flow", "flashid"), "98DE9892");
  EXPECT_EQ(Attrib(xml, "flow", "chipcount"), "4");

  const std::string noCount = station.Write("script/nocount.xml", "<flow flashid=\"old\"/>");
  EXPECT_EQ(xml.Create(noCount.c_str(), "98DE9892", 4, 1), 1);
  EXPECT_EQ(Attrib(xml, "flow", "flashid"), "98DE9892");
  EXPECT_EQ(Attrib(xml, "flow", "chipcount"), "<untouched>");

  EXPECT_EQ(xml.Create((station.Path() + "script/none.xml").c_str(), "98DE9892", 4, 1), 0);
}

TEST_F(FlowXmlTest, FailedLoadLeavesNothingBehind) {
  Load("<item><v>1</v></item>");
  // The parser reads "<item>" before it meets the error; none of it may stay.
  const std::string broken = station.Write("flow/flow3.xml", "<flow flashid=\"abcd\"><item><v>1</v></item><x></flow>");
  EXPECT_EQ(xml.Create(broken.c_str()), 0);
  // "item" occurs both in the document loaded first and in the broken one, so a count of 0 rules
  // out leftovers from either.
  EXPECT_EQ(xml.GetChildCount("item"), 0);
  EXPECT_EQ(xml.GetChildItems("flow"), 0);
  EXPECT_EQ(Attrib(xml, "flow", "flashid"), "<untouched>");
}

// Uses a bare object without the fixture. Getters, setters and Save must all report 0, and the
// getters must leave the caller's buffer alone.
TEST(FlowXmlEmpty, EveryMethodFailsBeforeADocumentExists) {
  CFlowXml xml;
  char buf[16] = "keep";
  const std::uint32_t v[] = {1};
  EXPECT_EQ(xml.Save(nullptr), 0);
  EXPECT_EQ(xml.Save("/nonexistent-folder/x.xml"), 0);
  EXPECT_EQ(xml.GetChildCount("flow"), 0);
  EXPECT_EQ(xml.GetChildItems("flow"), 0);
  EXPECT_EQ(xml.GetChildItem("flow", 0, buf, sizeof buf), 0);
  EXPECT_EQ(xml.GetAttrib("flow", "flashid", buf, sizeof buf), 0);
  EXPECT_EQ(xml.GetNodeValue("flow", buf, sizeof buf), 0);
  EXPECT_EQ(xml.SetAttrib("flow", "flashid", "x"), 0);
  EXPECT_EQ(xml.SetNodeValue("flow", "x"), 0);
  EXPECT_EQ(xml.SetChildValues("flow", v, 1, 1), 0);
  EXPECT_STREQ(buf, "keep");
}

TEST_F(FlowXmlTest, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
  Load("<item descript=\"x\">ab<v>1</v>cd</item>");
  ASSERT_EQ(xml.SetAttrib("item", "descript", "y"), 1);
  ASSERT_EQ(xml.Save(nullptr), 1);
  // The listing must match exactly, so a temporary file left by Save would fail this line.
  EXPECT_EQ(ListFolder(station.Path() + "flow"), "flow1.xml ");
  CFlowXml again;
  ASSERT_EQ(again.Create(path.c_str()), 1);
  EXPECT_EQ(Attrib(again, "item", "descript"), "y");
  EXPECT_EQ(NodeValue(again, "item"), "ab1cd");  // indentation adds no text

  // Saving elsewhere by name; a folder that is not there fails cleanly.
  const std::string other = station.Path() + "flow/flow9.xml";
  EXPECT_EQ(xml.Save(other.c_str()), 1);
  EXPECT_TRUE(Exists(other));
  EXPECT_EQ(xml.Save((station.Path() + "nofolder/flow1.xml").c_str()), 0);
  // A target that cannot be replaced keeps what it was, and no temporary
  // file stays beside it.
  station.Write("flow/dir.xml/inside", "x");
  // Writing "inside" has made dir.xml a folder with content, which a file cannot replace.
  EXPECT_EQ(xml.Save((station.Path() + "flow/dir.xml").c_str()), 0);
  EXPECT_EQ(ListFolder(station.Path() + "flow"), "dir.xml flow1.xml flow9.xml ");
}

TEST_F(FlowXmlTest, SaveWithoutPathUsesTheLastPathButNeverWritesAnEmptyDocument) {
  Load("<item/>");
  const std::string kept = "<flow><broken></flow>";
  const std::string broken = station.Write("flow/flow4.xml", kept);
  EXPECT_EQ(xml.Create(broken.c_str()), 0);
  // The failed Create has dropped the "<item/>" document, so there is nothing to save and the
  // broken file keeps its bytes.
  EXPECT_EQ(xml.Save(nullptr), 0);
  EXPECT_EQ(ReadFile(broken), kept);

  const std::string missing = station.Path() + "flow/flow5.xml";
  EXPECT_EQ(xml.Create(missing.c_str()), 0);
  EXPECT_EQ(xml.Save(nullptr), 0);
  EXPECT_FALSE(Exists(missing));
}

TEST_F(FlowXmlTest, SaveKeepsTheEncodingOfTheFile) {
  // The station's template form: UTF-8 with a declaration, no byte-order mark.
  const std::string cjk = "\xE6\x89\xAB\xE6\x8F\x8F";  // 扫描
  const std::string utf8 = station.Write("flow/u8.xml", std::string(kDecl) + "<flow flashid=\"a\"><scan descript=\"x\"/></flow>");
  ASSERT_EQ(xml.Create(utf8.c_str()), 1);
  ASSERT_EQ(xml.SetAttrib("scan", "descript", cjk.c_str()), 1);
  ASSERT_EQ(xml.Save(nullptr), 1);
  const std::string saved = ReadFile(utf8);
  // rfind with position 0 tests for a prefix: it can only match at the start of the text.
  EXPECT_EQ(saved.rfind(kDecl, 0), 0u) << saved;
  EXPECT_NE(saved.find("descript=\"" + cjk + "\""), std::string::npos) << saved;

  // UTF-16LE with its byte-order mark stays UTF-16LE with the mark.
  std::u16string u16 = u"<flow flashid=\"b\"><scan descript=\"\u626B\u63CF\"/></flow>";
  std::string bytes = "\xFF\xFE";
  // Each unit goes out low byte first, so U+626B becomes the bytes 6B 62.
  for (char16_t c : u16) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  const std::string utf16 = station.Write("flow/u16.xml", bytes);
  ASSERT_EQ(xml.Create(utf16.c_str()), 1);
  EXPECT_EQ(Attrib(xml, "scan", "descript"), cjk);
  ASSERT_EQ(xml.SetAttrib("flow", "flashid", "c"), 1);
  ASSERT_EQ(xml.Save(nullptr), 1);
  const std::string again = ReadFile(utf16);
  ASSERT_GE(again.size(), 4u);
  // The explicit length 4 is needed because the literal holds a zero byte: the mark FF FE, then
  // "<" as 3C 00.
  EXPECT_EQ(again.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  CFlowXml reread;
  // Opening with "C" against the stored "c" also proves that the changed id reached the file.
  ASSERT_EQ(reread.Create(utf16.c_str(), "C", 0, 0), 1);
  EXPECT_EQ(Attrib(reread, "scan", "descript"), cjk);
}

}  // namespace
