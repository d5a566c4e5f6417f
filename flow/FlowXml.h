// CFlowXml: a small wrapper over one XML document, as the flow queries and
// the flow editor use it.
//
// Elements are found by bare name anywhere in the document: a direct child
// of a node is preferred to a deeper element of the same name, otherwise the
// children are searched depth first in document order. The writers change
// only elements and attributes that exist; nothing here creates either.
//
// Texts are UTF-8. Getters that fill a caller's buffer take its capacity and
// cut the text at a character boundary, always terminated. Results are 1 for
// success and 0 for failure unless stated; nothing throws, and every method
// returns 0 while no document has been created.
//
// Values of an element: its children named "v" or "s" (either case) in
// document order. A "v" holds one value, an "s" a comma-terminated list
// ("1,2,3," is three values, "1,2,3" two, "1,,2," one, ",1," none). A value
// text of three or more characters that starts with "0x" (either case) is
// hexadecimal, any other is signed decimal; both saturate at 32 bits and a
// negative decimal is kept as its two's complement.
//
// One object is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "flow/SequonApi.h"

namespace pugi {
class xml_node;
}

struct FlowXmlDocument;

class SEQUON_API CFlowXml {
 public:
  CFlowXml();
  ~CFlowXml();
  CFlowXml(const CFlowXml&) = delete;
  CFlowXml& operator=(const CFlowXml&) = delete;

  // Loads the file into the document (replacing what it held) and remembers
  // the path for Save(nullptr), also when the load fails. A missing or
  // unreadable file or malformed XML leaves the document empty and gives 0.
  int Create(const char* path);
  // Loads as above (failure -> 0, nothing else done). write != 0: stamps the
  // existing attributes "flashid" and "chipcount" ("%d") of element "flow"
  // and gives 1. write == 0: gives 1 only when "flashid" of "flow" equals
  // flashId without regard to ASCII case; the document stays loaded either way.
  int Create(const char* path, const char* flashId, int chipCount, int write);

  // Writes the document to path, or to the last path given to Create when
  // path is null. The file is replaced atomically (a temporary file in the
  // same folder, then a rename) and keeps the encoding and byte-order mark it
  // was loaded with. 0 when there is no document or it has no root element
  // (so a failed load never overwrites a file with nothing), or on any I/O
  // error; the target is then unchanged.
  int Save(const char* path);

  // Number of values the element holds; 0 when it is missing.
  int GetChildCount(const char* element) const;
  // out null: the number of values. Otherwise stores up to capacity values in
  // document order and returns how many it stored. 0 when missing.
  int GetChildValues(const char* element, std::uint32_t* out, std::size_t capacity) const;
  // Removes every child node of the element, then adds one "s" child holding
  // "%d," per value (packed != 0 and count > 0) or one "v" child per value
  // holding "%d". count <= 0 leaves the element empty. 0 when it is missing.
  int SetChildValues(const char* element, const std::uint32_t* values, int count, int packed);

  // Number of child nodes of the element: elements, text, CDATA, comments
  // and processing instructions (whitespace-only text is dropped at load).
  int GetChildItems(const char* element) const;
  // Node name of child number index: the element or instruction name, or
  // "#text", "#cdata-section", "#comment". 0 when the element is missing or
  // index is outside 0..GetChildItems-1.
  int GetChildItem(const char* element, int index, char* outName, std::size_t capacity) const;

  // 0 when the element or the attribute is missing; out is then untouched.
  int GetAttrib(const char* element, const char* attribute, char* outText, std::size_t capacity) const;
  // Changes an attribute that exists; 0 (and nothing added) when it does not.
  int SetAttrib(const char* element, const char* attribute, const char* text);

  // The element's text: the text of all its descendants in document order.
  int GetNodeValue(const char* element, char* outText, std::size_t capacity) const;
  // Replaces the element's whole content with the text.
  int SetNodeValue(const char* element, const char* text);

 protected:
  // The element lookup described at the top, from start; 1 and the node in
  // found, or 0.
  static int FindNode(const pugi::xml_node& start, const std::string& name, pugi::xml_node* found);

 private:
  // The element of that name searched from the document node; empty when
  // there is no document, no name or no such element.
  pugi::xml_node Find(const char* element) const;

  FlowXmlDocument* m_pDocument;
};
