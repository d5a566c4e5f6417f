// The well-formedness check of a flow file. pugixml builds the document but
// lets through what XML forbids (two root elements, undefined entities, a
// bare "&" or "<" in an attribute, duplicate attributes, text outside the
// root); expat checks the same bytes against the XML rules. Library-private.
#pragma once
#include <string>

namespace flow::detail {

// The encodings the document loader reads a file in.
enum class XmlBytes { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be, Latin1 };

// True when the file's bytes, read in that encoding (a declaration that
// names another one does not change it), are well-formed XML. No entity of a
// DTD is loaded from outside.
bool IsWellFormedXml(const std::string& bytes, XmlBytes encoding);

}  // namespace flow::detail
