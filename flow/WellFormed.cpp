#include "flow/WellFormed.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include <expat.h>

namespace flow::detail {
namespace {

// expat reads no UTF-32: such a file is checked as the same text in UTF-8.
// False for a code unit that is no character.
bool Utf32ToUtf8(const std::string& bytes, bool littleEndian, std::string& out) {
  if (bytes.size() % 4 != 0) return false;
  out.clear();
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])); };
    const std::uint32_t c = littleEndian ? at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24
                                         : at(3) | at(2) << 8 | at(1) << 16 | at(0) << 24;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (i == 0 && c == 0xFEFF) continue;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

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
      if (!Utf32ToUtf8(bytes, encoding == XmlBytes::Utf32Le, converted)) return false;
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
