/*
 * Loads a flow file into a pugixml tree, answers queries on it by element name and writes it back.
 * A load passes the bytes first to pugixml and then to the well-formedness check, and a failure of
 * either leaves an empty tree. Queries and edits share one name lookup from the document node, so
 * for the same name they reach the same element. Edits stay in memory until a save, which relies
 * on the path, encoding and byte-order mark that the load recorded.
 */
#include "flow/FlowXml.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <pugixml.hpp>

#include "flow/FlowValueText.h"
#include "flow/WellFormed.h"
#include "platform/files/AtomicFile.h"
#include "platform/text/Utf.h"

// The state behind one CFlowXml, which creates and deletes it. lastPath changes with every load
// attempt, while encoding and byteOrderMark change only when a load succeeds.
struct FlowXmlDocument {
  std::unique_ptr<pugi::xml_document> dom;  // null until the first Create
  std::string lastPath;
  // How the loaded file was stored; a save writes the same form.
  pugi::xml_encoding encoding = pugi::encoding_utf8;
  bool byteOrderMark = false;
};

namespace {

using flow::detail::AppendListItems;
using flow::detail::ParseValue;

// Comments, instructions and the declaration are kept so that they count as
// child nodes and survive a save; whitespace-only text is dropped (the
// default), so indentation never counts as a child.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype;

// Runs a method body and turns any exception, such as a failed allocation, into the failure result
// 0. It is noexcept, so nothing thrown in a body reaches the caller.
template <class F>
int Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return 0;
  }
}

bool ReadWholeFile(const char* path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Each size test comes before the at() calls it covers, so a file of zero to three bytes is never
// read past its end.
bool StartsWithByteOrderMark(const std::string& b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 4 && ((at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) ||
                        (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0)))
    return true;
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return true;
  return b.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF));
}

flow::detail::XmlBytes CheckedAs(pugi::xml_encoding e) {
  using flow::detail::XmlBytes;
  switch (e) {
    case pugi::encoding_utf16_le: return XmlBytes::Utf16Le;
    case pugi::encoding_utf16_be: return XmlBytes::Utf16Be;
    case pugi::encoding_utf32_le: return XmlBytes::Utf32Le;
    case pugi::encoding_utf32_be: return XmlBytes::Utf32Be;
    case pugi::encoding_latin1: return XmlBytes::Latin1;
    default: return XmlBytes::Utf8;
  }
}

bool IsTextNode(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Text of every descendant text node in document order, walked without
// recursion so that deep nesting cannot exhaust the stack.
std::string DescendantText(const pugi::xml_node& top) {
  std::string out;
  pugi::xml_node n = top.first_child();
  // Goes down to the first child if there is one, otherwise to the next sibling, climbing until an
  // ancestor has one. Climbing back to top ends the walk, so siblings of top are never visited.
  // For <v>1<b>2</b>3</v> the result is "123".
  while (n) {
    if (IsTextNode(n)) out += n.value();
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != top && !n.next_sibling()) n = n.parent();
    if (n == top) break;
    n = n.next_sibling();
  }
  return out;
}

bool NameIs(const pugi::xml_node& n, char lower) {
  const char* name = n.name();
  // Subtracting 'a' - 'A' (32) gives the capital: 'v' is 118 and 'V' is 86. The check for the
  // terminator keeps longer names such as "value" from matching.
  return (name[0] == lower || name[0] == lower - ('a' - 'A')) && name[1] == '\0';
}

// The values of an element; the count and the read both come from here so
// that they always agree.
std::vector<std::uint32_t> ValuesOf(const pugi::xml_node& element) {
  std::vector<std::uint32_t> values;
  for (const pugi::xml_node& c : element.children()) {
    // Text placed directly in the element is no value; only the text inside its "v" and "s"
    // children counts.
    if (c.type() != pugi::node_element) continue;
    if (NameIs(c, 'v'))
      values.push_back(ParseValue(DescendantText(c)));
    else if (NameIs(c, 's'))
      AppendListItems(DescendantText(c), values);
  }
  return values;
}

const char* NodeName(const pugi::xml_node& n) {
  switch (n.type()) {
    case pugi::node_pcdata: return "#text";
    case pugi::node_cdata: return "#cdata-section";
    case pugi::node_comment: return "#comment";
    case pugi::node_doctype: return "#doctype";
    default: return n.name();
  }
}

