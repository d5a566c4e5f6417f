#include "flow/WellFormed.h"

#include <cstddef>
#include <memory>

#include <expat.h>

#include "platform/text/Utf.h"

namespace flow::detail {
namespace {

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

bool IsWellFormedXml(const std::string& bytes, XmlBytes encoding) {
  std::string converted;
  const std::string* text = &bytes;
  const char* name = "UTF-8";
  switch (encoding) {
    case XmlBytes::Utf8: break;
    case XmlBytes::Utf16Le: name = "UTF-16LE"; break;
    case XmlBytes::Utf16Be: name = "UTF-16BE"; break;
    case XmlBytes::Latin1: name = "ISO-8859-1"; break;
    case XmlBytes::Utf32Le:
    case XmlBytes::Utf32Be:
      // expat reads no UTF-32: such a file is checked as the same text in UTF-8.
      if (!text::FromUtf32(bytes, encoding == XmlBytes::Utf32Le, converted)) return false;
      text = &converted;
      break;
  }
  // The encoding given here outranks the file's declaration, so expat reads
  // the characters the document loader reads.
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(name));
  if (!parser) return false;
  // Without a handler for external entities nothing is fetched; parameter
  // entities are never parsed.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::size_t at = 0;
  do {
    const std::size_t n = text->size() - at < kChunk ? text->size() - at : kChunk;
    const bool last = at + n == text->size();
    if (XML_Parse(parser.get(), text->data() + at, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) return false;
    at += n;
  } while (at < text->size());
  return true;
}

}  // namespace flow::detail