void RemoveAllChildren(pugi::xml_node& element) {
  while (pugi::xml_node last = element.last_child()) element.remove_child(last);
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Indentation grows with the square of the depth, so a pathologically deep
// document is written without it.
constexpr int kMaxIndentedDepth = 64;

// Returning false stops the traversal at the first node that is too deep. Going on would let the
// next shallower node set tooDeep back to false.
struct DepthProbe : pugi::xml_tree_walker {
  bool tooDeep = false;
  bool for_each(pugi::xml_node&) override {
    tooDeep = depth() > kMaxIndentedDepth;
    return !tooDeep;
  }
};

// Collects the whole output in memory, so the target file is touched only once the complete text
// exists.
struct StringWriter : pugi::xml_writer {
  std::string bytes;
  void write(const void* data, size_t size) override { bytes.append(static_cast<const char*>(data), size); }
};

}  // namespace

CFlowXml::CFlowXml() : m_pDocument(new FlowXmlDocument) {}

CFlowXml::~CFlowXml() { delete m_pDocument; }

pugi::xml_node CFlowXml::Find(const char* element) const {
  pugi::xml_node found;
  if (element == nullptr || !m_pDocument->dom) return found;
  FindNode(*m_pDocument->dom, element, &found);
  return found;
}

// Names are compared exactly, case included. In <a><b><x/></b><x/></a> a search for "x" gives the
// second one, because a is asked for a direct child before b is entered.
int CFlowXml::FindNode(const pugi::xml_node& start, const std::string& name, pugi::xml_node* found) {
  if (name.empty() || found == nullptr) return 0;
  auto directChild = [&](const pugi::xml_node& n) {
    for (const pugi::xml_node& c : n.children())
      if (c.type() == pugi::node_element && name == c.name()) return c;
    return pugi::xml_node();
  };
  // Depth first in document order, each node asked for a direct child before
  // its children are searched; the stack holds the next child per level.
  if (pugi::xml_node hit = directChild(start)) {
    *found = hit;
    return 1;
  }
  // An explicit stack instead of recursion, so its depth is limited by memory and not by the call
  // stack.
  std::vector<pugi::xml_node> next{start.first_child()};
  while (!next.empty()) {
    const pugi::xml_node c = next.back();
    // An empty node means that this level has no siblings left, so the search returns to the level
    // above.
    if (!c) {
      next.pop_back();
      continue;
    }
    // The level moves on to its next sibling before the children of c are pushed, so the search
    // resumes there once they are exhausted.
    next.back() = c.next_sibling();
    if (pugi::xml_node hit = directChild(c)) {
      *found = hit;
      return 1;
    }
    next.push_back(c.first_child());
  }
  return 0;
}

int CFlowXml::Create(const char* path) {
  return Guarded([&] {
    FlowXmlDocument& d = *m_pDocument;
    if (!d.dom) d.dom = std::make_unique<pugi::xml_document>();
    // Stored before anything can fail, so that Save(nullptr) has its target even after a failed
    // load. The tree is emptied next, so old content never outlives a failed attempt.
    d.lastPath = path != nullptr ? path : "";
    d.dom->reset();
    std::string bytes;
    if (path == nullptr || !ReadWholeFile(path, bytes)) return 0;
    const pugi::xml_parse_result result = d.dom->load_buffer(bytes.data(), bytes.size(), kParseOptions);
    // The parser keeps what it read before an error, and it takes some
    // text that is not XML; a broken file must leave nothing behind.
    if (!result || !flow::detail::IsWellFormedXml(bytes, CheckedAs(result.encoding))) {
      d.dom->reset();
      return 0;
    }
    d.encoding = result.encoding;
    d.byteOrderMark = StartsWithByteOrderMark(bytes);
    return 1;
  });
}

int CFlowXml::Create(const char* path, const char* flashId, int chipCount, int write) {
  if (!Create(path)) return 0;
  return Guarded([&] {
    // May be empty when the file has no "flow" element. Attributes of an empty node are empty too,
    // so stamping then changes nothing and still gives 1, while the comparison gives 0.
    pugi::xml_node flow = Find("flow");
    if (write != 0) {
      if (pugi::xml_attribute a = flow.attribute("flashid")) a.set_value(flashId != nullptr ? flashId : "");
      if (pugi::xml_attribute a = flow.attribute("chipcount")) a.set_value(std::to_string(chipCount).c_str());
      return 1;
    }
    const pugi::xml_attribute stored = flow.attribute("flashid");
    if (!stored) return 0;
    return EqualsIgnoringAsciiCase(stored.value(), flashId != nullptr ? flashId : "") ? 1 : 0;
  });
}

int CFlowXml::Save(const char* path) {
  return Guarded([&] {
    const FlowXmlDocument& d = *m_pDocument;
    if (!d.dom || !d.dom->document_element()) return 0;
    const std::string target = path != nullptr ? path : d.lastPath;
    if (target.empty()) return 0;
    DepthProbe probe;
    d.dom->traverse(probe);
    StringWriter writer;
    // The declaration was kept as a node at load and is written with the others. The flag only
    // keeps pugixml from adding one of its own to a file that had none.
    unsigned flags = (probe.tooDeep ? pugi::format_raw : pugi::format_indent) | pugi::format_no_declaration;
    if (d.byteOrderMark) flags |= pugi::format_write_bom;
    d.dom->save(writer, "\t", flags, d.encoding);
    return files::ReplaceFile(target, writer.bytes) ? 1 : 0;
  });
}

int CFlowXml::GetChildCount(const char* element) const {
  return Guarded([&] {
    const pugi::xml_node e = Find(element);
    return e ? static_cast<int>(ValuesOf(e).size()) : 0;
  });
}

int CFlowXml::GetChildValues(const char* element, std::uint32_t* out, std::size_t capacity) const {
  return Guarded([&] {
    const pugi::xml_node e = Find(element);
    if (!e) return 0;
    const std::vector<std::uint32_t> values = ValuesOf(e);
    // A null buffer asks for the count, whatever capacity says, so a caller can size its buffer
    // and then call again.
    if (out == nullptr) return static_cast<int>(values.size());
    const std::size_t n = values.size() < capacity ? values.size() : capacity;
    for (std::size_t i = 0; i < n; ++i) out[i] = values[i];
    return static_cast<int>(n);
  });
}

int CFlowXml::SetChildValues(const char* element, const std::uint32_t* values, int count, int packed) {
  return Guarded([&] {
    pugi::xml_node e = Find(element);
    // Checked before anything is removed, so a refused call leaves the element as it was.
    if (!e || (count > 0 && values == nullptr)) return 0;
    RemoveAllChildren(e);
    if (count <= 0) return 1;
    bool ok = true;
    if (packed != 0) {
      // The values 1 and 0xFFFFFFFF are written as "1,-1,"; reading -1 back gives the same 32
      // bits. If a node cannot be added, set_value on the empty handle returns false and the
      // result is 0.
      ok = e.append_child("s").append_child(pugi::node_pcdata).set_value(
          flow::detail::FormatValueList(values, count).c_str());
    } else {
      for (int i = 0; i < count && ok; ++i)
        ok = e.append_child("v").append_child(pugi::node_pcdata).set_value(
            flow::detail::FormatValue(values[i]).c_str());
    }
    return ok ? 1 : 0;
  });
}

int CFlowXml::GetChildItems(const char* element) const {
  return Guarded([&] {
    const pugi::xml_node e = Find(element);
    int n = 0;
    // An empty node has an empty range, so a missing element counts 0 just like an element without
    // children.
    for (auto it = e.begin(); it != e.end(); ++it) ++n;
    return n;
  });
}

int CFlowXml::GetChildItem(const char* element, int index, char* outName, std::size_t capacity) const {
  return Guarded([&] {
    if (index < 0 || outName == nullptr || capacity == 0) return 0;
    const pugi::xml_node e = Find(element);
    pugi::xml_node c = e.first_child();
    // Stops early when the siblings run out, so an index past the end leaves c empty.
    for (int i = 0; i < index && c; ++i) c = c.next_sibling();
    if (!c) return 0;
    text::CopyToBuffer(NodeName(c), outName, capacity);
    return 1;
  });
}

int CFlowXml::GetAttrib(const char* element, const char* attribute, char* outText, std::size_t capacity) const {
  return Guarded([&] {
    if (attribute == nullptr || outText == nullptr || capacity == 0) return 0;
    // A missing element yields an empty node whose attribute is empty as well, so one test covers
    // both cases.
    const pugi::xml_attribute a = Find(element).attribute(attribute);
    if (!a) return 0;
    text::CopyToBuffer(a.value(), outText, capacity);
    return 1;
  });
}

int CFlowXml::SetAttrib(const char* element, const char* attribute, const char* text) {
  return Guarded([&] {
    if (attribute == nullptr || text == nullptr) return 0;
    pugi::xml_attribute a = Find(element).attribute(attribute);
    return a && a.set_value(text) ? 1 : 0;
  });
}

int CFlowXml::GetNodeValue(const char* element, char* outText, std::size_t capacity) const {
  return Guarded([&] {
    if (outText == nullptr || capacity == 0) return 0;
    const pugi::xml_node e = Find(element);
    // Only a missing element fails; one without text succeeds and gives an empty string.
    if (!e) return 0;
    text::CopyToBuffer(DescendantText(e), outText, capacity);
    return 1;
  });
}

int CFlowXml::SetNodeValue(const char* element, const char* text) {
  return Guarded([&] {
    pugi::xml_node e = Find(element);
    if (!e || text == nullptr) return 0;
    RemoveAllChildren(e);
    // An empty text adds no node, so GetChildItems then gives 0 instead of counting an empty text
    // node.
    if (*text == '\0') return 1;
    return e.append_child(pugi::node_pcdata).set_value(text) ? 1 : 0;
  });
}
